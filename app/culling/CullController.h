#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CullList.h"
#include "catalogue/CullSortOrder.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/OriginalJPEGSource.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/RatingWrites.h"
#include "catalogue/ValueSets.h"
#include "culling/CullDecisionLedger.h"
#include "culling/CullViewMode.h"
#include "culling/PreviewImageRequest.h"
#include "culling/RatingWriteQueue.h"
#include "files/TaskHandle.h"

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmere {

class AppDatabase;
class CatalogueConnection;
class CullHost;
struct AppDatabaseError;

// What became of one rating or flag command: stored in the catalogue, refused
// by it (the controller's error says why) or given up, or not attempted (no
// active photograph, no open project, another project's photograph,
// catalogue work refused).
enum class CullCommandOutcome { saved, failed, skipped };

// The model of the Cull step: the filtered, folder-restricted and sorted list
// of the open project's photographs with their rating and preview rows, the
// current position, the view mode, the selection, the project's rating
// funnel and the last error sentence. Main thread only; catalogue work runs
// on the catalogue's queue, is counted as core-catalogue work with the host,
// and reports back here, where results of superseded loads are dropped.
// Nothing of it is stored. Its parts are in files named for them
// (CullControllerLoading.cpp, ...Commands, ...Navigation, ...Originals,
// ...Prefetch); the decisions not yet counted are a CullDecisionLedger, and
// what a saved one plays and announces is in CullFeedback.
class CullController : public QObject {
    Q_OBJECT

public:
    // What one list load reads, inside one catalogue read.
    using CatalogueSnapshot = CullList;

    explicit CullController(QObject *parent = nullptr);
    ~CullController() override;

    // The host is assigned when the culling screen is first shown; nothing
    // loads before.
    CullHost *appState() const { return m_appState; }
    void setAppState(CullHost *host);

    // Published state.
    const std::vector<ImageRecord> &images() const { return m_images; }
    const std::unordered_map<std::string, RatingRecord> &ratings() const { return m_ratings; }
    const std::unordered_map<std::string, PreviewRecord> &previews() const { return m_previews; }
    std::int64_t currentIndex() const { return m_currentIndex; }
    // Keeps navigationDirection: -1 after a move back, +1 after a move on,
    // unchanged when the value is the same. Not clamped.
    void setCurrentIndex(std::int64_t index);
    int navigationDirection() const { return m_navigationDirection; }
    CullViewMode mode() const { return m_mode; }
    void setMode(CullViewMode mode);
    double gridThumbnailSize() const { return m_gridThumbnailSize; }
    void setGridThumbnailSize(double size);
    const RatingFilter &filter() const { return m_filter; }
    const std::optional<QString> &folderFilter() const { return m_folderFilter; }
    CullSortOrder sort() const { return m_sort; }
    bool autoAdvanceOnRating() const { return m_autoAdvanceOnRating; }
    void setAutoAdvanceOnRating(bool on);
    bool autoAdvanceOnFlag() const { return m_autoAdvanceOnFlag; }
    void setAutoAdvanceOnFlag(bool on);
    // The project's counts as the photographer's decisions make them: those
    // the catalogue has, with those not yet saved counted as given.
    const RatingFunnel &funnel() const { return m_funnel; }
    const std::vector<QString> &availableFolders() const { return m_availableFolders; }
    std::int64_t compareActiveTile() const { return m_compareActiveTile; }
    void setCompareActiveTile(std::int64_t tile);
    const std::optional<QString> &error() const { return m_error; }
    // The loupe and the full-screen view also leave their load failures here
    // for the culling screen to show; such an error is about the current
    // photograph, and goes once another one is shown.
    void setError(std::optional<QString> error);
    // The photograph the error is about, if it is about one.
    const std::optional<std::string> &errorPhotograph() const { return m_errorPhotograph; }
    const std::set<std::string> &selectedImageIDs() const { return m_selectedImageIDs; }
    void setSelectedImageIDs(std::set<std::string> ids);
    const std::optional<std::string> &selectionAnchor() const { return m_selectionAnchor; }
    void setSelectionAnchor(std::optional<std::string> anchor);

    // Read accessors.
    // The stored row, or the untouched default, with the stars and flag of
    // any decision not yet saved in their place; the rating clamped to 0 to
    // 5 and an unknown flag read as "none".
    RatingRecord rating(const ImageRecord &image) const;
    // Whether a rating or flag given to the photograph is not yet saved
    // (still waiting for the catalogue, or refused by it).
    bool hasUnsavedDecision(const ImageRecord &image) const;
    std::optional<PreviewRecord> preview(const ImageRecord &image) const;
    std::optional<ImageRecord> currentImage() const;
    // The first position of an identifier in the list.
    std::optional<std::int64_t> indexOf(const std::string &imageID) const;

    // Loading. reload takes over a scheduled reload (cancels it and waits for
    // it) and then loads; the future finishes once that load is complete.
    QFuture<void> reload(std::optional<std::string> preserving = std::nullopt);
    void setFilter(RatingFilter filter);
    void setFolderFilter(std::optional<QString> folder);
    void setSort(CullSortOrder sort);
    QFuture<void> refreshFunnel();
    // The future that finishes once the reloads scheduled so far are done.
    QFuture<void> scheduledLoad() const;

    // A rating or flag command takes its photograph (the active one) and
    // makes its auto-advance move when it is issued, and the screen shows
    // the decision at once; the writes, and the stored row, feedback and
    // funnel refresh after each, follow one after another in the order
    // issued. A write that meets a busy catalogue waits and is tried again;
    // one refused for another reason names its photograph in the error and
    // stays among the unsaved decisions. Each future finishes after its
    // command's funnel refresh, or once its write was refused or given up.
    QFuture<void> setRating(std::int64_t stars);
    QFuture<void> setFlag(FlagState flag);
    // The same commands, for callers that count what was stored.
    QFuture<CullCommandOutcome> setRatingWithOutcome(std::int64_t stars);
    QFuture<CullCommandOutcome> setFlagWithOutcome(FlagState flag);

    // The decisions for the open catalogue not yet saved, in the order given.
    std::vector<RatingWriteQueue::Unsaved> unsavedDecisions() const;
    // The refused ones tried again (false when no catalogue work is
    // admitted), or given up, leaving their photographs as the catalogue has
    // them.
    bool retryRefusedDecisions();
    void discardRefusedDecisions();

    // Navigation, compare groups and selection.
    std::int64_t currentPosition() const;
    std::int64_t activeIndex() const;
    std::optional<ImageRecord> activeImage() const;
    void moveNext(std::int64_t step = 1);
    void movePrevious(std::int64_t step = 1);
    void stepCompareTile(bool forward);
    void nextCompareGroup();
    void previousCompareGroup();
    void select(const std::string &imageID);
    void toggleSelection(const std::string &imageID);
    void selectRange(const std::string &imageID);
    std::vector<ImageRecord> selectedImages() const;
    std::optional<OriginalJPEGSource> originalJPEGSource(const ImageRecord &image) const;
    // True only when the photograph's original is no longer in the open
    // shoot's folder (moved or deleted since the scan) while the folder
    // itself is there; a folder that cannot be reached is offline, not gone.
    bool originalIsGone(const ImageRecord &image) const;
    // What the photographer is told when that is so.
    static QString originalGoneMessage(const ImageRecord &image);

    // Prefetch requests. Positions must lie inside the list.
    PreviewImageRequest thumbnailRequest(std::int64_t position) const;
    PreviewImageRequest displayRequest(std::int64_t position) const;
    std::vector<PreviewImageRequest> neighbourRequests(bool wide) const;
    std::vector<PreviewImageRequest> gridPrefetchRequests(const std::set<std::string> &visibleImageIDs) const;

    // The whole read of a load.
    [[nodiscard]] static std::expected<CatalogueSnapshot, AppDatabaseError>
    readCatalogue(CatalogueConnection &db, const std::string &projectID, const RatingFilter &filter,
                  const std::optional<QString> &folderFilter, CullSortOrder sort);

Q_SIGNALS:
    void imagesChanged();
    void ratingsChanged();
    void previewsChanged();
    void currentIndexChanged();
    void modeChanged();
    void gridThumbnailSizeChanged();
    void filterChanged();
    void folderFilterChanged();
    void sortChanged();
    void autoAdvanceOnRatingChanged();
    void autoAdvanceOnFlagChanged();
    void funnelChanged();
    void availableFoldersChanged();
    void compareActiveTileChanged();
    void errorChanged();
    // The decisions not yet saved changed: one was given, stored, refused,
    // met a busy catalogue or went.
    void unsavedDecisionsChanged();
    void selectedImageIDsChanged();
    void selectionAnchorChanged();

private:
    // Moves the current photograph by navigation (not by a selection click).
    void moveCurrentTo(std::int64_t index);
    struct ScheduledLoad {
        std::shared_ptr<TaskHandle> handle;
        QFuture<void> finished;
    };

    QFuture<void> load(std::optional<std::string> preserving, std::shared_ptr<const TaskHandle> job);
    void scheduleReload(std::optional<std::string> preserving);
    struct Command;
    // Takes the command's photograph, queues its write and makes the
    // auto-advance move, all at once; what follows the write comes in the
    // order the commands were issued.
    QFuture<CullCommandOutcome> issueCommand(RatingDecision::Kind kind, std::int64_t stars, FlagState flag);
    void commandSaved(const std::shared_ptr<Command> &command, const RatingRecord &stored);
    void commandRefused(const std::shared_ptr<Command> &command, const AppDatabaseError &error);
    void commandDropped(const std::shared_ptr<Command> &command);
    void savedFeedback(const RatingDecision &decision);
    bool isOpen(const std::weak_ptr<AppDatabase> &catalogue, const std::string &projectID) const;
    // One funnel refresh for every decision saved in the same turn of the
    // event loop (a line of waiting writes is stored at once).
    QFuture<void> refreshFunnelSoon();
    void advanceAfterDecision();

    // The positions are those of the images' identifiers.
    void setImages(std::vector<ImageRecord> images, ListPositions positions);
    void setErrorAbout(std::optional<QString> error, std::optional<std::string> photograph);
    // An error about a photograph goes once another one is shown.
    void dropErrorOfPhotographLeft();

    // Stored counts read by read number `read`, with the rows of the
    // photographs the read was asked for.
    void applyStoredCounts(const RatingFunnel &counts, std::uint64_t read, const CullDecisionLedger::CountedRows &rows);
    // The shown counts: the stored ones with every ledger entry as shown.
    void recountShown();
    bool isCompareMode() const { return m_mode == CullViewMode::compare; }
    std::int64_t count() const { return static_cast<std::int64_t>(m_images.size()); }

    std::vector<ImageRecord> m_images;
    ListPositions m_imageIndices;
    std::unordered_map<std::string, RatingRecord> m_ratings;
    std::unordered_map<std::string, PreviewRecord> m_previews;
    std::int64_t m_currentIndex = 0;
    int m_navigationDirection = 1;
    CullViewMode m_mode = CullViewMode::loupe;
    double m_gridThumbnailSize = 200;
    RatingFilter m_filter = RatingFilter::all();
    std::optional<QString> m_folderFilter;
    CullSortOrder m_sort = CullSortOrder::captureTime;
    bool m_autoAdvanceOnRating = true;
    bool m_autoAdvanceOnFlag = true;
    RatingFunnel m_funnel;
    std::vector<QString> m_availableFolders;
    std::int64_t m_compareActiveTile = 0;
    std::optional<QString> m_error;
    std::optional<std::string> m_errorPhotograph;
    std::set<std::string> m_selectedImageIDs;
    std::optional<std::string> m_selectionAnchor;
    CullHost *m_appState = nullptr;
    // The decisions the stored counts have not read yet.
    CullDecisionLedger m_decisions;
    std::shared_ptr<QPromise<void>> m_funnelSoon;
    std::optional<QUuid> m_activeLoadID;
    std::optional<QUuid> m_activeFunnelLoadID;
    std::optional<ScheduledLoad> m_scheduledLoadTask;
};

} // namespace quillmere
