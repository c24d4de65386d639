/*
 * Runs an outside program through posix::runChild and translates the result into a ProcessRun.
 * Each output stream gets a sink that fills the run's string up to the cap and refuses further
 * data, and the way the child ended is then mapped onto one Ending.
 */
#include "platform/ProcessRunner.h"

#include <quillmere/posix/ChildProcess.h>

#include <algorithm>

namespace quillmere {

namespace {

// Keeps the first `cap` bytes of a stream; one byte more refuses the rest.
posix::StreamSink keepUpTo(std::string &kept, bool &truncated, std::size_t cap)
{
    // With a cap of 10 and 8 bytes kept, a chunk of 5 adds 2 bytes, sets truncated and returns
    // false. A stream of exactly 10 bytes is not truncated.
    return [&kept, &truncated, cap](std::span<const std::uint8_t> bytes) {
        const std::size_t room = cap > kept.size() ? cap - kept.size() : 0;
        kept.append(reinterpret_cast<const char *>(bytes.data()), std::min(room, bytes.size()));
        if (bytes.size() > room) {
            truncated = true;
            return false;
        }
        return true;
    };
}

} // namespace

std::expected<ProcessRun, int> runProcess(const ProcessLaunch &launch)
{
    ProcessRun run;
    posix::ChildLaunch child;
    child.executable = launch.executable;
    child.arguments = launch.arguments;
    child.environment = launch.environment;
    // The sinks hold references into run, so run must stay in place until runChild has returned.
    child.standardOutput = keepUpTo(run.standardOutput, run.outputTruncated, launch.outputCap);
    child.standardError = keepUpTo(run.standardError, run.errorTruncated, launch.outputCap);
    child.timeout = launch.timeout;
    child.isCancelled = launch.isCancelled;

    const auto ran = posix::runChild(child);
    if (!ran)
        return std::unexpected(ran.error());
    // Our own reason for stopping the child outranks its exit state. These endings leave exitCode
    // and signalNumber at 0 but keep the output gathered so far.
    switch (ran->stop) {
    case posix::ChildRun::Stop::timedOut: run.ending = ProcessRun::Ending::timedOut; return run;
    case posix::ChildRun::Stop::cancelled: run.ending = ProcessRun::Ending::cancelled; return run;
    case posix::ChildRun::Stop::refused: run.ending = ProcessRun::Ending::overCap; return run;
    case posix::ChildRun::Stop::none: break;
    }
    switch (ran->exit) {
    case posix::ChildRun::Exit::exited:
        run.ending = ProcessRun::Ending::exited;
        run.exitCode = ran->code;
        break;
    case posix::ChildRun::Exit::signalled:
        run.ending = ProcessRun::Ending::signalled;
        run.signalNumber = ran->code;
        break;
    case posix::ChildRun::Exit::lost: run.ending = ProcessRun::Ending::lost; break;
    }
    return run;
}

} // namespace quillmere
