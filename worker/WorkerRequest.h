#pragma once

#include <expected>
#include <string_view>

namespace quillmere::worker {

enum class WorkerMode { preview, focus };

struct WorkerRequest {
    WorkerMode mode = WorkerMode::preview;
    double regionX = 0;
    double regionY = 0;
    double regionWidth = 0;
    double regionHeight = 0;
    int edge = 0;
    int orientation = 0; // 0 only in preview mode: take the file's own orientation

    bool hasRegion() const noexcept { return regionWidth > 0 && regionHeight > 0; }
    friend bool operator==(const WorkerRequest &, const WorkerRequest &) = default;
};

// Which check refused the command line; decides the failure's stage.
enum class RequestError {
    protocol,  // wrong argument count or unknown mode
    arguments, // a number that is malformed or out of range
};

std::string_view toString(RequestError error) noexcept;

// Parses a number the way strtod does, refusing empty, partly consumed and
// non-finite texts.
[[nodiscard]] std::expected<double, RequestError> parseFiniteNumber(const char *text) noexcept;

// Checks the whole command line (argc counts the program name).
[[nodiscard]] std::expected<WorkerRequest, RequestError> parseWorkerRequest(int argc, const char *const *argv) noexcept;

} // namespace quillmere::worker
