#pragma once

#include "catalogue/CatalogueConnection.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The `ratings` row of one image: stars, flag and whether the value still has
// to reach the photograph's sidecar.
struct RatingRecord {
    std::string imageID;
    std::int64_t rating = 0;   // 0 to 5, guarded by the table's triggers
    std::string flag = "none"; // a flag state text
    std::optional<std::string> colorLabel;
    std::optional<std::string> keywords;
    std::optional<Timestamp> ratedAt;
    std::optional<Timestamp> syncedAt;
    std::string syncStatus = "not_synced"; // a sync status text

    // What an image without a stored rating is taken to have.
    static RatingRecord untouchedDefault(std::string imageID);

    // Stars out of range taken to the nearest of 0 to 5, the range the table
    // holds.
    static constexpr std::int64_t clampedStars(std::int64_t stars) { return std::clamp<std::int64_t>(stars, 0, 5); }

    // The value a sidecar carries as xmp:Rating: -1 for a reject, else the stars.
    std::int64_t effectiveValue() const;

    static constexpr std::string_view databaseTableName = "ratings";
    static constexpr std::array<std::string_view, 8> databaseColumns = {
        "image_id", "rating", "flag", "color_label", "keywords", "rated_at", "synced_at", "sync_status"};
    std::vector<DatabaseValue> databaseValues() const;
    static RatingRecord fromRow(const Row &row);

    friend bool operator==(const RatingRecord &, const RatingRecord &) = default;
};

// The `focus_metadata` row of one image: where the camera focused.
struct FocusMetadataRecord {
    std::string imageID;
    bool available = false;
    std::string confidence = "unavailable"; // a focus confidence text
    std::string source = "fallback";        // a focus source text
    std::optional<std::string> afMode;
    std::optional<double> focusX;
    std::optional<double> focusY;
    std::optional<double> focusWidth;
    std::optional<double> focusHeight;
    std::optional<std::string> coordinateSpace; // "image-pixel:<w>x<h>"
    std::optional<std::string> rawJSON;
    std::optional<Timestamp> parsedAt;

    static constexpr std::string_view databaseTableName = "focus_metadata";
    static constexpr std::array<std::string_view, 12> databaseColumns = {
        "image_id", "available",   "confidence",   "source",           "af_mode",  "focus_x",
        "focus_y",  "focus_width", "focus_height", "coordinate_space", "raw_json", "parsed_at"};
    std::vector<DatabaseValue> databaseValues() const;
    static FocusMetadataRecord fromRow(const Row &row);

    friend bool operator==(const FocusMetadataRecord &, const FocusMetadataRecord &) = default;
};

// One `sync_log` row per sidecar action. The writer supplies a fresh id, so
// every save adds a row.
struct SyncLogRecord {
    std::string id; // upper-case UUID text
    std::optional<std::string> imageID;
    std::optional<std::string> xmpPath;
    std::string action; // a sync action text
    std::optional<std::string> beforeBackupPath;
    std::optional<std::string> message;
    Timestamp createdAt{};

    // A new upper-case UUID for an entry about to be written.
    static std::string newIdentifier();

    static constexpr std::string_view databaseTableName = "sync_log";
    static constexpr std::array<std::string_view, 7> databaseColumns = {
        "id", "image_id", "xmp_path", "action", "before_backup_path", "message", "created_at"};
    std::vector<DatabaseValue> databaseValues() const;
    static SyncLogRecord fromRow(const Row &row);

    friend bool operator==(const SyncLogRecord &, const SyncLogRecord &) = default;
};

} // namespace quillmere
