// The renderer against the real worker program, on DNG files made by the
// fixtures: what the library returns must be exactly what the worker wrote.

#ifdef QUILLMERE_HAVE_WORKER

#include "RAWKitTestSupport.h"
#include "quillmere/rawkit/RAWRenderer.h"

#include "fixtures/ChildProcess.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/Fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillmere::rawkit;
using quillmere::testing::TempDir;
namespace fs = std::filesystem;
namespace qt = quillmere::testing;

namespace {

// Gives both sides of each comparison the same program: the tests hand this path to RAWRenderer,
// and workerOutput runs it directly.
fs::path worker()
{
    return qt::binDir() / "QuillmereRAWWorker";
}

// The worker run by hand with the same arguments, environment and input.
std::string workerOutput(const std::vector<std::string> &args, const fs::path &input)
{
    // The worker reads the picture from its standard input, so the file is opened here and passed
    // as a descriptor; no argument carries its path.
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    qt::ChildOptions options;
    // The program path has to come first as argv[0]; the worker's own arguments are appended
    // behind it in the order given.
    options.argv = {worker().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    options.stdinFd = fd;
    const qt::ChildResult result = qt::runChild(options);
    ::close(fd);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure
    // the caller goes on with whatever output there was.
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    return result.out;
}

// Cuts at the first line feed, which ends the header. Later bytes of value 10 belong to pixels, so
// searching from the end would be wrong. Without a line feed, npos + 1 wraps to 0 and the whole
// output comes back.
std::string pixelsOf(const std::string &output)
{
    return output.substr(output.find('\n') + 1);
}

// Returns the path even when writing failed; the failure is recorded and the render that follows
// then fails on its own.
fs::path makeDNG(const TempDir &dir, const std::string &name, qt::DNGOptions options = {})
{
    const fs::path path = dir / name;
    EXPECT_TRUE(qt::writeDNGFile(path, options));
    return path;
}

} // namespace

TEST(RAWRendererWithWorker, PreviewPixelsAreTheWorkersOwn)
{
    TempDir dir;
    qt::DNGOptions options;
    options.width = 160;
    options.height = 120;
    // Orientation 6 is a quarter turn, so the 160 by 120 sensor gives a picture taller than it is
    // wide.
    options.orientation = 6;
    const fs::path dng = makeDNG(dir, "preview.dng", options);

    RAWRenderer renderer(worker());
    std::mutex mutex;
    std::vector<RAWDiagnosticEvent> events;
    RAWPreviewRequest request;
    request.sourcePath = dng;
    request.longEdge = 100;
    // The lock lets the callback run on whichever thread reports an event, since the vector has no
    // protection of its own.
    request.diagnostic = [&](const RAWDiagnosticEvent &e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    };
    const auto result = renderer.renderPreview(request);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const RAWPreviewMetadata &m = result->metadata();
    EXPECT_EQ(m.orientation(), 6) << "the file's own orientation";
    EXPECT_EQ(m.longEdge(), 100);
    EXPECT_EQ(std::max(m.width(), m.height()), 100);
    EXPECT_GT(m.nativeHeight(), m.nativeWidth()) << "sides swapped for orientation 6";

    // The order is mode, region x, y, width, height, edge, orientation, as in the focus test. The
    // four zeros stand for no region, and the last 0 for an orientation the request left unset.
    const std::string own = workerOutput({"preview-v1", "0", "0", "0", "0", "100", "0"}, dng);
    const std::string pixels = pixelsOf(own);
    // This must stop the test on a mismatch: the three-iterator std::equal below would read past
    // the end of a shorter rgb().
    ASSERT_EQ(pixels.size(), result->rgb().size());
    // char may be signed, so a byte of 255 would read as -1 and differ from the uint8_t 255
    // without the cast.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), result->rgb().begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

    // The worker's own events arrived between launch and termination.
    std::vector<std::string> steps;
    for (const auto &e : events)
        steps.push_back(e.component() + " " + e.stage() + " " + e.outcome());
    // Gives the index of the first matching step, or steps.size() when there is none. The last of
    // the checks below therefore proves that the termination event exists, and with it the output
    // event before it.
    const auto at = [&](const std::string &s) { return std::find(steps.begin(), steps.end(), s) - steps.begin(); };
    EXPECT_LT(at("renderer launch begin"), at("worker protocol begin"));
    EXPECT_LT(at("worker output completed"), at("renderer termination info"));
    EXPECT_LT(at("renderer termination info"), static_cast<std::ptrdiff_t>(steps.size()));
}

TEST(RAWRendererWithWorker, FocusCropPixelsAreTheWorkersOwn)
{
    TempDir dir;
    qt::DNGOptions options;
    options.width = 192;
    options.height = 128;
    const fs::path dng = makeDNG(dir, "focus.dng", options);

    RAWRenderer renderer(worker());
    RAWFocusRequest request;
    request.sourcePath = dng;
    // On 192 by 128 pixels this is a region of 24 by 32, smaller than the 64 pixel crop. The
    // fractions are exact in binary, so the decimal text given to the hand-run worker means the
    // same numbers.
    request.region = RAWRect{0.25, 0.25, 0.125, 0.25};
    request.orientation = 3;
    request.cropEdge = 64;
    const auto result = renderer.render(request);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->metadata().width(), 64);
    EXPECT_TRUE(result->metadata().indicator().has_value());

    const std::string own = workerOutput({"focus-v1", "0.25", "0.25", "0.125", "0.25", "64", "3"}, dng);
    const std::string pixels = pixelsOf(own);
    ASSERT_EQ(pixels.size(), result->rgb().size());
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), result->rgb().begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

    // The cached form of the crop passes the same checks.
    const auto encoded = result->encoded();
    ASSERT_TRUE(encoded.has_value());
    const auto again = RAWFocusResult::decode(*encoded);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->metadata(), result->metadata());
}

TEST(RAWRendererWithWorker, DecoderFailuresAreExplained)
{
    TempDir dir;
    // The name ends in .dng but the content is 4,096 letters, so the refusal has to come from
    // reading the bytes.
    qt::writeFile(dir / "not-raw.dng", std::string(4096, 'N'));
    RAWRenderer renderer(worker());
    RAWPreviewRequest request;
    request.sourcePath = dir / "not-raw.dng";
    request.longEdge = 256;
    const auto result = renderer.renderPreview(request);
    ASSERT_FALSE(result.has_value());
    // LibRaw refuses a file it does not recognise; the worker's failure
    // event names the stage and the decoder's code.
    EXPECT_EQ(result.error().code(), RAWRenderError::Code::unsupported) << result.error().message();
    // rfind with position 0 tries just the start of the string, which makes this a prefix test.
    EXPECT_EQ(result.error().detail().rfind("Open RAW: ", 0), 0u) << result.error().detail();
    // -2 is LibRaw's code for an unsupported file.
    EXPECT_NE(result.error().detail().find("LibRaw code -2."), std::string::npos) << result.error().detail();
}

TEST(RAWRendererWithWorker, SharedRendererFindsTheWorkerBesideTheExecutable)
{
    // The tests live in the same bin/ folder as the worker.
    ASSERT_TRUE(RAWRenderer::shared().workerPath().has_value());
    // canonical resolves links and dots, so two spellings of one path compare equal. It throws if
    // the file does not exist.
    EXPECT_EQ(fs::canonical(*RAWRenderer::shared().workerPath()), fs::canonical(worker()));
    EXPECT_EQ(RAWRenderer::shared().timeout(), 60.0);
    // Equal addresses show that both calls return the same instance.
    EXPECT_EQ(&RAWRenderer::shared(), &RAWRenderer::shared());

    TempDir dir;
    const fs::path dng = makeDNG(dir, "shared.dng");
    RAWPreviewRequest request;
    request.sourcePath = dng;
    request.longEdge = 64;
    request.orientation = 1;
    const auto result = RAWRenderer::shared().renderPreview(request);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->makeImage().has_value());
}

TEST(RAWRendererWithWorker, TimeOutAndCancellationKillTheRealWorker)
{
    // A large sensor whose pixel data are a sparse hole: decoding it takes
    // far longer than the deadline.
    TempDir dir;
    qt::DNGOptions options;
    options.width = 6000;
    options.height = 4000;
    options.pixelDataAsHole = true;
    const fs::path dng = makeDNG(dir, "large.dng", options);

    std::mutex mutex;
    std::vector<RAWDiagnosticEvent> events;
    RAWPreviewRequest request;
    request.sourcePath = dng;
    request.longEdge = 1024;
    request.diagnostic = [&](const RAWDiagnosticEvent &e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    };
    // Returns the first termination event, so events must be emptied between two runs or the
    // second would be judged by the first.
    const auto termination = [&] {
        std::lock_guard lock(mutex);
        for (const auto &e : events) {
            if (e.stage() == "termination")
                return e;
        }
        ADD_FAILURE() << "no termination event";
        return RAWDiagnosticEvent("renderer", "none", "none");
    };

    RAWRenderer timed(worker(), 0.5);
    const auto late = timed.renderPreview(request);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), RAWRenderError::timedOut());
    // Signal 9 is SIGKILL, and parentTimedOut tells that the renderer's own deadline was the
    // cause.
    EXPECT_EQ(termination().details().at("reason"), "signal");
    EXPECT_EQ(termination().details().at("status"), "9");
    EXPECT_EQ(termination().details().at("parentTimedOut"), "true");
    // At least one stage must have arrived before the kill, so the 0.5 deadline has to leave the
    // worker time to start and report.
    EXPECT_NE(termination().details().at("lastWorkerStage"), "unknown");

    events.clear();
    // Made without the short deadline, so that the cancellation after 300 ms is what ends this
    // run.
    RAWRenderer renderer(worker());
    const auto start = std::chrono::steady_clock::now();
    const auto cancelled = renderer.renderPreview(
        request, [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); });
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(cancelled.error().isCancellation());
    EXPECT_EQ(termination().details().at("parentCancelled"), "true");
    int status = 0;
    // With WNOHANG, waitpid gives 0 while a child still runs, a process id for one not yet reaped,
    // and -1 when there is no child. So -1 shows that both runs were killed and reaped.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "no worker left behind";
}

TEST(RAWRendererWithWorker, UnsafeSourcesNeverReachTheWorker)
{
    TempDir dir;
    const fs::path dng = makeDNG(dir, "real.dng");
    // The link points to a valid DNG, so the link itself must be the reason for the refusal.
    fs::create_symlink(dng, dir / "link.dng");
    RAWRenderer renderer(worker());
    RAWPreviewRequest request;
    request.sourcePath = dir / "link.dng";
    request.longEdge = 64;
    EXPECT_EQ(renderer.renderPreview(request).error(), RAWRenderError::invalidRequest());

    const fs::path big = dir / "big.dng";
    qt::writeFile(big, "");
    // 512 MiB is 536,870,912 bytes, so this is one byte more. resize_file sets the size without
    // writing that much data.
    fs::resize_file(big, 536'870'913); // sparse
    request.sourcePath = big;
    EXPECT_EQ(renderer.renderPreview(request).error().code(), RAWRenderError::Code::resourceLimit);
}

#endif
