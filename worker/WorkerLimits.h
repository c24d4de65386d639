#pragma once

// The worker's fixed bounds are the rendering library's too; both take them
// from one header, which holds nothing the worker does not link.
#include "quillmere/rawkit/RAWLimits.h"

namespace quillmere::worker {

using rawkit::RAWAllocationLimitMiB;
using rawkit::RAWCPULimitSeconds;
using rawkit::RAWCropEdgeLimit;
using rawkit::RAWDimensionsWithinLimits;
using rawkit::RAWEdgeLimit;
using rawkit::RAWInputByteLimit;
using rawkit::RAWMinimumEdge;
using rawkit::RAWMinimumInputBytes;
using rawkit::RAWPixelLimit;

// CPU-time limit (soft and hard) and no core files. False when either call fails.
bool applyProcessLimits() noexcept;

} // namespace quillmere::worker
