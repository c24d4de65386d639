#pragma once

// Parts of the library that its tests reach but its users do not.

#include "quillmere/rawkit/RAWRenderError.h"
#include "quillmere/rawkit/RAWRequests.h"

#include <expected>
#include <string>

namespace quillmere::rawkit::detail {

// "LibRaw " and the version text of the LibRaw the worker links.
const std::string &decoderName();
// Tag of the focus rendering recipe, for cache keys and diagnostics.
const std::string &cacheVersion();
// The version of that LibRaw ("0.20.2").
const std::string &librawVersion();

[[nodiscard]] std::expected<void, RAWRenderError> validateFocusRequest(const RAWFocusRequest &request);

// The region in standard form: its minimum corner and non-negative sides.
RAWRect standardized(RAWRect region);

// The shortest decimal text that reads back as the same double, always with
// a fraction or an exponent ("0.0", "0.25", "1e-05").
std::string decimalText(double value);

} // namespace quillmere::rawkit::detail
