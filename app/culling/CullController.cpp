#include "culling/CullController.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueJob.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/CullList.h"
#include "catalogue/RatingWrites.h"
#include "catalogue/RecordStore.h"
#include "culling/CullHost.h"
#include "files/ShootRoot.h"
#include "platform/FinishedFuture.h"
#include "platform/MainThreadContinuation.h"

#include <QPromise>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace quillmere {

namespace {

constexpr std::int64_t maxIndex = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minIndex = std::numeric_limits<std::int64_t>::min();

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? maxIndex : minIndex;
    return sum;
}

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return b > 0 ? minIndex : maxIndex;
    return difference;
}

// One admitted catalogue operation on the open project, its ticket shared by
// its steps. It ends exactly once, when the last holder lets go: after the
// operation's last step, or when the controller goes away with the operation
// still waiting.
std::optional<CatalogueJob> beginJob(CullHost &host)
{
    return CatalogueJob::begin(host.catalogueWork(), {.database = host.database(), .project = host.project()},
                               {.project = true});
}

QString starsText(std::int64_t stars)
{
    return QString::number(stars) + (stars == 1 ? QStringLiteral(" star") : QStringLiteral(" stars"));
}

QString flagWord(FlagState flag)
{
    switch (flag) {
    case FlagState::pick: return QStringLiteral("picked");
    case FlagState::reject: return QStringLiteral("rejected");
    case FlagState::none: return QStringLiteral("flag cleared");
    }
    return {};
}

} // namespace

QString soundName(FeedbackSound sound)
{
    switch (sound) {
    case FeedbackSound::rated: return QStringLiteral("Tink");
    case FeedbackSound::picked: return QStringLiteral("Pop");
    case FeedbackSound::rejected: return QStringLiteral("Funk");
    case FeedbackSound::cleared: return QStringLiteral("Bottle");
    }
    return {};
}

CullController::CullController(QObject *parent) : QObject(parent) {}

CullController::~CullController() = default;

// ---- Published state -------------------------------------------------------

void CullController::setImages(std::vector<ImageRecord> images, ListPositions positions)
{
    m_images = std::move(images);
    m_imageIndices = std::move(positions);
    Q_EMIT imagesChanged();
}

void CullController::setAppState(CullHost *host)
{
    if (host == m_appState)
        return;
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
    if (index != old)
        m_navigationDirection = index < old ? -1 : 1;
    Q_EMIT currentIndexChanged();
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
    std::optional<std::string> about;
    if (error)
        if (auto current = currentImage())
            about = current->id;
    setErrorAbout(std::move(error), std::move(about));
}

void CullController::setErrorAbout(std::optional<QString> error, std::optional<std::string> photograph)
{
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
    if ((current && current->id == *m_errorPhotograph) || (active && active->id == *m_errorPhotograph))
        return;
    setErrorAbout(std::nullopt, std::nullopt);
}

// ---- Read accessors --------------------------------------------------------

RatingRecord CullController::rating(const ImageRecord &image) const
{
    RatingRecord row;
    if (auto noted = m_ledger.find(image.id); noted != m_ledger.end()) {
        row = shownRow(image.id, noted->second);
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
    auto noted = m_ledger.find(image.id);
    return noted != m_ledger.end() && noted->second.unsaved > 0;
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
    if (m_currentIndex < 0 || m_currentIndex >= count())
        return std::nullopt;
    return m_images[static_cast<std::size_t>(m_currentIndex)];
}

std::optional<std::int64_t> CullController::indexOf(const std::string &imageID) const
{
    return m_imageIndices.find(imageID);
}

// ---- The catalogue read ----------------------------------------------------

std::expected<CullController::CatalogueSnapshot, AppDatabaseError>
CullController::readCatalogue(CatalogueConnection &db, const std::string &projectID, const RatingFilter &filter,
                              const std::optional<QString> &folderFilter, CullSortOrder sort)
{
    return CullList::read(db, projectID, filter, folderFilter, sort);
}

// ---- Loading ---------------------------------------------------------------

QFuture<void> CullController::load(std::optional<std::string> preserving, std::shared_ptr<const TaskHandle> job)
{
    if (job && job->isCancelled())
        return finishedFuture();
    CullHost *host = m_appState;
    if (!host)
        return finishedFuture();
    std::optional<CatalogueJob> admitted = beginJob(*host);
    if (!admitted)
        return finishedFuture();
    std::shared_ptr<AppDatabase> database = std::move(admitted->database);
    std::shared_ptr<CatalogueWorkTicket> work = std::move(admitted->ticket);

    const QUuid loadID = QUuid::createUuid();
    m_activeLoadID = loadID;
    const std::optional<QUuid> funnelBefore = m_activeFunnelLoadID;
    const RatingFilter filter = m_filter;
    const std::optional<QString> folderFilter = m_folderFilter;
    const CullSortOrder sort = m_sort;
    const std::string projectID = admitted->project->id;
    useLedgerOf(database.get());
    const std::vector<std::string> noted = ledgerIDs();
    const std::uint64_t readNumber = ++m_reads;

    // Shared, so that handing the list from the queue's thread to this one
    // never copies 20,000 rows. The identifier index comes with the read.
    struct Loaded {
        CatalogueSnapshot snapshot;
        CountedRows counted;
    };
    using Shared = std::shared_ptr<Loaded>;
    using Result = std::expected<Shared, AppDatabaseError>;
    const auto readFrom = [projectID, filter, folderFilter, sort, noted](AppDatabase &from) {
        return from.dbWriter().readAsync(
            [projectID, filter, folderFilter, sort, noted](CatalogueConnection &db) -> Result {
                auto snapshot = readCatalogue(db, projectID, filter, folderFilter, sort);
                if (!snapshot)
                    return std::unexpected(snapshot.error());
                auto counted = readCountedRows(db, noted);
                if (!counted)
                    return std::unexpected(counted.error());
                auto loaded = std::make_shared<Loaded>();
                loaded->snapshot = std::move(*snapshot);
                loaded->counted = std::move(*counted);
                return loaded;
            });
    };
    std::weak_ptr<AppDatabase> catalogue = database;
    // A list read while decisions still wait in the rating queue would leave
    // them out of a filtered list (four photographs given two stars, then the
    // two-star filter, showing three), so the read waits until every decision
    // given so far is written or refused. The counts need no wait: the
    // ledger adds what is not yet stored.
    QFuture<Result> read;
    QFuture<void> written = host->ratingWrites().written(database.get());
    if (written.isFinished()) {
        read = readFrom(*database);
    } else {
        auto relay = std::make_shared<QPromise<Result>>();
        relay->start();
        read = relay->future();
        continueOnContext(written, this, [this, readFrom, relay, catalogue, projectID] {
            std::shared_ptr<AppDatabase> still = catalogue.lock();
            if (!still || !isOpen(catalogue, projectID))
                return; // the relay goes unanswered, and the load ends as cancelled
            continueOnContext(readFrom(*still), this, [relay](const Result &result) {
                relay->addResult(result);
                relay->finish();
            });
        });
    }

    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    continueOnContext(read, this, [=, this](const Result &result) mutable {
        // Every path ends the work before the load counts as done.
        const auto finish = [&work, &promise] {
            work.reset();
            promise->finish();
        };
        const auto sameCatalogue = [&] {
            CullHost *now = m_appState;
            if (!now)
                return false;
            auto current = now->database();
            auto open = now->project();
            return current && current == catalogue.lock() && open && open->id == projectID;
        };
        if (!result) {
            if (m_activeLoadID == loadID && sameCatalogue())
                setErrorAbout(QStringLiteral("Could not load the catalogue: ") + result.error().message(),
                              std::nullopt);
            finish();
            return;
        }
        if ((job && job->isCancelled()) || m_activeLoadID != loadID || !sameCatalogue() || m_filter != filter
            || m_folderFilter != folderFilter || m_sort != sort) {
            finish();
            return;
        }
        Loaded &loaded = **result;
        CatalogueSnapshot &snapshot = loaded.snapshot;
        // The replaced list of a big shoot is freed on a pool thread once the
        // load is done (freeing beside the funnel's count slowed it): its
        // hundreds of thousands of strings would hold up the screen.
        struct Replaced {
            std::vector<ImageRecord> images;
            std::unordered_map<std::string, RatingRecord> ratings;
            std::unordered_map<std::string, PreviewRecord> previews;
        };
        // Each field is replaced in turn, as the views expect: when the list
        // changes, the rows of the old one are still there.
        auto replaced = std::make_shared<Replaced>();
        const auto release = [](std::shared_ptr<Replaced> old) {
            if (old && old->images.size() >= 10'000)
                QThreadPool::globalInstance()->start([old = std::move(old)] {});
        };
        replaced->images = std::move(m_images);
        setImages(std::move(snapshot.images), std::move(snapshot.positions));
        replaced->ratings = std::exchange(m_ratings, std::move(snapshot.ratings));
        Q_EMIT ratingsChanged();
        replaced->previews = std::exchange(m_previews, std::move(snapshot.previews));
        Q_EMIT previewsChanged();
        m_availableFolders = std::move(snapshot.folders);
        Q_EMIT availableFoldersChanged();

        std::optional<std::int64_t> kept = preserving ? indexOf(*preserving) : std::nullopt;
        setCurrentIndex(kept ? *kept
                             : std::clamp<std::int64_t>(m_currentIndex, 0, std::max<std::int64_t>(count() - 1, 0)));
        setCompareActiveTile(
            std::clamp<std::int64_t>(m_compareActiveTile, 0, std::max<std::int64_t>(count() - m_currentIndex - 1, 0)));
        std::set<std::string> selected;
        for (const std::string &id : m_selectedImageIDs) {
            if (m_imageIndices.contains(id))
                selected.insert(id);
        }
        setSelectedImageIDs(std::move(selected));
        if (m_selectionAnchor && !m_imageIndices.contains(*m_selectionAnchor))
            setSelectionAnchor(std::nullopt);
        setError(std::nullopt);
        // The counts came with the list, from the same read. A refresh asked
        // for since this load began has read later and brings its own; one
        // asked for before read earlier and is superseded.
        if (m_activeFunnelLoadID == funnelBefore) {
            m_activeFunnelLoadID = QUuid::createUuid();
            useLedgerOf(catalogue.lock().get());
            applyStoredCounts(snapshot.funnel, readNumber, loaded.counted);
        }
        finish();
        release(std::move(replaced));
    });
    return done;
}

QFuture<void> CullController::refreshFunnel()
{
    CullHost *host = m_appState;
    if (!host)
        return finishedFuture();
    std::optional<CatalogueJob> admitted = beginJob(*host);
    if (!admitted)
        return finishedFuture();
    std::shared_ptr<AppDatabase> database = std::move(admitted->database);
    std::shared_ptr<CatalogueWorkTicket> work = std::move(admitted->ticket);
    const QUuid refreshID = QUuid::createUuid();
    m_activeFunnelLoadID = refreshID;
    const std::string projectID = admitted->project->id;
    std::weak_ptr<AppDatabase> catalogue = database;
    useLedgerOf(database.get());
    const std::vector<std::string> noted = ledgerIDs();
    const std::uint64_t readNumber = ++m_reads;

    using Counts = std::pair<RatingFunnel, CountedRows>;
    auto read = database->dbWriter().readAsync(
        [projectID, noted](CatalogueConnection &db) -> std::expected<Counts, AppDatabaseError> {
            auto counts = RatingWrites::ratingFunnel(db, projectID);
            if (!counts)
                return std::unexpected(counts.error());
            auto rows = readCountedRows(db, noted);
            if (!rows)
                return std::unexpected(rows.error());
            return Counts{*counts, std::move(*rows)};
        });
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    continueOnContext(read, this, [=, this](const std::expected<Counts, AppDatabaseError> &counted) mutable {
        if (m_activeFunnelLoadID == refreshID && isOpen(catalogue, projectID)) {
            if (counted) {
                useLedgerOf(catalogue.lock().get());
                applyStoredCounts(counted->first, readNumber, counted->second);
            } else {
                setErrorAbout(QStringLiteral("Could not update rating counts: ") + counted.error().message(),
                              std::nullopt);
            }
        }
        work.reset();
        promise->finish();
    });
    return done;
}

QFuture<void> CullController::reload(std::optional<std::string> preserving)
{
    std::optional<ScheduledLoad> previous = std::move(m_scheduledLoadTask);
    m_scheduledLoadTask.reset();
    if (!previous)
        return load(std::move(preserving), nullptr);
    previous->handle->cancel();
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    continueOnContext(previous->finished, this, [this, preserving = std::move(preserving), promise] {
        continueOnContext(load(preserving, nullptr), this, [promise] { promise->finish(); });
    });
    return done;
}

void CullController::scheduleReload(std::optional<std::string> preserving)
{
    std::optional<ScheduledLoad> previous = m_scheduledLoadTask;
    if (previous)
        previous->handle->cancel();
    auto handle = TaskHandle::make();
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> after = previous ? previous->finished : finishedFuture();
    continueOnContext(after, this, [this, handle, preserving = std::move(preserving), promise] {
        if (handle->isCancelled()) {
            promise->finish();
            return;
        }
        continueOnContext(load(preserving, handle), this, [promise] { promise->finish(); });
    });
    m_scheduledLoadTask = ScheduledLoad{handle, promise->future()};
}

QFuture<void> CullController::scheduledLoad() const
{
    return m_scheduledLoadTask ? m_scheduledLoadTask->finished : finishedFuture();
}

void CullController::setFilter(RatingFilter filter)
{
    m_filter = filter;
    Q_EMIT filterChanged();
    setCurrentIndex(0);
    setCompareActiveTile(0);
    setSelectedImageIDs({});
    setSelectionAnchor(std::nullopt);
    scheduleReload(std::nullopt);
}

void CullController::setFolderFilter(std::optional<QString> folder)
{
    m_folderFilter = std::move(folder);
    Q_EMIT folderFilterChanged();
    setCurrentIndex(0);
    setCompareActiveTile(0);
    setSelectedImageIDs({});
    setSelectionAnchor(std::nullopt);
    scheduleReload(std::nullopt);
}

void CullController::setSort(CullSortOrder sort)
{
    std::optional<ImageRecord> current = currentImage();
    m_sort = sort;
    Q_EMIT sortChanged();
    setSelectedImageIDs({});
    setSelectionAnchor(std::nullopt);
    scheduleReload(current ? std::optional<std::string>(current->id) : std::nullopt);
}

// ---- Rating and flag commands ----------------------------------------------

namespace {

QFuture<CullCommandOutcome> finishedOutcome(CullCommandOutcome outcome)
{
    QPromise<CullCommandOutcome> promise;
    promise.start();
    promise.addResult(outcome);
    promise.finish();
    return promise.future();
}

// One row's part in the counts, as the catalogue counts a stored row.
void countRow(RatingFunnel &funnel, const std::optional<RatingRecord> &row, std::int64_t sign)
{
    if (!row)
        return;
    const std::int64_t stars = row->rating;
    funnel.rated += stars > 0 ? sign : 0;
    funnel.atLeastOne += stars >= 1 ? sign : 0;
    funnel.atLeastTwo += stars >= 2 ? sign : 0;
    funnel.atLeastThree += stars >= 3 ? sign : 0;
    funnel.atLeastFour += stars >= 4 ? sign : 0;
    funnel.fiveStar += stars >= 5 ? sign : 0;
    funnel.rejected += (row->flag == toString(FlagState::reject) || stars == -1) ? sign : 0;
    funnel.picked += row->flag == toString(FlagState::pick) ? sign : 0;
}

} // namespace

struct CullController::Command {
    RatingDecision decision;
    std::string projectID;
    std::weak_ptr<AppDatabase> catalogue;
    std::uint64_t sequence = 0;
    QPromise<CullCommandOutcome> promise;
    bool finished = false;

    void finish(CullCommandOutcome outcome)
    {
        if (finished)
            return;
        finished = true;
        promise.addResult(outcome);
        promise.finish();
    }
};

QFuture<void> CullController::setRating(std::int64_t stars)
{
    return QFuture<void>(setRatingWithOutcome(stars));
}

QFuture<void> CullController::setFlag(FlagState flag)
{
    return QFuture<void>(setFlagWithOutcome(flag));
}

QFuture<CullCommandOutcome> CullController::setRatingWithOutcome(std::int64_t stars)
{
    return issueCommand(RatingDecision::Kind::rating, RatingRecord::clampedStars(stars), FlagState::none);
}

QFuture<CullCommandOutcome> CullController::setFlagWithOutcome(FlagState flag)
{
    return issueCommand(RatingDecision::Kind::flag, 0, flag);
}

QFuture<CullCommandOutcome> CullController::issueCommand(RatingDecision::Kind kind, std::int64_t stars, FlagState flag)
{
    // Everything the command acts on is taken now, at the press: the
    // photograph on screen (the active tile in compare mode), the catalogue
    // and the project. A key pressed while earlier writes are still waiting
    // therefore decides on the photograph the photographer saw.
    CullHost *host = m_appState;
    if (!host)
        return finishedOutcome(CullCommandOutcome::skipped);
    std::optional<ImageRecord> target = activeImage();
    if (!target)
        return finishedOutcome(CullCommandOutcome::skipped);
    std::shared_ptr<AppDatabase> database = host->database();
    std::optional<ProjectRecord> project = host->project();
    if (!database || !project || project->id != target->projectId)
        return finishedOutcome(CullCommandOutcome::skipped);

    auto command = std::make_shared<Command>();
    command->decision = kind == RatingDecision::Kind::rating ? RatingDecision::ofRating(*target, stars)
                                                             : RatingDecision::ofFlag(*target, flag);
    command->projectID = project->id;
    command->catalogue = database;
    command->promise.start();
    QFuture<CullCommandOutcome> done = command->promise.future();

    RatingWriteQueue::Callbacks callbacks;
    callbacks.context = this;
    callbacks.saved = [this, command](const RatingRecord &stored) { commandSaved(command, stored); };
    callbacks.refused = [this, command](const AppDatabaseError &error) { commandRefused(command, error); };
    callbacks.dropped = [this, command] { commandDropped(command); };
    // The queue writes in the order given, behind every earlier decision for
    // this catalogue, and holds the work until the write is stored.
    useLedgerOf(database.get());
    const std::optional<std::uint64_t> sequence =
        host->ratingWrites().submit(database, command->decision, std::move(callbacks));
    if (!sequence) {
        command->finish(CullCommandOutcome::skipped);
        return done;
    }
    command->sequence = *sequence;

    // The screen shows the decision at once, and counts it.
    auto [entry, fresh] = m_ledger.try_emplace(target->id);
    Ledger &ledger = entry->second;
    if (fresh) {
        if (auto found = m_ratings.find(target->id); found != m_ratings.end())
            ledger.stored = ledger.counted = found->second;
        // Reads asked for before now may predate the row known here.
        ledger.lastSaveRead = m_reads;
    }
    if (kind == RatingDecision::Kind::rating)
        ledger.rating = std::pair{*sequence, stars};
    else
        ledger.flag = std::pair{*sequence, flag};
    ++ledger.unsaved;

    // The move happens at the press too, so the next key sees, and decides
    // on, the next photograph; a failed write does not move the screen back.
    // The views hear of the decision after the move, and draw once.
    const bool autoAdvance = kind == RatingDecision::Kind::rating ? m_autoAdvanceOnRating : m_autoAdvanceOnFlag;
    if (autoAdvance)
        advanceAfterDecision();
    Q_EMIT ratingsChanged();
    recountShown();
    Q_EMIT unsavedDecisionsChanged();
    return done;
}

bool CullController::isOpen(const std::weak_ptr<AppDatabase> &catalogue, const std::string &projectID) const
{
    CullHost *now = m_appState;
    if (!now)
        return false;
    auto current = now->database();
    auto open = now->project();
    return current && current == catalogue.lock() && open && open->id == projectID;
}

void CullController::commandSaved(const std::shared_ptr<Command> &command, const RatingRecord &stored)
{
    const ImageRecord &target = command->decision.photograph;
    if (!isOpen(command->catalogue, command->projectID)) {
        // Stored, in a catalogue that is no longer shown.
        command->finish(CullCommandOutcome::saved);
        return;
    }
    useLedgerOf(command->catalogue.lock().get());
    if (auto entry = m_ledger.find(target.id); entry != m_ledger.end()) {
        Ledger &ledger = entry->second;
        ledger.stored = stored;
        if (command->decision.kind == RatingDecision::Kind::rating && ledger.rating
            && ledger.rating->first == command->sequence)
            ledger.rating.reset();
        if (command->decision.kind == RatingDecision::Kind::flag && ledger.flag
            && ledger.flag->first == command->sequence)
            ledger.flag.reset();
        ledger.unsaved = std::max(ledger.unsaved - 1, 0);
        ledger.lastSaveRead = m_reads;
        pruneLedger(target.id);
    }
    if (indexOf(target.id))
        m_ratings.insert_or_assign(target.id, stored);
    Q_EMIT ratingsChanged();
    recountShown();
    savedFeedback(command->decision);
    setErrorAbout(std::nullopt, std::nullopt);
    Q_EMIT unsavedDecisionsChanged();
    // The command's work is done once the counts have read it.
    continueOnContext(refreshFunnelSoon(), this, [command] { command->finish(CullCommandOutcome::saved); });
}

void CullController::commandRefused(const std::shared_ptr<Command> &command, const AppDatabaseError &error)
{
    if (isOpen(command->catalogue, command->projectID)) {
        const bool rating = command->decision.kind == RatingDecision::Kind::rating;
        const ImageRecord &target = command->decision.photograph;
        // The decision stays on screen, among the unsaved ones, until it is
        // saved or given up.
        setErrorAbout(
            (rating ? QStringLiteral("Could not save the rating for ") : QStringLiteral("Could not save the flag for "))
                + QString::fromStdString(target.filename) + QStringLiteral(": ") + error.message(),
            target.id);
        Q_EMIT unsavedDecisionsChanged();
    }
    command->finish(CullCommandOutcome::failed);
}

void CullController::commandDropped(const std::shared_ptr<Command> &command)
{
    command->finish(CullCommandOutcome::failed);
    if (!isOpen(command->catalogue, command->projectID) || m_ledgerCatalogue != command->catalogue.lock().get())
        return;
    const std::string &id = command->decision.photograph.id;
    auto entry = m_ledger.find(id);
    if (entry == m_ledger.end())
        return;
    Ledger &ledger = entry->second;
    if (command->decision.kind == RatingDecision::Kind::rating && ledger.rating
        && ledger.rating->first == command->sequence)
        ledger.rating.reset();
    if (command->decision.kind == RatingDecision::Kind::flag && ledger.flag && ledger.flag->first == command->sequence)
        ledger.flag.reset();
    ledger.unsaved = std::max(ledger.unsaved - 1, 0);
    pruneLedger(id);
    Q_EMIT ratingsChanged();
    recountShown();
    Q_EMIT unsavedDecisionsChanged();
}

void CullController::savedFeedback(const RatingDecision &decision)
{
    const QString name = QString::fromStdString(decision.photograph.filename);
    CullHost *host = m_appState;
    if (decision.kind == RatingDecision::Kind::rating) {
        const std::int64_t value = decision.rating;
        playFeedbackSound(value == 0 ? FeedbackSound::cleared : FeedbackSound::rated);
        if (host)
            host->announce(value == 0 ? name + QStringLiteral(", rating cleared")
                                      : name + QStringLiteral(", ") + starsText(value));
        return;
    }
    const FlagState flag = decision.flag;
    playFeedbackSound(flag == FlagState::pick         ? FeedbackSound::picked
                          : flag == FlagState::reject ? FeedbackSound::rejected
                                                      : FeedbackSound::cleared);
    if (host)
        host->announce(name + QStringLiteral(", ") + flagWord(flag));
}

QFuture<void> CullController::refreshFunnelSoon()
{
    if (m_funnelSoon)
        return m_funnelSoon->future();
    m_funnelSoon = std::make_shared<QPromise<void>>();
    m_funnelSoon->start();
    QFuture<void> done = m_funnelSoon->future();
    QMetaObject::invokeMethod(
        this,
        [this] {
            std::shared_ptr<QPromise<void>> soon = std::exchange(m_funnelSoon, nullptr);
            continueOnContext(refreshFunnel(), this, [soon] { soon->finish(); });
        },
        Qt::QueuedConnection);
    return done;
}

std::vector<RatingWriteQueue::Unsaved> CullController::unsavedDecisions() const
{
    CullHost *host = m_appState;
    std::shared_ptr<AppDatabase> database = host ? host->database() : nullptr;
    if (!database)
        return {};
    return host->ratingWrites().unsaved(database.get());
}

bool CullController::retryRefusedDecisions()
{
    CullHost *host = m_appState;
    std::shared_ptr<AppDatabase> database = host ? host->database() : nullptr;
    return database && host->ratingWrites().retryRefused(database);
}

void CullController::discardRefusedDecisions()
{
    CullHost *host = m_appState;
    std::shared_ptr<AppDatabase> database = host ? host->database() : nullptr;
    if (!database)
        return;
    host->ratingWrites().discardRefused(database.get());
    // The error named one of them.
    if (m_errorPhotograph)
        setErrorAbout(std::nullopt, std::nullopt);
    // The counts and their errors are published; the future is for those that wait.
    (void)refreshFunnel();
}

// ---- Counts of decisions not yet saved ----------------------------------------

std::expected<CullController::CountedRows, AppDatabaseError>
CullController::readCountedRows(CatalogueConnection &db, const std::vector<std::string> &ids)
{
    CountedRows rows;
    rows.reserve(ids.size());
    for (const std::string &id : ids) {
        auto row = RecordStore::fetchOne<RatingRecord>(db, DatabaseValue(id));
        if (!row)
            return std::unexpected(row.error());
        rows.emplace_back(id, std::move(*row));
    }
    return rows;
}

std::vector<std::string> CullController::ledgerIDs() const
{
    std::vector<std::string> ids;
    ids.reserve(m_ledger.size());
    for (const auto &[id, ledger] : m_ledger)
        ids.push_back(id);
    return ids;
}

void CullController::useLedgerOf(const AppDatabase *catalogue)
{
    if (catalogue == m_ledgerCatalogue)
        return;
    m_ledgerCatalogue = catalogue;
    m_ledger.clear();
}

RatingRecord CullController::shownRow(const std::string &imageID, const Ledger &ledger) const
{
    RatingRecord row = ledger.stored ? *ledger.stored : RatingRecord::untouchedDefault(imageID);
    if (ledger.rating)
        row.rating = ledger.rating->second;
    if (ledger.flag)
        row.flag = std::string(toString(ledger.flag->second));
    return row;
}

void CullController::pruneLedger(const std::string &imageID)
{
    auto entry = m_ledger.find(imageID);
    if (entry == m_ledger.end())
        return;
    const Ledger &ledger = entry->second;
    if (ledger.unsaved == 0 && !ledger.rating && !ledger.flag && ledger.stored == ledger.counted)
        m_ledger.erase(entry);
}

void CullController::applyStoredCounts(const RatingFunnel &counts, std::uint64_t read, const CountedRows &rows)
{
    m_storedFunnel = counts;
    bool changedRows = false;
    for (const auto &[id, row] : rows) {
        auto entry = m_ledger.find(id);
        if (entry == m_ledger.end())
            continue;
        Ledger &ledger = entry->second;
        ledger.counted = row;
        // A save heard after this read was asked for may be missing from it.
        if (read > ledger.lastSaveRead && ledger.stored != row) {
            ledger.stored = row;
            changedRows = true;
        }
        pruneLedger(id);
    }
    if (changedRows)
        Q_EMIT ratingsChanged();
    const RatingFunnel before = m_funnel;
    recountShown();
    if (m_funnel == before)
        Q_EMIT funnelChanged();
}

void CullController::recountShown()
{
    RatingFunnel shown = m_storedFunnel;
    for (const auto &[id, ledger] : m_ledger) {
        countRow(shown, shownRow(id, ledger), 1);
        countRow(shown, ledger.counted, -1);
    }
    if (shown == m_funnel)
        return;
    m_funnel = shown;
    Q_EMIT funnelChanged();
}

void CullController::advanceAfterDecision()
{
    if (isCompareMode())
        stepCompareTile(true);
    else
        moveNext(1);
}

void CullController::playFeedbackSound(FeedbackSound sound)
{
    CullHost *host = m_appState;
    if (!host || !host->soundFeedbackEnabled())
        return;
    host->playSystemSound(soundName(sound));
}

// ---- Navigation, compare groups and selection -------------------------------

std::int64_t CullController::currentPosition() const
{
    if (m_images.empty())
        return 0;
    return std::clamp<std::int64_t>(m_currentIndex, 0, count() - 1) + 1;
}

std::int64_t CullController::activeIndex() const
{
    if (!isCompareMode())
        return m_currentIndex;
    return saturatingAdd(m_currentIndex, m_compareActiveTile);
}

std::optional<ImageRecord> CullController::activeImage() const
{
    const std::int64_t index = activeIndex();
    if (index < 0 || index >= count())
        return std::nullopt;
    return m_images[static_cast<std::size_t>(index)];
}

void CullController::moveNext(std::int64_t step)
{
    if (m_images.empty())
        return;
    moveCurrentTo(std::min(std::max<std::int64_t>(saturatingAdd(m_currentIndex, step), 0), count() - 1));
}

void CullController::movePrevious(std::int64_t step)
{
    if (m_images.empty())
        return;
    const std::int64_t position = m_currentIndex < step ? 0 : saturatingSubtract(m_currentIndex, step);
    moveCurrentTo(std::min(position, count() - 1));
}

void CullController::moveCurrentTo(std::int64_t index)
{
    // Once the user has moved on from where a selection began, a Shift-click
    // ranges from the photograph they now see as current, not from a click
    // made long before.
    if (index != m_currentIndex && m_selectionAnchor)
        setSelectionAnchor(std::nullopt);
    setCurrentIndex(index);
}

void CullController::stepCompareTile(bool forward)
{
    if (!isCompareMode() || m_images.empty())
        return;
    if (forward) {
        const std::int64_t active = activeIndex();
        if (m_compareActiveTile >= 3 || active < 0 || active >= count() - 1)
            nextCompareGroup();
        else
            setCompareActiveTile(m_compareActiveTile + 1);
    } else {
        if (m_compareActiveTile <= 0)
            previousCompareGroup();
        else
            setCompareActiveTile(m_compareActiveTile - 1);
    }
}

void CullController::nextCompareGroup()
{
    if (!isCompareMode())
        return;
    std::int64_t next = 0;
    if (!__builtin_add_overflow(m_currentIndex, std::int64_t(4), &next) && next < count())
        setCurrentIndex(next);
    else
        setCurrentIndex(std::max<std::int64_t>(count() - 1, 0));
    setCompareActiveTile(0);
}

void CullController::previousCompareGroup()
{
    if (!isCompareMode())
        return;
    setCurrentIndex(m_currentIndex < 5 ? 0 : m_currentIndex - 4);
    setCompareActiveTile(std::min<std::int64_t>(3, std::max<std::int64_t>(count() - m_currentIndex - 1, 0)));
}

void CullController::select(const std::string &imageID)
{
    auto found = std::find_if(m_images.begin(), m_images.end(), [&](const ImageRecord &i) { return i.id == imageID; });
    if (found == m_images.end())
        return;
    if (m_selectedImageIDs.size() < 2 || !m_selectedImageIDs.contains(imageID))
        setSelectedImageIDs({imageID});
    setSelectionAnchor(imageID);
    setCurrentIndex(found - m_images.begin());
}

void CullController::toggleSelection(const std::string &imageID)
{
    auto found = std::find_if(m_images.begin(), m_images.end(), [&](const ImageRecord &i) { return i.id == imageID; });
    if (found == m_images.end())
        return;
    std::set<std::string> selected = m_selectedImageIDs;
    if (selected.erase(imageID) == 0) {
        selected.insert(imageID);
        setSelectedImageIDs(std::move(selected));
        setSelectionAnchor(imageID);
    } else {
        setSelectedImageIDs(std::move(selected));
    }
    setCurrentIndex(found - m_images.begin());
}

void CullController::selectRange(const std::string &imageID)
{
    auto found = std::find_if(m_images.begin(), m_images.end(), [&](const ImageRecord &i) { return i.id == imageID; });
    if (found == m_images.end())
        return;
    const std::int64_t target = found - m_images.begin();
    std::optional<std::string> anchorID = m_selectionAnchor;
    if (!anchorID) {
        if (auto current = currentImage())
            anchorID = current->id;
    }
    std::int64_t anchor = std::clamp<std::int64_t>(m_currentIndex, 0, count() - 1);
    if (anchorID) {
        auto at =
            std::find_if(m_images.begin(), m_images.end(), [&](const ImageRecord &i) { return i.id == *anchorID; });
        if (at != m_images.end())
            anchor = at - m_images.begin();
    }
    std::set<std::string> selected;
    for (std::int64_t i = std::min(anchor, target); i <= std::max(anchor, target); ++i)
        selected.insert(m_images[static_cast<std::size_t>(i)].id);
    setSelectedImageIDs(std::move(selected));
    setCurrentIndex(target);
}

std::vector<ImageRecord> CullController::selectedImages() const
{
    std::vector<ImageRecord> selected;
    for (const ImageRecord &image : m_images) {
        if (m_selectedImageIDs.contains(image.id))
            selected.push_back(image);
    }
    return selected;
}

std::optional<OriginalJPEGSource> CullController::originalJPEGSource(const ImageRecord &image) const
{
    if (!m_appState)
        return std::nullopt;
    std::optional<std::filesystem::path> root = m_appState->rootPath();
    if (!root)
        return std::nullopt;
    return image.originalJPEGSource(*root);
}

bool CullController::originalIsGone(const ImageRecord &image) const
{
    if (!m_appState || !m_appState->rootPath() || image.relativePath.empty())
        return false;
    auto root = ShootRoot::open(*m_appState->rootPath());
    if (!root)
        return false;
    struct stat status {};
    return ::fstatat(root->fd(), image.relativePath.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
        && (errno == ENOENT || errno == ENOTDIR);
}

QString CullController::originalGoneMessage(const ImageRecord &image)
{
    return QString::fromStdString(image.filename)
        + QStringLiteral(" is no longer in the shoot folder: its original was moved or deleted. Quillmere keeps its "
                         "preview and rating; scan the shoot again once you have found it or let it go.");
}

// ---- Prefetch requests -----------------------------------------------------

namespace {

PreviewImageRequest requestOf(const std::optional<PreviewRecord> &row, bool screenFirst, bool preferLargest)
{
    PreviewImageRequest request;
    request.preferLargest = preferLargest;
    if (!row)
        return request;
    const std::optional<std::string> &first = screenFirst ? row->fullPreviewPath : row->comparePreviewPath;
    const std::optional<std::string> &second = screenFirst ? row->comparePreviewPath : row->fullPreviewPath;
    for (const std::optional<std::string> &path : {first, second}) {
        if (path && !path->empty()
            && std::find(request.paths.begin(), request.paths.end(), *path) == request.paths.end())
            request.paths.push_back(*path);
    }
    return request;
}

} // namespace

PreviewImageRequest CullController::thumbnailRequest(std::int64_t position) const
{
    return requestOf(preview(m_images.at(static_cast<std::size_t>(position))), false, false);
}

PreviewImageRequest CullController::displayRequest(std::int64_t position) const
{
    return requestOf(preview(m_images.at(static_cast<std::size_t>(position))), true, true);
}

std::vector<PreviewImageRequest> CullController::neighbourRequests(bool wide) const
{
    std::vector<PreviewImageRequest> requests;
    for (std::int64_t position : neighbourPrefetchIndices(count(), m_currentIndex, m_navigationDirection, wide))
        requests.push_back(displayRequest(position));
    return requests;
}

std::vector<PreviewImageRequest>
CullController::gridPrefetchRequests(const std::set<std::string> &visibleImageIDs) const
{
    std::vector<std::int64_t> visible;
    for (const std::string &id : visibleImageIDs) {
        if (auto position = indexOf(id))
            visible.push_back(*position);
    }
    std::vector<PreviewImageRequest> requests;
    for (std::int64_t position : gridPrefetchIndices(count(), m_currentIndex, visible))
        requests.push_back(thumbnailRequest(position));
    return requests;
}

} // namespace quillmere
