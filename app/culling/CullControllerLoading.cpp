// Loading the list: the catalogue read of one load, loads and the reloads a
// filter, folder or sort change schedules, and the funnel's refresh.

#include "culling/CullController.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueJob.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/CullList.h"
#include "catalogue/RatingWrites.h"
#include "culling/CullHost.h"
#include "platform/FinishedFuture.h"
#include "platform/MainThreadContinuation.h"

#include <QPromise>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace quillmere {

namespace {

// One admitted catalogue operation on the open project, its ticket shared by
// its steps. It ends exactly once, when the last holder lets go: after the
// operation's last step, or when the controller goes away with the operation
// still waiting.
std::optional<CatalogueJob> beginJob(CullHost &host)
{
    return CatalogueJob::begin(host.catalogueWork(), {.database = host.database(), .project = host.project()},
                               {.project = true});
}

} // namespace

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
    m_decisions.use(database.get());
    const std::vector<std::string> noted = m_decisions.ids();
    const std::uint64_t readNumber = m_decisions.numberRead();

    // Shared, so that handing the list from the queue's thread to this one
    // never copies 20,000 rows. The identifier index comes with the read.
    struct Loaded {
        CatalogueSnapshot snapshot;
        CullDecisionLedger::CountedRows counted;
    };
    using Shared = std::shared_ptr<Loaded>;
    using Result = std::expected<Shared, AppDatabaseError>;
    const auto readFrom = [projectID, filter, folderFilter, sort, noted](AppDatabase &from) {
        return from.dbWriter().readAsync(
            [projectID, filter, folderFilter, sort, noted](CatalogueConnection &db) -> Result {
                auto snapshot = readCatalogue(db, projectID, filter, folderFilter, sort);
                if (!snapshot)
                    return std::unexpected(snapshot.error());
                auto counted = CullDecisionLedger::readCountedRows(db, noted);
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
        for (const std::string &id : m_selectedImageIDs)
            if (m_imageIndices.contains(id))
                selected.insert(id);
        setSelectedImageIDs(std::move(selected));
        if (m_selectionAnchor && !m_imageIndices.contains(*m_selectionAnchor))
            setSelectionAnchor(std::nullopt);
        setError(std::nullopt);
        // The counts came with the list, from the same read. A refresh asked
        // for since this load began has read later and brings its own; one
        // asked for before read earlier and is superseded.
        if (m_activeFunnelLoadID == funnelBefore) {
            m_activeFunnelLoadID = QUuid::createUuid();
            m_decisions.use(catalogue.lock().get());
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
    m_decisions.use(database.get());
    const std::vector<std::string> noted = m_decisions.ids();
    const std::uint64_t readNumber = m_decisions.numberRead();

    using Counts = std::pair<RatingFunnel, CullDecisionLedger::CountedRows>;
    auto read = database->dbWriter().readAsync(
        [projectID, noted](CatalogueConnection &db) -> std::expected<Counts, AppDatabaseError> {
            auto counts = RatingWrites::ratingFunnel(db, projectID);
            if (!counts)
                return std::unexpected(counts.error());
            auto rows = CullDecisionLedger::readCountedRows(db, noted);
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
                m_decisions.use(catalogue.lock().get());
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

} // namespace quillmere
