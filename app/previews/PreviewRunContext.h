#pragma once

// What every photograph of one preview run shares, and the bridge to the
// RAW renderer it hands to each.

#include "catalogue/AppDatabase.h"
#include "files/CancelToken.h"
#include "files/ShootRoot.h"
#include "previews/PreviewPause.h"
#include "previews/PreviewRAWFallback.h"
#include "previews/PreviewRunLogger.h"
#include "previews/PreviewWorkRecords.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

// The bridge to the RAW renderer a run hands to every photograph: source
// file, its descriptor opened through the run's root (the caller's), long
// edge, a known orientation, the run's cancel token and a log callback;
// blocking, callable from any thread.
using RAWPreviewRender = std::function<std::expected<PreviewRAWFallback::Output, rawkit::RAWRenderError>(
    const std::filesystem::path &sourcePath, int sourceDescriptor, int longEdge, std::optional<int> orientation,
    const CancelToken &cancelToken, const PreviewRAWFallback::LogCallback &log)>;

// What every work item of one run shares.
struct PreviewRunContext {
    std::string projectID;
    // The shoot as the path checks see it, and as every file of the run is
    // reached: through the root's descriptor, opened once when the run starts.
    std::filesystem::path root;
    std::shared_ptr<const ShootRoot> shootRoot;
    std::filesystem::path fullFolder;
    std::filesystem::path compareFolder;
    std::filesystem::path nativeFolder;
    int fullEdge = PreviewDefaults::fullLongEdge;
    int compareEdge = PreviewDefaults::compareLongEdge;
    std::int64_t nativeSetting = 0;         // as stored: 0 or less off, 1 the source's size, else an edge
    int quality = PreviewDefaults::quality; // 1 to 100
    std::shared_ptr<AppDatabase> database;
    std::shared_ptr<CancelToken> cancelToken;
    std::shared_ptr<PreviewPause> pause;
    std::shared_ptr<PreviewRunLogger> logger; // none when the run could not make one
    RAWPreviewRender rawRender;               // none when no RAW renderer is available
    // Told the path of every tier file the run has put in place; any thread.
    std::function<void(const std::string &)> invalidateCachedImage;
};

} // namespace quillmere
