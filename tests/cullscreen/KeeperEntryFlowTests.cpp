// The road into Keeper Mode without the screen: a real controller over a
// catalogue on disk and a real engine, the selection deciding between the
// guide, an immediate start and the sheet, and the sheet's answer.

#include "culling/CullController.h"
#include "culling/CullingTestSupport.h"
#include "cullscreen/KeeperEntryFlow.h"
#include "keeper/KeeperModeEngine.h"
#include "ui/UITestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

// Drives KeeperEntryFlow through its public calls and reads the outcome from three places: the
// flow's own guide, preflight and toast, the controller's mode and the engine's total. SetUp loads
// forty photographs, one of them with five stars, before it builds the flow on the controller and
// the engine. A test then picks a range with select and calls begin or request. TearDown takes the
// flow down before the controller it was built on.
class KeeperEntryFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 40; ++i)
            shoot.addImage(photoName(i), i);
        // The only rating in the shoot. A range that starts at 2 avoids it, while one from 0 that
        // reaches past 1 brings in the five-star case.
        shoot.addRating(photoName(1), 5);
        controller = shoot.controller();
        // select reads images() by position, so the load must be finished before a test body runs.
        ASSERT_TRUE(waitForFuture(controller->reload()));
        ASSERT_EQ(controller->images().size(), 40u);
        flow = std::make_unique<KeeperEntryFlow>(*controller, engine);
    }
    void TearDown() override
    {
        flow.reset();
        if (controller)
            waitForFuture(controller->reload());
        controller.reset();
        drainBackgroundWork();
    }

    // Selects the positions from `from` up to but not including `to`, so select(2, 6) takes 2, 3,
    // 4 and 5. The new set replaces the earlier selection.
    void select(int from, int to)
    {
        std::set<std::string> ids;
        for (int i = from; i < to; ++i)
            ids.insert(controller->images()[std::size_t(i)].id);
        controller->setSelectedImageIDs(ids);
    }

    UIEnvironment env;
    CullShoot shoot;
    std::unique_ptr<CullController> controller;
    // Declared before flow, so it is destroyed after it.
    KeeperModeEngine engine;
    std::unique_ptr<KeeperEntryFlow> flow;
};

TEST_F(KeeperEntryFlowTest, FewerThanTwoSelectedOpenTheGridWithItsGuide)
{
    select(0, 1);
    QSignalSpy changed(flow.get(), &KeeperEntryFlow::changed);
    flow->begin();
    EXPECT_TRUE(flow->showsSelectionGuide());
    EXPECT_EQ(controller->mode(), CullViewMode::grid);
    EXPECT_FALSE(flow->preflight());
    EXPECT_GE(changed.count(), 1);

    flow->dismissSelectionGuide();
    EXPECT_FALSE(flow->showsSelectionGuide());
}

TEST_F(KeeperEntryFlowTest, AFewEligibleStartAtOnceAndTheGuideGoes)
{
    select(0, 1);
    flow->begin();
    ASSERT_TRUE(flow->showsSelectionGuide());

    // Four photographs that skip the five-star one: nothing to exclude and few to compare, so no
    // sheet comes between.
    select(2, 6);
    flow->begin();
    EXPECT_FALSE(flow->showsSelectionGuide());
    EXPECT_FALSE(flow->preflight());
    EXPECT_EQ(controller->mode(), CullViewMode::keeper);
    EXPECT_EQ(engine.totalSelected(), 4);
    // Once in Keeper Mode the road is closed.
    flow->begin();
    EXPECT_EQ(engine.totalSelected(), 4);
}

TEST_F(KeeperEntryFlowTest, AFiveStarAmongThemOrManyAskFirstAndOnlyAcceptStarts)
{
    // Photograph 1 has five stars and is left out: the sheet says so.
    select(0, 4);
    QSignalSpy asked(flow.get(), &KeeperEntryFlow::preflightRequested);
    flow->request();
    ASSERT_EQ(asked.count(), 1);
    ASSERT_TRUE(flow->preflight());
    // A copy, because preflightFinished empties the flow's own preflight while confirm still
    // points into this one.
    const KeeperPreflight shown = *flow->preflight();
    const auto *confirm = std::get_if<KeeperConfirm>(&shown);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->eligible.size(), 3u);
    EXPECT_EQ(confirm->excluded5Star, 1);

    flow->preflightFinished(false, shown);
    EXPECT_FALSE(flow->preflight());
    EXPECT_NE(controller->mode(), CullViewMode::keeper);

    // More than can be compared without asking, then accepted.
    select(2, 2 + int(keeperComparisonsWithoutAsking) + 1);
    // One photograph more than the constant. The range starts at 2 to keep the five-star one out,
    // so the count alone causes the question; its end must stay within the forty photographs
    // loaded.
    flow->request();
    // The spy counts from its creation, so the second question brings it to 2.
    ASSERT_EQ(asked.count(), 2);
    flow->preflightFinished(true, *flow->preflight());
    EXPECT_FALSE(flow->preflight());
    EXPECT_EQ(controller->mode(), CullViewMode::keeper);
    EXPECT_EQ(engine.totalSelected(), std::int64_t(keeperComparisonsWithoutAsking) + 1);
}

TEST_F(KeeperEntryFlowTest, ThePromotionToastGoesByItselfOrWhenDismissed)
{
    // No promoted keepers, no toast.
    flow->showPromotionToast({});
    EXPECT_FALSE(flow->promotionToast());

    flow->showPromotionToast({2, 3});
    ASSERT_TRUE(flow->promotionToast());
    flow->dismissPromotionToast();
    EXPECT_FALSE(flow->promotionToast());

    flow->showPromotionToast({4});
    ASSERT_TRUE(flow->promotionToast());
    // The extra twenty seconds are slack for a slow machine; the wait ends as soon as the toast is
    // gone.
    EXPECT_TRUE(
        waitUntil([&] { return !flow->promotionToast(); }, KeeperEntryFlow::promotionToastMilliseconds + 20000));
}

} // namespace
} // namespace quillmere::testing
