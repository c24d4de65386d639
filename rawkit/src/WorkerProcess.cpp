#include "WorkerProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillmere::rawkit::detail {

namespace {

constexpr std::size_t outputChunk = 65'536;
constexpr int pollMilliseconds = 20;

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Descriptors 0 to 2 are where the child's streams go; a descriptor of ours
// that sits there (the parent's own streams were closed) is moved away first
// so that one dup2 in the child cannot overwrite another's source.
int moveAboveStandardStreams(int fd)
{
    if (fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool makePipe(FileDescriptor &readEnd, FileDescriptor &writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.reset(moveAboveStandardStreams(fds[0]));
    writeEnd.reset(moveAboveStandardStreams(fds[1]));
    if (!readEnd.valid() || !writeEnd.valid())
        return false;
    // Only the parent's end is non-blocking; the worker writes as usual.
    const int flags = ::fcntl(readEnd.get(), F_GETFL);
    return flags >= 0 && ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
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

    int prepare(int in, int out, int err)
    {
        if (!m_actionsReady || !m_attributesReady)
            return ENOMEM;
        int rc = ::posix_spawn_file_actions_adddup2(&m_actions, in, STDIN_FILENO);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_adddup2(&m_actions, out, STDOUT_FILENO);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_adddup2(&m_actions, err, STDERR_FILENO);
        if (rc != 0)
            return rc;
        // The application may block or ignore signals (SIGPIPE above all);
        // the worker starts with none blocked and every one at its default,
        // so its CPU limit and a broken pipe end it as they should.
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

} // namespace

const std::vector<std::string> &workerEnvironment()
{
    static const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    return environment;
}

std::expected<WorkerRun, int> runWorkerProcess(const WorkerLaunch &launch)
{
    FileDescriptor outRead, outWrite, errRead, errWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite))
        return std::unexpected(errno != 0 ? errno : EMFILE);

    // The caller's input descriptor may sit at 0 to 2 as well.
    FileDescriptor inputCopy;
    int input = launch.standardInput;
    if (input <= 2) {
        inputCopy.reset(::fcntl(input, F_DUPFD_CLOEXEC, 3));
        if (!inputCopy.valid())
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
    for (const std::string &entry : workerEnvironment())
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data());
    if (spawned != 0)
        return std::unexpected(spawned);

    // Only the read ends stay with us, so each stream ends when the worker does.
    outWrite.reset();
    errWrite.reset();
    inputCopy.reset();

    WorkerRun run;
    WorkerDiagnosticsParser diagnostics(launch.diagnostic);
    std::vector<std::uint8_t> chunk(outputChunk);
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(launch.timeout);
    bool reaped = false;
    bool killed = false;

    const auto drain = [&](FileDescriptor &fd, bool isOutput) {
        const std::size_t want = isOutput ? outputChunk : diagnosticsReadChunk;
        const ssize_t n = ::read(fd.get(), chunk.data(), want);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            if (isOutput) {
                const std::size_t room =
                    launch.outputCap > run.output.size() ? launch.outputCap - run.output.size() : 0;
                const std::size_t kept = std::min(room, got);
                run.output.insert(run.output.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(kept));
                if (kept < got)
                    run.outputTruncated = true;
            } else {
                diagnostics.feed(std::span<const std::uint8_t>(chunk.data(), got));
            }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            // End of the stream, or a read error that ends it quietly.
            fd.reset();
        }
    };

    while (!reaped || outRead.valid() || errRead.valid()) {
        pollfd fds[2];
        nfds_t count = 0;
        if (outRead.valid())
            fds[count++] = {outRead.get(), POLLIN, 0};
        if (errRead.valid())
            fds[count++] = {errRead.get(), POLLIN, 0};
        if (count > 0) {
            const int ready = ::poll(fds, count, pollMilliseconds);
            if (ready > 0) {
                for (nfds_t i = 0; i < count; ++i) {
                    if (fds[i].revents == 0)
                        continue;
                    if (fds[i].fd == outRead.get())
                        drain(outRead, true);
                    else if (fds[i].fd == errRead.get())
                        drain(errRead, false);
                }
            } else if (ready < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pollMilliseconds));
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMilliseconds));
        }

        if (!reaped) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                reaped = true;
                if (WIFEXITED(status)) {
                    run.exited = true;
                    run.status = WEXITSTATUS(status);
                } else if (WIFSIGNALED(status)) {
                    run.status = WTERMSIG(status);
                }
            } else if (r < 0 && errno == ECHILD) {
                // Someone else reaped it (SIGCHLD ignored process-wide): the
                // way it ended is unknown, so it counts as abnormal.
                reaped = true;
            }
        }
        if (!reaped) {
            if (!run.cancelled && launch.isCancelled)
                run.cancelled = launch.isCancelled();
            if (!run.timedOut)
                run.timedOut = std::chrono::steady_clock::now() >= deadline;
            if ((run.cancelled || run.timedOut) && !killed) {
                ::kill(pid, SIGKILL);
                killed = true;
            }
        }
    }
    run.diagnostics = diagnostics.finish();
    return run;
}

} // namespace quillmere::rawkit::detail
