// Decodes a generated 24-megapixel DNG at its full 6000 x 4000 with the
// worker and with LibRaw's own dcraw_emu using the same demosaic and output
// settings (AHD, camera white balance, no auto brightening, sRGB, 8 bits,
// sRGB gamma, no flip, mapped input): the same 72 MB of pixels out of both.
// The runs are interleaved (worker, dcraw_emu, worker at 3840, ...) after a
// warm-up of each, so both meet the same cache and load. Prints medians of
// wall time, CPU and peak resident memory of each child, and the worker's
// 3840-pixel preview beside them; the ratios are the spread (min / median /
// max) over the runs of each run's ratio.
//
//   build/release/bin/WorkerBench [iterations]
//
// Build with the release preset for meaningful figures; the debug preset's
// worker runs under the sanitizers.

#include "fixtures/ChildProcess.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/Fixtures.h"
#include "fixtures/TempDir.h"

#include "BenchSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quillmere::testing;

namespace {

struct Figures {
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> peakMiB;
    std::uint64_t outBytes = 0;
    std::string lastErr;
    bool ok = true;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

Figures measure(const std::vector<std::string> &argv, const std::string &input, int iterations, bool inputOnStdin)
{
    Figures figures;
    for (int i = 0; i < iterations; ++i) {
        ChildOptions options;
        options.argv = argv;
        options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        options.keepStdout = false;
        options.timeoutSeconds = 300;
        const int fd = inputOnStdin ? ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : -1;
        options.stdinFd = fd;
        const ChildResult result = runChild(options);
        if (fd >= 0)
            ::close(fd);
        if (!result.exited || result.exitStatus != 0) {
            std::fprintf(stderr, "%s failed (status %d, signal %d):\n%s\n", argv[0].c_str(), result.exitStatus,
                         result.signal, result.err.substr(0, 4000).c_str());
            figures.ok = false;
            return figures;
        }
        figures.wall.push_back(result.wallSeconds);
        figures.cpu.push_back(result.cpuSeconds);
        figures.peakMiB.push_back(static_cast<double>(result.peakRSSBytes) / (1024.0 * 1024.0));
        figures.outBytes = result.outBytes;
        figures.lastErr = result.err;
    }
    return figures;
}

void print(const char *name, const Figures &f)
{
    std::printf("%-24s wall %7.3f s (min %.3f)  cpu %7.3f s  peak RSS %7.1f MiB  stdout %llu bytes\n", name,
                median(f.wall), *std::min_element(f.wall.begin(), f.wall.end()), median(f.cpu), median(f.peakMiB),
                static_cast<unsigned long long>(f.outBytes));
}

} // namespace

int main(int argc, char **argv)
{
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    TempDir dir("worker-bench");
    DNGOptions options;
    options.width = 6000;
    options.height = 4000;
    options.orientation = 1;
    const std::string file = (dir / "bench-24mp.dng").string();
    if (!writeDNGFile(file, options)) {
        std::fprintf(stderr, "could not write %s\n", file.c_str());
        return 1;
    }

    const std::string worker = (binDir() / "QuillmereRAWWorker").string();
    const std::vector<std::string> workerFull = {worker, "preview-v1", "0", "0", "0", "0", "6000", "0"};
    const std::vector<std::string> workerArgs = {worker, "preview-v1", "0", "0", "0", "0", "3840", "0"};
    const std::vector<std::string> dcrawArgs = {"/usr/bin/dcraw_emu",
                                                "-mmap",
                                                "-q",
                                                "3",
                                                "-w",
                                                "-W",
                                                "-o",
                                                "1",
                                                "-g",
                                                "2.4",
                                                "12.92",
                                                "-t",
                                                "0",
                                                "-Z",
                                                "-",
                                                file};

    std::printf("24-megapixel DNG (6000 x 4000, 16-bit Bayer), %d interleaved runs each, medians\n", iterations);
    measure(workerFull, file, 1, true);
    measure(dcrawArgs, file, 1, false);
    measure(workerArgs, file, 1, true);
    Figures fullFigures, dcrawFigures, workerFigures;
    const auto add = [](Figures &into, const Figures &one) {
        into.ok = into.ok && one.ok;
        into.wall.insert(into.wall.end(), one.wall.begin(), one.wall.end());
        into.cpu.insert(into.cpu.end(), one.cpu.begin(), one.cpu.end());
        into.peakMiB.insert(into.peakMiB.end(), one.peakMiB.begin(), one.peakMiB.end());
        into.outBytes = one.outBytes;
        into.lastErr = one.lastErr;
    };
    for (int i = 0; i < iterations; ++i) {
        add(fullFigures, measure(workerFull, file, 1, true));
        add(dcrawFigures, measure(dcrawArgs, file, 1, false));
        add(workerFigures, measure(workerArgs, file, 1, true));
        if (!fullFigures.ok || !dcrawFigures.ok || !workerFigures.ok)
            return 1;
    }
    print("worker, 6000 x 4000", fullFigures);
    print("dcraw_emu, 6000 x 4000", dcrawFigures);
    print("worker, 3840 preview", workerFigures);
    // Where the worker's time goes, from its own diagnostics lines.
    std::printf("worker stages (seconds since start):");
    for (std::size_t at = 0; (at = workerFigures.lastErr.find("\"stage\":\"", at)) != std::string::npos;) {
        at += 9;
        const std::string stage = workerFigures.lastErr.substr(at, workerFigures.lastErr.find('"', at) - at);
        const std::size_t outcomeAt = workerFigures.lastErr.find("\"outcome\":\"", at) + 11;
        const std::string outcome =
            workerFigures.lastErr.substr(outcomeAt, workerFigures.lastErr.find('"', outcomeAt) - outcomeAt);
        const std::size_t elapsedAt = workerFigures.lastErr.find("\"elapsedSeconds\":\"", at) + 18;
        std::printf(
            " %s/%s %s", stage.c_str(), outcome.c_str(),
            workerFigures.lastErr.substr(elapsedAt, workerFigures.lastErr.find('"', elapsedAt) - elapsedAt).c_str());
    }
    std::printf("\n");
    std::printf("worker / dcraw_emu, same output (target at most 1.15x):\n  wall %s\n  cpu  %s\n",
                quillmere::bench::ratioText(quillmere::bench::pairRatios(fullFigures.wall, dcrawFigures.wall)).c_str(),
                quillmere::bench::ratioText(quillmere::bench::pairRatios(fullFigures.cpu, dcrawFigures.cpu)).c_str());
    return 0;
}
