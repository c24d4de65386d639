// The controller's published state, its setters and read accessors. Its
// other parts: CullControllerLoading.cpp (the list's catalogue read, loads
// and reloads), CullControllerCommands.cpp (rating and flag commands and the
// counts of decisions not yet saved), CullControllerNavigation.cpp (moving,
// compare groups and selection), CullControllerOriginals.cpp (whether an
// original is still in the shoot) and CullControllerPrefetch.cpp (the preview
// requests views prefetch).

#include "culling/CullController.h"

#include "culling/CullHost.h"

#include <utility>

namespace quillmere {

// Holds the setters and lookups for the culling state that the controller's other parts load,
// navigate and rate. A setter stores its value first and then emits its signal, so a directly
// connected slot reads the new state. Changes of position, mode or compare tile then also retire
// an error about a photograph no longer shown. Lookups return copies, with an empty optional or a
// default row where nothing is found.
CullController::CullController(QObject *parent) : QObject(parent) {}

CullController::~CullController() = default;

// ---- Published state -------------------------------------------------------

void CullController::setImages(std::vector<ImageRecord> images, ListPositions positions)
{
    // The list and its positions are replaced together before the signal, because a slot may call
    // indexOf and use the result to index the images.
    m_images = std::move(images);
    m_imageIndices = std::move(positions);
    Q_EMIT imagesChanged();
}

void CullController::setAppState(CullHost *host)
{
    if (host == m_appState)
        return;
    // Without this, a replaced host's queue would go on raising unsavedDecisionsChanged here.
    if (m_appState)
        disconnect(&m_appState->ratingWrites(), nullptr, this, nullptr);
    m_appState = host;
    if (host)
        connect(&host->ratingWrites(), &RatingWriteQueue::changed, this, &CullController::unsavedDecisionsChanged);
}

void CullController::setCurrentIndex(std::int64_t index)
{
    const std::int64_t old = m_currentIndex;
    m_currentIndex = index;
    // Going from 4 to 2 gives -1 and from 2 to 3 gives 1; setting 3 again keeps the last
    // direction, though the signal is still emitted.
    if (index != old)
        m_navigationDirection = index < old ? -1 : 1;
    Q_EMIT currentIndexChanged();
    // Runs after the index is stored, since it compares the error's photograph with the one now
    // current.
    dropErrorOfPhotographLeft();
}

void CullController::setMode(CullViewMode mode)
{
    m_mode = mode;
    Q_EMIT modeChanged();
    dropErrorOfPhotographLeft();
}

void CullController::setGridThumbnailSize(double size)
{
    m_gridThumbnailSize = size;
    Q_EMIT gridThumbnailSizeChanged();
}

void CullController::setAutoAdvanceOnRating(bool on)
{
    m_autoAdvanceOnRating = on;
    Q_EMIT autoAdvanceOnRatingChanged();
}

void CullController::setAutoAdvanceOnFlag(bool on)
{
    m_autoAdvanceOnFlag = on;
    Q_EMIT autoAdvanceOnFlagChanged();
}

void CullController::setCompareActiveTile(std::int64_t tile)
{
    m_compareActiveTile = tile;
    Q_EMIT compareActiveTileChanged();
    dropErrorOfPhotographLeft();
}

void CullController::setSelectedImageIDs(std::set<std::string> ids)
{
    m_selectedImageIDs = std::move(ids);
    Q_EMIT selectedImageIDsChanged();
}

void CullController::setSelectionAnchor(std::optional<std::string> anchor)
{
    m_selectionAnchor = std::move(anchor);
    Q_EMIT selectionAnchorChanged();
}

void CullController::setError(std::optional<QString> error)
{
    // With no current photograph, the error is tied to none and so outlasts later moves.
    std::optional<std::string> about;
    if (error)
        if (auto current = currentImage())
            about = current->id;
    setErrorAbout(std::move(error), std::move(about));
}

void CullController::setErrorAbout(std::optional<QString> error, std::optional<std::string> photograph)
{
    // Clearing the error clears its photograph too, so an identifier is never kept without a
    // message.
    m_errorPhotograph = error ? std::move(photograph) : std::nullopt;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void CullController::dropErrorOfPhotographLeft()
{
    if (!m_error || !m_errorPhotograph)
        return;
    const auto current = currentImage();
    const auto active = activeImage();
    // Either match keeps the error, as the active photograph can differ from the current one in
    // compare mode.
    if ((current && current->id == *m_errorPhotograph) || (active && active->id == *m_errorPhotograph))
        return;
    setErrorAbout(std::nullopt, std::nullopt);
}

// ---- Read accessors --------------------------------------------------------

RatingRecord CullController::rating(const ImageRecord &image) const
{
    RatingRecord row;
    // A row from the decision ledger wins over the stored one. The result is a copy, so the
    // corrections below leave m_ratings as loaded.
    if (std::optional<RatingRecord> shown = m_decisions.shownRow(image.id)) {
        row = std::move(*shown);
    } else {
        auto found = m_ratings.find(image.id);
        row = found != m_ratings.end() ? found->second : RatingRecord::untouchedDefault(image.id);
    }
    row.rating = RatingRecord::clampedStars(row.rating);
    if (row.flag != "pick" && row.flag != "reject")
        row.flag = "none";
    return row;
}

bool CullController::hasUnsavedDecision(const ImageRecord &image) const
{
    return m_decisions.hasUnsaved(image.id);
}

std::optional<PreviewRecord> CullController::preview(const ImageRecord &image) const
{
    auto found = m_previews.find(image.id);
    if (found == m_previews.end())
        return std::nullopt;
    return found->second;
}

std::optional<ImageRecord> CullController::currentImage() const
{
    // setCurrentIndex does not clamp, so the range is checked here: with three images, -1 and 3
    // both give none, as does 0 in an empty list.
    if (m_currentIndex < 0 || m_currentIndex >= count())
        return std::nullopt;
    return m_images[static_cast<std::size_t>(m_currentIndex)];
}

std::optional<std::int64_t> CullController::indexOf(const std::string &imageID) const
{
    return m_imageIndices.find(imageID);
}

} // namespace quillmere
