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
    // Each column of `images` and the member it maps to, in the table's
    // order: the one place that pairs them, which the record's writes, its
    // reads and the partial reads of the table all follow.
    template <class Visit>
    static constexpr void forEachColumn(Visit &&visit)
    {
        visit("id", &ImageRecord::id);
        visit("project_id", &ImageRecord::projectId);
        visit("source_path", &ImageRecord::sourcePath);
        visit("relative_path", &ImageRecord::relativePath);
        visit("filename", &ImageRecord::filename);
        visit("extension", &ImageRecord::fileExtension);
        visit("file_size", &ImageRecord::fileSize);
        visit("modified_at", &ImageRecord::modifiedAt);
        visit("capture_time", &ImageRecord::captureTime);
        visit("camera_make", &ImageRecord::cameraMake);
        visit("camera_model", &ImageRecord::cameraModel);
        visit("lens_model", &ImageRecord::lensModel);
        visit("width", &ImageRecord::width);
        visit("height", &ImageRecord::height);
        visit("orientation", &ImageRecord::orientation);
        visit("hash_short", &ImageRecord::hashShort);
        visit("status", &ImageRecord::status);
        visit("error_message", &ImageRecord::errorMessage);
        visit("has_existing_xmp", &ImageRecord::hasExistingXMP);
        visit("has_jpeg_companion", &ImageRecord::hasJpegCompanion);
        visit("jpeg_companion_path", &ImageRecord::jpegCompanionPath);
        visit("created_at", &ImageRecord::createdAt);
        visit("updated_at", &ImageRecord::updatedAt);
    }
    static const std::array<std::string_view, 23> databaseColumns; // as forEachColumn names them

    // The columns a re-scan compares of a stored photograph, in the table's
    // order; fromIdentityRow reads a row of these alone.
    static constexpr std::array<std::string_view, 12> identityColumns = {
        "id",          "source_path", "relative_path", "filename",         "extension",          "file_size",
        "modified_at", "hash_short",  "status",        "has_existing_xmp", "has_jpeg_companion", "jpeg_companion_path"};

    std::vector<DatabaseValue> databaseValues() const;
    static ImageRecord fromRow(const Row &row);
    // The record with the identity columns read from row and every other
    // field at its default.
    static ImageRecord fromIdentityRow(const Row &row);

    // The source file to decode for full-size viewing of a JPEG-only
    // photograph whose recorded identity is complete; none otherwise.
    std::optional<OriginalJPEGSource> originalJPEGSource(const std::filesystem::path &root) const;

    friend bool operator==(const ImageRecord &, const ImageRecord &) = default;
};

inline constexpr std::array<std::string_view, 23> ImageRecord::databaseColumns = [] {
    std::array<std::string_view, 23> names{};
    std::size_t next = 0;
    ImageRecord::forEachColumn([&](std::string_view name, auto) { names.at(next++) = name; });
    return names;
}();

} // namespace quillmere
