#include "WorkerTestSupport.h"

#include "fixtures/Fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace quillmere::testing {

std::string workerPath()
{
    return QUILLMERE_BIN_DIR "/QuillmereRAWWorker";
}

std::vector<std::string> WorkerRun::stages() const
{
    std::vector<std::string> result;
    for (const auto &line : lines) {
        result.push_back(line.value("stage", "?") + "/" + line.value("outcome", "?"));
    }
    return result;
}

namespace {

WorkerRun parseRun(ChildResult child)
{
    WorkerRun run;
    run.child = std::move(child);
    std::istringstream err(run.child.err);
    for (std::string line; std::getline(err, line);) {
        if (line.rfind("{\"version\":1,\"component\":\"worker\",", 0) == 0) {
            run.rawLines.push_back(line);
            run.lines.push_back(nlohmann::json::parse(line, nullptr, false));
        } else {
            run.otherLines.push_back(line);
        }
    }
    const auto newline = run.child.out.find('\n');
    if (newline != std::string::npos) {
        run.header = nlohmann::json::parse(run.child.out.substr(0, newline), nullptr, false);
        run.pixels = run.child.out.substr(newline + 1);
    }
    return run;
}

void closeFd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

WorkerRun runWorker(const std::vector<std::string> &args, int stdinFd, double timeoutSeconds, int stdoutFd)
{
    ChildOptions options;
    options.argv.push_back(workerPath());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment = workerEnvironment();
    options.stdinFd = stdinFd;
    options.stdoutFd = stdoutFd;
    options.timeoutSeconds = timeoutSeconds;
    return parseRun(runChild(options));
}

WorkerRun runWorkerWatching(const std::vector<std::string> &args, int stdinFd,
                            const std::function<void(const std::string &line)> &onLine, double timeoutSeconds)
{
    ChildResult result;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return parseRun(result);
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        return parseRun(result);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> argvText{workerPath()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envText = workerEnvironment();
    std::vector<char *> envp;
    for (auto &e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (spawnError != 0) {
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
        return parseRun(result);
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    std::size_t lineStart = 0;
    char buffer[65536];
    while (outPipe[0] >= 0 || errPipe[0] >= 0) {
        pollfd fds[2];
        int count = 0;
        if (outPipe[0] >= 0) {
            fds[count++] = {outPipe[0], POLLIN, 0};
        }
        if (errPipe[0] >= 0) {
            fds[count++] = {errPipe[0], POLLIN, 0};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        if (::poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::min<long long>(left.count(), 1000))) < 0
            && errno != EINTR) {
            ::kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < count; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const bool isOut = fds[i].fd == outPipe[0];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                if (isOut) {
                    result.outBytes += static_cast<std::uint64_t>(n);
                    result.out.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                result.err.append(buffer, static_cast<std::size_t>(n));
                for (auto end = result.err.find('\n', lineStart); end != std::string::npos;
                     end = result.err.find('\n', lineStart)) {
                    onLine(result.err.substr(lineStart, end - lineStart));
                    lineStart = end + 1;
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                closeFd(isOut ? outPipe[0] : errPipe[0]);
            }
        }
    }
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return parseRun(std::move(result));
}

WorkerRun runWorkerOnFile(const std::vector<std::string> &args, const std::filesystem::path &input,
                          double timeoutSeconds, int stdoutFd)
{
    const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    WorkerRun run = runWorker(args, fd, timeoutSeconds, stdoutFd);
    if (fd >= 0) {
        ::close(fd);
    }
    return run;
}

std::vector<std::string> previewArgs(int edge, int orientation)
{
    return {"preview-v1", "0", "0", "0", "0", std::to_string(edge), std::to_string(orientation)};
}

std::vector<std::string> focusArgs(double x, double y, double w, double h, int edge, int orientation)
{
    const auto number = [](double v) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17g", v);
        return std::string(buffer);
    };
    return {"focus-v1", number(x), number(y), number(w), number(h), std::to_string(edge), std::to_string(orientation)};
}

std::string orientPixels(const std::string &stored, int w, int h, int orientation)
{
    const bool swap = orientation >= 5 && orientation <= 8;
    const int dw = swap ? h : w;
    const int dh = swap ? w : h;
    std::string out(static_cast<std::size_t>(dw) * dh * 3, '\0');
    for (int dy = 0; dy < dh; ++dy) {
        for (int dx = 0; dx < dw; ++dx) {
            // Written from the rotation's meaning, not from the worker's table:
            // where does displayed (dx, dy) come from?
            int sx = dx, sy = dy;
            switch (orientation) {
            case 2:
                sx = w - 1 - dx;
                sy = dy;
                break; // mirror left-right
            case 3:
                sx = w - 1 - dx;
                sy = h - 1 - dy;
                break; // 180 degrees
            case 4:
                sx = dx;
                sy = h - 1 - dy;
                break; // mirror top-bottom
            case 5:
                sx = dy;
                sy = dx;
                break; // transpose
            case 6:
                sx = dy;
                sy = h - 1 - dx;
                break; // turned 90 degrees clockwise for display
            case 7:
                sx = w - 1 - dy;
                sy = h - 1 - dx;
                break; // transverse
            case 8:
                sx = w - 1 - dy;
                sy = dx;
                break; // turned 90 degrees counter-clockwise
            default: break;
            }
            for (int c = 0; c < 3; ++c) {
                out[(static_cast<std::size_t>(dy) * dw + dx) * 3 + c] =
                    stored[(static_cast<std::size_t>(sy) * w + sx) * 3 + c];
            }
        }
    }
    return out;
}

} // namespace quillmere::testing
