#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quillmere::rawkit {

/// The fixed limits of one RAW render. The worker enforces the same numbers on
/// its side; the library uses them as bounds for everything it reads back.
struct RAWResourceLimits {
    RAWResourceLimits() = delete;

    static constexpr std::int64_t inputBytes = 536'870'912;
    static constexpr int pixels = 80'000'000;
    static constexpr int edge = 12'000;
    static constexpr int rawAllocationMiB = 512;
    static constexpr int cropEdge = 2'048;
    static constexpr int cpuSeconds = 45;
    static constexpr int wallSeconds = 60;
    static constexpr int diagnosticBytes = 65'536;

    /// The limits as text for diagnostics: eight entries, built on every call.
    static std::map<std::string, std::string> details();
};

} // namespace quillmere::rawkit
