#pragma once

// Photographs that cost a decoder what a camera's do: each file has content
// of its own (its own scene, texture and noise), fine texture and
// sensor-like noise over the whole frame, a camera's quality and chroma
// subsampling and libjpeg's standard Huffman tables. Copies of one smooth
// frame would make the entropy decode look cheap and let caches hide what
// a shoot of distinct files costs.

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::bench {

struct CameraLikeJPEG {
    int width = 6000;
    int height = 4000;
    int quality = 92;
    // 4:2:2 (chroma halved across only) as most cameras write, or 4:2:0.
    bool chromaHalvedDown = false;
    // A restart marker every this many MCU rows; none for 0.
    int restartRows = 0;
    std::uint64_t seed = 1;
};

// A small fast generator: the noise must differ per pixel and per file, not
// be good randomness.
struct XorShift {
    std::uint64_t state;
    std::uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 32);
    }
    double unit() { return next() / 4294967296.0; }
};

// A scene of soft-edged shapes over tonal gradients, fine texture (fabric-
// or foliage-like patterns of a few pixels' period, in some regions) and
// sensor noise everywhere, different for every seed.
inline bool writeCameraLikeJPEG(const std::filesystem::path &path, const CameraLikeJPEG &spec)
{
    XorShift random{spec.seed * 0x9E3779B97F4A7C15ull + 1};
    struct Shape {
        double x, y, r, c[3];
    };
    std::vector<Shape> shapes(12);
    for (Shape &shape : shapes)
        shape = {random.unit(),
                 random.unit(),
                 0.05 + 0.2 * random.unit(),
                 {40 + 180 * random.unit(), 40 + 180 * random.unit(), 40 + 180 * random.unit()}};
    const double base[3] = {60 + 120 * random.unit(), 60 + 120 * random.unit(), 60 + 120 * random.unit()};
    const double fx = 0.6 + 1.8 * random.unit();
    const double fy = 0.6 + 1.8 * random.unit();
    const double phase = 6.28 * random.unit();
    const double noiseAmplitude = 6 + 8 * random.unit();

    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(spec.width);
    cinfo.image_height = static_cast<JDIMENSION>(spec.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, spec.quality, TRUE);
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = spec.chromaHalvedDown ? 2 : 1;
    cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    cinfo.restart_in_rows = spec.restartRows;
    jpeg_start_compress(&cinfo, TRUE);
    const int width = spec.width;
    const int height = spec.height;
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        const double v = static_cast<double>(y) / height;
        for (int x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width;
            double c[3] = {base[0] * (0.6 + 0.6 * u), base[1] * (0.7 + 0.5 * v), base[2] * (1.1 - 0.5 * v)};
            for (const Shape &shape : shapes) {
                const double d = ((u - shape.x) * (u - shape.x) + (v - shape.y) * (v - shape.y)) / (shape.r * shape.r);
                if (d < 1.2) {
                    const double w = d < 1 ? 1.0 : (1.2 - d) / 0.2; // a soft edge
                    for (int k = 0; k < 3; ++k)
                        c[k] = c[k] * (1 - w) + shape.c[k] * w;
                }
            }
            // Fine texture of a few pixels' period where a slow wave says so.
            const double region = std::sin(u * 7 * fx + phase) * std::cos(v * 5 * fy);
            const double texture =
                region > 0.2 ? 18 * std::sin(x * 1.9 * fx + y * 0.7) * std::sin(y * 2.3 * fy - x * 0.4) : 0.0;
            const double grain = noiseAmplitude * (random.unit() + random.unit() + random.unit() - 1.5);
            for (int k = 0; k < 3; ++k) {
                const double chromaNoise = (random.next() & 7) - 3.5;
                row[static_cast<std::size_t>(x) * 3 + k] =
                    static_cast<JSAMPLE>(std::clamp(c[k] + texture + grain + chromaNoise, 0.0, 255.0));
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(file) == 0;
}

// `count` such files named IMG_0000.jpg on in `folder`, seeds from
// `firstSeed` on. Files already there from an earlier call with the same
// arguments are kept: a shoot is costly to write and the same every time.
inline bool makeCameraLikeShoot(const std::filesystem::path &folder, std::size_t count, CameraLikeJPEG spec,
                                std::uint64_t firstSeed = 1)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path made = folder / ".made";
    if (std::filesystem::exists(made, ec))
        return true;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04zu.jpg", i);
        spec.seed = firstSeed + i;
        if (!writeCameraLikeJPEG(folder / name, spec))
            return false;
    }
    FILE *marker = std::fopen(made.c_str(), "wb");
    return marker && std::fclose(marker) == 0;
}

} // namespace quillmere::bench
