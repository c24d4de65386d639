// Decoding a 6000x4000 JPEG to a 3840 and a 1920 long edge through the
// application's decode path (a DCT-scaled decode resampled as its rows come
// out), beside a plain full-size tjDecompress2 of the same file in the same
// run; and the resampling step alone beside Qt's smooth scaling.

#include "scanning/AreaResampler.h"
#include "scanning/ImageDecoding.h"
#include "scanning/JPEGCodec.h"
#include "scanning/JPEGFiles.h"

#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <memory>
#include <vector>

namespace {

using quillmere::testing::TempDir;

const std::filesystem::path &benchFile()
{
    static TempDir dir("quillmere-bench");
    static const std::filesystem::path path = [] {
        quillmere::testing::TestJPEG spec;
        spec.width = 6000;
        spec.height = 4000;
        spec.quality = 90;
        spec.pattern = quillmere::testing::TestJPEG::Pattern::photographic;
        const auto p = dir / "6000x4000.jpg";
        quillmere::testing::writeTestJPEG(p, spec);
        return p;
    }();
    return path;
}

void scaledDecode(benchmark::State &state)
{
    const int edge = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto source = quillmere::ImageProcessor::openVerifiedJPEG(benchFile());
        if (!source) {
            state.SkipWithError("file refused");
            return;
        }
        auto image = quillmere::ImageProcessor::fullImageThumbnail(*source, edge);
        if (!image || std::max(image->width(), image->height()) != edge) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(image->constBits());
    }
}

void plainFullDecode(benchmark::State &state)
{
    const std::string bytes = quillmere::testing::readFile(benchFile());
    std::vector<unsigned char> pixels(6000u * 4000u * 4u);
    tjhandle handle = tjInitDecompress();
    for (auto _ : state) {
        if (tjDecompress2(handle, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), pixels.data(),
                          6000, 0, 4000, TJPF_BGRX, 0)
            != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
            break;
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    tjDestroy(handle);
}

// The resampling step on its own, on the decoded picture, beside Qt's smooth
// scaling of the same image.
const QImage &decodedPicture()
{
    static const QImage image = [] {
        const std::string bytes = quillmere::testing::readFile(benchFile());
        auto decoded = quillmere::jpeg::decode(
            std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()), 6000);
        return decoded ? *decoded : QImage();
    }();
    return image;
}

QSize sizeFor(int edge)
{
    return {edge, edge * 2 / 3};
}

void areaResample(benchmark::State &state)
{
    const QImage &image = decodedPicture();
    const quillmere::AreaResampler resampler(image.size(), sizeFor(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        QImage out = resampler.resample(image);
        benchmark::DoNotOptimize(out.constBits());
    }
}

void qtSmoothScale(benchmark::State &state)
{
    const QImage &image = decodedPicture();
    for (auto _ : state) {
        QImage out =
            image.scaled(sizeFor(static_cast<int>(state.range(0))), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        benchmark::DoNotOptimize(out.constBits());
    }
}

} // namespace

BENCHMARK(areaResample)
    ->Name("AreaResampler 6000x4000 to long edge")
    ->Arg(3840)
    ->Arg(1920)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(qtSmoothScale)
    ->Name("QImage smooth scale 6000x4000 to long edge")
    ->Arg(3840)
    ->Arg(1920)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(scaledDecode)
    ->Name("ImageProcessor decode to long edge")
    ->Arg(3840)
    ->Arg(1920)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(plainFullDecode)->Name("tjDecompress2 full 6000x4000")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
