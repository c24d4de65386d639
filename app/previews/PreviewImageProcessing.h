#pragma once

// One photograph of a preview run, from its source to its stored tiers.

#include "previews/PreviewRunContext.h"
#include "previews/PreviewWorkRecords.h"

namespace quillmere {

namespace PreviewImageProcessing {

PreviewOutcome processImage(const PreviewWorkItem &item, const PreviewRunContext &context);

} // namespace PreviewImageProcessing

} // namespace quillmere
