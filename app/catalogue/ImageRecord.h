#pragma once

#include "catalogue/CatalogueConnection.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

struct OriginalJPEGSource;

// One catalogued photograph in `images`. Its identifier is pairHash of the
// project identifier and the relative path, so it survives re-scans.
struct ImageRecord {
    std::string id;
    std::string projectId;
    std::string sourcePath;   // absolute path at the last scan
    std::string relativePath; // below the shoot folder, "/"-separated
    std::string filename;
    std::string fileExtension; // without the dot; compared case-insensitively
    std::optional<std::int64_t> fileSize;
    std::optional<Timestamp> modifiedAt;
    std::optional<Timestamp> captureTime;
    std::optional<std::string> cameraMake;
    std::optional<std::string> cameraModel;
    std::optional<std::string> lensModel;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::int64_t> orientation; // EXIF 1 to 8
    std::optional<std::string> hashShort;
    std::string status = "discovered"; // an image status text
    std::optional<std::string> errorMessage;
    bool hasExistingXMP = false;
    bool hasJpegCompanion = false;
    std::optional<std::string> jpegCompanionPath;
    Timestamp createdAt{};
    Timestamp updatedAt{};

    static constexpr std::string_view databaseTableName = "images";
    static constexpr std::array<std::string_view, 23> databaseColumns = {"id",
                                                                         "project_id",
                                                                         "source_path",
                                                                         "relative_path",
                                                                         "filename",
                                                                         "extension",
                                                                         "file_size",
                                                                         "modified_at",
                                                                         "capture_time",
                                                                         "camera_make",
                                                                         "camera_model",
                                                                         "lens_model",
                                                                         "width",
                                                                         "height",
                                                                         "orientation",
                                                                         "hash_short",
                                                                         "status",
                                                                         "error_message",
                                                                         "has_existing_xmp",
                                                                         "has_jpeg_companion",
                                                                         "jpeg_companion_path",
                                                                         "created_at",
                                                                         "updated_at"};
    std::vector<DatabaseValue> databaseValues() const;
    static ImageRecord fromRow(const Row &row);

    // The source file to decode for full-size viewing of a JPEG-only
    // photograph whose recorded identity is complete; none otherwise.
    std::optional<OriginalJPEGSource> originalJPEGSource(const std::filesystem::path &root) const;

    friend bool operator==(const ImageRecord &, const ImageRecord &) = default;
};

} // namespace quillmere
