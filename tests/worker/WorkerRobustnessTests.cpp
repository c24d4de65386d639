// Damaged input must never hang the worker or end it in an undefined way: it
// either reports one of its exit statuses with a final diagnostics line, or is
// ended by a signal that the parent sees (a crash stays in the child).

#include "WorkerTestSupport.h"

#include "fixtures/DNGMutator.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/Fixtures.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace quillmere::testing;

namespace {

// Feeds damaged raw files to the worker and checks that each run ends in one of the accepted ways.
// The test builds a list of samples from generated DNGs and camera files, writes them to a
// temporary directory, then lets a pool of threads run the worker on them. Each result passes
// through checkOutcome, whose text is empty for an acceptable run. The threads share an atomic
// index for handing out work and one mutex for the collected results, which are read only after
// the threads have joined.
struct Sample {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> args;
};

// Reads to the end of the stream in one pass; a file that cannot be opened gives an empty vector,
// not an error.
std::vector<std::uint8_t> readAll(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a parent may rely on after any run.
std::string checkOutcome(const WorkerRun &run)
{
    const ChildResult &child = run.child;
    if (!child.started)
        return "not started";
    // Must come before the signal test below: a child ended by a signal after its time ran out
    // would otherwise count as an acceptable crash.
    if (child.timedOut)
        return "still running after the wall-clock limit";
    if (!child.exited)
        return child.signal != 0 ? "" : "neither exited nor signalled";
    if (!std::set<int>{0, 20, 22, 23, 24}.contains(child.exitStatus))
        return "exit status " + std::to_string(child.exitStatus);
    if (run.lines.empty() || run.last().is_discarded())
        return "no final diagnostics line";
    const auto &last = run.last();
    if (child.exitStatus == 0) {
        if (last["stage"] != "output" || last["outcome"] != "completed")
            return "success without a completed line";
        if (!run.header.is_object() || !run.header["width"].is_number_integer()
            || !run.header["height"].is_number_integer())
            return "success without a header";
        // Three bytes per pixel, multiplied in 64 bits: a 48 by 32 header requires exactly 4608
        // pixel bytes.
        const auto bytes = run.header["width"].get<std::uint64_t>() * run.header["height"].get<std::uint64_t>() * 3;
        if (run.pixels.size() != bytes)
            return "pixel byte count " + std::to_string(run.pixels.size()) + " != " + std::to_string(bytes);
        return "";
    }
    // The exit code is compared as text, so status 22 matches the JSON string "22" but not the
    // number 22.
    if (last["outcome"] != "failed" || last["details"]["exitCode"] != std::to_string(child.exitStatus))
        return "last line does not carry the exit status";
    return "";
}

} // namespace

TEST(WorkerRobustnessTest, MutatedFilesEndWithinTheProtocol)
{
    TempDir dir("worker-fuzz");

    // Fixtures whose layout the mutator knows, and the real camera files.
    DNGOptions plain;
    plain.width = 48;
    plain.height = 32;
    DNGOptions withPreview;
    withPreview.width = 64;
    withPreview.height = 40;
    withPreview.orientation = 6;
    withPreview.embedJpegPreview = true;
    withPreview.previewWidth = 32;
    withPreview.previewHeight = 20;
    const DNGFile bases[] = {makeDNG(plain), makeDNG(withPreview)};

    std::vector<Sample> samples;
    const std::vector<std::string> preview = previewArgs(64);
    const std::vector<std::string> focus = focusArgs(0.25, 0.25, 0.5, 0.5, 32, 3);
    // Advances once per sample through all the loops, so no two samples share a seed and a
    // reported name leads back to one mutation.
    std::uint64_t seed = 0x5eed0001;
    const MutationKind kinds[] = {MutationKind::byteFlips, MutationKind::truncation, MutationKind::extremeField};
    for (const DNGFile &base : bases) {
        for (const MutationKind kind : kinds) {
            for (int i = 0; i < 45; ++i, ++seed) {
                Mutation m = mutateDNG(base, kind, seed);
                samples.push_back({"seed " + std::to_string(seed) + ": " + m.description, std::move(m.bytes),
                                   i % 3 == 0 ? focus : preview});
            }
        }
    }
    // The camera files decode to full-size pictures, which is slow under the
    // sanitizers: fewer of them, damaged in their headers.
    for (const char *name : {"Nikon.nef", "Panasonic.rw2", "DNG.dng"}) {
        DNGFile camera;
        camera.bytes = readAll(testdataDir() / "camera" / name);
        // Capped at the file size, so the offset never points past the end of a file shorter than
        // 2048 bytes.
        camera.rawDataOffset = std::min<std::size_t>(camera.bytes.size(), 2048);
        for (const MutationKind kind : {MutationKind::byteFlips, MutationKind::truncation}) {
            for (int i = 0; i < 6; ++i, ++seed) {
                Mutation m = mutateDNG(camera, kind, seed);
                samples.push_back({std::string(name) + " seed " + std::to_string(seed) + ": " + m.description,
                                   std::move(m.bytes), preview});
            }
        }
    }
    // The loops give 2 * 3 * 45 = 270 generated samples plus 3 * 2 * 6 = 36 from camera files, 306
    // in all. Shortening a loop by more than six samples in total fails here.
    ASSERT_GE(samples.size(), 300u);

    // Filled completely before any thread starts, so the workers can read paths and samples
    // without the lock.
    std::vector<std::filesystem::path> paths(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        paths[i] = dir / ("sample-" + std::to_string(i) + ".raw");
        ASSERT_TRUE(writeBytes(paths[i], samples[i].bytes));
    }

    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::vector<std::string> problems;
    std::map<std::string, int> outcomes;
    const auto work = [&] {
        // Each fetch gives an index to one thread only. A thread stops at its first index past the
        // end, so with 306 samples and six threads the counter finishes at 312.
        for (std::size_t i = next++; i < samples.size(); i = next++) {
            // The framework's wall-clock limit; anything longer is a hang.
            const WorkerRun run = runWorkerOnFile(samples[i].args, paths[i], 60);
            const std::string problem = checkOutcome(run);
            std::string outcome = run.child.exited ? "exit " + std::to_string(run.child.exitStatus)
                                                   : std::string("signal ") + strsignal(run.child.signal);
            if (run.child.exited && !run.lines.empty() && run.last()["outcome"] == "failed")
                outcome += " " + run.last()["stage"].get<std::string>();
            // Taken only after the worker run and its check, so the slow part stays parallel and
            // just the shared map and vector are guarded.
            std::lock_guard guard(lock);
            ++outcomes[outcome];
            if (!problem.empty())
                problems.push_back(samples[i].name + ": " + problem + "\n" + run.child.err.substr(0, 2000));
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back(work);
    // The threads hold references to locals of this test, and the results below are read without
    // the lock, so all must be joined first.
    for (auto &t : threads)
        t.join();

    std::string summary;
    for (const auto &[outcome, count] : outcomes)
        summary += "  " + outcome + ": " + std::to_string(count) + "\n";
    std::cout << samples.size() << " damaged files:\n" << summary;
    // The first problem is the first one recorded, which depends on thread timing and need not be
    // the lowest sample index.
    EXPECT_TRUE(problems.empty()) << problems.size() << " runs broke the protocol; first:\n"
                                  << (problems.empty() ? "" : problems.front());
}
