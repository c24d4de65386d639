// The catalogue-work gate on its own: tickets end their work exactly once
// however they are moved, the gate refuses while closing or while storage is
// managed, closing waits for every outstanding ticket, and a ticket let go
// on another thread ends its work on the gate's.

#include "catalogue/CatalogueWorkGate.h"

#include "fixtures/QtApplication.h"

#include <QThread>

#include <gtest/gtest.h>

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
    void SetUp() override { coreApplication(); }
};

TEST_F(CatalogueWorkGateTest, ATicketEndsItsWorkOnceHoweverItIsMoved)
{
    CatalogueWorkGate gate;
    // Held throughout, so an extra end would show: the count never goes
    // below zero and would hide one with nothing else outstanding.
    CatalogueWorkTicket other = gate.tryBegin();
    ASSERT_TRUE(other);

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
    EXPECT_EQ(gate.workCount(), 3);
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
    empty.end();
    empty = CatalogueWorkTicket();
    EXPECT_EQ(gate.workCount(), 1) << "an ended ticket ends nothing more";

    // Shared by the steps of a job: ends when the last copy goes.
    std::shared_ptr<CatalogueWorkTicket> shared = gate.tryBeginShared();
    ASSERT_TRUE(shared);
    std::shared_ptr<CatalogueWorkTicket> step = shared;
    EXPECT_EQ(gate.workCount(), 2);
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
        CatalogueWorkTicket earlier = gate.tryBegin();
        gate.setClosing(state.closing);
        gate.setManagingStorage(state.managing);
        int counted = 0;
        QObject::connect(&gate, &CatalogueWorkGate::workCountChanged, [&counted] { ++counted; });

        EXPECT_FALSE(gate.tryBegin());
        EXPECT_FALSE(gate.tryBeginShared());
        EXPECT_EQ(gate.workCount(), 1);
        EXPECT_EQ(counted, 0) << "a refusal changes nothing";

        // Work admitted before still ends, and the gate opens again.
        earlier.end();
        EXPECT_EQ(gate.workCount(), 0);
        gate.setClosing(false);
        gate.setManagingStorage(false);
        CatalogueWorkTicket later = gate.tryBegin();
        EXPECT_TRUE(later);
        EXPECT_EQ(gate.workCount(), 1);
    }
}

TEST_F(CatalogueWorkGateTest, ClosingWaitsForEveryOutstandingTicketAndForStorageManagement)
{
    CatalogueWorkGate gate;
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

    gate.setManagingStorage(true);
    two.reset();
    EXPECT_EQ(gate.workCount(), 0);
    EXPECT_FALSE(waitUntil([&] { return drained.isFinished(); }, ticks)) << "storage is still managed";

    gate.setManagingStorage(false);
    EXPECT_TRUE(waitUntil([&] { return drained.isFinished(); }));
}

TEST_F(CatalogueWorkGateTest, ATicketLetGoOnAnotherThreadEndsItsWorkOnTheGatesThread)
{
    CatalogueWorkGate gate;
    QThread *ended = nullptr;
    QObject::connect(
        &gate, &CatalogueWorkGate::workCountChanged, &gate, [&] { ended = QThread::currentThread(); },
        Qt::DirectConnection);
    auto ticket = std::make_unique<CatalogueWorkTicket>(gate.tryBegin());
    ASSERT_EQ(gate.workCount(), 1);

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
    ticket.end();
    EXPECT_FALSE(ticket);

    auto second = std::make_unique<CatalogueWorkGate>();
    auto late = std::make_unique<CatalogueWorkTicket>(second->tryBegin());
    std::thread([held = std::move(late)]() mutable { held.reset(); }).join();
    second.reset();
    EXPECT_TRUE(deliverPostedEvents()) << "the posted end found its gate gone";
}

} // namespace
} // namespace quillmere
