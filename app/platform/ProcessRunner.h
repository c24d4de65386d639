#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One run of an outside program, started without a shell.
struct ProcessLaunch {
    std::filesystem::path executable;
    // The arguments after the program's own name, passed as they are.
    std::vector<std::string> arguments;
    // The child's environment, "NAME=value" each; none inherits ours.
    std::optional<std::vector<std::string>> environment;
    // Bytes kept of each of standard output and standard error. A stream
    // that carries one byte more ends the run: the child is killed then,
    // rather than left writing into a pipe nobody empties.
    std::size_t outputCap = 4'194'304;
    // How long the run may take; the child is killed once it is over.
    std::chrono::nanoseconds timeout = std::chrono::seconds(15);
    // Asked while the child runs; true kills it.
    std::function<bool()> isCancelled;
};

// How a started run ended, and what its streams carried.
struct ProcessRun {
    enum class Ending {
        exited,    // exitCode holds the exit status
        signalled, // killed by a signal sent from elsewhere: signalNumber
        timedOut,  // killed by us at the time-out
        cancelled, // killed by us on cancellation
        overCap,   // killed by us once a stream went past the cap
        lost,      // reaped by someone else; how it ended is unknown
    };
    Ending ending = Ending::lost;
    int exitCode = 0;
    int signalNumber = 0;
    std::string standardOutput;
    std::string standardError;
    // The stream carried more than the cap; the bytes kept are the first cap.
    bool outputTruncated = false;
    bool errorTruncated = false;
};

// Starts the program with posix_spawn (standard input inherited, both output
// streams on pipes of their own, signals at their defaults and none blocked
// in the child), reads both streams until their end or the cap plus one byte,
// and waits for the child on every path, so no zombie is left behind. The
// error is the errno of a start that failed (a missing or non-executable
// program among them); once started, the run always gives a ProcessRun.
// Blocks the calling thread for the whole run.
[[nodiscard]] std::expected<ProcessRun, int> runProcess(const ProcessLaunch &launch);

} // namespace quillmere
