#pragma once

#include "catalogue/ImageRecord.h"
#include "catalogue/RatingWrites.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmere {

class AppDatabase;
class CullController;

// One winner-stays comparison of hand-picked photographs: the keeper on the
// left meets each contender of the queue in turn, keepers may be set aside,
// every decision can be undone, and the final keepers are promoted by one
// star in one catalogue write that stores all or nothing. It draws nothing.
// Main thread only; every change of its state is signalled by changed().
class KeeperModeEngine : public QObject {
    Q_OBJECT

public:
    enum class Phase { idle, active, completed, applying, applied };

    // The duel as it was before one decision; taken in phase active only.
    struct Snapshot {
        Phase phase = Phase::active;
        std::optional<ImageRecord> keeper;
        std::optional<ImageRecord> contender;
        std::vector<ImageRecord> queue;
        std::int64_t savedKeeperCount = 0;
        std::int64_t comparisonsMade = 0;

        friend bool operator==(const Snapshot &, const Snapshot &) = default;
    };

    struct PromotionChange {
        ImageRecord image;
        std::int64_t oldRating = 0;
        std::int64_t newRating = 0;

        friend bool operator==(const PromotionChange &, const PromotionChange &) = default;
    };

    explicit KeeperModeEngine(QObject *parent = nullptr);
    ~KeeperModeEngine() override;

    Phase phase() const { return m_phase; }
    const std::optional<ImageRecord> &keeper() const { return m_keeper; }
    const std::optional<ImageRecord> &contender() const { return m_contender; }
    const std::vector<ImageRecord> &queue() const { return m_queue; }
    const std::vector<ImageRecord> &savedKeepers() const { return m_savedKeepers; }
    std::int64_t totalSelected() const { return m_totalSelected; }
    std::int64_t excluded5StarCount() const { return m_excluded5StarCount; }
    const std::vector<PromotionChange> &lastApplied() const { return m_lastApplied; }
    const std::optional<QString> &error() const { return m_error; }
    std::int64_t comparisonsMade() const { return m_comparisonsMade; }
    const std::unordered_map<std::string, std::int64_t> &startingRatings() const { return m_startingRatings; }
    const std::vector<Snapshot> &history() const { return m_history; }
    // Changes with every start and reset: an apply reports only to the
    // session it was started in.
    std::uint64_t session() const { return m_session; }

    // A fresh session of the distinct images (first of each id, in order);
    // false, and nothing changed, with fewer than two.
    bool start(const std::vector<ImageRecord> &images, const std::unordered_map<std::string, std::int64_t> &ratings,
               std::int64_t excluded5StarCount);
    void keepLeft();
    void keepRight();
    void saveKeeper();
    void finish();
    void undo();
    void reset();

    // The saved keepers (each id once) and then the current keeper.
    std::vector<ImageRecord> finalKeepers() const;

    // In phase completed: promotes every final keeper by one star (five
    // stays five) in one write of the catalogue's writer. The future gives
    // the stored changes, or an empty list when the write failed (the
    // message is in error()), when the phase was not completed, or when the
    // session was replaced or reset before the write came back: a result
    // never reaches a session it was not started in.
    QFuture<std::vector<PromotionChange>> applyPromotions(std::shared_ptr<AppDatabase> database);

    using ReloadedCallback = std::function<void(const std::vector<PromotionChange> &)>;
    // The summary's apply, in phase completed, on the catalogue of the shoot
    // open in `controller`: admits one unit of core catalogue work (nothing
    // starts when none is admitted now), applies the promotions, reloads the
    // controller's list and then its funnel, and hands the stored changes to
    // `reloaded`. A failed write, or a session replaced or reset meanwhile,
    // stops the road before the reload. The work ends exactly once, after
    // `reloaded` or where the road stops. The future finishes once the road
    // is over, at once when it does not start. `controller` outlives the
    // road or this engine.
    QFuture<void> applyAndReload(CullController &controller, ReloadedCallback reloaded);

Q_SIGNALS:
    void changed();

private:
    void pushSnapshot();
    void advanceContender();

    Phase m_phase = Phase::idle;
    std::optional<ImageRecord> m_keeper;
    std::optional<ImageRecord> m_contender;
    std::vector<ImageRecord> m_queue;
    std::vector<ImageRecord> m_savedKeepers;
    std::int64_t m_totalSelected = 0;
    std::int64_t m_excluded5StarCount = 0;
    std::vector<PromotionChange> m_lastApplied;
    std::optional<QString> m_error;
    std::int64_t m_comparisonsMade = 0;
    std::unordered_map<std::string, std::int64_t> m_startingRatings;
    std::vector<Snapshot> m_history;
    std::uint64_t m_session = 0;
};

} // namespace quillmere
