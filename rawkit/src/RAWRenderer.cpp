/*
 * Renders RAW files by running a separate worker process and checking what it sends back. render()
 * and renderPreview() both go through runWorker(), which waits for its turn, opens and checks the
 * input, starts the worker and judges how it ended; the callers then decode the bytes and compare
 * them with the request. The Queue's busy flag is the state that concurrent calls share, and it
 * lets one worker run at a time per renderer. Each step also reports to the request's diagnostic
 * handler, if there is one, on the calling thread.
 */
#include "quillmere/rawkit/RAWRenderer.h"

#include "RAWKitInternal.h"
#include "WorkerProcess.h"
#include "quillmere/BuildInfo.h"
#include "quillmere/rawkit/RAWLimits.h"

#include <quillmere/posix/FileDescriptor.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quillmere::rawkit {

namespace {

using Clock = std::chrono::steady_clock;
// Also about the longest a waiting caller takes to notice that it was cancelled.
constexpr auto pollInterval = std::chrono::milliseconds(20);

// An empty handler is allowed and makes this do nothing, so callers need no check of their own.
void emit(const RAWDiagnosticHandler &handler, std::string_view stage, std::string_view outcome,
          const RAWDiagnosticEvent::Details &details = {})
{
    if (handler)
        handler(RAWDiagnosticEvent("renderer", stage, outcome, details));
}

std::string elapsedText(Clock::time_point start)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f seconds", seconds);
    return buffer;
}

std::string boolText(bool value)
{
    return value ? "true" : "false";
}

bool cancelledNow(const RAWCancellationTest &isCancelled)
{
    return isCancelled && isCancelled();
}

} // namespace

// busy may be read or written only with the mutex held. The mutex is not held during a render; the
// flag alone marks the renderer as taken.
struct RAWRenderer::Queue {
    std::mutex mutex;
    bool busy = false;
};

// Brings the timeout into the range from 0.01 seconds to the wall limit: 0 becomes 0.01, while NaN
// or infinity gives the full limit. The finite test is needed because clamp() would let NaN
// through.
RAWRenderer::RAWRenderer(std::optional<std::filesystem::path> workerPath, double timeout)
    : m_workerPath(std::move(workerPath)),
      m_timeout(std::isfinite(timeout) ? std::clamp(timeout, 0.01, double{RAWWallLimitSeconds})
                                       : double{RAWWallLimitSeconds}),
      m_queue(std::make_unique<Queue>())
{
}

RAWRenderer::~RAWRenderer() = default;

RAWRenderer &RAWRenderer::shared()
{
    // Set up once, on first use. If the link to the running program cannot be read, the renderer
    // has no worker and its renders end as unavailable.
    static RAWRenderer renderer = [] {
        std::error_code ec;
        const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        return RAWRenderer(ec ? std::nullopt : bundledWorker(executable), RAWResourceLimits::wallSeconds);
    }();
    return renderer;
}

const std::string &RAWRenderer::decoderName()
{
    return detail::decoderName();
}

const std::string &RAWRenderer::cacheVersion()
{
    return detail::cacheVersion();
}

std::optional<std::filesystem::path> RAWRenderer::bundledWorker(const std::filesystem::path &executable)
{
    return bundledWorker(executable, buildinfo::QuillmereRAWWorkerName);
}

// Looks for the worker in the folder of the given executable: /opt/q/bin/app leads to
// /opt/q/bin/QuillmereRAWWorker. An empty name selects that default.
std::optional<std::filesystem::path> RAWRenderer::bundledWorker(const std::filesystem::path &executable,
                                                                std::string_view workerName)
{
    if (executable.empty() || !executable.has_parent_path())
        return std::nullopt;
    const std::string_view name = workerName.empty() ? std::string_view("QuillmereRAWWorker") : workerName;
    // Only these two names are accepted, so a configured name cannot lead out of the folder.
    if (name != "QuillmereRAWWorker" && name != "QuillmereRAWWorkerStore")
        return std::nullopt;
    const std::filesystem::path candidate = executable.parent_path() / std::string(name);
    struct stat st {};
    // stat() follows links, so a link to a regular, executable file is accepted.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
        return std::nullopt;
    return candidate;
}

std::expected<RAWFocusResult, RAWRenderError> RAWRenderer::render(const RAWFocusRequest &request,
                                                                  const RAWCancellationTest &isCancelled)
{
    // emit() would skip the event anyway; the test here saves building the map when nobody
    // listens.
    if (request.diagnostic) {
        RAWDiagnosticEvent::Details details = RAWResourceLimits::details();
        // The timeout in force for this renderer, which can be shorter than the fixed wall limit.
        details["wallLimitSeconds"] = detail::decimalText(m_timeout);
        details["cropEdge"] = std::to_string(request.cropEdge);
        details["orientation"] = std::to_string(request.orientation);
        if (request.region) {
            const RAWRect &r = *request.region;
            details["region"] = detail::decimalText(r.x) + "," + detail::decimalText(r.y) + ","
                + detail::decimalText(r.width) + "," + detail::decimalText(r.height);
        } else {
            details["region"] = "centre";
        }
        details["decoder"] = decoderName();
        details["recipe"] = cacheVersion();
        emit(request.diagnostic, "request", "begin", details);
    }
    // Taken before the queue, so the elapsed time includes waiting for other renders.
    const auto start = Clock::now();

    // The lambda gathers every way to fail in one place, so exactly one closing event follows each
    // "begin".
    const auto result = [&]() -> std::expected<RAWFocusResult, RAWRenderError> {
        const auto bytes = runWorker(request, 0, Mode::focus, false, isCancelled);
        if (!bytes)
            return std::unexpected(bytes.error());
        auto decoded = RAWFocusResult::decode(*bytes);
        if (!decoded)
            return std::unexpected(decoded.error());
        const RAWFocusMetadata &m = decoded->metadata();
        // A well-formed answer must also fit this request. With a crop edge of 1536, a native
        // width of 6000 must give 1536 and a native width of 1200 must give 1200. A focus
        // rectangle must be there exactly when a region was asked for.
        if (m.orientation() != request.orientation || m.width() != std::min(m.nativeWidth(), request.cropEdge)
            || m.height() != std::min(m.nativeHeight(), request.cropEdge) || m.hasAF() != request.region.has_value())
            return std::unexpected(RAWRenderError::invalidOutput());
        return decoded;
    }();

    if (result)
        emit(request.diagnostic, "request", "succeeded", {{"elapsed", elapsedText(start)}});
    else
        emit(request.diagnostic, "request", result.error().isCancellation() ? "cancelled" : "failed",
             {{"message", result.error().message()}, {"elapsed", elapsedText(start)}});
    return result;
}

std::expected<RAWPreviewResult, RAWRenderError> RAWRenderer::renderPreview(const RAWPreviewRequest &request,
                                                                           const RAWCancellationTest &isCancelled)
{
    // Returns before "begin" is sent, so a refused edge leaves no events.
    if (request.longEdge < RAWMinimumEdge || request.longEdge > RAWResourceLimits::edge)
        return std::unexpected(RAWRenderError::invalidRequest());

    // Only carries the source and the callback through the run's checks;
    // the worker itself receives the preview arguments.
    RAWFocusRequest runRequest;
    runRequest.sourcePath = request.sourcePath;
    runRequest.sourceDescriptor = request.sourceDescriptor;
    // The 1 is only there to fill the field: without a given orientation, runWorker() sends "0" in
    // its place.
    runRequest.orientation = request.orientation.value_or(1);
    // Not used for a preview, but runWorker() validates the whole focus request, so it has to be a
    // value that passes.
    runRequest.cropEdge = 1536;
    runRequest.diagnostic = request.diagnostic;

    emit(request.diagnostic, "preview_request", "begin", {{"longEdge", std::to_string(request.longEdge)}});

    const auto result = [&]() -> std::expected<RAWPreviewResult, RAWRenderError> {
        const auto bytes =
            runWorker(runRequest, request.longEdge, Mode::preview, !request.orientation.has_value(), isCancelled);
        if (!bytes)
            return std::unexpected(bytes.error());
        auto decoded = RAWPreviewResult::decode(*bytes);
        if (!decoded)
            return std::unexpected(decoded.error());
        const RAWPreviewMetadata &m = decoded->metadata();
        // Orientation is compared only when the caller set one; otherwise it comes from the file
        // and there is nothing to compare it with.
        if (m.longEdge() != request.longEdge || (request.orientation && m.orientation() != *request.orientation))
            return std::unexpected(RAWRenderError::invalidOutput());
        return decoded;
    }();

    if (result)
        emit(request.diagnostic, "preview_request", "succeeded");
    else
        emit(request.diagnostic, "preview_request", result.error().isCancellation() ? "cancelled" : "failed",
             {{"message", result.error().message()}});
    return result;
}

// Returns the worker's raw output, not yet decoded. The order matters: request and worker are
// checked before queueing, and the input is opened only once the renderer is free, so waiting
// callers hold no extra descriptor.
std::expected<std::vector<std::uint8_t>, RAWRenderError> RAWRenderer::runWorker(const RAWFocusRequest &request,
                                                                                int longEdge, Mode mode,
                                                                                bool useFileOrientation,
                                                                                const RAWCancellationTest &isCancelled)
{
    if (auto valid = detail::validateFocusRequest(request); !valid)
        return std::unexpected(valid.error());
    if (!m_workerPath)
        return std::unexpected(RAWRenderError::unavailable());

    const RAWDiagnosticHandler &diagnostic = request.diagnostic;
    emit(diagnostic, "queue", "begin");

    // One worker at a time per renderer. Waiting callers are not served in
    // order: whichever looks first after the renderer frees up goes first.
    // The caller's cancellation test runs outside the lock, so it may do
    // whatever it likes.
    for (;;) {
        if (cancelledNow(isCancelled))
            return std::unexpected(RAWRenderError::cancelled());
        {
            // The lock covers only the test and the setting of the flag, which must happen
            // together or two callers could both find the renderer free. It is released before the
            // sleep.
            std::lock_guard lock(m_queue->mutex);
            if (!m_queue->busy) {
                m_queue->busy = true;
                break;
            }
        }
        std::this_thread::sleep_for(pollInterval);
    }
    // Frees the renderer on every return below. It is declared before the input descriptor and so
    // destroyed after it: the file is closed before the next caller can start.
    struct BusyRelease {
        Queue &queue;
        ~BusyRelease()
        {
            std::lock_guard lock(queue.mutex);
            queue.busy = false;
        }
    } busyRelease{*m_queue};

    emit(diagnostic, "input", "begin");

    // The caller's descriptor is the file it checked; a path opened here
    // could name another by now.
    const bool given = request.sourceDescriptor >= 0;
    // Copies are numbered from 3 up, which keeps them clear of the standard streams. A copy shares
    // its read position with the caller's descriptor. For a path, O_NONBLOCK keeps the open from
    // hanging on a pipe and O_NOFOLLOW refuses a symbolic link as the last part.
    const int fd = given ? ::fcntl(request.sourceDescriptor, F_DUPFD_CLOEXEC, 3)
                         : ::open(request.sourcePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved before emit(), since the handler may run code that changes errno.
        const int error = errno;
        emit(diagnostic, "input", "failed",
             {{"posixCode", std::to_string(error)}, {"message", std::generic_category().message(error)}});
        return std::unexpected(RAWRenderError::invalidRequest());
    }
    const posix::FileDescriptor input(fd);

    struct stat st {};
    // Asks the open descriptor, not the path, so the checks apply to the very file the worker will
    // read.
    if (::fstat(input.get(), &st) != 0)
        return std::unexpected(RAWRenderError::inputFailed("fstat failed (POSIX " + std::to_string(errno) + ")."));
    // Sent before the checks, so a refused file still leaves its size and mode in the report. The
    // mode is decimal: a regular file with permissions 0644 shows as 33188.
    emit(diagnostic, "input", "info",
         {{"inputBytes", std::to_string(static_cast<long long>(st.st_size))},
          {"mode", std::to_string(static_cast<unsigned>(st.st_mode & 0xFFFF))}});
    if (!S_ISREG(st.st_mode) || st.st_size < RAWMinimumInputBytes)
        return std::unexpected(RAWRenderError::invalidRequest());
    // A file of exactly the limit is still accepted.
    if (st.st_size > RAWResourceLimits::inputBytes)
        return std::unexpected(RAWRenderError::resourceLimit(
            "File is " + std::to_string(static_cast<long long>(st.st_size)) + " bytes; the input limit is "
            + std::to_string(RAWResourceLimits::inputBytes) + " bytes (512 MiB)."));

    detail::WorkerLaunch launch;
    launch.executable = *m_workerPath;
    // Both modes send seven arguments in the same places: mode, four region numbers, an edge and
    // an orientation.
    if (mode == Mode::focus) {
        launch.arguments = {"focus-v1"};
        if (request.region) {
            // A region drawn backwards is turned round first: x 0.75 with width -0.25 is sent as x
            // 0.5 with width 0.25.
            const RAWRect r = detail::standardized(*request.region);
            for (const double v : {r.x, r.y, r.width, r.height})
                launch.arguments.push_back(detail::decimalText(v));
        } else {
            // Four zeros stand for "no region"; the request event calls this "centre".
            launch.arguments.insert(launch.arguments.end(), {"0.0", "0.0", "0.0", "0.0"});
        }
        launch.arguments.push_back(std::to_string(request.cropEdge));
        launch.arguments.push_back(std::to_string(request.orientation));
        launch.outputCap = RAWFocusResult::byteCap;
    } else {
        launch.arguments = {"preview-v1",
                            "0",
                            "0",
                            "0",
                            "0",
                            std::to_string(longEdge),
                            useFileOrientation ? std::string("0") : std::to_string(request.orientation)};
        // Widened before multiplying, so the square is not computed in int.
        const std::size_t edge = static_cast<std::size_t>(longEdge);
        // The most a preview of this edge can need, plus room for the header. An edge of 2,048
        // gives 4,194,304 pixels and a cap of 12,591,104 bytes; from 8,000 on, the limit of
        // 64,000,000 pixels takes over.
        launch.outputCap = std::min<std::size_t>(edge * edge, RAWPreviewMetadata::maximumPixels) * 3 + 8'192;
    }
    // Only lent to the launch; input still owns the descriptor and closes it when this function
    // returns.
    launch.standardInput = input.get();
    launch.diagnostic = diagnostic;
    launch.timeout = std::chrono::duration<double>(m_timeout);
    launch.isCancelled = isCancelled;

    emit(diagnostic, "launch", "begin");
    auto run = detail::runWorkerProcess(launch);
    // Covers a worker that could not be started. One that started and then failed is judged
    // further down.
    if (!run)
        return std::unexpected(RAWRenderError::launchFailed("POSIX code " + std::to_string(run.error())
                                                            + ". Check that this app includes its executable worker."));

    // Asked once more, so a cancellation that came in as the worker was finishing still counts.
    const bool cancelled = run->cancelled || cancelledNow(isCancelled);
    const RAWWorkerDiagnostics &diagnostics = run->diagnostics;
    emit(diagnostic, "termination", "info",
         {{"reason", run->exited ? "exit" : "signal"},
          {"status", std::to_string(run->status)},
          {"lastWorkerStage", diagnostics.lastStage.value_or("unknown")},
          {"parentTimedOut", boolText(run->timedOut)},
          {"parentCancelled", boolText(cancelled)},
          {"stdoutRetainedBytes", std::to_string(run->output.size())},
          {"stdoutTruncated", boolText(run->outputTruncated)},
          {"stderrTruncated", boolText(diagnostics.overflow)},
          {"unstructuredStderrBytes", std::to_string(diagnostics.unstructuredBytes)}});

    // The order of these checks decides which error is reported. Cancellation and timeout come
    // before the signal test, because a worker stopped for either reason may end by a signal and
    // would otherwise be reported as a crash.
    if (cancelled)
        return std::unexpected(RAWRenderError::cancelled());
    if (run->timedOut)
        return std::unexpected(RAWRenderError::timedOut());
    if (!run->exited)
        return std::unexpected(RAWRenderError::workerFailed());
    if (run->status != 0)
        return std::unexpected(detail::workerFailureError(diagnostics, run->status));
    // Even with exit status 0, output or diagnostics that were cut short are refused, as something
    // may be missing from them.
    if (run->outputTruncated || diagnostics.overflow)
        return std::unexpected(RAWRenderError::invalidOutput());
    // A failure event together with exit status 0 is a contradiction, so the image is not used.
    if (diagnostics.failure)
        return std::unexpected(RAWRenderError::invalidOutput());
    // The explicit move matters: a member of a local object is not moved by a plain return, and
    // the pixels would be copied.
    return std::move(run->output);
}

} // namespace quillmere::rawkit
