// Decoding camera-like 6000x4000 JPEGs to a 3840 and a 1920 long edge
// through the application's decode path (a DCT-scaled decode resampled as
// its rows come out), on one core and on all of them, beside djpeg decoding
// the same file at the same DCT scale plus the application's resampling of
// that decode. The files are what cameras write, each row on distinct
// photographs (see CameraLikeJPEG.h: own scene, fine texture and sensor
// noise), the run decoding the next one each time so no cache holds its
// coded data: 4:2:2 at quality 92 without restart markers and with one
// every MCU row, as many cameras write them, and 4:2:0 at quality 95.
// CPU is the whole process's (every thread), wall time is per decode; the
// figures are medians of interleaved runs, and each CPU ratio is the spread
// (min / median / max) over the runs of that run's ratio.
// The target is judged against djpeg alone on one core. Beside it, for what
// the machine itself adds when all its cores work at once, djpeg decodes the
// 4:2:2 file in as many processes as there are cores, one a core, against
// djpeg alone: a decode on all cores pays that too.
//
//   build/release/bin/JPEGDecodeBench [runs=9]
//
// Targets: our CPU at most 1.3x djpeg's plus the resampling, on every row.

#include "imaging/AreaResampler.h"
#include "imaging/JPEGCodec.h"

#include "fixtures/ChildProcess.h"
#include "fixtures/TempDir.h"
#include "platform/UsableCPUs.h"

#include "BenchSupport.h"
#include "CameraLikeJPEG.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace quillmere;
using quillmere::testing::TempDir;

namespace {

double processCPU()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wallClock()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::span<const std::uint8_t> bytesOf(const std::string &s)
{
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

struct Sample {
    std::vector<double> wall;
    std::vector<double> cpu;
};

struct Row {
    const char *file;
    int edge;
    Sample ours1, oursAll, djpeg, resize;
    int pieces = 1;
};

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    }
    const int cores = usableCPUCount();

    TempDir dir("quillmere-decode-bench");
    // Each row's photographs: distinct files, one decoded a run in turn.
    constexpr int photographsARow = 3;
    struct File {
        const char *name;
        std::vector<std::filesystem::path> paths;
        std::vector<std::string> bytes;
    };
    std::vector<File> files;
    const auto addFile = [&](const char *name, bench::CameraLikeJPEG spec) {
        File f{name, {}, {}};
        for (int i = 0; i < photographsARow; ++i) {
            spec.seed = files.size() * photographsARow + i + 1;
            const auto path = dir / (std::to_string(files.size()) + "-" + std::to_string(i) + ".jpg");
            if (!bench::writeCameraLikeJPEG(path, spec))
                return false;
            f.paths.push_back(path);
            f.bytes.push_back(testing::readFile(path));
        }
        files.push_back(std::move(f));
        return true;
    };
    bench::CameraLikeJPEG spec; // 6000 x 4000, 4:2:2, quality 92
    bool made = addFile("4:2:2 q92, no markers", spec);
    spec.restartRows = 1;
    made = made && addFile("4:2:2 q92, restart/row", spec);
    spec.restartRows = 0;
    spec.chromaHalvedDown = true;
    spec.quality = 95;
    made = made && addFile("4:2:0 q95, no markers", spec);
    if (!made) {
        std::fprintf(stderr, "could not write the photographs\n");
        return 1;
    }

    // djpeg on the 4:2:2 file at half scale, once on each of the cores at
    // the same time: the CPU of one such decode, on average.
    const auto djpegOnEveryCore = [&](const std::filesystem::path &path) {
        std::vector<int> cpus;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &all))
                cpus.push_back(c);
        std::vector<double> cpu(cpus.size(), -1);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < cpus.size(); ++i)
            threads.emplace_back([&, i] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpus[i], &set);
                sched_setaffinity(0, sizeof set, &set);
                testing::ChildOptions options;
                options.argv = {"/usr/bin/djpeg", "-scale", "1/2", "-outfile", "/dev/null", path.string()};
                options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
                options.keepStdout = false;
                const testing::ChildResult result = testing::runChild(options);
                if (result.exited && result.exitStatus == 0)
                    cpu[i] = result.cpuSeconds;
            });
        for (std::thread &t : threads)
            t.join();
        double sum = 0;
        for (double c : cpu) {
            if (c < 0)
                return -1.0;
            sum += c;
        }
        return sum / static_cast<double>(cpu.size());
    };
    std::vector<double> djpegAlone, djpegTogether;

    std::vector<Row> rows;
    for (std::size_t f = 0; f < files.size(); ++f)
        for (int edge : {3840, 1920})
            rows.push_back({files[f].name, edge, {}, {}, {}, {}, 1});

    for (int run = 0; run < runs; ++run) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            Row &row = rows[r];
            const File &file = files[r / 2];
            const std::size_t which = static_cast<std::size_t>(run) % file.paths.size();
            const auto bytes = bytesOf(file.bytes[which]);
            const std::filesystem::path &path = file.paths[which];
            // Ours, on one core and on all.
            for (bool single : {true, false}) {
                sched_setaffinity(0, sizeof(cpu_set_t), single ? &one : &all);
                const double c0 = processCPU();
                const double w0 = wallClock();
                auto image = jpeg::decode(bytes, row.edge);
                const double w1 = wallClock();
                const double c1 = processCPU();
                if (!image || std::max(image->width(), image->height()) != row.edge) {
                    std::fprintf(stderr, "decode failed\n");
                    return 1;
                }
                Sample &s = single ? row.ours1 : row.oursAll;
                s.wall.push_back(w1 - w0);
                s.cpu.push_back(c1 - c0);
                if (!single)
                    row.pieces = jpeg::pieceCount(bytes, row.edge, cores);
            }
            // djpeg at the scale our decode uses (1/1 for 3840, 1/2 for 1920), on one core.
            sched_setaffinity(0, sizeof(cpu_set_t), &one);
            const std::string scale = row.edge == 3840 ? "1/1" : "1/2";
            testing::ChildOptions options;
            options.argv = {"/usr/bin/djpeg", "-scale", scale, "-outfile", "/dev/null", path.string()};
            options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
            options.keepStdout = false;
            const testing::ChildResult result = testing::runChild(options);
            if (!result.exited || result.exitStatus != 0) {
                std::fprintf(stderr, "djpeg failed (install libjpeg-turbo-progs): %s\n", result.err.c_str());
                return 1;
            }
            row.djpeg.wall.push_back(result.wallSeconds);
            row.djpeg.cpu.push_back(result.cpuSeconds);
            // Our resampling of a decode at that scale, alone.
            static QImage full = *jpeg::decode(bytesOf(files[0].bytes[0]), 6000);
            static QImage half = *jpeg::decode(bytesOf(files[0].bytes[0]), 3000);
            const QImage &source = row.edge == 3840 ? full : half;
            const AreaResampler resampler(source.size(), QSize(row.edge, row.edge * 2 / 3));
            const double c0 = processCPU();
            const double w0 = wallClock();
            QImage out = resampler.resample(source);
            row.resize.wall.push_back(wallClock() - w0);
            row.resize.cpu.push_back(processCPU() - c0);
            if (out.isNull())
                return 1;
            sched_setaffinity(0, sizeof(cpu_set_t), &all);
        }
        if (cores > 1) {
            const double together = djpegOnEveryCore(files[0].paths[static_cast<std::size_t>(run) % photographsARow]);
            if (together < 0) {
                std::fprintf(stderr, "djpeg failed\n");
                return 1;
            }
            djpegTogether.push_back(together);
            djpegAlone.push_back(rows[1].djpeg.cpu.back());
        }
    }

    std::printf("camera-like 6000 x 4000 JPEGs, %d distinct a row, %d interleaved runs, medians; %d cores; CPU counts "
                "every thread\n",
                photographsARow, runs, cores);
    std::printf("%-22s %5s %7s | %16s | %22s | %18s\n", "file", "edge", "pieces", "ours, 1 core", "ours, all cores",
                "djpeg + resample");
    for (const Row &row : rows) {
        std::printf("%-22s %5d %7d | %6.1f ms cpu %3.0f | %6.1f ms wall cpu %5.1f | %5.1f + %5.1f ms\n", row.file,
                    row.edge, row.pieces, median(row.ours1.wall) * 1e3, median(row.ours1.cpu) * 1e3,
                    median(row.oursAll.wall) * 1e3, median(row.oursAll.cpu) * 1e3, median(row.djpeg.cpu) * 1e3,
                    median(row.resize.cpu) * 1e3);
        std::vector<double> peer;
        for (std::size_t i = 0; i < row.djpeg.cpu.size(); ++i)
            peer.push_back(row.djpeg.cpu[i] + row.resize.cpu[i]);
        std::printf("    CPU / (djpeg + resample), target <= 1.30x: 1 core %s; all cores %s\n",
                    bench::ratioText(bench::pairRatios(row.ours1.cpu, peer)).c_str(),
                    bench::ratioText(bench::pairRatios(row.oursAll.cpu, peer)).c_str());
    }
    if (!djpegTogether.empty())
        std::printf("the machine: djpeg on the 4:2:2 file at 1/2 in %d processes at once, one a core, takes %s the CPU "
                    "of djpeg alone\n",
                    cores, bench::ratioText(bench::pairRatios(djpegTogether, djpegAlone)).c_str());
    return 0;
}
