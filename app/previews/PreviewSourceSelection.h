#pragma once

// Which of a photograph's sources a preview is made from (the source, its
// JPEG companion, an embedded preview or the RAW renderer), and the edges
// its tiers need.

#include "files/SourceFileIdentity.h"
#include "imaging/ImageMetadata.h"
#include "previews/PreviewRunContext.h"
#include "previews/PreviewWorkRecords.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillmere {

namespace PreviewSourceSelection {

struct SourceSelection {
    bool cancelled = false;
    std::optional<DecodedPreviewSource> best;
    std::optional<QString> rawFailure;
};
SourceSelection selectPreviewSource(const PreviewWorkItem &item, const std::filesystem::path &sourcePath,
                                    const std::optional<std::filesystem::path> &companionPath, bool isJPEG,
                                    const SourceFileIdentity &sourceIdentity, const PreviewRunContext &context);
// The native tier's edge for a summary, and the largest edge a photograph
// needs with it.
int nativeEdgeFor(const ImageMetadataSummary &summary, std::int64_t nativeSetting);
int largestNeededEdge(const PreviewWorkItem &item, int fullEdge, int compareEdge, int nativeEdge);

} // namespace PreviewSourceSelection

} // namespace quillmere
