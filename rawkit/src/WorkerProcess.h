#pragma once

// One run of the worker as a child process, on the shared child runner: what
// is the worker's own here is its exact environment, its limits (the time-out
// and the output cap) and the diagnostics read from its standard error.

#include "RAWWorkerDiagnostics.h"
#include "quillmere/rawkit/RAWLimits.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillmere::rawkit::detail {

struct WorkerLaunch {
    std::filesystem::path executable;
    std::vector<std::string> arguments; ///< after the program name
    int standardInput = -1;             ///< stays owned by the caller
    std::size_t outputCap = 0;          ///< standard-output bytes kept
    RAWDiagnosticCallback diagnostic;   ///< receives the worker's events
    std::chrono::duration<double> timeout{RAWWallLimitSeconds};
    std::function<bool()> isCancelled; ///< polled every 20 ms while the worker runs
};

struct WorkerRun {
    bool exited = false;    ///< returned from its entry point (else a signal ended it)
    int status = 0;         ///< exit status, or the signal number
    bool cancelled = false; ///< cancellation was seen while the worker ran
    bool timedOut = false;  ///< the deadline passed while the worker ran
    std::vector<std::uint8_t> output;
    bool outputTruncated = false;
    RAWWorkerDiagnostics diagnostics;
};

// The environment every worker gets, and nothing else.
const std::vector<std::string> &workerEnvironment();

// Runs the worker to its end. Fails only when it cannot be started, with
// the system error number.
[[nodiscard]] std::expected<WorkerRun, int> runWorkerProcess(const WorkerLaunch &launch);

} // namespace quillmere::rawkit::detail
