// Decoding a 6000x4000 JPEG to a 3840 and a 1920 long edge through the
// application's decode path (DCT-scaled decode, then a smooth resample),
// beside a plain full-size tjDecompress2 of the same file in the same run.

#include "scanning/ImageDecoding.h"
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
        if (tjDecompress2(handle, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                          pixels.data(), 6000, 0, 4000, TJPF_BGRX, 0)
            != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
            break;
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    tjDestroy(handle);
}

} // namespace

BENCHMARK(scaledDecode)->Name("ImageProcessor decode to long edge")->Arg(3840)->Arg(1920)->Unit(benchmark::kMillisecond);
BENCHMARK(plainFullDecode)->Name("tjDecompress2 full 6000x4000")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
