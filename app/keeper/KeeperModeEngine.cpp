/*
 * Runs a duel as a small state machine: start() deals the distinct images into keeper, contender
 * and queue, and each decision pushes a snapshot, moves the images along and signals changed().
 * When the queue runs dry, or on finish(), the phase becomes completed, from where undo() can go
 * back or the final keepers can be written. The write is asynchronous, so its answer is matched
 * against the session number and the phase before it may touch the state.
 */
#include "keeper/KeeperModeEngine.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/RatingRecord.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "platform/FinishedFuture.h"
#include "platform/MainThreadContinuation.h"

#include <QPromise>

#include <algorithm>
#include <unordered_set>

namespace quillmere {

namespace {

// A future that already holds its result. finish() has to come before the local promise dies,
// since a QPromise destroyed unfinished cancels its future.
QFuture<std::vector<KeeperModeEngine::PromotionChange>>
finishedChanges(std::vector<KeeperModeEngine::PromotionChange> changes)
{
    QPromise<std::vector<KeeperModeEngine::PromotionChange>> promise;
    promise.start();
    promise.addResult(std::move(changes));
    promise.finish();
    return promise.future();
}

bool containsID(const std::vector<ImageRecord> &records, const std::string &id)
{
    return std::any_of(
        records.begin(), records.end(), [&](const ImageRecord &r) { return r.id == id; });
}

} // namespace

KeeperModeEngine::KeeperModeEngine(QObject *parent) : QObject(parent) {}

KeeperModeEngine::~KeeperModeEngine() = default;

bool KeeperModeEngine::start(const std::vector<ImageRecord> &images,
                             const std::unordered_map<std::string, std::int64_t> &ratings,
                             std::int64_t excluded5StarCount)
{
    std::vector<ImageRecord> candidates;
    std::unordered_set<std::string> seen;
    // insert().second is false for an id already seen, so A, B, A, C gives A, B, C.
    for (const ImageRecord &image : images)
        if (seen.insert(image.id).second)
            candidates.push_back(image);
    if (candidates.size() < 2)
        return false;

    ++m_session;
    m_keeper = candidates[0];
    m_contender = candidates[1];
    m_queue.assign(candidates.begin() + 2, candidates.end());
    m_savedKeepers.clear();
    m_history.clear();
    m_totalSelected = static_cast<std::int64_t>(candidates.size());
    m_excluded5StarCount = std::max<std::int64_t>(excluded5StarCount, 0);
    m_startingRatings.clear();
    for (const ImageRecord &candidate : candidates) {
        auto found = ratings.find(candidate.id);
        m_startingRatings[candidate.id] = RatingRecord::clampedStars(found != ratings.end() ? found->second : 0);
    }
    m_lastApplied.clear();
    m_error.reset();
    m_comparisonsMade = 0;
    m_phase = Phase::active;
    Q_EMIT changed();
    return true;
}

// Must run before a decision changes anything. Of the saved keepers only the count is stored,
// because decisions only add to the end of that list.
void KeeperModeEngine::pushSnapshot()
{
    m_history.push_back(Snapshot{m_phase, m_keeper, m_contender, m_queue,
                                 static_cast<std::int64_t>(m_savedKeepers.size()), m_comparisonsMade});
}

// Takes the next contender from the front of the queue, or completes the duel when there is none.
// The keeper is left alone, so the last winner still counts among the final keepers.
void KeeperModeEngine::advanceContender()
{
    if (m_queue.empty()) {
        m_contender.reset();
        m_phase = Phase::completed;
        return;
    }
    m_contender = m_queue.front();
    m_queue.erase(m_queue.begin());
}

void KeeperModeEngine::keepLeft()
{
    if (m_phase != Phase::active || !m_keeper || !m_contender)
        return;
    pushSnapshot();
    ++m_comparisonsMade;
    advanceContender();
    Q_EMIT changed();
}

void KeeperModeEngine::keepRight()
{
    if (m_phase != Phase::active || !m_contender)
        return;
    pushSnapshot();
    ++m_comparisonsMade;
    // The winner has to move over before advanceContender() overwrites or clears the contender.
    m_keeper = m_contender;
    advanceContender();
    Q_EMIT changed();
}

// Sets the keeper aside and moves the contender into its place. With keeper A, contender B and an
// empty queue, A is saved, B becomes the keeper and the phase turns completed, so finalKeepers()
// gives A, B.
void KeeperModeEngine::saveKeeper()
{
    if (m_phase != Phase::active || !m_keeper)
        return;
    pushSnapshot();
    ++m_comparisonsMade;
    if (!containsID(m_savedKeepers, m_keeper->id))
        m_savedKeepers.push_back(*m_keeper);
    if (!m_contender) {
        m_keeper.reset();
        m_phase = Phase::completed;
    } else {
        m_keeper = m_contender;
        advanceContender();
    }
    Q_EMIT changed();
}

// Ends the duel without judging the pair on screen: the keeper stays a final keeper, the contender
// and the queue are left out, and no comparison is counted.
void KeeperModeEngine::finish()
{
    if (m_phase != Phase::active)
        return;
    pushSnapshot();
    m_phase = Phase::completed;
    Q_EMIT changed();
}

// Snapshots are taken in phase active, so undoing from the summary reopens the comparison.
void KeeperModeEngine::undo()
{
    if (m_history.empty())
        return;
    Snapshot snapshot = std::move(m_history.back());
    m_history.pop_back();
    m_phase = snapshot.phase;
    m_keeper = std::move(snapshot.keeper);
    m_contender = std::move(snapshot.contender);
    m_queue = std::move(snapshot.queue);
    // Cuts off what the undone decision saved: with a stored count of 2 and 3 keepers saved, the
    // third goes. If that decision saved nothing, the list stays as it is.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(snapshot.savedKeeperCount, 0));
    if (m_savedKeepers.size() > keep)
        m_savedKeepers.resize(keep);
    m_comparisonsMade = snapshot.comparisonsMade;
    Q_EMIT changed();
}

// The new session number makes an apply still under way deliver an empty list and leave this state
// alone; the write itself is not stopped.
void KeeperModeEngine::reset()
{
    ++m_session;
    m_phase = Phase::idle;
    m_keeper.reset();
    m_contender.reset();
    m_queue.clear();
    m_savedKeepers.clear();
    m_history.clear();
    m_totalSelected = 0;
    m_excluded5StarCount = 0;
    m_startingRatings.clear();
    m_lastApplied.clear();
    m_error.reset();
    m_comparisonsMade = 0;
    Q_EMIT changed();
}

std::vector<ImageRecord> KeeperModeEngine::finalKeepers() const
{
    std::vector<ImageRecord> keepers;
    for (const ImageRecord &saved : m_savedKeepers)
        if (!containsID(keepers, saved.id))
            keepers.push_back(saved);
    if (m_keeper && !containsID(keepers, m_keeper->id))
        keepers.push_back(*m_keeper);
    return keepers;
}

QFuture<std::vector<KeeperModeEngine::PromotionChange>>
KeeperModeEngine::applyPromotions(std::shared_ptr<AppDatabase> database)
{
    if (m_phase != Phase::completed || !database)
        return finishedChanges({});
    const std::vector<ImageRecord> keepers = finalKeepers();
    // Set before changed() and before the write, so that a second call is turned away by the phase
    // check above.
    m_phase = Phase::applying;
    m_error.reset();

    std::vector<PromotionChange> changes;
    std::vector<RatingPromotionRequest> batch;
    for (const ImageRecord &keeper : keepers) {
        auto found = m_startingRatings.find(keeper.id);
        // Counts from the ratings given to start(), with zero for an unknown one. A 3 becomes 4; a
        // 5 would become 6 and is clamped back to 5.
        const std::int64_t oldRating = RatingRecord::clampedStars(found != m_startingRatings.end() ? found->second : 0);
        const std::int64_t newRating = RatingRecord::clampedStars(oldRating + 1);
        changes.push_back(PromotionChange{keeper, oldRating, newRating});
        batch.push_back(RatingPromotionRequest{keeper.id, oldRating, newRating});
    }
    Q_EMIT changed();

    auto promise = std::make_shared<QPromise<std::vector<PromotionChange>>>();
    promise->start();
    QFuture<std::vector<PromotionChange>> done = promise->future();
    const std::uint64_t session = m_session;
    QFuture<std::expected<void, AppDatabaseError>> write = database->applyRatingPromotions(std::move(batch));
    continueOnContext(QFuture<void>(write), this, [this, write, session, promise, changes = std::move(changes)] {
        const auto deliver = [&promise](std::vector<PromotionChange> result) {
            promise->addResult(std::move(result));
            promise->finish();
        };
        // A session started or reset meanwhile owns the state now.
        if (session != m_session || m_phase != Phase::applying) {
            deliver({});
            return;
        }
        // A write that ended without a result, such as a cancelled one, leaves nothing to read and
        // is treated as a closed connection. Any failure returns to completed with the keepers
        // untouched, so the apply can be tried again.
        std::expected<void, AppDatabaseError> stored =
            write.resultCount() > 0 ? write.result() : std::unexpected(AppDatabaseError::connectionClosed());
        if (!stored) {
            m_error = QStringLiteral("Could not apply keeper promotions: ") + stored.error().message();
            m_lastApplied.clear();
            m_phase = Phase::completed;
            Q_EMIT changed();
            deliver({});
            return;
        }
        m_lastApplied = changes;
        m_phase = Phase::applied;
        Q_EMIT changed();
        deliver(changes);
    });
    return done;
}

QFuture<void> KeeperModeEngine::applyAndReload(CullController &controller, ReloadedCallback reloaded)
{
    if (m_phase != Phase::completed)
        return finishedFuture();
    CullHost *host = controller.appState();
    std::shared_ptr<AppDatabase> database = host ? host->database() : nullptr;
    if (!database)
        return finishedFuture();
    // Every step below holds the work; it ends when the last one lets go,
    // however the road stops.
    std::shared_ptr<CatalogueWorkTicket> work = host->catalogueWork().tryBeginShared();
    if (!work)
        return finishedFuture();

    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    const std::uint64_t session = m_session;
    QFuture<std::vector<PromotionChange>> applied = applyPromotions(database);
    CullController *list = &controller;
    continueOnContext(
        applied, this,
        [this, list, work, promise, session,
         reloaded = std::move(reloaded)](std::vector<PromotionChange> changes) mutable {
            // A failed write also gives an empty list, so the phase, not the list, tells whether
            // to go on.
            if (m_session != session || m_phase != Phase::applied) {
                work.reset();
                promise->finish();
                return;
            }
            // The funnel is refreshed only after the list. Each lambda holds its own copy of the
            // ticket and the promise, which keeps both alive through the two waits.
            continueOnContext(list->reload(), this, [this, list, work, promise, changes, reloaded]() mutable {
                continueOnContext(list->refreshFunnel(), this, [work, promise, changes, reloaded]() mutable {
                    if (reloaded)
                        reloaded(changes);
                    work.reset();
                    promise->finish();
                });
            });
        });
    return done;
}

} // namespace quillmere
