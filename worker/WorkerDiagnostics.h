#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace quillmere::worker {

// The worker's process exit statuses; the rendering library maps them.
enum class WorkerExitCode : int {
    success = 0,
    decoderError = 20,    // LibRaw reported an error other than memory or size
    limitReached = 22,    // input, dimension or memory limits
    unusableRequest = 23, // command line, process limits, input descriptor, mapping, exceptions
    outputFailed = 24,    // wrong pixel format or writing standard output failed
};

constexpr int toStatus(WorkerExitCode code) noexcept
{
    return static_cast<int>(code);
}

enum class WorkerFailureCategory { protocol, io, limit, memory, corrupt, unsupported, decoder };

std::string_view toString(WorkerFailureCategory category) noexcept;

// Category of a LibRaw result code, and whether that code is a memory or size
// error, which always ends the run as a reached limit.
struct DecoderCodeClass {
    WorkerFailureCategory category;
    bool forcesLimitStatus;
};
DecoderCodeClass classifyDecoderCode(int librawCode) noexcept;

// Detail keys sorted by unsigned byte order (std::char_traits<char> compares
// as unsigned char), which is the order the reader expects.
using DiagnosticDetails = std::map<std::string, std::string>;

// Quoted form of a text for a diagnostics line: at most the first 512 bytes,
// backslash before backslash and double quote, every byte outside 0x20..0x7E
// (each byte of a UTF-8 sequence on its own) as \u00xx in lower case.
std::string jsonQuote(std::string_view text);

// One complete diagnostics line, line feed included.
std::string formatDiagnosticLine(std::string_view stage, std::string_view outcome, const DiagnosticDetails &details);

// "%.6f" of a number of seconds.
std::string formatSeconds(double seconds);

// Process-wide state, set up by static initialisation before main runs.
struct WorkerGlobals {
    std::string dimensionLimitText;
    std::chrono::steady_clock::time_point workerStartTime;
    std::string lastEmittedStage;
    DiagnosticDetails commonDetails;
};

WorkerGlobals initWorkerGlobals();
WorkerGlobals &workerGlobals() noexcept;

// Writes one line to standard error with the common details, the event's own
// details and the time and resource measurements, flushed at once.
void emitDiagnostic(std::string_view stage, std::string_view outcome, const DiagnosticDetails &eventDetails = {});

// A "failed" line formatted ahead of time, for a path that may not format
// or allocate (a signal handler). While it is kept ready, every line that
// emitDiagnostic writes formats it anew with that line's stage, the common
// details and the measurements of that moment, so it says how far the run
// got. Not for use from a signal handler except readyFailureLine.
void keepFailureLineReady(int status, std::string_view message, WorkerFailureCategory category);
void stopKeepingFailureLineReady() noexcept;

struct ReadyFailureLine {
    const char *data = nullptr; // nullptr: none is kept ready
    std::size_t size = 0;
    int status = 0;
};

// The line kept ready and its status; async-signal-safe.
ReadyFailureLine readyFailureLine() noexcept;

// Writes all of data to fd in as few writes as the descriptor takes, going on
// after a partial write or EINTR and giving up at any other failure: a
// diagnostic line is never worth more than the run. Async-signal-safe.
void writeWhole(int fd, const char *data, std::size_t size) noexcept;

// Writes the "failed" line and returns the status the process must end with.
// A non-zero decoder code replaces message and category by LibRaw's own and
// turns a memory or size code into LimitReached.
int reportFailure(int status, std::string_view stage, int librawCode, std::string_view message,
                  WorkerFailureCategory category);

} // namespace quillmere::worker
