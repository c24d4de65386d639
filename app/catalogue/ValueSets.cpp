/*
 * Maps the catalogue's enums to their stored texts and back, and gives RatingFilter its label and
 * id. The parsing functions compare the text with toString of each case in the enum's array, so a
 * spelling is kept in one place here and a case left out of its array could be written but not
 * read back. Unknown text gives an absent value, while toString falls back to a fixed text for a
 * value outside its enum's cases.
 */
#include "catalogue/ValueSets.h"

namespace quillmere {

namespace {

// The array passed in decides the enum, and with it the toString overload. That matters because
// texts are shared: "failed" is a case of SyncStatus, ImageStatus and SyncAction.
template <class Enum, std::size_t N>
std::optional<Enum> parseExact(std::string_view text, const std::array<Enum, N> &cases)
{
    for (Enum value : cases)
        if (toString(value) == text)
            return value;
    return std::nullopt;
}

} // namespace

std::string_view toString(FlagState value)
{
    switch (value) {
    // fetchRatedRatings compares the flag column with this literal in its SQL, so the two must
    // stay the same.
    case FlagState::none: return "none";
    case FlagState::pick: return "pick";
    case FlagState::reject: return "reject";
    }
    // Reached only by a value cast from outside the enum. The switch has no default, which lets
    // compilers warn when a new case is not handled.
    return "none";
}

std::optional<FlagState> flagStateFromString(std::string_view text)
{
    return parseExact(text, allFlagStates);
}

std::string_view toString(SyncStatus value)
{
    switch (value) {
    case SyncStatus::notSynced: return "not_synced";
    // "dirty" and "failed" also stand as literals in the recorded issues query; a new spelling has
    // to be made there as well.
    case SyncStatus::dirty: return "dirty";
    case SyncStatus::synced: return "synced";
    case SyncStatus::failed: return "failed";
    }
    return "not_synced";
}

std::optional<SyncStatus> syncStatusFromString(std::string_view text)
{
    return parseExact(text, allSyncStatuses);
}

std::string_view toString(ImageStatus value)
{
    switch (value) {
    case ImageStatus::discovered: return "discovered";
    case ImageStatus::metadataReady: return "metadata_ready";
    case ImageStatus::previewQueued: return "preview_queued";
    case ImageStatus::previewReady: return "preview_ready";
    case ImageStatus::failed: return "failed";
    case ImageStatus::unsupported: return "unsupported";
    case ImageStatus::missing: return "missing";
    case ImageStatus::changed: return "changed";
    }
    return "discovered";
}

std::optional<ImageStatus> imageStatusFromString(std::string_view text)
{
    return parseExact(text, allImageStatuses);
}

std::string_view toString(SyncAction value)
{
    switch (value) {
    case SyncAction::created: return "created";
    case SyncAction::updated: return "updated";
    case SyncAction::skipped: return "skipped";
    // The recorded issues query selects on this action text too.
    case SyncAction::failed: return "failed";
    case SyncAction::restored: return "restored";
    }
    // An action outside the enum is written as a failure, not as one of the outcomes that went
    // through.
    return "failed";
}

std::optional<SyncAction> syncActionFromString(std::string_view text)
{
    return parseExact(text, allSyncActions);
}

std::string_view toString(FocusSource value)
{
    switch (value) {
    case FocusSource::exiftool: return "exiftool";
    // Camel case in the stored text, unlike "not_synced" or "metadata_ready"; the exact match
    // makes the difference count.
    case FocusSource::cameraMetadata: return "cameraMetadata";
    case FocusSource::imageio: return "imageio";
    case FocusSource::manual: return "manual";
    case FocusSource::fallback: return "fallback";
    }
    return "fallback";
}

std::optional<FocusSource> focusSourceFromString(std::string_view text)
{
    return parseExact(text, allFocusSources);
}

std::string_view toString(FocusConfidence value)
{
    switch (value) {
    case FocusConfidence::precise: return "precise";
    case FocusConfidence::approximate: return "approximate";
    case FocusConfidence::fallback: return "fallback";
    case FocusConfidence::unavailable: return "unavailable";
    }
    return "unavailable";
}

std::optional<FocusConfidence> focusConfidenceFromString(std::string_view text)
{
    return parseExact(text, allFocusConfidences);
}

std::optional<int> RatingFilter::stars() const
{
    // The kind decides, not the number: ratingAtLeast(0) returns 0, while picked, which also holds
    // 0, returns nothing.
    if (m_kind == Kind::ratingEquals || m_kind == Kind::ratingAtLeast)
        return m_stars;
    return std::nullopt;
}

QString RatingFilter::label() const
{
    switch (m_kind) {
    case Kind::all: return QStringLiteral("All");
    case Kind::unrated: return QStringLiteral("Unrated");
    // ratingEquals(3) reads "= 3★", and ratingAtLeast(3) below reads "≥ 3★".
    case Kind::ratingEquals: return QStringLiteral("= %1\u2605").arg(m_stars);
    case Kind::ratingAtLeast: return QStringLiteral("\u2265 %1\u2605").arg(m_stars);
    case Kind::picked: return QStringLiteral("Picked");
    case Kind::rejected: return QStringLiteral("Rejected");
    case Kind::unflagged: return QStringLiteral("Unflagged");
    }
    return {};
}

std::string RatingFilter::id() const
{
    switch (m_kind) {
    case Kind::all: return "all";
    case Kind::unrated: return "unrated";
    // The prefix keeps the two counted kinds apart for the same count: "eq-3" and "ge-3".
    case Kind::ratingEquals: return "eq-" + std::to_string(m_stars);
    case Kind::ratingAtLeast: return "ge-" + std::to_string(m_stars);
    case Kind::picked: return "picked";
    case Kind::rejected: return "rejected";
    case Kind::unflagged: return "unflagged";
    }
    return {};
}

} // namespace quillmere
