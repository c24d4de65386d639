#pragma once

#include <QFuture>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

namespace quillmere {

class CatalogueWorkGate;

// The kinds of work the gate admits and counts. Each kind counts only the
// tickets taken of it; `closing` is no ticket but the gate's closing state,
// so that a question can name it beside the work it waits on.
enum class WorkKind : std::uint8_t {
    catalogue,          // an operation on the open catalogue outside a service run
    decision,           // a rating or flag decision waiting for the catalogue or being written
    syncSummary,        // the Sync page's own reading of what a run would write
    storage,            // the storage manager clearing previews
    focus,              // a focus operation: a resolution, a crop, a RAW detail
    sidecar,            // an operation of the XMP sidecar service, from admission to its result
    scan,               // a scan run
    previewRun,         // a preview run
    cleanup,            // a Clean Up deletion
    opening,            // a project opening
    optionalCapability, // optional capability work
    closing,            // the project is closing
};

inline constexpr std::size_t workKindCount = static_cast<std::size_t>(WorkKind::closing) + 1;

// A set of kinds: what one question counts as busy.
class WorkKinds {
public:
    constexpr WorkKinds() = default;
    constexpr WorkKinds(std::initializer_list<WorkKind> kinds)
    {
        for (WorkKind kind : kinds)
            m_bits |= bit(kind);
    }

    constexpr bool contains(WorkKind kind) const { return (m_bits & bit(kind)) != 0; }
    constexpr bool empty() const { return m_bits == 0; }
    constexpr WorkKinds operator|(WorkKinds other) const { return fromBits(m_bits | other.m_bits); }
    friend constexpr bool operator==(WorkKinds, WorkKinds) = default;

private:
    static constexpr std::uint16_t bit(WorkKind kind) { return std::uint16_t(1u << static_cast<unsigned>(kind)); }
    static constexpr WorkKinds fromBits(std::uint16_t bits)
    {
        WorkKinds kinds;
        kinds.m_bits = bits;
        return kinds;
    }

    std::uint16_t m_bits = 0;
};

// The kinds that are work on the open catalogue, told apart only so that a
// question can leave its own out: each is refused while the project closes or
// its storage is managed, counted in the catalogue work count, forgotten when
// the project goes and waited for by closing.
inline constexpr WorkKinds catalogueWorkKinds = {WorkKind::catalogue, WorkKind::decision, WorkKind::syncSummary};

// What each question of the application counts as work that forbids what it
// asks about: one set per question, so that a page asks the gate rather than
// listing the flags itself. Focus work forbids none of them; only the drains
// that stop it wait for it.
struct Forbids {
    // The application is idle: nothing is opened, closed or run.
    static constexpr WorkKinds idle = catalogueWorkKinds
        | WorkKinds{WorkKind::opening, WorkKind::closing,    WorkKind::storage, WorkKind::optionalCapability,
                    WorkKind::scan,    WorkKind::previewRun, WorkKind::sidecar, WorkKind::cleanup};
    // A scan may start (the Scan page's button and the scan service).
    static constexpr WorkKinds scan =
        catalogueWorkKinds | WorkKinds{WorkKind::closing, WorkKind::storage,    WorkKind::optionalCapability,
                                       WorkKind::scan,    WorkKind::previewRun, WorkKind::sidecar,
                                       WorkKind::cleanup};
    // The preview service admits a run.
    static constexpr WorkKinds previewRun = catalogueWorkKinds
        | WorkKinds{WorkKind::closing, WorkKind::storage, WorkKind::optionalCapability, WorkKind::previewRun};
    // The Generate page's other work, which holds a run back.
    static constexpr WorkKinds previewPage = catalogueWorkKinds
        | WorkKinds{WorkKind::closing, WorkKind::storage, WorkKind::sidecar, WorkKind::optionalCapability,
                    WorkKind::cleanup};
    // The preview storage panel measures again once this ends.
    static constexpr WorkKinds previewStorage = {WorkKind::closing, WorkKind::storage,    WorkKind::optionalCapability,
                                                 WorkKind::scan,    WorkKind::previewRun, WorkKind::cleanup};
    // The Clean Up page may delete.
    static constexpr WorkKinds cleanup = catalogueWorkKinds | WorkKinds{WorkKind::closing, WorkKind::storage,
                                                                        WorkKind::sidecar, WorkKind::optionalCapability,
                                                                        WorkKind::scan,    WorkKind::previewRun};
    // The workspace's busy rule, which holds the other steps back.
    static constexpr WorkKinds workspace =
        catalogueWorkKinds | WorkKinds{WorkKind::closing,    WorkKind::storage, WorkKind::scan,
                                       WorkKind::previewRun, WorkKind::sidecar, WorkKind::cleanup};
    // The workspace's Close button: its busy rule and optional work, but not
    // the decisions waiting, which the close asks about rather than wait
    // for unasked.
    static constexpr WorkKinds closeProject = WorkKinds{
        WorkKind::catalogue,  WorkKind::syncSummary, WorkKind::closing, WorkKind::storage,           WorkKind::scan,
        WorkKind::previewRun, WorkKind::sidecar,     WorkKind::cleanup, WorkKind::optionalCapability};
    // A sidecar summary, run or restore may start from the Sync page.
    static constexpr WorkKinds sync = workspace | WorkKinds{WorkKind::optionalCapability};
    // The Sync page's route choice while its own summary is read: that
    // reading, and the sidecar service's work for it, are no sync run, and a
    // new route replaces what they read.
    static constexpr WorkKinds syncRouteChoice =
        WorkKinds{WorkKind::catalogue, WorkKind::decision,   WorkKind::closing, WorkKind::storage,
                  WorkKind::scan,      WorkKind::previewRun, WorkKind::cleanup, WorkKind::optionalCapability};
};

// One admitted unit of work of one kind. It ends exactly once: with end(),
// when it is destroyed, or when another ticket is moved into it. A moved-from
// ticket holds nothing. Ended on the gate's thread: a ticket let go on
// another thread posts its end there; once the gate is gone it ends nothing.
class CatalogueWorkTicket {
public:
    CatalogueWorkTicket() = default;
    ~CatalogueWorkTicket();
    CatalogueWorkTicket(CatalogueWorkTicket &&other) noexcept;
    CatalogueWorkTicket &operator=(CatalogueWorkTicket &&other) noexcept;
    CatalogueWorkTicket(const CatalogueWorkTicket &) = delete;
    CatalogueWorkTicket &operator=(const CatalogueWorkTicket &) = delete;

    // True while it holds work not yet ended.
    explicit operator bool() const { return m_held; }
    void end();

    WorkKind kind() const { return m_kind; }
    // Held, and no drain of its kind has begun since it was admitted: work
    // that is no longer current stores and publishes nothing. Any thread.
    bool isCurrent() const;

private:
    friend class CatalogueWorkGate;
    struct Ledger;
    CatalogueWorkTicket(std::shared_ptr<Ledger> ledger, WorkKind kind, std::uint64_t epoch, std::uint64_t generation);

    std::shared_ptr<Ledger> m_ledger;
    WorkKind m_kind = WorkKind::catalogue;
    // The count's epoch this ticket was taken in: once the count is forgotten
    // (a project goes), ending an older ticket must not count down the work
    // of the next one.
    std::uint64_t m_epoch = 0;
    // The era of its kind it was admitted in; a drain starts a new one.
    std::uint64_t m_generation = 0;
    bool m_held = false;
};

// The one gate work goes through. Each kind is admitted while it is not being
// drained; catalogue work, in addition, only while the project is neither
// closing nor its storage managed. Every admitted unit is counted until its
// ticket ends, and closing waits for the counts to drain. isBusy answers each
// question from these counts and the closing state, and busyChanged says
// when an answer may have changed.
//
// Owned by the application state. Tickets may be taken, asked and let go on
// any thread (focus work begins on its jobs); the counts fall, and every
// signal is emitted, on the gate's thread.
class CatalogueWorkGate : public QObject {
    Q_OBJECT
public:
    static constexpr int waitIntervalMs = 10;

    explicit CatalogueWorkGate(QObject *parent = nullptr);
    ~CatalogueWorkGate() override;

    // A ticket for one unit of work of `kind`; an empty one, with nothing
    // changed, while the kind is drained, at the count's limit, for any kind
    // of catalogue work while closing or while storage is managed, and always for
    // `closing`, which is no work.
    [[nodiscard]] CatalogueWorkTicket tryBegin(WorkKind kind = WorkKind::catalogue);
    // The same ticket shared, for a job whose steps are copied into
    // continuations; null when refused. It ends when the last copy goes.
    [[nodiscard]] std::shared_ptr<CatalogueWorkTicket> tryBeginShared(WorkKind kind = WorkKind::catalogue);

    // True while any kind in `forbidding` holds a ticket, or the project
    // closes and `forbidding` names closing.
    bool isBusy(WorkKinds forbidding) const;
    // The tickets of `kind` not yet ended.
    qint64 count(WorkKind kind) const;

    // Refuses new tickets of `kind` and starts a new era of it: the tickets
    // admitted before are no longer current, and still counted until they end.
    void stopAdmitting(WorkKind kind);
    // Admits the kind again; the era and the count stay.
    void resumeAdmitting(WorkKind kind);
    bool isAdmitting(WorkKind kind) const;

    // Finishes once none of `kinds` is busy, looking at once and then every
    // intervalMs by a timer that is a child of `context` while the wait lasts
    // (only the state at the look counts). A cancelled future does not stop
    // the wait; it ends with `context`, and once the gate is gone there is
    // nothing to wait for.
    QFuture<void> waitUntilNone(WorkKinds kinds, QObject *context, int intervalMs);

    // The catalogue work count (of every kind of catalogue work), the closing
    // state and storage management, as the application state publishes them.
    qint64 workCount() const;
    bool isClosing() const { return isBusy({WorkKind::closing}); }
    void setClosing(bool value);
    bool isManagingStorage() const { return isBusy({WorkKind::storage}); }
    // Storage management raised and lowered by hand, for callers that hold no
    // ticket: one storage ticket the gate holds while the value is true.
    void setManagingStorage(bool value);

    // Finishes once no catalogue work and no storage management remain,
    // polling every waitIntervalMs by a timer that is a child of `context`
    // (the gate when null), as waitUntilNone does.
    QFuture<void> waitForWork(QObject *context = nullptr);

Q_SIGNALS:
    // Any count or the closing state changed: every isBusy answer may have.
    void busyChanged();
    void workCountChanged();
    void closingChanged();
    void managingStorageChanged();

private:
    friend class CatalogueWorkTicket;
    // The application state forgets outstanding work when its project goes.
    friend class AppState;

    enum Change : unsigned {
        busy = 1,
        catalogueCount = 2,
        closingState = 4,
        storageState = 8,
    };

    // Sets the plain catalogue count afresh and those of the other kinds of
    // catalogue work to none; tickets taken before no longer count them down.
    void forgetWork(qint64 value);
    // A ticket counted, announcing nothing.
    CatalogueWorkTicket admit(WorkKind kind);
    // One ticket's end counted, announcing nothing: false when its count
    // was forgotten since.
    bool countDown(WorkKind kind, std::uint64_t epoch);
    void endOne(WorkKind kind, std::uint64_t epoch);
    // Emits at once on the gate's thread, else posts the emission there.
    void announce(unsigned changes);
    static unsigned changesOf(WorkKind kind);

    std::shared_ptr<CatalogueWorkTicket::Ledger> m_ledger;
    CatalogueWorkTicket m_storageByHand;
};

} // namespace quillmere
