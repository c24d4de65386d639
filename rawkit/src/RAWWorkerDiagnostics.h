#pragma once

// Reading the worker's standard error: one JSON event per line, possibly
// mixed with free text from the decoder library. Bounded in every dimension,
// since the worker is not trusted.

#include "quillmere/rawkit/RAWDiagnosticEvent.h"
#include "quillmere/rawkit/RAWRenderError.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmere::rawkit {

using RAWDiagnosticCallback = std::function<void(const RAWDiagnosticEvent &)>;

// What the reader collected from one worker run.
struct RAWWorkerDiagnostics {
    std::optional<RAWDiagnosticEvent> failure; ///< the last accepted worker event with outcome "failed"
    std::optional<std::string> lastStage;      ///< the stage of the last accepted worker event
    bool overflow = false;                     ///< bytes were dropped by the total or the line cap
    int unstructuredBytes = 0;                 ///< retained bytes of lines that were not worker events

    friend bool operator==(const RAWWorkerDiagnostics &, const RAWWorkerDiagnostics &) = default;
};

namespace detail {

inline constexpr std::size_t diagnosticsReadChunk = 4'096;
inline constexpr std::size_t diagnosticsLineBytes = 4'096;
inline constexpr std::size_t unstructuredTextBytes = 512;

// The line splitter and event filter of the reader, fed chunk by chunk (so
// the renderer can feed it from its poll loop).
class WorkerDiagnosticsParser {
public:
    explicit WorkerDiagnosticsParser(RAWDiagnosticCallback callback = {});

    void feed(std::span<const std::uint8_t> bytes);
    // End of the stream: a line in progress only adds its byte count.
    RAWWorkerDiagnostics finish();

private:
    void handleLine();

    RAWDiagnosticCallback m_callback;
    RAWWorkerDiagnostics m_result;
    std::vector<std::uint8_t> m_line;
    bool m_lineTruncated = false;
    std::size_t m_processed = 0;
    bool m_finished = false;
};

// Reads the descriptor to its end (an interrupted read is retried; any other
// read error ends reading with what was collected), then closes it.
RAWWorkerDiagnostics readWorkerDiagnostics(int fd, const RAWDiagnosticCallback &callback);

// One line (without its line feed) as an accepted worker event, or nothing.
std::optional<RAWDiagnosticEvent> decodeWorkerEvent(std::span<const std::uint8_t> line);

// The error for a worker that exited normally with a non-zero status.
RAWRenderError workerFailureError(const RAWWorkerDiagnostics &diagnostics, std::int32_t exitStatus);

} // namespace detail

} // namespace quillmere::rawkit
