#pragma once

#include "quillmere/rawkit/RAWKitExport.h"
#include "quillmere/rawkit/RAWLimits.h"

#include <cstdint>
#include <map>
#include <string>

namespace quillmere::rawkit {

// The fixed limits of one RAW render (RAWLimits.h, which the worker enforces);
// the library uses them as bounds for everything it reads back.
struct QUILLMERE_RAWKIT_EXPORT RAWResourceLimits {
    RAWResourceLimits() = delete;

    static constexpr std::int64_t inputBytes = RAWInputByteLimit;
    static constexpr int pixels = RAWPixelLimit;
    static constexpr int edge = RAWEdgeLimit;
    static constexpr int rawAllocationMiB = RAWAllocationLimitMiB;
    static constexpr int cropEdge = RAWCropEdgeLimit;
    static constexpr int cpuSeconds = RAWCPULimitSeconds;
    static constexpr int wallSeconds = RAWWallLimitSeconds;
    static constexpr int diagnosticBytes = 65'536;

    // The limits as text for diagnostics: eight entries, built on every call.
    static std::map<std::string, std::string> details();
};

} // namespace quillmere::rawkit
