#include "quillmere/posix/ChildProcess.h"

#include "quillmere/posix/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

extern char **environ;

namespace quillmere::posix {

namespace {

// How often cancellation is asked and the child looked at while its streams
// are quiet.
constexpr int lookIntervalMs = 20;
// What a pipe can hold at most (the system's pipe-max-size default): all a
// reaped child can have left in one.
constexpr std::size_t pipeCapacity = 1'048'576;

// Descriptors 0 to 2 are where the child's streams go; one of ours sitting
// there (our own streams were closed) is moved away first, so that one dup2
// in the child cannot overwrite the source of another.
int moveAboveStandardStreams(int fd)
{
    if (fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

int makePipe(FileDescriptor &readEnd, FileDescriptor &writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    readEnd.reset(moveAboveStandardStreams(fds[0]));
    writeEnd.reset(moveAboveStandardStreams(fds[1]));
    if (!readEnd || !writeEnd)
        return EMFILE;
    // Only our end is non-blocking; the child writes as usual.
    const int flags = ::fcntl(readEnd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    return 0;
}

class SpawnSetup {
public:
    SpawnSetup()
    {
        m_actionsReady = ::posix_spawn_file_actions_init(&m_actions) == 0;
        m_attributesReady = ::posix_spawnattr_init(&m_attributes) == 0;
    }
    ~SpawnSetup()
    {
        if (m_actionsReady)
            ::posix_spawn_file_actions_destroy(&m_actions);
        if (m_attributesReady)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    // `in` below zero leaves the child our standard input.
    int prepare(int in, int out, int err)
    {
        if (!m_actionsReady || !m_attributesReady)
            return ENOMEM;
        int rc = in >= 0 ? ::posix_spawn_file_actions_adddup2(&m_actions, in, STDIN_FILENO) : 0;
        if (rc == 0)
            rc = ::posix_spawn_file_actions_adddup2(&m_actions, out, STDOUT_FILENO);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_adddup2(&m_actions, err, STDERR_FILENO);
        if (rc != 0)
            return rc;
        // The application may block or ignore signals (SIGPIPE above all);
        // the child starts with none blocked and every one at its default.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                sigaddset(&defaults, sig);
        rc = ::posix_spawnattr_setsigmask(&m_attributes, &none);
        if (rc == 0)
            rc = ::posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        if (rc == 0)
            rc = ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        return rc;
    }

    const posix_spawn_file_actions_t *actions() const { return &m_actions; }
    const posix_spawnattr_t *attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions{};
    posix_spawnattr_t m_attributes{};
    bool m_actionsReady = false;
    bool m_attributesReady = false;
};

enum class Drained { later, ended, refused };

// One read of what a stream has ready, handed to its sink; closes the stream
// at its end or on a read error. A stream whose sink refuses more is left
// open for the caller, who kills the child before closing it.
Drained drain(FileDescriptor &fd, const StreamSink &sink, std::span<std::uint8_t> buffer)
{
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
        if (sink && !sink(buffer.first(static_cast<std::size_t>(n))))
            return Drained::refused;
        return Drained::later;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        // End of the stream, or a read error that ends it quietly.
        fd.reset();
        return Drained::ended;
    }
    return Drained::later;
}

// What a dead child left in a stream, without waiting for more: whatever
// else still holds the stream open is not ours to wait on.
void drainLeftOver(FileDescriptor &fd, const StreamSink &sink, std::span<std::uint8_t> buffer)
{
    for (std::size_t read = 0; fd && read <= pipeCapacity; read += buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            if (sink && !sink(buffer.first(static_cast<std::size_t>(n))))
                break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    fd.reset();
}

} // namespace

std::expected<ChildRun, int> runChild(const ChildLaunch &launch)
{
    FileDescriptor outRead, outWrite, errRead, errWrite;
    if (const int rc = makePipe(outRead, outWrite); rc != 0)
        return std::unexpected(rc);
    if (const int rc = makePipe(errRead, errWrite); rc != 0)
        return std::unexpected(rc);

    // The caller's input descriptor may sit at 0 to 2 as well.
    FileDescriptor inputCopy;
    int input = launch.standardInput;
    if (input >= 0 && input <= 2) {
        inputCopy.reset(::fcntl(input, F_DUPFD_CLOEXEC, 3));
        if (!inputCopy)
            return std::unexpected(errno);
        input = inputCopy.get();
    }

    SpawnSetup setup;
    if (const int rc = setup.prepare(input, outWrite.get(), errWrite.get()); rc != 0)
        return std::unexpected(rc);

    const std::string program = launch.executable.native();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : launch.arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    if (launch.environment) {
        for (const std::string &entry : *launch.environment)
            envp.push_back(const_cast<char *>(entry.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    // glibc's posix_spawn reports a failed exec (missing file, no execute
    // permission) as its own result, so every start failure arrives here.
    const int spawned = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                                      launch.environment ? envp.data() : environ);
    if (spawned != 0)
        return std::unexpected(spawned);

    // Only the read ends stay with us, so each stream ends when the child's does.
    outWrite.reset();
    errWrite.reset();
    inputCopy.reset();

    ChildRun run;
    std::vector<std::uint8_t> buffer(std::max<std::size_t>({launch.outputReadSize, launch.errorReadSize, 1}));
    const std::span<std::uint8_t> outBuffer(buffer.data(),
                                            std::clamp<std::size_t>(launch.outputReadSize, 1, buffer.size()));
    const std::span<std::uint8_t> errBuffer(buffer.data(),
                                            std::clamp<std::size_t>(launch.errorReadSize, 1, buffer.size()));
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(launch.timeout);
    bool reaped = false;
    bool killed = false;

    const auto killChild = [&](ChildRun::Stop reason) {
        // Never a pid already reaped: it may belong to another process by now.
        if (!reaped && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
            run.stop = reason;
        }
    };

    while (!reaped || outRead || errRead) {
        pollfd fds[2];
        nfds_t count = 0;
        if (outRead)
            fds[count++] = {outRead.get(), POLLIN, 0};
        if (errRead)
            fds[count++] = {errRead.get(), POLLIN, 0};
        const auto untilDeadline =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int wait = static_cast<int>(std::clamp<long long>(untilDeadline + 1, 0, lookIntervalMs));
        const int ready = ::poll(count > 0 ? fds : nullptr, count, wait);
        if (ready > 0) {
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0)
                    continue;
                FileDescriptor *stream = nullptr;
                Drained drained = Drained::later;
                if (outRead && fds[i].fd == outRead.get())
                    drained = drain(*(stream = &outRead), launch.standardOutput, outBuffer);
                else if (errRead && fds[i].fd == errRead.get())
                    drained = drain(*(stream = &errRead), launch.standardError, errBuffer);
                if (drained == Drained::refused) {
                    // Killed first: closed first, the child could meet a
                    // broken pipe and end by that signal instead.
                    killChild(ChildRun::Stop::refused);
                    stream->reset();
                }
            }
        } else if (ready < 0 && errno != EINTR) {
            // Not a busy loop, whatever went wrong with poll.
            std::this_thread::sleep_for(std::chrono::milliseconds(lookIntervalMs));
        }

        if (!reaped) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                reaped = true;
                if (WIFEXITED(status)) {
                    run.exit = ChildRun::Exit::exited;
                    run.code = WEXITSTATUS(status);
                } else if (WIFSIGNALED(status)) {
                    run.exit = ChildRun::Exit::signalled;
                    run.code = WTERMSIG(status);
                }
            } else if (r < 0 && errno == ECHILD) {
                // Reaped elsewhere (SIGCHLD ignored process-wide).
                reaped = true;
            }
        }
        if (reaped && killed) {
            drainLeftOver(outRead, launch.standardOutput, outBuffer);
            drainLeftOver(errRead, launch.standardError, errBuffer);
            break;
        }
        if (!reaped && !killed && launch.isCancelled && launch.isCancelled())
            killChild(ChildRun::Stop::cancelled);
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!reaped) {
                killChild(ChildRun::Stop::timedOut);
            } else {
                // The child is gone but something it left holds its streams.
                run.stop = ChildRun::Stop::timedOut;
                break;
            }
        }
    }
    return run;
}

} // namespace quillmere::posix
