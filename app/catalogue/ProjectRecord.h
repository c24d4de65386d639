#pragma once

#include "catalogue/CatalogueConnection.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The single row of `projects`: the shoot this catalogue describes.
struct ProjectRecord {
    static constexpr std::string_view currentAppVersion = "0.1.0-mvp";

    std::string id;       // upper-case UUID text, part of every image identifier
    std::string rootPath; // absolute path of the shoot folder
    Timestamp createdAt{};
    Timestamp updatedAt{};
    std::optional<std::string> appVersion;
    // Preview settings as the user chose them; the generator clamps them.
    std::int64_t previewFullLongEdge = 3840;
    std::int64_t previewCompareLongEdge = 1920;
    std::int64_t previewNativeLongEdge = 0; // 0 off, 1 each source's own long edge, else pixels
    std::int64_t previewQuality = 88;

    static constexpr std::string_view databaseTableName = "projects";
    static constexpr std::array<std::string_view, 9> databaseColumns = {
        "id", "root_path", "created_at", "updated_at", "app_version", "preview_full_long_edge",
        "preview_compare_long_edge", "preview_native_long_edge", "preview_quality"};
    std::vector<DatabaseValue> databaseValues() const;
    static ProjectRecord fromRow(const Row &row);

    friend bool operator==(const ProjectRecord &, const ProjectRecord &) = default;
};

} // namespace quillmere
