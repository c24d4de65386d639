#include "platform/ProcessRunner.h"

#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

extern char **environ;

namespace quillmere {

namespace {

constexpr std::size_t readChunk = 65'536;
// How often cancellation is asked and the child looked at while its streams
// are quiet.
constexpr int lookIntervalMs = 20;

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

    int prepare(int out, int err)
    {
        if (!m_actionsReady || !m_attributesReady)
            return ENOMEM;
        int rc = ::posix_spawn_file_actions_adddup2(&m_actions, out, STDOUT_FILENO);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_adddup2(&m_actions, err, STDERR_FILENO);
        if (rc != 0)
            return rc;
        // The application may ignore or block signals (SIGPIPE above all);
        // the child starts with every one at its default and none blocked.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP)
                sigaddset(&defaults, sig);
        }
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

// Reads what one stream has ready into its buffer, up to the cap; closes the
// stream at its end, on a read error, or once it has gone past the cap.
// Returns true when the stream went past the cap with this read.
bool drain(FileDescriptor &fd, std::string &kept, bool &truncated, std::size_t cap, std::vector<char> &chunk)
{
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = cap > kept.size() ? cap - kept.size() : 0;
        kept.append(chunk.data(), std::min(room, got));
        if (got > room) {
            truncated = true;
            fd.reset();
            return true;
        }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        fd.reset();
    }
    return false;
}

} // namespace

std::expected<ProcessRun, int> runProcess(const ProcessLaunch &launch)
{
    FileDescriptor outRead, outWrite, errRead, errWrite;
    if (const int rc = makePipe(outRead, outWrite); rc != 0)
        return std::unexpected(rc);
    if (const int rc = makePipe(errRead, errWrite); rc != 0)
        return std::unexpected(rc);

    SpawnSetup setup;
    if (const int rc = setup.prepare(outWrite.get(), errWrite.get()); rc != 0)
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

    ProcessRun run;
    std::vector<char> chunk(readChunk);
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(launch.timeout);
    bool reaped = false;
    bool killed = false;
    std::optional<ProcessRun::Ending> killReason;

    const auto killChild = [&](ProcessRun::Ending reason) {
        // Never a pid already reaped: it may belong to another process by now.
        if (!reaped && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
            killReason = reason;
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
                bool overCap = false;
                if (outRead && fds[i].fd == outRead.get())
                    overCap = drain(outRead, run.standardOutput, run.outputTruncated, launch.outputCap, chunk);
                else if (errRead && fds[i].fd == errRead.get())
                    overCap = drain(errRead, run.standardError, run.errorTruncated, launch.outputCap, chunk);
                if (overCap)
                    killChild(ProcessRun::Ending::overCap);
            }
        }

        if (!reaped) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                reaped = true;
                if (killReason) {
                    run.ending = *killReason;
                } else if (WIFEXITED(status)) {
                    run.ending = ProcessRun::Ending::exited;
                    run.exitCode = WEXITSTATUS(status);
                } else if (WIFSIGNALED(status)) {
                    run.ending = ProcessRun::Ending::signalled;
                    run.signalNumber = WTERMSIG(status);
                }
            } else if (r < 0 && errno == ECHILD) {
                // Reaped elsewhere (SIGCHLD ignored process-wide).
                reaped = true;
                run.ending = killReason.value_or(ProcessRun::Ending::lost);
            }
        }
        if (reaped && killed) {
            // A killed child's streams are not waited for: whatever else
            // still holds them open is not ours to wait on.
            outRead.reset();
            errRead.reset();
            break;
        }
        if (!reaped && launch.isCancelled && launch.isCancelled())
            killChild(ProcessRun::Ending::cancelled);
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!reaped) {
                killChild(ProcessRun::Ending::timedOut);
            } else {
                // The child is gone but something it left holds its streams.
                run.ending = ProcessRun::Ending::timedOut;
                break;
            }
        }
    }
    return run;
}

} // namespace quillmere
