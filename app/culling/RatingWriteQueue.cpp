/*
 * Carries rating and flag decisions from the main thread to each catalogue's writer and brings the
 * outcomes back. A decision joins its catalogue's lane, pump sends everything queued there as one
 * batch, and finishBatch settles each item by its sequence number, then pumps again or starts a
 * retry timer. The writer works on copies and shares only a cancel flag with the lane. Issuers'
 * callbacks may call back into the queue, so they run only once the lane is in order.
 */
#include "culling/RatingWriteQueue.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/RatingWrites.h"
#include "catalogue/Timestamp.h"
#include "platform/FinishedFuture.h"
#include "platform/MainThreadContinuation.h"

#include <QPromise>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace quillmere {

// The flag stays at its default, so two rating decisions are equal whenever the stars and the
// photograph are.
RatingDecision RatingDecision::ofRating(ImageRecord photograph, std::int64_t stars)
{
    RatingDecision decision;
    decision.kind = Kind::rating;
    decision.rating = stars;
    decision.photograph = std::move(photograph);
    return decision;
}

RatingDecision RatingDecision::ofFlag(ImageRecord photograph, FlagState flag)
{
    RatingDecision decision;
    decision.kind = Kind::flag;
    decision.flag = flag;
    decision.photograph = std::move(photograph);
    return decision;
}

namespace {

// Only the id of the photograph counts, so a record whose other fields have changed still matches.
// A rating and a flag of one photograph are different targets and never replace each other.
bool sameTarget(const RatingDecision &a, const RatingDecision &b)
{
    return a.kind == b.kind && a.photograph.id == b.photograph.id;
}

// One decision in its own write transaction, so that a commit that meets a
// busy catalogue is known before the next decision runs.
[[nodiscard]] std::expected<RatingRecord, AppDatabaseError> writeOne(CatalogueConnection &db,
                                                                     const RatingDecision &decision)
{
    return RatingWrites::inOwnTransaction(
        db,
        [&]() -> std::expected<RatingRecord, AppDatabaseError> {
            const std::string &id = decision.photograph.id;
            // The time is read inside the transaction, so a decision that had to wait is stamped
            // when it is tried, not when it was given.
            return decision.kind == RatingDecision::Kind::rating
                ? RatingWrites::setRating(db, id, decision.rating, catalogueNow())
                : RatingWrites::setFlag(db, id, decision.flag, catalogueNow());
        });
}

} // namespace

// An item goes from queued to sending, and from there leaves the lane when stored, becomes
// refused, or returns to queued after a busy catalogue. Only an item being sent can become
// abandoned; it then holds its place until its batch returns.
struct RatingWriteQueue::Item {
    enum class State { queued, sending, refused, abandoned };

    std::uint64_t sequence = 0;
    RatingDecision decision;
    Callbacks callbacks;
    // Held while the decision waits its turn or is being written.
    std::shared_ptr<CatalogueWorkTicket> work;
    State state = State::queued;
    // Stays true once set, even while the item is queued again.
    bool metBusy = false;
    // The error of the latest failed try; it is kept while the item waits for another one.
    std::optional<AppDatabaseError> error;
    // Read on the catalogue's thread before the write begins.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

struct RatingWriteQueue::Lane {
    // Identifies the lane in lookups. The shared pointer below keeps the catalogue alive, so its
    // address cannot be reused for another one while the lane exists.
    const AppDatabase *key = nullptr;
    std::shared_ptr<AppDatabase> catalogue;
    // In the order given; stored decisions leave it.
    std::deque<Item> items;
    // One batch at a time is on the catalogue's queue, so that a decision
    // given later can never be written before an earlier one still waiting.
    bool sending = false;
    // Set from a busy outcome until the timer fires. pump does nothing meanwhile, so a new
    // decision joins the line without cutting the pause short.
    bool waitingToRetry = false;
};

// What became of one decision in a batch, matched to its item by sequence because the item may
// have left the lane meanwhile. A saved attempt carries the row, a refused or busy one the error,
// and one not tried carries neither.
struct RatingWriteQueue::Attempt {
    enum class Result { saved, refused, busy, notTried };
    std::uint64_t sequence = 0;
    Result result = Result::notTried;
    std::optional<RatingRecord> row;
    std::optional<AppDatabaseError> error;
};

RatingWriteQueue::RatingWriteQueue(CatalogueWorkGate &gate, QObject *parent) : QObject(parent), m_gate(gate) {}

RatingWriteQueue::~RatingWriteQueue() = default;

// The pointer survives growth of the list, because each lane is allocated on its own, but not the
// removal of the lane by removeLaneIfIdle.
RatingWriteQueue::Lane *RatingWriteQueue::laneOf(const AppDatabase *catalogue) const
{
    for (const auto &lane : m_lanes)
        if (lane->key == catalogue)
            return lane.get();
    return nullptr;
}

std::optional<std::uint64_t> RatingWriteQueue::submit(const std::shared_ptr<AppDatabase> &catalogue,
                                                      RatingDecision decision, Callbacks callbacks)
{
    if (!catalogue)
        return std::nullopt;
    // Taken before the lane is touched, so that a refusal by the gate leaves the queue as it was.
    std::shared_ptr<CatalogueWorkTicket> work = m_gate.tryBeginShared(WorkKind::decision);
    if (!work)
        return std::nullopt;
    Lane *lane = laneOf(catalogue.get());
    if (!lane) {
        auto made = std::make_unique<Lane>();
        made->key = catalogue.get();
        made->catalogue = catalogue;
        lane = made.get();
        m_lanes.push_back(std::move(made));
    }
    // A refused decision of the same photograph and kind is replaced: this
    // one carries what the photographer wants now.
    std::vector<Callbacks> replaced;
    // Only refused items are taken out. An earlier decision that is queued or being sent stays and
    // is written first: 3 stars followed by 4 are both stored, in that order, and the catalogue
    // ends with 4.
    for (auto it = lane->items.begin(); it != lane->items.end();) {
        if (it->state == Item::State::refused && sameTarget(it->decision, decision)) {
            replaced.push_back(std::move(it->callbacks));
            it = lane->items.erase(it);
        } else {
            ++it;
        }
    }
    Item item;
    item.sequence = m_nextSequence++;
    item.decision = std::move(decision);
    item.callbacks = std::move(callbacks);
    item.work = std::move(work);
    const std::uint64_t sequence = item.sequence;
    lane->items.push_back(std::move(item));
    // Comes before the callbacks below, which may submit or discard and so change or remove this
    // lane; the lane is not used after them.
    pump(*lane);
    for (const Callbacks &gone : replaced)
        if (gone.context && gone.dropped)
            gone.dropped();
    Q_EMIT changed();
    return sequence;
}

// Sends every queued item of the lane as one batch, unless a batch is out or a retry is pending.
// Items that arrive meanwhile are picked up by the next call, from finishBatch or the timer.
void RatingWriteQueue::pump(Lane &lane)
{
    if (lane.sending || lane.waitingToRetry)
        return;
    // A copy for the writer's thread, which must not read the lane's items while the main thread
    // changes them. The flag is shared instead, so that abandon can still reach a decision already
    // handed over.
    struct Pending {
        std::uint64_t sequence;
        RatingDecision decision;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    std::vector<Pending> batch;
    for (Item &item : lane.items) {
        if (item.state != Item::State::queued)
            continue;
        item.state = Item::State::sending;
        batch.push_back({item.sequence, item.decision, item.cancelled});
    }
    if (batch.empty())
        return;
    lane.sending = true;
    // Read before the batch is moved into the task, which leaves the vector without a dependable
    // size.
    const std::size_t count = batch.size();
    auto written = lane.catalogue->dbWriter().withoutTransactionAsync(
        [batch = std::move(batch)](CatalogueConnection &db) -> std::vector<Attempt> {
            std::vector<Attempt> attempts;
            attempts.reserve(batch.size());
            bool stopped = false;
            for (const Pending &pending : batch) {
                Attempt attempt;
                attempt.sequence = pending.sequence;
                // The flag is looked at just before each write, so cancelling stops decisions that
                // have not begun but not the one in progress. If A is stored and B meets a busy
                // catalogue, C comes back as not tried, and B and C later go out again in that
                // order.
                if (stopped || pending.cancelled->load()) {
                    attempts.push_back(std::move(attempt));
                    continue;
                }
                auto stored = writeOne(db, pending.decision);
                if (stored) {
                    attempt.result = Attempt::Result::saved;
                    attempt.row = std::move(*stored);
                } else {
                    // Everything after a busy one waits with it, so that
                    // nothing overtakes it.
                    stopped = stored.error().catalogueWasBusy();
                    attempt.result = stopped ? Attempt::Result::busy : Attempt::Result::refused;
                    attempt.error = stored.error();
                }
                attempts.push_back(std::move(attempt));
            }
            return attempts;
        });
    // The whole batch refused when the catalogue could not run it at all (it
    // was closed).
    const std::vector<std::uint64_t> sequences = [&] {
        std::vector<std::uint64_t> s;
        s.reserve(count);
        for (const Item &item : lane.items)
            if (item.state == Item::State::sending)
                s.push_back(item.sequence);
        return s;
    }();
    // The continuation gets the key rather than the lane, and finishBatch looks the lane up again.
    const AppDatabase *key = lane.key;
    continueOnContext(written, this,
                      [this, key, sequences](const std::expected<std::vector<Attempt>, AppDatabaseError> &outcome) {
                          if (outcome) {
                              finishBatch(key, *outcome);
                              return;
                          }
                          // One failure for the whole batch becomes a refusal for each decision,
                          // so that finishBatch can settle them in the usual way.
                          std::vector<Attempt> attempts;
                          for (std::uint64_t sequence : sequences)
                              attempts.push_back({sequence, Attempt::Result::refused, std::nullopt, outcome.error()});
                          finishBatch(key, attempts);
                      });
}

// Settles the attempts in the order they were made, restarts or pauses the lane, and only then
// tells the issuers. Items that joined while the batch was out have no attempt here and keep their
// state.
void RatingWriteQueue::finishBatch(const AppDatabase *key, const std::vector<Attempt> &attempts)
{
    Lane *lane = laneOf(key);
    if (!lane)
        return;
    lane->sending = false;
    bool busy = false;
    // Told after the line is in order again; the work of a stored decision
    // ends after its issuer has heard of it.
    std::vector<std::function<void()>> notices;
    std::vector<std::shared_ptr<CatalogueWorkTicket>> ended;
    const auto find = [lane](std::uint64_t sequence) {
        return std::find_if(lane->items.begin(), lane->items.end(),
                            [sequence](const Item &item) { return item.sequence == sequence; });
    };
    for (const Attempt &attempt : attempts) {
        auto it = find(attempt.sequence);
        if (it == lane->items.end())
            continue;
        if (it->state == Item::State::abandoned) {
            lane->items.erase(it);
            continue;
        }
        switch (attempt.result) {
        case Attempt::Result::saved: {
            const RatingDecision decision = it->decision;
            // The callbacks and the ticket are moved out first, because erasing destroys the item.
            Callbacks callbacks = std::move(it->callbacks);
            ended.push_back(std::move(it->work));
            lane->items.erase(it);
            // The context is tested here and again when the notice runs, since an earlier notice
            // may have destroyed it.
            if (callbacks.context && callbacks.saved)
                notices.push_back([callbacks, row = *attempt.row] {
                    if (callbacks.context)
                        callbacks.saved(row);
                });
            break;
        }
        case Attempt::Result::refused: {
            // Looks only behind the item, where the later decisions stand. If 2 stars are refused
            // while 5 stars for the same photograph wait further back, the 2 is dropped, not
            // offered for another try.
            const bool replaced = std::any_of(std::next(it), lane->items.end(), [&](const Item &later) {
                return later.state != Item::State::abandoned && sameTarget(later.decision, it->decision);
            });
            Callbacks callbacks = it->callbacks;
            // A refused item holds no ticket, so it does not count as catalogue work; retryRefused
            // has to obtain a new one.
            ended.push_back(std::move(it->work));
            if (replaced) {
                // A later decision of the same photograph and kind says what
                // is wanted now; this one is no longer worth trying again.
                lane->items.erase(it);
                if (callbacks.context && callbacks.dropped)
                    notices.push_back([callbacks] {
                        if (callbacks.context)
                            callbacks.dropped();
                    });
                break;
            }
            it->state = Item::State::refused;
            it->error = attempt.error;
            if (callbacks.context && callbacks.refused)
                notices.push_back([callbacks, error = *attempt.error] {
                    if (callbacks.context)
                        callbacks.refused(error);
                });
            break;
        }
        // The item keeps its place and its ticket, so it still counts as work while it waits.
        case Attempt::Result::busy:
            it->state = Item::State::queued;
            it->metBusy = true;
            it->error = attempt.error;
            busy = true;
            break;
        case Attempt::Result::notTried: it->state = Item::State::queued; break;
        }
    }
    if (busy) {
        lane->waitingToRetry = true;
        // The lane is looked up when the timer fires, because abandon may have removed it during
        // the pause.
        QTimer::singleShot(retryDelayMs, this, [this, key] {
            if (Lane *waiting = laneOf(key)) {
                waiting->waitingToRetry = false;
                pump(*waiting);
                removeLaneIfIdle(key);
            }
        });
    } else {
        pump(*lane);
    }
    // May destroy the lane, so the pointer to it must not be used from here on. The notices hold
    // their own copies.
    removeLaneIfIdle(key);
    for (const auto &notice : notices)
        notice();
    // Sent after the notices, so that a listener reading the queue also sees what the callbacks
    // did to it.
    Q_EMIT changed();
    ended.clear();
}

// Returns copies in the order given, refused ones included and abandoned ones left out; the list
// is empty for a catalogue without a lane.
std::vector<RatingWriteQueue::Unsaved> RatingWriteQueue::unsaved(const AppDatabase *catalogue) const
{
    std::vector<Unsaved> list;
    if (const Lane *lane = laneOf(catalogue)) {
        for (const Item &item : lane->items) {
            if (item.state == Item::State::abandoned)
                continue;
            list.push_back(
                {item.sequence, item.decision, item.state == Item::State::refused, item.metBusy, item.error});
        }
    }
    return list;
}

// Counts the items queued or being sent. Refused and abandoned ones are left out, which is what
// lets the future from written finish despite them.
std::size_t RatingWriteQueue::waitingCount(const AppDatabase *catalogue) const
{
    const Lane *lane = laneOf(catalogue);
    if (!lane)
        return 0;
    return std::size_t(std::count_if(lane->items.begin(), lane->items.end(), [](const Item &item) {
        return item.state == Item::State::queued || item.state == Item::State::sending;
    }));
}

std::size_t RatingWriteQueue::refusedCount(const AppDatabase *catalogue) const
{
    const Lane *lane = laneOf(catalogue);
    if (!lane)
        return 0;
    return std::size_t(std::count_if(lane->items.begin(), lane->items.end(),
                                     [](const Item &item) { return item.state == Item::State::refused; }));
}

// Finishes at once when nothing waits; otherwise it checks the count at each changed signal.
// Finishing means that nothing is pending, not that everything was stored, since decisions may
// have been refused or given up.
QFuture<void> RatingWriteQueue::written(const AppDatabase *catalogue)
{
    if (waitingCount(catalogue) == 0)
        return finishedFuture();
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    // Shared with the lambda, which needs the connection to cut itself off and exists before
    // connect returns it.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(this, &RatingWriteQueue::changed, this, [this, catalogue, promise, connection] {
        if (waitingCount(catalogue) != 0)
            return;
        // Cut before finishing, so that a later signal cannot finish the same promise again.
        disconnect(*connection);
        promise->finish();
    });
    return promise->future();
}

// Also returns true when there is nothing to retry. Retried items keep their old places, so they
// go out ahead of queued decisions given after them.
bool RatingWriteQueue::retryRefused(const std::shared_ptr<AppDatabase> &catalogue)
{
    Lane *lane = laneOf(catalogue.get());
    if (!lane)
        return true;
    // The pointers stay valid because nothing enters or leaves the deque while they are used.
    std::vector<Item *> refused;
    for (Item &item : lane->items)
        if (item.state == Item::State::refused)
            refused.push_back(&item);
    // All tickets are gathered before any item changes. With three refused items and the gate
    // closing at the third, two tickets are released and all three items stay refused.
    std::vector<std::shared_ptr<CatalogueWorkTicket>> tickets;
    for (std::size_t i = 0; i < refused.size(); ++i) {
        auto work = m_gate.tryBeginShared(WorkKind::decision);
        if (!work)
            return false; // the tickets taken so far end here
        tickets.push_back(std::move(work));
    }
    for (std::size_t i = 0; i < refused.size(); ++i) {
        refused[i]->state = Item::State::queued;
        refused[i]->work = std::move(tickets[i]);
    }
    pump(*lane);
    Q_EMIT changed();
    return true;
}

// Expects an item already taken out of its lane, because the callback may change the queue. The
// ticket is released before the issuer hears of the drop.
void RatingWriteQueue::dropItem(Item &item)
{
    item.cancelled->store(true);
    item.work.reset();
    if (item.callbacks.context && item.callbacks.dropped)
        item.callbacks.dropped();
}

void RatingWriteQueue::discardRefused(const AppDatabase *catalogue)
{
    Lane *lane = laneOf(catalogue);
    if (!lane)
        return;
    // The items are moved out and the lane is tidied before the first callback runs, so no
    // callback can disturb the loop over the lane.
    std::vector<Item> gone;
    for (auto it = lane->items.begin(); it != lane->items.end();) {
        if (it->state == Item::State::refused) {
            gone.push_back(std::move(*it));
            it = lane->items.erase(it);
        } else {
            ++it;
        }
    }
    removeLaneIfIdle(catalogue);
    for (Item &item : gone)
        dropItem(item);
    Q_EMIT changed();
}

void RatingWriteQueue::abandon(const AppDatabase *catalogue)
{
    Lane *lane = laneOf(catalogue);
    if (!lane)
        return;
    std::vector<Item> gone;
    for (auto it = lane->items.begin(); it != lane->items.end();) {
        if (it->state == Item::State::abandoned) {
            ++it;
        } else if (it->state == Item::State::sending) {
            // Its batch is on the catalogue's queue: it stays listed (as
            // abandoned) until the batch comes back, so that the line stays
            // closed behind it.
            Item copy;
            copy.callbacks = std::exchange(it->callbacks, {});
            copy.work = std::move(it->work);
            // The same flag that the batch holds, so setting it in dropItem reaches the writer's
            // thread.
            copy.cancelled = it->cancelled;
            it->state = Item::State::abandoned;
            gone.push_back(std::move(copy));
            ++it;
        } else {
            gone.push_back(std::move(*it));
            it = lane->items.erase(it);
        }
    }
    lane->waitingToRetry = false;
    // A lane with a batch still out stays; finishBatch removes it later.
    removeLaneIfIdle(catalogue);
    for (Item &item : gone)
        dropItem(item);
    Q_EMIT changed();
}

void RatingWriteQueue::abandonAll()
{
    // The keys are copied first, because abandon removes lanes and its callbacks may add some. A
    // key whose lane has gone meanwhile is simply not found.
    std::vector<const AppDatabase *> keys;
    for (const auto &lane : m_lanes)
        keys.push_back(lane->key);
    for (const AppDatabase *key : keys)
        abandon(key);
}

// Erasing the lane also gives up its hold on the catalogue. A lane whose batch is out has to stay,
// or the returning outcomes would find nothing to settle.
void RatingWriteQueue::removeLaneIfIdle(const AppDatabase *key)
{
    auto it = std::find_if(m_lanes.begin(), m_lanes.end(), [key](const auto &lane) { return lane->key == key; });
    if (it != m_lanes.end() && (*it)->items.empty() && !(*it)->sending)
        m_lanes.erase(it);
}

} // namespace quillmere
