/*
 * Counts running work by kind and decides whether more may start, with tickets as the proof of
 * admission. admit checks and counts under the ledger's lock and hands out a ticket; when the
 * ticket ends, on whatever thread, endOne counts it down on the gate's thread. The ledger is
 * shared by gate and tickets, so a ticket may outlive the gate and then ends without effect. Each
 * lane's epoch tells whether a ticket still counts, and its generation whether it is still
 * current. Signals go out after the lock is released, since listeners may call back into the gate.
 */
#include "catalogue/CatalogueWorkGate.h"

#include "platform/PollUntil.h"

#include <QPointer>
#include <QThread>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <utility>

namespace quillmere {

// The gate's state, shared with its tickets so that a ticket let go on any
// thread, even after the gate, finds it. The lock is held only for reads and
// updates of the fields, never while a signal is emitted.
struct CatalogueWorkTicket::Ledger {
    struct Lane {
        qint64 count = 0;
        // Raised by forgetWork: a ticket from an earlier epoch no longer lowers the count.
        std::uint64_t epoch = 0;
        // Raised by stopAdmitting: an older ticket stops being current but still counts until it
        // ends.
        std::uint64_t generation = 0;
        bool admitting = true;
    };

    mutable std::mutex lock;
    // Cleared under the lock as the gate goes.
    CatalogueWorkGate *owner = nullptr;
    std::array<Lane, workKindCount> lanes;
    bool closing = false;

    Lane &lane(WorkKind kind) { return lanes[static_cast<std::size_t>(kind)]; }
    const Lane &lane(WorkKind kind) const { return lanes[static_cast<std::size_t>(kind)]; }
    // Closing is a flag without tickets, so it is read from the field and not from a count.
    bool busy(WorkKind kind) const { return kind == WorkKind::closing ? closing : lane(kind).count >= 1; }
};

CatalogueWorkTicket::CatalogueWorkTicket(std::shared_ptr<Ledger> ledger, WorkKind kind, std::uint64_t epoch,
                                         std::uint64_t generation)
    : m_ledger(std::move(ledger)), m_kind(kind), m_epoch(epoch), m_generation(generation), m_held(true)
{
}

CatalogueWorkTicket::~CatalogueWorkTicket()
{
    end();
}

// The source gives up m_held, so one admission is counted down once however often its ticket
// moves.
CatalogueWorkTicket::CatalogueWorkTicket(CatalogueWorkTicket &&other) noexcept
    : m_ledger(std::move(other.m_ledger)), m_kind(other.m_kind), m_epoch(other.m_epoch),
      m_generation(other.m_generation), m_held(std::exchange(other.m_held, false))
{
}

CatalogueWorkTicket &CatalogueWorkTicket::operator=(CatalogueWorkTicket &&other) noexcept
{
    if (this != &other) {
        // The work this ticket held ends before the other's is taken over, or its count would
        // never come down.
        end();
        m_ledger = std::move(other.m_ledger);
        m_kind = other.m_kind;
        m_epoch = other.m_epoch;
        m_generation = other.m_generation;
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

void CatalogueWorkTicket::end()
{
    if (!std::exchange(m_held, false))
        return;
    // The local copy keeps the mutex alive until guard, declared after it, has let go, even when
    // this was the last holder.
    const std::shared_ptr<Ledger> ledger = std::exchange(m_ledger, nullptr);
    if (!ledger)
        return;
    std::unique_lock guard(ledger->lock);
    CatalogueWorkGate *gate = ledger->owner;
    if (!gate)
        return;
    if (QThread::currentThread() == gate->thread()) {
        // Only this thread could destroy the gate, so it outlives the call.
        guard.unlock();
        gate->endOne(m_kind, m_epoch);
        return;
    }
    // Posted under the lock: the gate cannot go before the event is queued,
    // and an event queued to a gate that then goes is dropped with it.
    QMetaObject::invokeMethod(
        gate, [gate, kind = m_kind, epoch = m_epoch] { gate->endOne(kind, epoch); }, Qt::QueuedConnection);
}

bool CatalogueWorkTicket::isCurrent() const
{
    if (!m_held || !m_ledger)
        return false;
    std::lock_guard guard(m_ledger->lock);
    const Ledger::Lane &lane = m_ledger->lane(m_kind);
    // With generation 0 on the ticket, one stopAdmitting raises the lane to 1, and the ticket
    // stays out of date even after resumeAdmitting.
    return m_ledger->owner && lane.admitting && lane.generation == m_generation;
}

CatalogueWorkGate::CatalogueWorkGate(QObject *parent)
    : QObject(parent), m_ledger(std::make_shared<CatalogueWorkTicket::Ledger>())
{
    m_ledger->owner = this;
}

CatalogueWorkGate::~CatalogueWorkGate()
{
    // Waits for a ticket that is just posting its end; tickets ending later find no owner and do
    // nothing.
    std::lock_guard guard(m_ledger->lock);
    m_ledger->owner = nullptr;
}

unsigned CatalogueWorkGate::changesOf(WorkKind kind)
{
    if (catalogueWorkKinds.contains(kind))
        return busy | catalogueCount;
    return kind == WorkKind::storage ? busy | storageState : busy;
}

CatalogueWorkTicket CatalogueWorkGate::admit(WorkKind kind)
{
    if (kind == WorkKind::closing)
        return {};
    // Checking and counting share one lock, so setClosing cannot slip in between and let catalogue
    // work start while closing.
    std::lock_guard guard(m_ledger->lock);
    CatalogueWorkTicket::Ledger::Lane &lane = m_ledger->lane(kind);
    if (!lane.admitting || lane.count == std::numeric_limits<qint64>::max())
        return {};
    // Kinds outside catalogueWorkKinds depend on their own lane alone, even while closing.
    if (catalogueWorkKinds.contains(kind) && (m_ledger->closing || m_ledger->busy(WorkKind::storage)))
        return {};
    ++lane.count;
    return CatalogueWorkTicket(m_ledger, kind, lane.epoch, lane.generation);
}

CatalogueWorkTicket CatalogueWorkGate::tryBegin(WorkKind kind)
{
    CatalogueWorkTicket ticket = admit(kind);
    if (ticket)
        announce(changesOf(kind));
    return ticket;
}

std::shared_ptr<CatalogueWorkTicket> CatalogueWorkGate::tryBeginShared(WorkKind kind)
{
    CatalogueWorkTicket ticket = tryBegin(kind);
    if (!ticket)
        return nullptr;
    return std::make_shared<CatalogueWorkTicket>(std::move(ticket));
}

bool CatalogueWorkGate::isBusy(WorkKinds forbidding) const
{
    std::lock_guard guard(m_ledger->lock);
    for (std::size_t i = 0; i < workKindCount; ++i) {
        const auto kind = static_cast<WorkKind>(i);
        if (forbidding.contains(kind) && m_ledger->busy(kind))
            return true;
    }
    return false;
}

qint64 CatalogueWorkGate::count(WorkKind kind) const
{
    if (kind == WorkKind::closing)
        return 0;
    std::lock_guard guard(m_ledger->lock);
    return m_ledger->lane(kind).count;
}

qint64 CatalogueWorkGate::workCount() const
{
    std::lock_guard guard(m_ledger->lock);
    qint64 total = 0;
    for (std::size_t i = 0; i < workKindCount; ++i) {
        const auto kind = static_cast<WorkKind>(i);
        if (catalogueWorkKinds.contains(kind))
            // A count set at the limit stays there rather than wrap.
            total = m_ledger->lane(kind).count > std::numeric_limits<qint64>::max() - total
                ? std::numeric_limits<qint64>::max()
                : total + m_ledger->lane(kind).count;
    }
    return total;
}

void CatalogueWorkGate::stopAdmitting(WorkKind kind)
{
    // Counts are left alone: work already admitted runs on, and waitUntilNone can wait for it.
    std::lock_guard guard(m_ledger->lock);
    CatalogueWorkTicket::Ledger::Lane &lane = m_ledger->lane(kind);
    lane.admitting = false;
    ++lane.generation;
}

void CatalogueWorkGate::resumeAdmitting(WorkKind kind)
{
    std::lock_guard guard(m_ledger->lock);
    m_ledger->lane(kind).admitting = true;
}

bool CatalogueWorkGate::isAdmitting(WorkKind kind) const
{
    std::lock_guard guard(m_ledger->lock);
    return m_ledger->lane(kind).admitting;
}

QFuture<void> CatalogueWorkGate::waitUntilNone(WorkKinds kinds, QObject *context, int intervalMs)
{
    // A gate destroyed meanwhile counts as idle, which QPointer shows by turning null.
    return pollUntil(
        context ? context : this, intervalMs,
        [gate = QPointer<CatalogueWorkGate>(this), kinds] { return !gate || !gate->isBusy(kinds); });
}

void CatalogueWorkGate::setClosing(bool value)
{
    bool changed = false;
    {
        std::lock_guard guard(m_ledger->lock);
        changed = std::exchange(m_ledger->closing, value) != value;
    }
    // Setting true twice emits closingChanged twice but busyChanged once.
    announce(closingState | (changed ? busy : 0u));
}

void CatalogueWorkGate::setManagingStorage(bool value)
{
    bool changed = false;
    if (value && !m_storageByHand) {
        // Calls admit rather than tryBegin, so the change is announced once, at the end. A refusal
        // leaves the ticket empty and the next true tries again.
        m_storageByHand = admit(WorkKind::storage);
        changed = bool(m_storageByHand);
    } else if (!value && m_storageByHand) {
        // Emptied by hand because end() would announce through endOne as well; countDown then
        // lowers the count silently, and storage stays busy if other storage tickets are out.
        m_storageByHand.m_held = false;
        m_storageByHand.m_ledger.reset();
        changed = countDown(WorkKind::storage, m_storageByHand.m_epoch);
    }
    // Said on every call, as a plain flag would.
    announce(storageState | (changed ? busy : 0u));
}

QFuture<void> CatalogueWorkGate::waitForWork(QObject *context)
{
    return waitUntilNone(catalogueWorkKinds | WorkKinds{WorkKind::storage}, context, waitIntervalMs);
}

void CatalogueWorkGate::forgetWork(qint64 value)
{
    {
        std::lock_guard guard(m_ledger->lock);
        for (std::size_t i = 0; i < workKindCount; ++i) {
            const auto kind = static_cast<WorkKind>(i);
            if (!catalogueWorkKinds.contains(kind))
                continue;
            CatalogueWorkTicket::Ledger::Lane &lane = m_ledger->lane(kind);
            // With three tickets out at epoch 0, forgetWork(0) leaves epoch 1 and count 0; when
            // those three end, countDown ignores them, so work begun since keeps its count.
            ++lane.epoch;
            lane.count = kind == WorkKind::catalogue ? value : 0;
        }
    }
    announce(changesOf(WorkKind::catalogue));
}

bool CatalogueWorkGate::countDown(WorkKind kind, std::uint64_t epoch)
{
    std::lock_guard guard(m_ledger->lock);
    CatalogueWorkTicket::Ledger::Lane &lane = m_ledger->lane(kind);
    // Work of a project that has gone no longer counts.
    if (epoch != lane.epoch)
        return false;
    // A count set afresh below the tickets still out stops at zero.
    lane.count = std::max<qint64>(lane.count - 1, 0);
    return true;
}

void CatalogueWorkGate::endOne(WorkKind kind, std::uint64_t epoch)
{
    // A ticket from before forgetWork changes no count, so nothing is announced for it.
    if (countDown(kind, epoch))
        announce(changesOf(kind));
}

void CatalogueWorkGate::announce(unsigned changes)
{
    // Signals are emitted on the gate's thread only; a call from elsewhere is queued, so listeners
    // may see state newer than the change announced.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, changes] { announce(changes); }, Qt::QueuedConnection);
        return;
    }
    if (changes & catalogueCount)
        Q_EMIT workCountChanged();
    if (changes & closingState)
        Q_EMIT closingChanged();
    if (changes & storageState)
        Q_EMIT managingStorageChanged();
    if (changes & busy)
        Q_EMIT busyChanged();
}

} // namespace quillmere
