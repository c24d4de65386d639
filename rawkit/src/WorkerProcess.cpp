/*
 * Runs one worker to its end and gathers its output, diagnostics and way of ending into a single
 * record. The child runner calls back with chunks of both streams, and the callbacks write into
 * locals by reference, which works because they outlive the run. An error value means that the
 * runner itself failed; a worker that ends badly is still a returned run.
 */
#include "WorkerProcess.h"

#include <quillmere/posix/ChildProcess.h>

#include <algorithm>

namespace quillmere::rawkit::detail {

const std::vector<std::string> &workerEnvironment()
{
    // A fixed list, so nothing from the parent's environment is passed on here.
    static const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    return environment;
}

std::expected<WorkerRun, int> runWorkerProcess(const WorkerLaunch &launch)
{
    WorkerRun run;
    WorkerDiagnosticsParser diagnostics(launch.diagnostic);

    posix::ChildLaunch child;
    child.executable = launch.executable;
    child.arguments = launch.arguments;
    child.environment = workerEnvironment();
    child.standardInput = launch.standardInput;
    // Output past the cap is read and dropped: the worker is not stopped for
    // it, and the run counts as truncated.
    child.standardOutput = [&run, cap = launch.outputCap](std::span<const std::uint8_t> bytes) {
        // With a cap of 100 and 90 bytes held, a 30-byte chunk keeps 10 and marks the run as
        // truncated.
        const std::size_t room = cap > run.output.size() ? cap - run.output.size() : 0;
        const std::size_t kept = std::min(room, bytes.size());
        run.output.insert(run.output.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
        if (kept < bytes.size())
            run.outputTruncated = true;
        return true;
    };
    child.standardError = [&diagnostics](std::span<const std::uint8_t> bytes) {
        diagnostics.feed(bytes);
        return true;
    };
    child.errorReadSize = diagnosticsReadChunk;
    child.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(launch.timeout);
    child.isCancelled = launch.isCancelled;

    const auto ran = posix::runChild(child);
    if (!ran)
        return std::unexpected(ran.error());
    // A worker reaped by someone else ended in a way nobody knows: abnormal.
    run.exited = ran->exit == posix::ChildRun::Exit::exited;
    // The 0 for a lost worker isn't success: exited is false then, so read it before status.
    run.status = ran->exit == posix::ChildRun::Exit::lost ? 0 : ran->code;
    run.cancelled = ran->stop == posix::ChildRun::Stop::cancelled;
    run.timedOut = ran->stop == posix::ChildRun::Stop::timedOut;
    run.diagnostics = diagnostics.finish();
    return run;
}

} // namespace quillmere::rawkit::detail
