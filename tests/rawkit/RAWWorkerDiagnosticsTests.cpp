/*
 * Checks the reader that turns the worker's diagnostic stream into events and a summary, and the
 * decoder for a single line. Test input goes through a real pipe with a writer on a second thread,
 * so lines arrive split and the reader runs until the writer closes its end. A line that is a
 * valid worker event updates the last stage and the last failure; other text is counted as
 * unstructured and, if its line was complete, reported as such. The cases cover the limits on
 * lines, values and the whole stream, the clean-up of text, and reads interrupted by signals.
 */
#include "RAWWorkerDiagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace quillmere::rawkit;
using detail::readWorkerDiagnostics;

namespace {

std::string workerLine(const std::string &stage, const std::string &outcome, const std::string &detailsJson = "{}")
{
    return R"({"version":1,"component":"worker","stage":")" + stage + R"(","outcome":")" + outcome + R"(","details":)"
        + detailsJson + "}";
}

// Asks `condition` until it holds, for ten seconds at most.
bool waitUntil(const std::function<bool()> &condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is asked before the clock, so one that already holds costs no sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// True while task `task` of this process waits in read(2) on `fd`, as the
// kernel reports its current system call.
bool isBlockedInRead(pid_t task, int fd)
{
    // For a blocked task this file starts with the system call number in decimal, then its
    // arguments in hexadecimal. A running task shows the word "running", which fails to parse as a
    // number and so gives false.
    std::ifstream in("/proc/self/task/" + std::to_string(task) + "/syscall");
    long number = -1;
    long firstArgument = -1;
    in >> number >> std::hex >> firstArgument;
    return in && number == SYS_read && firstArgument == fd;
}

// What one run of the reader gave: its returned summary, and the events in the order the callback
// received them.
struct Collected {
    RAWWorkerDiagnostics result;
    std::vector<RAWDiagnosticEvent> events;
};

// Runs the reader over a pipe that a writer thread fills with `bytes` in the
// given chunk size, so the reader sees the stream as it would from a worker.
Collected readThroughPipe(const std::string &bytes, bool withCallback = true, std::size_t chunk = 1000)
{
    // The reader takes over fds[0] and closes it; the writer thread closes fds[1].
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The writer needs its own thread: a pipe holds a limited amount, so writing 70,000 bytes
    // before anyone reads would block for good. Closing the write end gives the reader its end of
    // file; without it the read would not return.
    std::thread writer([&, fd = fds[1]] {
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const std::size_t n = std::min(chunk, bytes.size() - at);
            EXPECT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
        }
        ::close(fd);
    });
    Collected c;
    RAWDiagnosticCallback callback;
    if (withCallback)
        callback = [&](const RAWDiagnosticEvent &e) { c.events.push_back(e); };
    c.result = readWorkerDiagnostics(fds[0], callback);
    writer.join();
    // F_GETFD fails on a closed descriptor.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the reader closes its descriptor";
    return c;
}

} // namespace

TEST(WorkerDiagnosticsReader, AcceptsWorkerEventsAndTracksTheLastStageAndFailure)
{
    // Two failures are followed by a normal event: the later failure replaces the first, and the
    // last stage moves on to "output" without clearing the failure.
    const std::string input = workerLine("open", "begin") + "\n"
        + workerLine("Open RAW", "failed", R"({"category":"corrupt","message":"first"})") + "\n"
        + workerLine("unpack", "failed", R"({"message":"second"})") + "\n" + workerLine("output", "completed") + "\n";
    for (const bool withCallback : {true, false}) {
        // Pieces of 7 bytes split every line over many reads, so the reader has to join them. The
        // summary must be the same without a callback.
        const Collected c = readThroughPipe(input, withCallback, 7);
        ASSERT_TRUE(c.result.failure.has_value());
        EXPECT_EQ(c.result.failure->stage(), "unpack");
        EXPECT_EQ(c.result.failure->details().at("message"), "second");
        EXPECT_EQ(c.result.lastStage, "output");
        EXPECT_FALSE(c.result.overflow);
        EXPECT_EQ(c.result.unstructuredBytes, 0);
        EXPECT_EQ(c.events.size(), withCallback ? 4u : 0u);
    }
}

TEST(WorkerDiagnosticsReader, ForeignLinesAreUnstructuredTextOnly)
{
    const std::string notWorker = R"({"version":1,"component":"renderer","stage":"s","outcome":"o","details":{}})";
    const std::string version2 = R"({"version":2,"component":"worker","stage":"s","outcome":"o","details":{}})";
    std::string many = "{";
    // 33 details are too many, while the 30 in the 4,096-byte test are accepted.
    for (int i = 0; i < 33; ++i)
        many += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":\"v\"";
    many += "}";
    const std::string tooManyDetails = workerLine("s", "o", many);
    // The value decodes to 171 + 2 + 170 + 170 = 513 bytes, one over its limit of 512; the escape
    // takes six characters in the line but two bytes of UTF-8.
    const std::string bigValue = workerLine("s", "o",
                                            "{\"k\":\"" + std::string(171, ' ') + "\\u00e9" + std::string(170, 'x')
                                                + std::string(170, 'y') + "\"}");
    const std::string letters600(600, 'L');
    const std::string letters500(500, 'M');
    const std::string input = notWorker + "\n" + version2 + "\n" + tooManyDetails + "\n" + "\n" + letters600 + "\n"
        + letters500 + "\n" + bigValue + "\n" + "tail without line feed";
    const Collected c = readThroughPipe(input);
    EXPECT_FALSE(c.result.failure.has_value());
    EXPECT_FALSE(c.result.lastStage.has_value());
    EXPECT_FALSE(c.result.overflow);
    // Line feeds are not counted. The 600 letters count in full although their text is cut to 512,
    // and the tail counts although it is not passed on.
    const int expectedBytes = static_cast<int>(notWorker.size() + version2.size() + tooManyDetails.size() + 600 + 500
                                               + bigValue.size() + std::string("tail without line feed").size());
    EXPECT_EQ(c.result.unstructuredBytes, expectedBytes);
    ASSERT_EQ(c.events.size(), 6u) << "the empty line and the unterminated tail are not passed on";
    for (const RAWDiagnosticEvent &e : c.events) {
        // Foreign text is reported under the renderer's name, so it cannot pass for an event of
        // the worker.
        EXPECT_EQ(e.component(), "renderer");
        EXPECT_EQ(e.stage(), "stderr");
        EXPECT_EQ(e.outcome(), "unstructured");
    }
    EXPECT_EQ(c.events[0].details().at("text"), notWorker);
    EXPECT_EQ(c.events[0].details().at("lineTruncated"), "false");
    EXPECT_EQ(c.events[3].details().at("text"), std::string(512, 'L'));
    EXPECT_EQ(c.events[3].details().at("lineTruncated"), "true");
    EXPECT_EQ(c.events[4].details().at("text"), letters500);
    EXPECT_EQ(c.events[4].details().at("lineTruncated"), "false");
}

TEST(WorkerDiagnosticsReader, LineOfExactly4096BytesIsAcceptedAndOneMoreIsTruncated)
{
    // Many small details bring the line to exactly 4,096 bytes without any
    // value passing its own 512-byte limit.
    std::string details = "{";
    for (int i = 0; i < 30; ++i)
        details += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":\"\"";
    details += "}";
    std::string fits = workerLine("s", "info", details);
    // Spaces before the closing brace are legal JSON, so the event stays the same while the line
    // grows.
    fits.insert(fits.size() - 1, std::string(4096 - fits.size(), ' '));
    ASSERT_EQ(fits.size(), 4096u);
    // Swaps the last brace for a space and a brace: one byte longer and still valid JSON, so
    // length is the one reason to refuse it.
    const std::string over = fits.substr(0, fits.size() - 1) + " }";
    ASSERT_EQ(over.size(), 4097u);

    Collected c = readThroughPipe(fits + "\n");
    EXPECT_EQ(c.result.lastStage, "s");
    EXPECT_FALSE(c.result.overflow);
    EXPECT_EQ(c.result.unstructuredBytes, 0);

    c = readThroughPipe(over + "\n");
    EXPECT_FALSE(c.result.lastStage.has_value());
    EXPECT_TRUE(c.result.overflow);
    // The byte beyond the limit is not counted.
    EXPECT_EQ(c.result.unstructuredBytes, 4096);
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0].details().at("lineTruncated"), "true");
}

TEST(WorkerDiagnosticsReader, ProcessesOnly65536BytesOf70000AndReadsToTheEnd)
{
    const std::string line = workerLine("progress", "info");
    std::string input;
    while (input.size() < 70'000)
        input += line + "\n";
    // The loop stops at or past 70,000, so this cuts the last line and does not pad.
    input.resize(70'000, 'z');
    const Collected c = readThroughPipe(input, true, 4096);
    EXPECT_TRUE(c.result.overflow);
    // A line with its line feed is 84 bytes, so 780 lines fill 65,520 bytes. The 16 left over are
    // the start of a line that was cut off: they count as unstructured but give no event.
    const std::size_t complete = 65'536 / (line.size() + 1);
    EXPECT_EQ(c.events.size(), complete);
    EXPECT_EQ(c.result.unstructuredBytes, static_cast<int>(65'536 - complete * (line.size() + 1)));
    EXPECT_EQ(c.result.lastStage, "progress");
}

TEST(WorkerDiagnosticsReader, InvalidUTF8InUnstructuredTextBecomesReplacementCharacters)
{
    // FF and FE cannot occur in UTF-8. The text must then hold U+FFFD, which is EF BF BD in UTF-8,
    // while the control character 01 is dropped without a replacement.
    const Collected c = readThroughPipe(std::string("bad \xFF\xFE bytes\x01\n"));
    ASSERT_EQ(c.events.size(), 1u);
    const std::string text = c.events[0].details().at("text");
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(text.find('\x01'), std::string::npos);
}

TEST(WorkerDiagnosticsReader, EscapedControlCharactersAreRemovedFromAcceptedEvents)
{
    // The escapes become a line feed and a tab only on decoding, so the removal has to come after
    // it.
    const Collected c = readThroughPipe(workerLine("st\\u000aage", "failed", R"({"message":"a\u0009b"})") + "\n");
    ASSERT_TRUE(c.result.failure.has_value());
    EXPECT_EQ(c.result.failure->stage(), "stage");
    EXPECT_EQ(c.result.failure->details().at("message"), "ab");
}

TEST(WorkerDiagnosticsReader, InterruptedReadsLoseNothing)
{
    // A signal with a handler installed without SA_RESTART interrupts the
    // reader's blocking read; the reader retries and still sees every line.
    // Each signal is sent only once the reader sits in read(2) on the pipe,
    // and each line written only once the handler ran, so every one of the
    // five reads is interrupted.
    static std::atomic<int> handled{0};
    // The counter is static because a signal handler cannot capture anything. The reset lets the
    // test run again in the same process.
    handled = 0;
    // The braces zero sa_flags, which is what leaves SA_RESTART out.
    struct sigaction action {};
    action.sa_handler = [](int) { ++handled; };
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pthread_t reader = ::pthread_self();
    // Both ids name this thread, which runs the reader below: pthread_kill needs the pthread_t,
    // and /proc the kernel's task id.
    const pid_t readerTask = ::gettid();
    std::atomic<int> interrupted{0};
    std::thread writer([&] {
        // A reader that gave up closes the pipe: a write then fails here
        // instead of ending the test program.
        sigset_t pipeSignal;
        // A SIGPIPE from a write goes to the writing thread, so blocking it here is enough and
        // write returns an error.
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        // Leaving the loop early still closes the pipe, so the reader ends, and the count of
        // interruptions shows what went wrong.
        for (int i = 0; i < 5; ++i) {
            if (!waitUntil([&] { return isBlockedInRead(readerTask, fds[0]); }))
                break;
            ::pthread_kill(reader, SIGUSR1);
            if (!waitUntil([&] { return handled == i + 1; }))
                break;
            ++interrupted;
            const std::string line = workerLine("step" + std::to_string(i), "info") + "\n";
            if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                break;
        }
        ::close(fds[1]);
    });
    int count = 0;
    const RAWWorkerDiagnostics result = readWorkerDiagnostics(fds[0], [&](const RAWDiagnosticEvent &) { ++count; });
    // The old handler comes back only after the writer has ended; a late SIGUSR1 under the default
    // action would end the process.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(interrupted, 5) << "the reader was not seen blocked in read, or the signal did not reach it";
    EXPECT_EQ(count, 5);
    EXPECT_EQ(result.lastStage, "step4");
}

TEST(DecodeWorkerEvent, ByteSizesAreOfTheDecodedText)
{
    const auto decode = [](const std::string &line) {
        return detail::decodeWorkerEvent(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(line.data()), line.size()));
    };
    // 40 escaped e-acute characters are 80 bytes of UTF-8: allowed; 81 are not.
    std::string stage80;
    // 240 characters in the line, but 80 bytes once decoded.
    for (int i = 0; i < 40; ++i)
        stage80 += "\\u00e9";
    EXPECT_TRUE(decode(workerLine(stage80, "o")).has_value());
    EXPECT_FALSE(decode(workerLine(stage80 + "x", "o")).has_value());
    // The outcome has its own limit of 40 bytes.
    EXPECT_TRUE(decode(workerLine("s", std::string(40, 'o'))).has_value());
    EXPECT_FALSE(decode(workerLine("s", std::string(41, 'o'))).has_value());
    // details is required, even if it is empty.
    EXPECT_FALSE(decode(R"({"version":1,"component":"worker","stage":"s","outcome":"o"})").has_value());
    EXPECT_FALSE(decode("").has_value());
}
