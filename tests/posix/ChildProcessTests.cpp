/*
 * Runs real programs through runChild, mostly short /bin/sh scripts, and checks both what reached
 * the caller's sinks and how the run is said to have ended. A run that took place gives a
 * ChildRun, where stop says why the caller's side cut it short and exit with code says how the
 * process itself ended; a program that could not start gives an errno value instead. Some tests
 * look at or change state of the whole process, its children and its signal dispositions, so they
 * rely on no other child being around.
 */
#include <quillmere/posix/ChildProcess.h>
#include <quillmere/posix/FileDescriptor.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

using namespace quillmere::posix;
using namespace std::chrono_literals;

namespace {

// Collects a stream into a string; refuses once it holds `limit` bytes.
StreamSink into(std::string &text, std::size_t limit = std::string::npos)
{
    // The string is captured by reference and must outlive the run. Bytes are appended before the
    // limit is tested, so the chunk that reaches the limit is kept whole: with a limit of 1, a
    // first chunk of 5 bytes is stored and then refused.
    return [&text, limit](std::span<const std::uint8_t> bytes) {
        text.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return text.size() < limit;
    };
}

ChildLaunch shell(const std::string &script)
{
    ChildLaunch launch;
    launch.executable = "/bin/sh";
    launch.arguments = {"-c", script};
    launch.timeout = 20s;
    return launch;
}

// No child of this process is left, running or as a zombie.
bool noChildLeft()
{
    // With WNOHANG, waitpid gives 0 for a child still running and a pid for a zombie; only -1 with
    // ECHILD means there is none.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

TEST(ChildProcess, StreamsReachTheirSinksAndTheExitIsReported)
{
    std::string out, err;
    // HOME is not in the environment given, so its %s prints nothing and the output ends in a bare
    // '|'.
    ChildLaunch launch = shell("printf 'to out'; printf 'to err' >&2; printf '|%s|%s' \"$ONLY\" \"$HOME\"; exit 3");
    launch.environment = std::vector<std::string>{"ONLY=this"};
    launch.standardOutput = into(out);
    launch.standardError = into(err);
    const auto run = runChild(launch);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->stop, ChildRun::Stop::none);
    EXPECT_EQ(run->exit, ChildRun::Exit::exited);
    EXPECT_EQ(run->code, 3);
    EXPECT_EQ(out, "to out|this|") << "the child has exactly the environment given";
    EXPECT_EQ(err, "to err");
    EXPECT_TRUE(noChildLeft());
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError)
{
    char folder[] = "/tmp/quillmere-child-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string plain = std::string(folder) + "/plain";
    {
        // Mode 0644 has no execute bit, so the file exists but starting it fails with EACCES. The
        // descriptor is closed at the end of this block.
        FileDescriptor fd(::open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    const struct {
        std::string program;
        int error;
    } cases[] = {{std::string(folder) + "/missing", ENOENT}, {plain, EACCES}};
    for (const auto &c : cases) {
        ChildLaunch launch;
        launch.executable = c.program;
        const auto run = runChild(launch);
        ASSERT_FALSE(run.has_value()) << c.program;
        EXPECT_EQ(run.error(), c.error) << c.program;
    }
    ::unlink(plain.c_str());
    ::rmdir(folder);
    EXPECT_TRUE(noChildLeft());
}

TEST(ChildProcess, TheRunIsStoppedAtItsTimeOutOnCancellationOrWhenASinkRefuses)
{
    std::atomic<bool> cancel{false};
    std::string out;
    // With exec, sleep takes over the shell's process, so the kill hits sleep itself and leaves no
    // grandchild behind.
    ChildLaunch timing = shell("exec sleep 30");
    timing.timeout = 200ms;
    ChildLaunch cancelling = shell("echo ready; exec sleep 30");
    // Cancelled once the child has shown it runs.
    cancelling.standardOutput = [&](std::span<const std::uint8_t>) {
        cancel = true;
        // Accepting the bytes matters: a false here would end the run as refused, not cancelled.
        return true;
    };
    cancelling.isCancelled = [&] { return cancel.load(); };
    ChildLaunch flooding = shell("exec yes");
    flooding.standardOutput = into(out, 1'000'000);

    const struct {
        const char *name;
        const ChildLaunch &launch;
        ChildRun::Stop stop;
    } cases[] = {
        {"time-out", timing, ChildRun::Stop::timedOut},
        {"cancellation", cancelling, ChildRun::Stop::cancelled},
        {"refusing sink", flooding, ChildRun::Stop::refused},
    };
    for (const auto &c : cases) {
        const auto run = runChild(c.launch);
        ASSERT_TRUE(run.has_value()) << c.name;
        EXPECT_EQ(run->stop, c.stop) << c.name;
        EXPECT_EQ(run->exit, ChildRun::Exit::signalled) << c.name;
        EXPECT_EQ(run->code, SIGKILL) << c.name;
        EXPECT_TRUE(noChildLeft()) << c.name << ": the killed child is reaped";
    }
    EXPECT_GE(out.size(), 1'000'000u);
}

TEST(ChildProcess, WhatAKilledChildWroteBeforeItDiedIsStillRead)
{
    // Its standard error holds 60,000 bytes, read 16 at a time, when its
    // standard output makes the run stop: the rest is read after the kill.
    std::string out, err;
    // The shell waits for head before echo runs, so all 60,000 bytes are written before "stop" can
    // trigger the refusal.
    ChildLaunch launch = shell("head -c 60000 /dev/zero >&2; echo stop; exec sleep 30");
    launch.standardOutput = into(out, 1);
    launch.standardError = into(err);
    // At 16 bytes a read, 60,000 bytes take at least 3,750 reads, so much is still unread when the
    // run stops.
    launch.errorReadSize = 16;
    const auto run = runChild(launch);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->stop, ChildRun::Stop::refused);
    EXPECT_EQ(err.size(), 60'000u);
    EXPECT_TRUE(noChildLeft());
}

TEST(ChildProcess, TheGivenInputIsTheChildsAndStaysTheCallers)
{
    char name[] = "/tmp/quillmere-input-XXXXXX";
    FileDescriptor input(::mkstemp(name));
    ASSERT_TRUE(input);
    ::unlink(name);
    const std::string text = "what the child reads";
    ASSERT_EQ(::write(input.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The child shares this descriptor's file offset; left at the end after the write, cat would
    // read nothing.
    ASSERT_EQ(::lseek(input.get(), 0, SEEK_SET), 0);

    std::string out;
    ChildLaunch launch;
    launch.executable = "/bin/cat";
    launch.standardInput = input.get();
    launch.standardOutput = into(out);
    const auto run = runChild(launch);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit, ChildRun::Exit::exited);
    EXPECT_EQ(out, text);
    EXPECT_NE(::fcntl(input.get(), F_GETFD), -1) << "the caller's descriptor is still open";
}

TEST(ChildProcess, TheChildStartsWithEverySignalAtItsDefault)
{
    // Ignored and blocked here; a shell started so would ignore its own kill.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
    sigset_t term, oldMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);

    // Ignored dispositions and the blocked mask both survive an exec. Were either passed on, the
    // shell would outlive its own kill and reach exit 0.
    const auto run = runChild(shell("kill -TERM $$; exit 0"));

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGTERM, &previous, nullptr);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit, ChildRun::Exit::signalled);
    EXPECT_EQ(run->code, SIGTERM);
}

TEST(ChildProcess, AChildReapedElsewhereEndsAsLost)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // While SIGCHLD is ignored, the kernel discards the status of children that end, so waiting
    // for one fails with ECHILD and its exit code cannot be known.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const auto run = runChild(shell("exit 0"));
    ::sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->stop, ChildRun::Stop::none);
    EXPECT_EQ(run->exit, ChildRun::Exit::lost);
}
