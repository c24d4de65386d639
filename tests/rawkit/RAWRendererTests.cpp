/*
 * Runs RAWRenderer against shell scripts that play the worker and checks three things: the result,
 * the diagnostic events, and what the worker was given. FakeWorker holds the source file, the
 * prepared answer and the files the script leaves behind; EventLog collects events through the
 * handler placed in a request. A request passes through checks, queue, input, launch and
 * termination, and the tests stop it at these points in turn. Several tests also look for leftover
 * children of this process, so nothing else here may start a child and leave it running.
 */
#include "RAWKitTestSupport.h"
#include "quillmere/rawkit/RAWRenderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quillmere::rawkit;
using namespace quillmere::rawkit::testing;
using quillmere::testing::readFile;
using quillmere::testing::TempDir;
using quillmere::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// Collects events from any thread.
class EventLog {
public:
    // The handler keeps a pointer to this log, so the log must outlive the render call that uses
    // it.
    RAWDiagnosticHandler handler()
    {
        return [this](const RAWDiagnosticEvent &e) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(e);
        };
    }
    std::vector<RAWDiagnosticEvent> events() const
    {
        // A copy is returned, so callers can walk through the events without holding the lock
        // while a render on another thread adds more.
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // "component stage outcome" of every event.
    std::vector<std::string> steps() const
    {
        std::vector<std::string> out;
        for (const auto &e : events())
            out.push_back(e.component() + " " + e.stage() + " " + e.outcome());
        return out;
    }
    // Gives the first match, and an empty outcome matches any. For a stage with both "begin" and
    // "info", such as input, name the outcome to get the right one.
    std::optional<RAWDiagnosticEvent> find(const std::string &stage, const std::string &outcome = {}) const
    {
        for (const auto &e : events())
            if (e.stage() == stage && (outcome.empty() || e.outcome() == outcome))
                return e;
        return std::nullopt;
    }
    bool has(const std::string &stage, const std::string &outcome = {}) const
    {
        return find(stage, outcome).has_value();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<RAWDiagnosticEvent> m_events;
};

// `details` is pasted in as raw JSON and must be an object. The closing line feed matters, since
// the events are sent one to a line.
std::string workerEvent(const std::string &stage, const std::string &outcome, const std::string &details = "{}")
{
    return R"({"version":1,"component":"worker","stage":")" + stage + R"(","outcome":")" + outcome + R"(","details":)"
        + details + "}\n";
}

// A folder with a source file and a fake worker that answers with prepared
// bytes: out.bin on standard output, err.txt on standard error, then the
// given exit status. It records its arguments, environment and input.
class FakeWorker {
public:
    // 64 bytes is enough to pass the renderer's size check, which refuses 15 bytes and accepts 16.
    FakeWorker() { writeFile(source, std::string(64, 'R')); }

    fs::path write(const std::string &out, const std::string &err = {}, int status = 0)
    {
        writeFile(dir / "out.bin", out);
        writeFile(dir / "err.txt", err);
        // The error text is sent before the image, and the final exec turns the shell into cat, so
        // the exit status is that of cat. With a non-zero status script() ignores this tail and
        // plays the same two files itself.
        return script("cat \"$D/err.txt\" >&2\nexec cat \"$D/out.bin\"\n", status);
    }

    // A worker whose last act is `tail` (which should begin with exec).
    fs::path script(const std::string &tail, int status = 0)
    {
        const std::string d = dir.path().string();
        // The pid is written first because ran() takes that file as its sign of life; exec keeps
        // the pid, so it also names the program in the tail. The environment is read from /proc
        // because a shell may add variables of its own, and /proc shows what the process was
        // started with. Reading standard input to its end comes last, before any answer.
        std::string body = "D='" + d
            + "'\n"
              "echo $$ > \"$D/pid\"\n"
              "printf '%s\\n' \"$@\" > \"$D/args\"\n"
              "tr '\\000' '\\n' < /proc/$$/environ > \"$D/env\"\n"
              "cat > \"$D/stdin\"\n";
        // Here the shell itself has to survive to the end to return the chosen status, so nothing
        // is run with exec and `tail` is unused. Both err.txt and out.bin should exist by then.
        if (status != 0)
            body += "cat \"$D/err.txt\" >&2\ncat \"$D/out.bin\"\nexit " + std::to_string(status) + "\n";
        else
            body += tail;
        return writeScript(dir / "QuillmereRAWWorker", body);
    }

    bool ran() const { return fs::exists(dir / "pid"); }
    std::string args() const { return readFile(dir / "args"); }
    // Valid only once the script has written its pid; std::stol throws on an empty text.
    pid_t pid() const { return static_cast<pid_t>(std::stol(readFile(dir / "pid"))); }

    TempDir dir{"rawkit-fake"};
    fs::path source = dir / "photo.dng";
};

// Asks `condition` until it holds, for ten seconds at most.
bool waitFor(const std::function<bool()> &condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asked once more after the loop, so a condition that came true during the last sleep still
    // counts.
    return condition();
}

// Orientation stays unset, which leaves the choice to the file. The handler refers to `log`, which
// must live until the render returns.
RAWPreviewRequest previewRequest(const fs::path &source, int longEdge, EventLog *log = nullptr)
{
    RAWPreviewRequest r;
    r.sourcePath = source;
    r.longEdge = longEdge;
    if (log)
        r.diagnostic = log->handler();
    return r;
}

RAWFocusRequest focusRequest(const fs::path &source, EventLog *log = nullptr)
{
    RAWFocusRequest r;
    r.sourcePath = source;
    // The region is in fractions of the image and ends at 0.375 and 0.6, inside the range up to 1.
    // The four values differ, so swapped arguments would show up in the worker's argument list.
    r.region = RAWRect{0.25, 0.5, 0.125, 0.1};
    r.orientation = 1;
    r.cropEdge = 64;
    if (log)
        r.diagnostic = log->handler();
    return r;
}

// An answer that fits a request for a long edge of 60: 600 by 400 becomes 60 by 40, followed by 60
// * 40 * 3 = 7200 pixel bytes.
std::string smallPreviewOutput(int orientation = 1)
{
    PreviewHeader h;
    h.nativeWidth = 600;
    h.nativeHeight = 400;
    h.longEdge = 60;
    h.width = 60;
    h.height = 40;
    h.orientation = orientation;
    return asString(workerOutput(previewHeaderJson(h), 60 * 40 * 3));
}

std::string smallFocusOutput(FocusHeader h = {})
{
    // The pixel count follows the header, so a test that alters the width still sends a stream of
    // matching length and only the header disagrees with the request. The default is 64 * 64 * 3 =
    // 12288 bytes.
    return asString(workerOutput(focusHeaderJson(h), static_cast<std::size_t>(h.width) * h.height * 3));
}

bool noChildLeft()
{
    int status = 0;
    // waitpid gives 0 while a child still runs and a pid for one that has ended but was not
    // reaped. Only -1 with ECHILD means there are no children at all.
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

TEST(RAWRenderer, RendersAPreviewThroughTheWorkerWithAnExactEnvironment)
{
    FakeWorker fake;
    // Free text between two events checks that a line which is not JSON is reported as
    // unstructured and does not spoil the events around it.
    const std::string err =
        workerEvent("protocol", "begin") + "LibRaw: some free text\n" + workerEvent("output", "completed");
    RAWRenderer renderer(fake.write(smallPreviewOutput(6), err));
    EventLog log;
    RAWPreviewRequest request = previewRequest(fake.source, 60, &log);
    // The prepared output also says 6; a different value would be refused as invalid output.
    request.orientation = 6;
    const auto result = renderer.renderPreview(request);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->metadata().width(), 60);
    EXPECT_EQ(result->rgb().size(), 60u * 40 * 3);

    // The mode, four zeros where a focus request has its region, the long edge, then the
    // orientation.
    EXPECT_EQ(fake.args(), "preview-v1\n0\n0\n0\n0\n60\n6\n");
    // An exact comparison: a variable leaking in from the test's own environment would fail here.
    EXPECT_EQ(readFile(fake.dir / "env"), "PATH=/usr/bin:/bin\nLC_ALL=C\n");
    EXPECT_EQ(readFile(fake.dir / "stdin"), std::string(64, 'R'));

    const std::vector<std::string> expected{"renderer preview_request begin", "renderer queue begin",
                                            "renderer input begin",           "renderer input info",
                                            "renderer launch begin",          "worker protocol begin",
                                            "renderer stderr unstructured",   "worker output completed",
                                            "renderer termination info",      "renderer preview_request succeeded"};
    // The worker's lines are passed on in the order they were written, between launch and
    // termination. This depends on standard error being read to its end before termination is
    // reported.
    EXPECT_EQ(log.steps(), expected);
    const auto termination = log.find("termination");
    ASSERT_TRUE(termination.has_value());
    // The output was made with orientation 6 and is measured here with 1, which has the same
    // length as both are one digit. The unstructured count is 22, the text without its line feed.
    const RAWDiagnosticEvent::Details details{
        {"reason", "exit"},
        {"status", "0"},
        {"lastWorkerStage", "output"},
        {"parentTimedOut", "false"},
        {"parentCancelled", "false"},
        {"stdoutRetainedBytes", std::to_string(smallPreviewOutput().size())},
        {"stdoutTruncated", "false"},
        {"stderrTruncated", "false"},
        {"unstructuredStderrBytes", std::to_string(std::string("LibRaw: some free text").size())}};
    EXPECT_EQ(termination->details(), details);
    EXPECT_EQ(log.find("input", "info")->details().at("inputBytes"), "64");
    // The mode is the whole st_mode in decimal, file type included: octal 100644 is 33188.
    EXPECT_EQ(log.find("input", "info")->details().at("mode"), std::to_string(S_IFREG | 0644));
    EXPECT_TRUE(noChildLeft());
}

TEST(RAWRenderer, PreviewWithoutOrientationAsksForTheFilesOwn)
{
    FakeWorker fake;
    RAWRenderer renderer(fake.write(smallPreviewOutput(8)));
    const auto result = renderer.renderPreview(previewRequest(fake.source, 60));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // With no orientation in the request there is nothing to compare, so the 8 reported by the
    // worker is accepted and handed on. The worker is sent 0 in its place.
    EXPECT_EQ(result->metadata().orientation(), 8);
    EXPECT_EQ(fake.args(), "preview-v1\n0\n0\n0\n0\n60\n0\n");
}

TEST(RAWRenderer, RendersAFocusCropAndChecksItAgainstTheRequest)
{
    FakeWorker fake;
    RAWRenderer renderer(fake.write(smallFocusOutput()));
    EventLog log;
    const auto result = renderer.render(focusRequest(fake.source, &log));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(fake.args(), "focus-v1\n0.25\n0.5\n0.125\n0.1\n64\n1\n");
    const auto begin = log.find("request", "begin");
    ASSERT_TRUE(begin.has_value());
    // The begin event carries all the fixed limits plus the values of this request. Starting from
    // the library's own list keeps the test valid when a limit changes.
    auto expectedBegin = RAWResourceLimits::details();
    // The default time limit, as none was given to the constructor.
    expectedBegin["wallLimitSeconds"] = "60.0";
    expectedBegin["cropEdge"] = "64";
    expectedBegin["orientation"] = "1";
    expectedBegin["region"] = "0.25,0.5,0.125,0.1";
    expectedBegin["decoder"] = RAWRenderer::decoderName();
    expectedBegin["recipe"] = RAWRenderer::cacheVersion();
    EXPECT_EQ(begin->details(), expectedBegin);
    const auto succeeded = log.find("request", "succeeded");
    ASSERT_TRUE(succeeded.has_value());
    // The time differs from run to run, so only the unit is checked.
    EXPECT_NE(succeeded->details().at("elapsed").find(" seconds"), std::string::npos);

    // Without a region the worker gets a centred request.
    RAWFocusRequest centred = focusRequest(fake.source);
    centred.region.reset();
    // Without a region the answer must not be held to having AF, while the same answer to a
    // request with a region is refused in the next test.
    FocusHeader noAF;
    noAF.hasAF = false;
    // Writing the fake again replaces its script and answer in the same folder, and the next run
    // overwrites the recorded arguments.
    RAWRenderer second(fake.write(smallFocusOutput(noAF)));
    ASSERT_TRUE(second.render(centred).has_value());
    EXPECT_EQ(fake.args(), "focus-v1\n0.0\n0.0\n0.0\n0.0\n64\n1\n");
}

TEST(RAWRenderer, RefusesOutputThatDoesNotMatchTheRequest)
{
    struct Case {
        const char *name;
        std::string output;
        bool preview;
    };
    // Each of these headers is changed in one respect only and its pixel stream has the matching
    // length, so the refusal can come only from comparing it with the request.
    FocusHeader narrow;
    narrow.width = 63; // min(nativeWidth, crop edge) is 64
    FocusHeader noAF;
    noAF.hasAF = false; // the request has a region
    FocusHeader turned;
    turned.orientation = 3;
    PreviewHeader otherEdge;
    // Consistent in itself: 400 * 80 / 600 is 53.3, so 80 by 53 is right for a long edge of 80.
    // Only the request for 60 makes it wrong.
    otherEdge.nativeWidth = 600;
    otherEdge.nativeHeight = 400;
    otherEdge.longEdge = 80;
    otherEdge.width = 80;
    otherEdge.height = 53;
    const Case cases[] = {
        {"crop narrower than asked", smallFocusOutput(narrow), false},
        {"crop without AF for a region", smallFocusOutput(noAF), false},
        {"crop in another orientation", smallFocusOutput(turned), false},
        {"preview of another long edge", asString(workerOutput(previewHeaderJson(otherEdge), 80 * 53 * 3)), true},
        {"preview in another orientation", smallPreviewOutput(3), true},
    };
    for (const Case &c : cases) {
        FakeWorker fake;
        RAWRenderer renderer(fake.write(c.output));
        EventLog log;
        if (c.preview) {
            RAWPreviewRequest request = previewRequest(fake.source, 60, &log);
            // Set explicitly, because an unset orientation would let the answer with 3 through.
            request.orientation = 1;
            const auto result = renderer.renderPreview(request);
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), RAWRenderError::invalidOutput()) << c.name;
            EXPECT_TRUE(log.has("preview_request", "failed")) << c.name;
        } else {
            const auto result = renderer.render(focusRequest(fake.source, &log));
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), RAWRenderError::invalidOutput()) << c.name;
            const auto failed = log.find("request", "failed");
            ASSERT_TRUE(failed.has_value()) << c.name;
            EXPECT_EQ(failed->details().at("message"), "The RAW decoder returned an invalid image.");
        }
    }
}

TEST(RAWRenderer, UntrustworthyOutputIsInvalid)
{
    const std::string good = smallPreviewOutput();
    std::string oversizedHeader = good;
    // Inserted just after the opening brace, so the header is still valid JSON and its length,
    // over 9000 bytes, is what gets it refused.
    oversizedHeader.insert(1, "\"pad\":\"" + std::string(9000, 'p') + "\",");
    std::string bigErr;
    // Made of whole, well-formed events, so the amount of text is the only thing wrong with it.
    while (bigErr.size() < 70'000)
        bigErr += workerEvent("progress", "info");
    struct Case {
        const char *name;
        std::string out;
        std::string err;
        const char *truncatedKey;
    };
    // The pixels are good in the third and fourth cases: a failure event or cut-off diagnostics
    // make the result invalid even with a complete image and exit status 0.
    const Case cases[] = {
        {"short pixel stream", good.substr(0, good.size() - 100), {}, nullptr},
        {"oversized header", oversizedHeader, {}, nullptr},
        {"failure line with exit 0", good, workerEvent("render", "failed", R"({"category":"decoder"})"), nullptr},
        {"70,000 bytes of standard error", good, bigErr, "stderrTruncated"},
        {"more output than the cap", good + std::string(60 * 60 * 3 + 8192, 'x'), {}, "stdoutTruncated"},
    };
    for (const Case &c : cases) {
        FakeWorker fake;
        RAWRenderer renderer(fake.write(c.out, c.err));
        EventLog log;
        const auto result = renderer.renderPreview(previewRequest(fake.source, 60, &log));
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), RAWRenderError::invalidOutput()) << c.name;
        const auto termination = log.find("termination");
        ASSERT_TRUE(termination.has_value()) << c.name;
        // In all these cases the worker ends by itself. Sending too much does not get it killed;
        // the excess is dropped and the result refused afterwards.
        EXPECT_EQ(termination->details().at("reason"), "exit") << c.name;
        if (c.truncatedKey)
            EXPECT_EQ(termination->details().at(c.truncatedKey), "true") << c.name;
        // For a long edge of 60 the cap is 60 * 60 * 3 + 8192 = 18992 bytes, and exactly that much
        // is kept. The square is used because neither side of the image can be longer than 60.
        if (std::string(c.name) == "more output than the cap")
            EXPECT_EQ(termination->details().at("stdoutRetainedBytes"), std::to_string(60 * 60 * 3 + 8192));
        EXPECT_TRUE(noChildLeft()) << c.name;
    }
}

TEST(RAWRenderer, MapsWorkerFailures)
{
    struct Case {
        const char *name;
        std::string err;
        int status;
        RAWRenderError expected;
    };
    // The last case has an ordinary event but no failure, so knowing the worker's last stage must
    // not change the error.
    const Case cases[] = {
        {"failure event",
         workerEvent(
             "Open RAW", "failed",
             R"({"category":"unsupported","message":"Unsupported file format or not RAW file","librawCode":"-2"})"),
         20, RAWRenderError::unsupported("Open RAW: Unsupported file format or not RAW file. LibRaw code -2.")},
        {"status 22 without an event",
         {},
         22,
         RAWRenderError::resourceLimit("The worker reported a resource failure without detailed diagnostics. "
                                       "See the report for its last stage.")},
        {"status 23 without an event", workerEvent("input", "begin"), 23, RAWRenderError::workerFailed()},
    };
    for (const Case &c : cases) {
        FakeWorker fake;
        writeFile(fake.dir / "out.bin", "");
        writeFile(fake.dir / "err.txt", c.err);
        // A non-zero status makes script() play err.txt and out.bin instead of the tail, which is
        // why both were written by hand above.
        RAWRenderer renderer(fake.script("", c.status));
        const auto result = renderer.renderPreview(previewRequest(fake.source, 60));
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().message();
    }

    FakeWorker killed;
    EventLog log;
    // The shell fills in $$ before exec, and exec keeps the pid, so kill ends itself with signal
    // 9. The renderer sees a signal it did not send.
    RAWRenderer renderer(killed.script("exec kill -9 $$\n"));
    const auto result = renderer.renderPreview(previewRequest(killed.source, 60, &log));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RAWRenderError::workerFailed());
    EXPECT_EQ(log.find("termination")->details().at("reason"), "signal");
    // For a worker ended by a signal, "status" holds the signal number and not an exit status.
    EXPECT_EQ(log.find("termination")->details().at("status"), "9");
}

TEST(RAWRenderer, KillsTheWorkerAtTheDeadlineAndLeavesNoZombie)
{
    FakeWorker fake;
    // The worker would sleep for 30 seconds and the limit is 0.3. The bound of 5 seconds below
    // leaves room for a slow machine yet shows that the renderer did not wait for the worker to
    // finish.
    RAWRenderer renderer(fake.script("exec sleep 30\n"), 0.3);
    EventLog log;
    const auto start = std::chrono::steady_clock::now();
    const auto result = renderer.renderPreview(previewRequest(fake.source, 60, &log));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RAWRenderError::timedOut());
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    const auto termination = log.find("termination");
    ASSERT_TRUE(termination.has_value());
    EXPECT_EQ(termination->details().at("reason"), "signal");
    EXPECT_EQ(termination->details().at("status"), "9");
    // The reason is "signal" here just as for a worker that dies by itself; this flag tells the
    // two apart.
    EXPECT_EQ(termination->details().at("parentTimedOut"), "true");
    EXPECT_EQ(termination->details().at("parentCancelled"), "false");
    EXPECT_TRUE(log.has("preview_request", "failed"));
    // The worker is gone, reaped rather than left as a zombie.
    EXPECT_EQ(::kill(fake.pid(), 0), -1);
    // Signal 0 only asks whether the process exists. A zombie still does, so ESRCH shows that it
    // was reaped as well.
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(noChildLeft());
}

TEST(RAWRenderer, CancellationWhileASecondRequestWaits)
{
    FakeWorker fake;
    const fs::path worker = fake.script("exec sleep 30\n");
    RAWRenderer renderer(worker);

    // Atomic because the test thread sets them while a render thread reads them.
    std::atomic<bool> cancelFirst{false};
    std::atomic<bool> cancelSecond{false};
    std::atomic<int> secondLooks{0};
    EventLog first;
    EventLog second;
    // launch::async is needed to get a second thread at once. The future is declared after the
    // flags and logs its lambda refers to: its destructor waits for the run, so they still exist
    // if an assertion returns early.
    auto firstRun = std::async(
        std::launch::async,
        [&] {
            return renderer.render(
                focusRequest(fake.source, &first), [&] { return cancelFirst.load(); });
        });
    // The second request may start only when the first holds the renderer, or their order would be
    // left to chance. The pid file also shows that the script is running and that its pid can be
    // read later.
    ASSERT_TRUE(waitFor([&] { return first.has("launch") && fake.ran(); }));

    auto secondRun = std::async(std::launch::async, [&] {
        return renderer.renderPreview(previewRequest(fake.source, 60, &second), [&] {
            ++secondLooks;
            return cancelSecond.load();
        });
    });
    // The waiting request asks its cancellation test each time it finds the
    // renderer busy: after several looks it still has not reached its input.
    ASSERT_TRUE(waitFor([&] { return second.has("queue") && secondLooks >= 4; }));
    EXPECT_FALSE(second.has("input")) << "the second request waits while the first runs";

    // Cancelling the waiting request ends it without touching the running one.
    cancelSecond = true;
    const auto secondResult = secondRun.get();
    ASSERT_FALSE(secondResult.has_value());
    EXPECT_TRUE(secondResult.error().isCancellation());
    EXPECT_FALSE(second.has("input"));
    EXPECT_TRUE(second.has("preview_request", "cancelled"));
    // A zero wait that times out means the first render has not returned.
    EXPECT_EQ(firstRun.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // Cancelling the running one kills its worker within a poll or two.
    const pid_t pid = fake.pid();
    const auto cancelledAt = std::chrono::steady_clock::now();
    cancelFirst = true;
    const auto firstResult = firstRun.get();
    // Far below the 30 seconds the worker would sleep, so only killing it can explain the early
    // return.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(2));
    ASSERT_FALSE(firstResult.has_value());
    EXPECT_TRUE(firstResult.error().isCancellation());
    EXPECT_EQ(first.find("termination")->details().at("parentCancelled"), "true");
    EXPECT_EQ(first.find("termination")->details().at("reason"), "signal");
    EXPECT_TRUE(first.has("request", "cancelled"));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_TRUE(noChildLeft());
}

TEST(RAWRenderer, AWaitingRequestStartsOnlyAfterTheRunningOneClearsBusy)
{
    FakeWorker held;
    writeFile(held.dir / "out.bin", smallPreviewOutput());
    // The first worker answers only once the test lets it go, so the second
    // request is seen waiting while the first one still runs; it gives up
    // after a minute should the test never say so.
    const fs::path go = held.dir / "go";
    RAWRenderer renderer(
        held.script("i=0\nwhile [ ! -e \"$D/go\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
                    "exec cat \"$D/out.bin\"\n"));
    EventLog first;
    EventLog second;
    std::mutex orderMutex;
    std::vector<std::string> order;
    // Passes events on to the request's own log and also puts both requests' steps into one list,
    // which gives the order between them. `inner` runs before the lock is taken, so the two
    // mutexes are never held together.
    const auto note = [&](EventLog &log, const char *who) {
        return [&, who, inner = log.handler()](const RAWDiagnosticEvent &e) {
            inner(e);
            std::lock_guard lock(orderMutex);
            order.push_back(std::string(who) + " " + e.stage() + " " + e.outcome());
        };
    };
    RAWPreviewRequest a = previewRequest(held.source, 60);
    a.diagnostic = note(first, "a");
    RAWPreviewRequest b = previewRequest(held.source, 60);
    b.diagnostic = note(second, "b");
    std::atomic<int> secondLooks{0};
    auto runA = std::async(
        std::launch::async, [&] { return renderer.renderPreview(a); });
    ASSERT_TRUE(waitFor([&] { return first.has("launch") && held.ran(); }));
    auto runB = std::async(std::launch::async, [&] {
        return renderer.renderPreview(b, [&] {
            // Never cancels; it only counts how often the waiting request asked.
            ++secondLooks;
            return false;
        });
    });
    // Each look after the first found the renderer busy.
    ASSERT_TRUE(waitFor([&] { return secondLooks >= 3; }));
    EXPECT_FALSE(second.has("input")) << "the second request started while the first ran";
    writeFile(go, "");

    // Both runs have returned after these two lines, so `order` can be read below without its
    // lock. The second run finds the go file already there and answers at once.
    EXPECT_TRUE(runA.get().has_value());
    EXPECT_TRUE(runB.get().has_value());
    const auto position = [&](const std::string &step) {
        return std::find(order.begin(), order.end(), step) - order.begin();
    };
    // Together the two checks show that the second request queued while the first was running, and
    // touched its file only after the first worker had ended.
    EXPECT_LT(position("b queue begin"), position("a termination info"));
    EXPECT_GT(position("b input begin"), position("a termination info"));
}

TEST(RAWRenderer, MissingWorker)
{
    // No worker location at all, as in an edition without the decoder. The source is a good file,
    // so the missing worker is the only reason to fail.
    RAWRenderer renderer(std::nullopt);
    EventLog log;
    TempDir dir;
    writeFile(dir / "a.dng", std::string(64, 'x'));
    const auto focus = renderer.render(focusRequest(dir / "a.dng", &log));
    ASSERT_FALSE(focus.has_value());
    EXPECT_EQ(focus.error(), RAWRenderError::unavailable());
    // There is no queue or input step: the request is refused before it waits for its turn or
    // opens the file.
    EXPECT_EQ(log.steps(), (std::vector<std::string>{"renderer request begin", "renderer request failed"}));
    EXPECT_EQ(log.find("request", "failed")->details().at("message"),
              "The RAW decoder is not included in this edition. Generated previews still work normally.");

    const auto preview = renderer.renderPreview(previewRequest(dir / "a.dng", 100));
    ASSERT_FALSE(preview.has_value());
    EXPECT_EQ(preview.error(), RAWRenderError::unavailable());

    // A worker location where nothing can be started.
    RAWRenderer nowhere(dir / "QuillmereRAWWorker");
    const auto launch = nowhere.renderPreview(previewRequest(dir / "a.dng", 100));
    ASSERT_FALSE(launch.has_value());
    // A location that was given but cannot be started is a different error from having none: it
    // comes only at launch and carries the system's error number.
    EXPECT_EQ(launch.error().code(), RAWRenderError::Code::launchFailed);
    EXPECT_EQ(launch.error().detail(),
              "POSIX code " + std::to_string(ENOENT) + ". Check that this app includes its executable worker.");
}

TEST(RAWRenderer, BundledWorkerIsFoundBesideTheExecutableUnderAnAcceptedName)
{
    TempDir dir;
    const fs::path app = writeScript(dir / "Quillmere", "exit 0\n");
    // The application is there and executable but no worker is beside it yet, so the result is
    // empty.
    EXPECT_FALSE(RAWRenderer::bundledWorker(app).has_value());
    writeScript(dir / "QuillmereRAWWorker", "exit 0\n");
    writeScript(dir / "QuillmereRAWWorkerStore", "exit 0\n");
    writeScript(dir / "SomethingElse", "exit 0\n");
    EXPECT_EQ(RAWRenderer::bundledWorker(app), dir / "QuillmereRAWWorker");
    EXPECT_EQ(RAWRenderer::bundledWorker(app, "QuillmereRAWWorkerStore"), dir / "QuillmereRAWWorkerStore");
    // The file exists and can be executed, so it is refused for its name alone. The next check
    // shows that letter case counts too.
    EXPECT_FALSE(RAWRenderer::bundledWorker(app, "SomethingElse").has_value());
    EXPECT_FALSE(RAWRenderer::bundledWorker(app, "quillmererawworker").has_value());
    ::chmod((dir / "QuillmereRAWWorker").c_str(), 0644);
    EXPECT_FALSE(RAWRenderer::bundledWorker(app).has_value()) << "not executable";
    fs::remove(dir / "QuillmereRAWWorker");
    // A folder normally has its execute bits set, so looking at permissions alone would accept it.
    fs::create_directory(dir / "QuillmereRAWWorker");
    EXPECT_FALSE(RAWRenderer::bundledWorker(app).has_value()) << "a folder";
}

TEST(RAWRenderer, RefusesUnsafeSourcesBeforeTheWorkerRuns)
{
    FakeWorker fake;
    const fs::path worker = fake.write(smallPreviewOutput());
    RAWRenderer renderer(worker);
    // The link leads to a good file, so a refusal shows that links are not followed.
    fs::create_symlink(fake.source, fake.dir / "link.dng");
    fs::create_directory(fake.dir / "folder.dng");
    writeFile(fake.dir / "short.dng", std::string(15, 's'));

    struct Case {
        const char *name;
        fs::path path;
        // Separates the two ways to be refused. The link and the missing file fail on opening,
        // which logs "input failed"; the folder and the short file are opened, described in "input
        // info", and then turned down.
        bool inputFailedEvent;
    };
    const Case cases[] = {
        {"symbolic link", fake.dir / "link.dng", true},
        {"missing file", fake.dir / "none.dng", true},
        {"folder", fake.dir / "folder.dng", false},
        {"15 bytes", fake.dir / "short.dng", false},
    };
    for (const Case &c : cases) {
        EventLog log;
        const auto result = renderer.renderPreview(previewRequest(c.path, 60, &log));
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), RAWRenderError::invalidRequest()) << c.name;
        EXPECT_EQ(log.has("input", "failed"), c.inputFailedEvent) << c.name;
        EXPECT_EQ(log.has("input", "info"), !c.inputFailedEvent) << c.name;
        EXPECT_FALSE(log.has("launch")) << c.name;
    }
    const auto link = [&] {
        EventLog log;
        (void)renderer.renderPreview(previewRequest(fake.dir / "link.dng", 60, &log));
        // Returns a copy of the event, as the log ends with this lambda. The loop above has shown
        // that the event exists for a link.
        return *log.find("input", "failed");
    }();
    // ELOOP is what open() reports for a symbolic link when told not to follow it.
    EXPECT_EQ(link.details().at("posixCode"), std::to_string(ELOOP));
    EXPECT_FALSE(link.details().at("message").empty());
    // One check covers all the refused sources, since they share this fake and its pid file would
    // have stayed.
    EXPECT_FALSE(fake.ran());

    // Exactly 16 bytes reaches the worker.
    writeFile(fake.dir / "sixteen.dng", std::string(16, 's'));
    EXPECT_TRUE(renderer.renderPreview(previewRequest(fake.dir / "sixteen.dng", 60)).has_value());
    EXPECT_TRUE(fake.ran());
}

TEST(RAWRenderer, FilesOver512MiBAreRefusedWithoutStartingTheWorker)
{
    FakeWorker fake;
    RAWRenderer renderer(fake.write(smallPreviewOutput()));
    const fs::path big = fake.dir / "big.dng";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the file takes almost no disk space: 536870912
        // + 1 bytes.
        ASSERT_EQ(::ftruncate(fd, RAWResourceLimits::inputBytes + 1), 0); // sparse
        ::close(fd);
    }
    EventLog log;
    const auto result = renderer.renderPreview(previewRequest(big, 60, &log));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              RAWRenderError::resourceLimit("File is 536870913 bytes; the input limit is 536870912 bytes (512 MiB)."));
    // The size is reported before the limit is applied, so the log explains the refusal.
    EXPECT_EQ(log.find("input", "info")->details().at("inputBytes"), "536870913");
    EXPECT_FALSE(log.has("launch"));
    EXPECT_FALSE(fake.ran());

    // Exactly the limit is passed on (the fake does not read all of it).
    fs::resize_file(big, RAWResourceLimits::inputBytes);
    fs::remove(fake.dir / "pid");
    // Replaces the usual script, which would copy its whole input to disk. This one answers
    // without reading any of it, so the render must also succeed when the worker leaves its input
    // unread.
    const fs::path worker = writeScript(fake.dir / "QuillmereRAWWorker",
                                        "echo $$ > '" + fake.dir.path().string() + "/pid'\nexec cat '"
                                            + (fake.dir / "out.bin").string() + "'\n");
    RAWRenderer atLimit(worker);
    EXPECT_TRUE(atLimit.renderPreview(previewRequest(big, 60)).has_value());
    EXPECT_TRUE(fake.ran());
}

TEST(RAWRenderer, RequestChecksComeFirst)
{
    FakeWorker fake;
    RAWRenderer renderer(fake.write(smallPreviewOutput()));
    // The nearest values outside the accepted range of 32 to 12000. They are refused before the
    // begin event, so the log stays empty.
    for (const int edge : {31, 12001}) {
        EventLog log;
        const auto result = renderer.renderPreview(previewRequest(fake.source, edge, &log));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), RAWRenderError::invalidRequest());
        EXPECT_TRUE(log.events().empty()) << edge;
    }
    EventLog log;
    RAWPreviewRequest zero = previewRequest(fake.source, 60, &log);
    // Zero is what the worker is sent when no orientation was asked for, but a caller may not ask
    // for it. Unlike a bad edge, this is refused after the begin event.
    zero.orientation = 0;
    const auto result = renderer.renderPreview(zero);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RAWRenderError::invalidRequest());
    EXPECT_EQ(log.steps(),
              (std::vector<std::string>{"renderer preview_request begin", "renderer preview_request failed"}));

    RAWFocusRequest badRegion = focusRequest(fake.source);
    // The region begins at 0.5 and is 0.6 wide, so it would end at 1.1, beyond the image.
    badRegion.region = RAWRect{0.5, 0.5, 0.6, 0.1};
    EXPECT_EQ(renderer.render(badRegion).error(), RAWRenderError::invalidRequest());
    EXPECT_FALSE(fake.ran());

    // Edges 32 and 12000 are accepted and reach the worker.
    for (const int edge : {32, 12000}) {
        EventLog accepted;
        (void)renderer.renderPreview(previewRequest(fake.source, edge, &accepted));
        // Only the launch matters. The prepared answer is for a long edge of 60 and fits neither
        // request, so the result is ignored.
        EXPECT_TRUE(accepted.has("launch")) << edge;
    }
}

TEST(RAWRenderer, TimeoutIsClamped)
{
    // The limit is held between 0.01 and 60 seconds. NaN needs care because comparisons with it
    // are false, so a plain clamp would let it through; it becomes 60.
    EXPECT_EQ(RAWRenderer(std::nullopt, 0).timeout(), 0.01);
    EXPECT_EQ(RAWRenderer(std::nullopt, 120).timeout(), 60.0);
    EXPECT_EQ(RAWRenderer(std::nullopt, std::nan("")).timeout(), 60.0);
    EXPECT_EQ(RAWRenderer(std::nullopt, 2.5).timeout(), 2.5);
    EXPECT_EQ(RAWRenderer(std::nullopt).timeout(), 60.0);
}

TEST(RAWRenderer, WorkerStartsWithDefaultSignalsEvenWhenTheApplicationIgnoresThem)
{
    FakeWorker fake;
    // The worker records which signals it blocks and ignores, as the kernel shows them.
    writeFile(fake.dir / "out.bin", smallPreviewOutput());
    // Shell builtins only, so the shell reads its own state with no fork in progress.
    RAWRenderer renderer(fake.script("while read -r line; do case $line in Sig*) echo \"$line\";; esac; done "
                                     "< /proc/$$/status > \"$D/signals\"\nexec cat \"$D/out.bin\"\n"));
    // An ignored signal stays ignored across fork and exec, so the worker would inherit this
    // unless the launcher resets it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // The old setting is kept and put back right after the render, before the assertions, so a
    // failure here cannot affect later tests.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    const auto result = renderer.renderPreview(previewRequest(fake.source, 60));
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(result.has_value());
    const std::string masks = readFile(fake.dir / "signals");
    // The mask is 16 hexadecimal digits, and all zeros means no signal is blocked.
    EXPECT_NE(masks.find("SigBlk:\t0000000000000000"), std::string::npos) << masks;
    // SIGPIPE is bit 13 (value 0x1000); the shell itself ignores nothing else we set.
    const auto ign = masks.substr(masks.find("SigIgn:\t") + 8, 16);
    // The label with its tab is 8 characters long and the mask follows it. Signal n has the value
    // 1 << (n - 1), which for 13 is 0x1000. Only this bit is tested, so other signals ignored by
    // the surroundings do not matter.
    EXPECT_EQ(std::stoull(ign, nullptr, 16) & 0x1000ull, 0ull) << masks;
}
