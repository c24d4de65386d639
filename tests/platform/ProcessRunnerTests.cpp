// ExifTool's runner on the shared child runner: each stream kept up to the
// cap, one byte more ends the run as over the cap, and every ending reported
// as the run met it.

#include "platform/ProcessRunner.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

using namespace quillmere;
using namespace std::chrono_literals;

namespace {

// The 20-second limit makes a child that fails to end show up as a wrong ending instead of hanging
// the tests.
ProcessLaunch shell(const std::string &script, std::size_t cap = 4'194'304)
{
    ProcessLaunch launch;
    launch.executable = "/bin/sh";
    launch.arguments = {"-c", script};
    launch.outputCap = cap;
    launch.timeout = 20s;
    return launch;
}

} // namespace

// With a cap of 8, eight bytes on each stream pass and exit status 4 comes through. A ninth byte
// is dropped, sets the flag of its own stream and ends the run well before the sleep is over. The
// exec lets sleep take the shell's place, so stopping the child leaves no separate process holding
// the pipes.
TEST(ProcessRunner, EachStreamIsKeptUpToTheCapAndOneByteMoreEndsTheRun)
{
    const struct {
        const char *script;
        ProcessRun::Ending ending;
        std::string out;
        std::string err;
        bool outTruncated;
        bool errTruncated;
    } cases[] = {
        {"printf 12345678; printf abcdefgh >&2; exit 4", ProcessRun::Ending::exited, "12345678", "abcdefgh", false,
         false},
        {"printf 123456789; exec sleep 30", ProcessRun::Ending::overCap, "12345678", "", true, false},
        {"printf abcdefghi >&2; exec sleep 30", ProcessRun::Ending::overCap, "", "abcdefgh", false, true},
    };
    for (const auto &c : cases) {
        const auto run = runProcess(shell(c.script, 8));
        ASSERT_TRUE(run.has_value()) << c.script;
        EXPECT_EQ(run->ending, c.ending) << c.script;
        EXPECT_EQ(run->standardOutput, c.out) << c.script;
        EXPECT_EQ(run->standardError, c.err) << c.script;
        EXPECT_EQ(run->outputTruncated, c.outTruncated) << c.script;
        EXPECT_EQ(run->errorTruncated, c.errTruncated) << c.script;
        if (c.ending == ProcessRun::Ending::exited)
            EXPECT_EQ(run->exitCode, 4);
        // With WNOHANG, waitpid gives -1 when this process has no children left; 0 would mean one
        // is still running, and a pid that one had ended without being collected.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.script << ": the child is reaped";
    }
}

TEST(ProcessRunner, EveryEndingIsReportedAsTheRunMetIt)
{
    // The 200 ms limit passes long before the sleep ends. The cancelling launch keeps the
    // 20-second limit, so its ending can't be mistaken for a time-out.
    ProcessLaunch timing = shell("exec sleep 30");
    timing.timeout = 200ms;
    ProcessLaunch cancelling = shell("exec sleep 30");
    cancelling.isCancelled = [] { return true; };
    const struct {
        const char *name;
        ProcessLaunch launch;
        ProcessRun::Ending ending;
        // Stays 0 when the runner itself ends the child; the last case expects the SIGTERM that
        // the shell sends to its own pid.
        int signalNumber;
    } cases[] = {
        {"time-out", timing, ProcessRun::Ending::timedOut, 0},
        {"cancellation", cancelling, ProcessRun::Ending::cancelled, 0},
        {"signal from elsewhere", shell("kill -TERM $$"), ProcessRun::Ending::signalled, SIGTERM},
    };
    for (const auto &c : cases) {
        const auto run = runProcess(c.launch);
        ASSERT_TRUE(run.has_value()) << c.name;
        EXPECT_EQ(run->ending, c.ending) << c.name;
        EXPECT_EQ(run->signalNumber, c.signalNumber) << c.name;
    }
    // A program that can't be started gives an errno value in place of a run, so there is no
    // ending to look at.
    ProcessLaunch missing;
    missing.executable = "/nonexistent/exiftool";
    const auto failed = runProcess(missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), ENOENT);
}
