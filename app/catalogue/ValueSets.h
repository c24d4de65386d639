#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The catalogue stores these facts as exact, case-sensitive texts. Parsing is
// an exact match: any other text (other letter case, surrounding spaces) is
// absent, and each reader decides what an absent value means.

enum class FlagState { none, pick, reject };
inline constexpr std::array<FlagState, 3> allFlagStates = {FlagState::none, FlagState::pick, FlagState::reject};
std::string_view toString(FlagState value);
std::optional<FlagState> flagStateFromString(std::string_view text);

// Domain of ratings.sync_status.
enum class SyncStatus { notSynced, dirty, synced, failed };
inline constexpr std::array<SyncStatus, 4> allSyncStatuses = {SyncStatus::notSynced, SyncStatus::dirty,
                                                              SyncStatus::synced, SyncStatus::failed};
std::string_view toString(SyncStatus value);
std::optional<SyncStatus> syncStatusFromString(std::string_view text);

// Domain of images.status.
enum class ImageStatus {
    discovered,
    metadataReady,
    previewQueued,
    previewReady,
    failed,
    unsupported,
    missing,
    changed
};
inline constexpr std::array<ImageStatus, 8> allImageStatuses = {
    ImageStatus::discovered, ImageStatus::metadataReady, ImageStatus::previewQueued, ImageStatus::previewReady,
    ImageStatus::failed,     ImageStatus::unsupported,   ImageStatus::missing,       ImageStatus::changed};
std::string_view toString(ImageStatus value);
std::optional<ImageStatus> imageStatusFromString(std::string_view text);

// Domain of the four previews.*_status columns. Writers use the texts directly.
namespace PreviewTierStatus {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view processing = "processing";
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view failed = "failed";
inline constexpr std::array<std::string_view, 4> all = {pending, processing, ready, failed};
} // namespace PreviewTierStatus

// Domain of sync_log.action.
enum class SyncAction { created, updated, skipped, failed, restored };
inline constexpr std::array<SyncAction, 5> allSyncActions = {
    SyncAction::created, SyncAction::updated, SyncAction::skipped, SyncAction::failed, SyncAction::restored};
std::string_view toString(SyncAction value);
std::optional<SyncAction> syncActionFromString(std::string_view text);

// Domain of focus_metadata.source.
enum class FocusSource { exiftool, cameraMetadata, imageio, manual, fallback };
inline constexpr std::array<FocusSource, 5> allFocusSources = {FocusSource::exiftool, FocusSource::cameraMetadata,
                                                               FocusSource::imageio, FocusSource::manual,
                                                               FocusSource::fallback};
std::string_view toString(FocusSource value);
std::optional<FocusSource> focusSourceFromString(std::string_view text);

// Domain of focus_metadata.confidence.
enum class FocusConfidence { precise, approximate, fallback, unavailable };
inline constexpr std::array<FocusConfidence, 4> allFocusConfidences = {
    FocusConfidence::precise, FocusConfidence::approximate, FocusConfidence::fallback, FocusConfidence::unavailable};
std::string_view toString(FocusConfidence value);
std::optional<FocusConfidence> focusConfidenceFromString(std::string_view text);

// The culling list's filter. Only the two counted cases carry a star count.
class RatingFilter {
public:
    enum class Kind { all, unrated, ratingEquals, ratingAtLeast, picked, rejected, unflagged };

    static RatingFilter all() { return RatingFilter(Kind::all, 0); }
    static RatingFilter unrated() { return RatingFilter(Kind::unrated, 0); }
    static RatingFilter ratingEquals(int stars) { return RatingFilter(Kind::ratingEquals, stars); }
    static RatingFilter ratingAtLeast(int stars) { return RatingFilter(Kind::ratingAtLeast, stars); }
    static RatingFilter picked() { return RatingFilter(Kind::picked, 0); }
    static RatingFilter rejected() { return RatingFilter(Kind::rejected, 0); }
    static RatingFilter unflagged() { return RatingFilter(Kind::unflagged, 0); }

    Kind kind() const { return m_kind; }
    // The star count of ratingEquals and ratingAtLeast; absent for the others.
    std::optional<int> stars() const;

    QString label() const;
    std::string id() const;

    friend bool operator==(const RatingFilter &, const RatingFilter &) = default;

private:
    RatingFilter(Kind kind, int stars) : m_kind(kind), m_stars(stars) {}
    Kind m_kind;
    int m_stars; // 0 for the cases without a value, so equality ignores it there
};

} // namespace quillmere

template <>
struct std::hash<quillmere::RatingFilter> {
    std::size_t operator()(const quillmere::RatingFilter &filter) const noexcept
    {
        const std::size_t kind = static_cast<std::size_t>(filter.kind());
        return kind * 1000003u ^ std::hash<int>{}(filter.stars().value_or(0));
    }
};
