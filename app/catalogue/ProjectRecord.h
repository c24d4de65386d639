#pragma once

#include "catalogue/CatalogueConnection.h"

#include <quillmere/rawkit/RAWLimits.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Preview settings as a new project gets them, and the bounds a preview run
// keeps stored settings in. A migration's SQL keeps the defaults it was
// written with, as history: changing these changes new projects only.
namespace PreviewDefaults {
inline constexpr int fullLongEdge = 3'840;
inline constexpr int compareLongEdge = 1'920;
inline constexpr int quality = 88;
// The smallest edge a native preview is made at, and the largest of any tier.
inline constexpr int nativeMinimumEdge = 1'024;
inline constexpr int maximumLongEdge = rawkit::RAWEdgeLimit;
} // namespace PreviewDefaults

// The single row of `projects`: the shoot this catalogue describes.
struct ProjectRecord {
    static constexpr std::string_view currentAppVersion = "0.1.0-mvp";

    std::string id;       // upper-case UUID text, part of every image identifier
    std::string rootPath; // absolute path of the shoot folder
    Timestamp createdAt{};
    Timestamp updatedAt{};
    std::optional<std::string> appVersion;
    // Preview settings as the user chose them; the generator clamps them.
    std::int64_t previewFullLongEdge = PreviewDefaults::fullLongEdge;
    std::int64_t previewCompareLongEdge = PreviewDefaults::compareLongEdge;
    std::int64_t previewNativeLongEdge = 0; // 0 off, 1 each source's own long edge, else pixels
    std::int64_t previewQuality = PreviewDefaults::quality;

    // The settings as a preview run uses them: an unset edge (0 or less) is
    // the default, every edge at most the largest, quality within 1-100.
    int effectiveFullLongEdge() const { return effectiveEdge(previewFullLongEdge, PreviewDefaults::fullLongEdge); }
    int effectiveCompareLongEdge() const
    {
        return effectiveEdge(previewCompareLongEdge, PreviewDefaults::compareLongEdge);
    }
    int effectiveQuality() const { return int(std::clamp<std::int64_t>(previewQuality, 1, 100)); }

    static constexpr std::string_view databaseTableName = "projects";
    static constexpr std::array<std::string_view, 9> databaseColumns = {"id",
                                                                        "root_path",
                                                                        "created_at",
                                                                        "updated_at",
                                                                        "app_version",
                                                                        "preview_full_long_edge",
                                                                        "preview_compare_long_edge",
                                                                        "preview_native_long_edge",
                                                                        "preview_quality"};
    std::vector<DatabaseValue> databaseValues() const;
    static ProjectRecord fromRow(const Row &row);

    friend bool operator==(const ProjectRecord &, const ProjectRecord &) = default;
    static int effectiveEdge(std::int64_t stored, int fallback)
    {
        return stored > 0 ? int(std::min<std::int64_t>(stored, PreviewDefaults::maximumLongEdge)) : fallback;
    }
};

} // namespace quillmere
