#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/ValueSets.h"

#include <QFuture>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere {

class AppDatabase;
class CatalogueWorkGate;
class CatalogueWorkTicket;

// One star rating or flag the photographer gave a photograph, to be stored.
struct RatingDecision {
    enum class Kind { rating, flag };

    Kind kind = Kind::rating;
    std::int64_t rating = 0; // 0 to 5, for a rating
    FlagState flag = FlagState::none;
    ImageRecord photograph;

    static RatingDecision ofRating(ImageRecord photograph, std::int64_t stars);
    static RatingDecision ofFlag(ImageRecord photograph, FlagState flag);

    friend bool operator==(const RatingDecision &, const RatingDecision &) = default;
};

// The rating and flag decisions on their way into each catalogue. They are
// written in the order given, each in its own write transaction, and none is
// given up because another program holds the catalogue: a write that meets a
// busy catalogue stays at the head of its catalogue's line and is tried
// again, with every later one waiting behind it, until it is stored or the
// photographer gives up. A write refused for any other reason (a full disk,
// a read-only or damaged catalogue) is kept as refused until it is tried
// again, replaced by a later decision of the same photograph and kind, or
// discarded. Each decision waiting its turn is one unit of catalogue work (of
// a kind of its own, so that Close can leave it out of its busy rule), so
// closing a project waits for it; a refused one is not. Main thread only.
class RatingWriteQueue : public QObject {
    Q_OBJECT
public:
    // The pause before a line that met a busy catalogue is tried again; each
    // try itself waits out the catalogue's busy time-out first.
    static constexpr int retryDelayMs = 200;

    // What the issuer hears of its decision, on the main thread, while
    // `context` lives. saved: stored, with the row as stored; refused: not
    // stored for a reason other than a busy catalogue (again after each
    // failed try); dropped: given up (discarded, abandoned, or replaced by a
    // later decision while refused) and never stored.
    struct Callbacks {
        QPointer<QObject> context;
        std::function<void(const RatingRecord &stored)> saved;
        std::function<void(const AppDatabaseError &error)> refused;
        std::function<void()> dropped;
    };

    // A decision not yet stored, as the screens list it.
    struct Unsaved {
        std::uint64_t sequence = 0;
        RatingDecision decision;
        // Refused, and waiting for the photographer to try again.
        bool refused = false;
        // Has met a catalogue that another connection held.
        bool metBusyCatalogue = false;
        std::optional<AppDatabaseError> error;
    };

    explicit RatingWriteQueue(CatalogueWorkGate &gate, QObject *parent = nullptr);
    ~RatingWriteQueue() override;

    // Queues the decision behind every earlier one for the same catalogue
    // and returns its sequence number (later decisions have larger ones);
    // nothing, with nothing queued, when the gate admits no catalogue work.
    std::optional<std::uint64_t> submit(const std::shared_ptr<AppDatabase> &catalogue, RatingDecision decision,
                                        Callbacks callbacks);

    // Every decision for the catalogue not yet stored, in the order given.
    std::vector<Unsaved> unsaved(const AppDatabase *catalogue) const;
    std::size_t waitingCount(const AppDatabase *catalogue) const;
    std::size_t refusedCount(const AppDatabase *catalogue) const;
    // Finishes once no decision for the catalogue is queued or being written
    // (refused ones wait for the photographer and do not count), so that a
    // read made after it sees every decision given before it.
    QFuture<void> written(const AppDatabase *catalogue);

    // Tries the refused decisions again, in their order, each as new
    // catalogue work; false, with nothing changed, when the gate refuses.
    bool retryRefused(const std::shared_ptr<AppDatabase> &catalogue);
    // Forgets the refused decisions: they are never stored.
    void discardRefused(const AppDatabase *catalogue);
    // Gives up every decision for the catalogue not yet stored: none of them
    // is written any more, and their catalogue work ends. One whose write
    // has already begun may still be stored, and is then reported saved.
    void abandon(const AppDatabase *catalogue);
    // The same for every catalogue.
    void abandonAll();

Q_SIGNALS:
    // A decision was queued, stored, refused, met a busy catalogue, or went.
    void changed();

private:
    struct Item;
    struct Lane;
    struct Attempt;

    Lane *laneOf(const AppDatabase *catalogue) const;
    void pump(Lane &lane);
    void finishBatch(const AppDatabase *key, const std::vector<Attempt> &attempts);
    void dropItem(Item &item);
    void removeLaneIfIdle(const AppDatabase *key);

    CatalogueWorkGate &m_gate;
    std::uint64_t m_nextSequence = 1;
    std::vector<std::unique_ptr<Lane>> m_lanes;
};

} // namespace quillmere
