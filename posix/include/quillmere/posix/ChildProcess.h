#pragma once

// One run of a child program, as both the application (ExifTool) and the RAW
// library (its worker) start them: posix_spawn without a shell, both output
// streams on pipes of their own read with poll, a time-out and cancellation
// that kill with SIGKILL, and the child reaped on every path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmere::posix {

// Receives each piece read from one stream. Returning false stops the run:
// the stream is closed and the child killed, rather than left writing into
// a pipe nobody empties.
using StreamSink = std::function<bool(std::span<const std::uint8_t> bytes)>;

struct ChildLaunch {
    std::filesystem::path executable;
    // The arguments after the program's own name, passed as they are.
    std::vector<std::string> arguments;
    // The child's environment, "NAME=value" each; absent: ours.
    std::optional<std::vector<std::string>> environment;
    // Becomes the child's standard input; stays owned by the caller. Below
    // zero: the child inherits ours.
    int standardInput = -1;
    StreamSink standardOutput; // absent: what arrives is dropped
    StreamSink standardError;
    // Bytes asked of each read; the worker's diagnostics reader takes less.
    std::size_t outputReadSize = 65'536;
    std::size_t errorReadSize = 65'536;
    // How long the run may take; the child is killed once it is over.
    std::chrono::nanoseconds timeout = std::chrono::seconds(15);
    // Asked every 20 ms or so while the child runs; true kills it.
    std::function<bool()> isCancelled;
};

struct ChildRun {
    // Why we ended the run, if we did.
    enum class Stop {
        none,
        timedOut,  // the time-out passed (with the child killed, or its streams still held open)
        cancelled, // cancellation was seen while the child ran
        refused,   // a stream sink returned false
    };
    // How the child itself ended, as waitpid told it.
    enum class Exit {
        exited,    // code holds the exit status
        signalled, // code holds the signal number
        lost,      // reaped by someone else (SIGCHLD ignored); unknown
    };
    Stop stop = Stop::none;
    Exit exit = Exit::lost;
    int code = 0;
};

// Starts the program (signals at their defaults and none blocked in the
// child, so a SIGPIPE or CPU limit ends it as it should), feeds
// both streams to their sinks until their end, and waits for the child on
// every path, so no zombie is left behind. Once a killed child is reaped,
// what it wrote before it died is still read, but nothing is waited for.
// The error is the errno of a start that failed (a missing or non-executable
// program among them); once started, the run always gives a ChildRun.
// Blocks the calling thread for the whole run.
[[nodiscard]] std::expected<ChildRun, int> runChild(const ChildLaunch &launch);

} // namespace quillmere::posix
