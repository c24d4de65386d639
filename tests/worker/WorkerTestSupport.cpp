/*
 * Starts the worker executable as a child process and turns what it printed into a WorkerRun that
 * tests can query. Both launchers fill a ChildOptions, let runChild finish, and pass the result to
 * parseRun, which separates diagnostics from other text on standard error and the header from the
 * pixels on standard output. The argument builders produce the command lines for those launchers.
 * orientPixels stands apart as a second way to compute a displayed image, so a test can compare it
 * with the worker's pixels.
 */
#include "WorkerTestSupport.h"

#include "fixtures/Fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace quillmere::testing {

std::string workerPath()
{
    return QUILLMERE_BIN_DIR "/QuillmereRAWWorker";
}

std::vector<std::string> WorkerRun::stages() const
{
    std::vector<std::string> result;
    for (const auto &line : lines)
        result.push_back(line.value("stage", "?") + "/" + line.value("outcome", "?"));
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
            // With exceptions turned off, a malformed line becomes a discarded JSON value instead
            // of throwing, so lines and rawLines keep matching indexes.
            run.lines.push_back(nlohmann::json::parse(line, nullptr, false));
        } else {
            run.otherLines.push_back(line);
        }
    }
    // Only the first line feed separates header from pixels, because pixel bytes may themselves
    // equal 0x0A. Without one, header stays null and pixels empty, while the raw output remains in
    // child.out.
    const auto newline = run.child.out.find('\n');
    if (newline != std::string::npos) {
        run.header = nlohmann::json::parse(run.child.out.substr(0, newline), nullptr, false);
        run.pixels = run.child.out.substr(newline + 1);
    }
    return run;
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
    ChildOptions options;
    options.argv.push_back(workerPath());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment = workerEnvironment();
    options.stdinFd = stdinFd;
    options.timeoutSeconds = timeoutSeconds;
    options.onStderrLine = onLine;
    return parseRun(runChild(options));
}

WorkerRun runWorkerOnFile(const std::vector<std::string> &args, const std::filesystem::path &input,
                          double timeoutSeconds, int stdoutFd)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO and O_NOFOLLOW refuses a symbolic link as
    // the last path component. A failed open still starts the run, with -1 as stdinFd.
    const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    WorkerRun run = runWorker(args, fd, timeoutSeconds, stdoutFd);
    if (fd >= 0)
        ::close(fd);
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
        // Seventeen significant digits are enough for a double to survive the trip through text
        // unchanged; 0.1 is sent as 0.10000000000000001.
        std::snprintf(buffer, sizeof buffer, "%.17g", v);
        return std::string(buffer);
    };
    return {"focus-v1", number(x), number(y), number(w), number(h), std::to_string(edge), std::to_string(orientation)};
}

// Walks the displayed frame and fetches each pixel from its stored place, so no output pixel is
// left unset. With a 2 x 1 image and orientation 6 the result is 1 x 2, and displayed (0, 1) comes
// from stored (1, 0). Orientations outside 2 to 8 copy the image as it is.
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
