// The work gate on its own: tickets end their work exactly once however they
// are moved, catalogue work is refused while closing or while storage is
// managed, every question counts exactly the kinds that forbid it, a drain
// makes the tickets of its kind stale and waits for them, and a ticket taken
// or let go on another thread ends its work on the gate's.

#include "catalogue/CatalogueWorkGate.h"

#include "fixtures/QtApplication.h"

#include <QThread>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace quillmere {
namespace {

using quillmere::testing::coreApplication;
using quillmere::testing::deliverPostedEvents;
using quillmere::testing::waitUntil;

class CatalogueWorkGateTest : public ::testing::Test {
protected:
    // The application must exist before a test waits on the gate's timer or delivers posted
    // events.
    void SetUp() override { coreApplication(); }
};

TEST_F(CatalogueWorkGateTest, ATicketEndsItsWorkOnceHoweverItIsMoved)
{
    CatalogueWorkGate gate;
    // Held throughout, so an extra end would show: the count never goes
    // below zero and would hide one with nothing else outstanding.
    CatalogueWorkTicket other = gate.tryBegin();
    ASSERT_TRUE(other);

    // Held in an optional so that the moved-from ticket can be destroyed on its own, while the
    // ticket that took over its work is still alive.
    std::optional<CatalogueWorkTicket> first(gate.tryBegin());
    ASSERT_TRUE(*first);
    EXPECT_EQ(gate.workCount(), 2);

    CatalogueWorkTicket moved(std::move(*first));
    EXPECT_FALSE(*first) << "a moved-from ticket holds nothing";
    EXPECT_TRUE(moved);
    first.reset();
    EXPECT_EQ(gate.workCount(), 2) << "the moved-from ticket ended nothing";

    // Moved onto a ticket that holds work of its own: that work ends.
    CatalogueWorkTicket target = gate.tryBegin();
    // Three pieces of work are out now: other, moved and target.
    EXPECT_EQ(gate.workCount(), 3);
    // Target's own work ends and it takes over the work of moved, so the count goes from 3 to 2.
    // Without the first half target's work would never end; without the second it would be counted
    // under two tickets.
    target = std::move(moved);
    EXPECT_EQ(gate.workCount(), 2);
    EXPECT_FALSE(moved);

    // Onto an empty one: nothing ends.
    CatalogueWorkTicket empty;
    EXPECT_FALSE(empty);
    empty = std::move(target);
    EXPECT_EQ(gate.workCount(), 2);

    empty.end();
    EXPECT_FALSE(empty);
    EXPECT_EQ(gate.workCount(), 1);
    // Ending is idempotent, and assigning an empty ticket onto an ended one has nothing to end
    // either. Only other is left, so a surplus end would show as 0.
    empty.end();
    empty = CatalogueWorkTicket();
    EXPECT_EQ(gate.workCount(), 1) << "an ended ticket ends nothing more";

    // Shared by the steps of a job: ends when the last copy goes.
    std::shared_ptr<CatalogueWorkTicket> shared = gate.tryBeginShared();
    ASSERT_TRUE(shared);
    std::shared_ptr<CatalogueWorkTicket> step = shared;
    EXPECT_EQ(gate.workCount(), 2);
    // Dropping one of two owners ends nothing, because the work belongs to the shared ticket and
    // not to the pointer.
    shared.reset();
    EXPECT_EQ(gate.workCount(), 2);
    step.reset();
    EXPECT_EQ(gate.workCount(), 1);

    other.end();
    EXPECT_EQ(gate.workCount(), 0);
}

TEST_F(CatalogueWorkGateTest, RefusesWhileClosingOrWhileStorageIsManaged)
{
    const struct {
        const char *name;
        bool closing;
        bool managing;
    } cases[] = {
        {"closing", true, false},
        {"managing storage", false, true},
        {"both", true, true},
    };
    for (const auto &state : cases) {
        SCOPED_TRACE(state.name);
        CatalogueWorkGate gate;
        // Taken before the flags go up, since it would be refused afterwards. It shows that the
        // flags stop new work only and leave admitted work counted.
        CatalogueWorkTicket earlier = gate.tryBegin();
        gate.setClosing(state.closing);
        gate.setManagingStorage(state.managing);
        int counted = 0;
        // Connected after the earlier ticket was taken, so the signal of that begin is not in the
        // count and 0 means that the refusals were silent.
        QObject::connect(&gate, &CatalogueWorkGate::workCountChanged, [&counted] { ++counted; });

        // An admitted ticket would be a temporary that ends with this statement, leaving the count
        // at 1 again. The signal counter below is what would give it away.
        EXPECT_FALSE(gate.tryBegin());
        EXPECT_FALSE(gate.tryBeginShared());
        EXPECT_EQ(gate.workCount(), 1);
        EXPECT_EQ(counted, 0) << "a refusal changes nothing";

        // Work admitted before still ends, and the gate opens again.
        earlier.end();
        EXPECT_EQ(gate.workCount(), 0);
        // Both flags must be down before work is admitted again; lowering one that was never
        // raised does no harm.
        gate.setClosing(false);
        gate.setManagingStorage(false);
        CatalogueWorkTicket later = gate.tryBegin();
        EXPECT_TRUE(later);
        EXPECT_EQ(gate.workCount(), 1);
    }
}

// Decisions and the Sync page's summary are kinds of their own only so that
// a question can leave them out: the catalogue work count and closing's wait
// count them as any catalogue work.
TEST_F(CatalogueWorkGateTest, EveryKindOfCatalogueWorkIsCountedAndWaitedForAlike)
{
    for (const WorkKind kind : {WorkKind::catalogue, WorkKind::decision, WorkKind::syncSummary}) {
        SCOPED_TRACE(static_cast<int>(kind));
        CatalogueWorkGate gate;
        int counted = 0;
        QObject::connect(&gate, &CatalogueWorkGate::workCountChanged, [&counted] { ++counted; });
        CatalogueWorkTicket plain = gate.tryBegin();
        CatalogueWorkTicket ticket = gate.tryBegin(kind);
        ASSERT_TRUE(ticket);
        EXPECT_EQ(gate.workCount(), 2);
        // One signal for each begin. The two ends below add two more, which makes the 4 checked
        // after the second end.
        EXPECT_EQ(counted, 2);
        plain.end();
        // The wait starts with only the ticket of the tested kind outstanding, so nothing but that
        // kind can hold it back.
        QFuture<void> drained = gate.waitForWork();
        // Gives the wait's timer about three turns to finish wrongly; a single check right after
        // the call could pass merely because no turn had come yet.
        EXPECT_FALSE(waitUntil([&] { return drained.isFinished(); }, 3 * CatalogueWorkGate::waitIntervalMs));
        ticket.end();
        EXPECT_EQ(gate.workCount(), 0);
        EXPECT_EQ(counted, 4);
        EXPECT_TRUE(waitUntil([&] { return drained.isFinished(); }));
    }
}

TEST_F(CatalogueWorkGateTest, ClosingWaitsForEveryOutstandingTicketAndForStorageManagement)
{
    CatalogueWorkGate gate;
    // With no work and no storage management the future is finished on return, without a turn of
    // the event loop.
    EXPECT_TRUE(gate.waitForWork().isFinished()) << "nothing to wait for";

    CatalogueWorkTicket one = gate.tryBegin();
    std::shared_ptr<CatalogueWorkTicket> two = gate.tryBeginShared();
    gate.setClosing(true);
    QFuture<void> drained = gate.waitForWork();
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_FALSE(drained.isFinished());

    one.end();
    // Several turns of the wait's timer with one ticket still out.
    const int ticks = 3 * CatalogueWorkGate::waitIntervalMs;
    EXPECT_FALSE(waitUntil([&] { return drained.isFinished(); }, ticks));

    // Raised before the last ticket goes, so there is no moment at which both conditions are met
    // and the wait could finish.
    gate.setManagingStorage(true);
    two.reset();
    // Storage management is not part of workCount, so the count is 0 here although the wait goes
    // on.
    EXPECT_EQ(gate.workCount(), 0);
    EXPECT_FALSE(waitUntil([&] { return drained.isFinished(); }, ticks)) << "storage is still managed";

    gate.setManagingStorage(false);
    EXPECT_TRUE(waitUntil([&] { return drained.isFinished(); }));
}

// Each kind alone, against each question the application asks. Read across:
// a mark means that work of the row's kind holds the column's question back.
TEST_F(CatalogueWorkGateTest, EachQuestionCountsExactlyTheWorkThatForbidsIt)
{
    // The order must match the columns of forbids below, because the index q is the only link
    // between them. A new question needs an entry here, a column in each row and a larger size in
    // both arrays; a row left one value short would silently read 0 for it.
    const std::array<WorkKinds, 10> questions = {
        Forbids::idle,    Forbids::scan,      Forbids::previewRun,   Forbids::previewPage, Forbids::previewStorage,
        Forbids::cleanup, Forbids::workspace, Forbids::closeProject, Forbids::sync,        Forbids::syncRouteChoice};
    // Reading one row: "decision waiting" has 0 at positions 4 and 7, so a pending decision holds
    // back neither preview storage nor Close, but does hold back the other eight questions.
    const struct {
        const char *name;
        WorkKind kind;
        // idle, scan, preview run, Generate page, preview storage, Clean Up,
        // workspace, Close, Sync page, Sync route choice while reading
        std::array<int, 10> forbids;
    } rows[] = {
        {"catalogue work", WorkKind::catalogue, {1, 1, 1, 1, 0, 1, 1, 1, 1, 1}},
        {"decision waiting", WorkKind::decision, {1, 1, 1, 1, 0, 1, 1, 0, 1, 1}},
        {"Sync page's summary", WorkKind::syncSummary, {1, 1, 1, 1, 0, 1, 1, 1, 1, 0}},
        {"storage management", WorkKind::storage, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"focus operation", WorkKind::focus, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"sidecar operation", WorkKind::sidecar, {1, 1, 0, 1, 0, 1, 1, 1, 1, 0}},
        {"scan", WorkKind::scan, {1, 1, 0, 0, 1, 1, 1, 1, 1, 1}},
        {"preview run", WorkKind::previewRun, {1, 1, 1, 0, 1, 1, 1, 1, 1, 1}},
        {"clean-up", WorkKind::cleanup, {1, 1, 0, 1, 1, 0, 1, 1, 1, 1}},
        {"opening", WorkKind::opening, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"optional work", WorkKind::optionalCapability, {1, 1, 1, 1, 1, 1, 0, 1, 1, 1}},
        {"closing", WorkKind::closing, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        CatalogueWorkGate gate;
        int changes = 0;
        // Counts busyChanged over the whole row: one for the begin and one for the end, or one for
        // each change of the closing flag.
        QObject::connect(&gate, &CatalogueWorkGate::busyChanged, [&changes] { ++changes; });
        for (const WorkKinds &question : questions)
            EXPECT_FALSE(gate.isBusy(question)) << "nothing runs yet";

        CatalogueWorkTicket ticket;
        // Closing is a state of the gate and not work, so it is raised by its flag. A ticket of
        // that kind is refused even while the gate is open.
        if (row.kind == WorkKind::closing) {
            EXPECT_FALSE(gate.tryBegin(WorkKind::closing)) << "closing is no work to take a ticket of";
            gate.setClosing(true);
        } else {
            ticket = gate.tryBegin(row.kind);
            ASSERT_TRUE(ticket);
            EXPECT_EQ(ticket.kind(), row.kind);
            EXPECT_EQ(gate.count(row.kind), 1);
        }
        EXPECT_EQ(changes, 1);
        for (std::size_t q = 0; q < questions.size(); ++q)
            EXPECT_EQ(gate.isBusy(questions[q]), row.forbids[q] == 1) << "question " << q;
        // Asked about its own kind alone, the gate is busy in each row. For focus this is what
        // proves that the work is counted, since its row is 0 throughout.
        EXPECT_TRUE(gate.isBusy({row.kind}));

        if (row.kind == WorkKind::closing)
            gate.setClosing(false);
        else
            ticket.end();
        EXPECT_EQ(changes, 2);
        for (const WorkKinds &question : questions)
            EXPECT_FALSE(gate.isBusy(question)) << "all ended";
    }
}

// Only catalogue work waits for the project: focus and sidecar work is
// stopped by its own drain, storage management by nothing.
TEST_F(CatalogueWorkGateTest, OnlyCatalogueWorkIsRefusedByClosingAndStorageManagement)
{
    CatalogueWorkGate gate;
    gate.setClosing(true);
    // Storage work may begin while the gate is closing, and its ticket alone makes
    // isManagingStorage true, without setManagingStorage.
    CatalogueWorkTicket storage = gate.tryBegin(WorkKind::storage);
    ASSERT_TRUE(storage);
    EXPECT_TRUE(gate.isManagingStorage());
    for (const WorkKind kind : {WorkKind::catalogue, WorkKind::decision, WorkKind::syncSummary})
        EXPECT_FALSE(gate.tryBegin(kind)) << static_cast<int>(kind);
    for (const WorkKind kind :
         {WorkKind::focus, WorkKind::sidecar, WorkKind::storage, WorkKind::scan, WorkKind::previewRun,
          WorkKind::cleanup, WorkKind::opening, WorkKind::optionalCapability}) {
        // Ends with each turn of the loop, so the kinds are tried one at a time; the outer storage
        // ticket stays out throughout.
        CatalogueWorkTicket ticket = gate.tryBegin(kind);
        EXPECT_TRUE(ticket) << static_cast<int>(kind);
    }
    // Closing and storage management refuse catalogue work independently: lowering the flag is not
    // enough while the storage ticket is held.
    gate.setClosing(false);
    EXPECT_FALSE(gate.tryBegin(WorkKind::catalogue)) << "storage is still managed";
    storage.end();
    EXPECT_TRUE(gate.tryBegin(WorkKind::catalogue));
}

TEST_F(CatalogueWorkGateTest, ADrainMakesItsKindsTicketsStaleRefusesNewOnesAndWaitsForTheOld)
{
    for (const WorkKind kind : {WorkKind::focus, WorkKind::sidecar}) {
        SCOPED_TRACE(static_cast<int>(kind));
        CatalogueWorkGate gate;
        // The kind that is not drained; its ticket shows that stopping one kind leaves the other's
        // tickets current and counted.
        const WorkKind other = kind == WorkKind::focus ? WorkKind::sidecar : WorkKind::focus;
        CatalogueWorkTicket before = gate.tryBegin(kind);
        CatalogueWorkTicket elsewhere = gate.tryBegin(other);
        ASSERT_TRUE(before.isCurrent());

        // Stopping a kind does two things at once: it refuses new tickets and makes those already
        // out stale. A stale ticket is still counted until it ends, which is what the drain waits
        // for.
        gate.stopAdmitting(kind);
        EXPECT_FALSE(gate.isAdmitting(kind));
        EXPECT_FALSE(before.isCurrent());
        EXPECT_TRUE(elsewhere.isCurrent()) << "another kind's era goes on";
        EXPECT_FALSE(gate.tryBegin(kind));
        EXPECT_FALSE(gate.tryBeginShared(kind));
        EXPECT_EQ(gate.count(kind), 1) << "a refusal counts nothing; the old ticket still counts";

        // Started while admission is still stopped; it looks at the listed kinds only.
        QFuture<void> drained = gate.waitUntilNone({kind}, &gate, CatalogueWorkGate::waitIntervalMs);
        const int ticks = 3 * CatalogueWorkGate::waitIntervalMs;
        EXPECT_FALSE(waitUntil([&] { return drained.isFinished(); }, ticks));

        // Admitted again: a new era, in which the drained ticket stays stale.
        gate.resumeAdmitting(kind);
        // Both tickets count now, but only this one is current. Resuming must not revive the old
        // ticket, or work told to stop would take itself for valid again.
        CatalogueWorkTicket after = gate.tryBegin(kind);
        ASSERT_TRUE(after);
        EXPECT_TRUE(after.isCurrent());
        EXPECT_FALSE(before.isCurrent());
        after.end();
        EXPECT_FALSE(after.isCurrent()) << "an ended ticket is no longer current";
        // Ending the new ticket takes the count of this kind from 2 to 1, so the wait goes on for
        // the old one.
        EXPECT_FALSE(waitUntil([&] { return drained.isFinished(); }, ticks)) << "the old one is still out";

        before.end();
        EXPECT_TRUE(waitUntil([&] { return drained.isFinished(); }));
        EXPECT_EQ(gate.count(kind), 0);
        EXPECT_EQ(gate.count(other), 1) << "the wait never looked at the other kind";
    }
}

TEST_F(CatalogueWorkGateTest, StorageManagedByHandIsOneTicketRaisedAndLoweredByTheFlag)
{
    CatalogueWorkGate gate;
    int said = 0;
    QObject::connect(&gate, &CatalogueWorkGate::managingStorageChanged, [&said] { ++said; });
    gate.setManagingStorage(true);
    gate.setManagingStorage(true);
    EXPECT_TRUE(gate.isManagingStorage());
    EXPECT_EQ(gate.count(WorkKind::storage), 1) << "raised twice, held once";
    EXPECT_EQ(said, 2) << "said on every call";

    // A run's own ticket is not the flag's to lower.
    CatalogueWorkTicket run = gate.tryBegin(WorkKind::storage);
    // The third signal comes from the run's ticket: managingStorageChanged follows storage work as
    // well as calls of the flag's setter.
    EXPECT_EQ(said, 3);
    // Lowers only the ticket that the flag itself holds, taking the count from 2 to 1, so storage
    // stays managed until the run ends.
    gate.setManagingStorage(false);
    EXPECT_TRUE(gate.isManagingStorage());
    run.end();
    EXPECT_FALSE(gate.isManagingStorage());
    // The flag is already down, so there is no ticket of its own to end and the count stays at 0.
    gate.setManagingStorage(false);
    EXPECT_EQ(gate.count(WorkKind::storage), 0);
}

TEST_F(CatalogueWorkGateTest, ATicketTakenOnAnotherThreadCountsAtOnceAndIsAnnouncedOnTheGatesThread)
{
    CatalogueWorkGate gate;
    std::vector<QThread *> announced;
    // With a direct connection the lambda runs on whichever thread emits, so currentThread shows
    // where the signal came from. An automatic connection would queue a foreign emission to the
    // gate's thread and hide the difference.
    QObject::connect(
        &gate, &CatalogueWorkGate::busyChanged, &gate, [&] { announced.push_back(QThread::currentThread()); },
        Qt::DirectConnection);
    CatalogueWorkTicket taken;
    bool current = false;
    // join finishes the thread before taken and current are read, so they need no lock.
    std::thread([&] {
        taken = gate.tryBegin(WorkKind::focus);
        current = taken.isCurrent();
    }).join();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(current);
    // Counting does not wait for the event loop, so a question asked right after the begin already
    // sees the work; only the signal is posted.
    EXPECT_EQ(gate.count(WorkKind::focus), 1);
    EXPECT_TRUE(gate.isBusy({WorkKind::focus}));
    EXPECT_TRUE(announced.empty()) << "posted, not emitted on the taking thread";
    ASSERT_TRUE(deliverPostedEvents());
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced.front(), gate.thread());

    // Staleness takes effect at once from another thread too, whereas the end on the next thread
    // is only posted. Stopping sends no busyChanged: the two announcements counted below are the
    // begin and the end.
    std::thread([&] { gate.stopAdmitting(WorkKind::focus); }).join();
    EXPECT_FALSE(taken.isCurrent());
    std::thread([&] { taken.end(); }).join();
    EXPECT_EQ(gate.count(WorkKind::focus), 1) << "posted, not ended off the gate's thread";
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(gate.count(WorkKind::focus), 0);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced.back(), gate.thread());
}

TEST_F(CatalogueWorkGateTest, ATicketLetGoOnAnotherThreadEndsItsWorkOnTheGatesThread)
{
    CatalogueWorkGate gate;
    QThread *ended = nullptr;
    // Connected before the ticket is taken, so the begin already sets ended to this thread. A
    // change signalled directly from the other thread would overwrite it with that thread.
    QObject::connect(
        &gate, &CatalogueWorkGate::workCountChanged, &gate, [&] { ended = QThread::currentThread(); },
        Qt::DirectConnection);
    auto ticket = std::make_unique<CatalogueWorkTicket>(gate.tryBegin());
    ASSERT_EQ(gate.workCount(), 1);

    // The lambda owns the ticket and resets it, so the destructor runs on the other thread;
    // mutable is what lets it change its capture.
    std::thread([held = std::move(ticket)]() mutable { held.reset(); }).join();
    EXPECT_EQ(gate.workCount(), 1) << "posted, not ended off the gate's thread";
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(gate.workCount(), 0);
    EXPECT_EQ(ended, gate.thread());
}

TEST_F(CatalogueWorkGateTest, ATicketThatOutlivesItsGateEndsNothing)
{
    auto gate = std::make_unique<CatalogueWorkGate>();
    CatalogueWorkTicket ticket = gate->tryBegin();
    ASSERT_TRUE(ticket);
    gate.reset();
    // With the gate gone there is no count to lower, yet the ticket must still become empty and
    // must not reach for the destroyed gate.
    ticket.end();
    EXPECT_FALSE(ticket);

    auto second = std::make_unique<CatalogueWorkGate>();
    auto late = std::make_unique<CatalogueWorkTicket>(second->tryBegin());
    // The end is posted from the other thread and not yet delivered when second is destroyed on
    // the next line. Delivering events before that reset would end the work normally and test
    // nothing new.
    std::thread([held = std::move(late)]() mutable { held.reset(); }).join();
    second.reset();
    EXPECT_TRUE(deliverPostedEvents()) << "the posted end found its gate gone";
}

} // namespace
} // namespace quillmere
