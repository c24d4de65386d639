// What the loupe keeps warm, driven directly: the three jobs follow the
// controller's windows, wait for a new photograph's frame (or its
// deadline), and stop while the loupe is hidden or the prefetch is off. On a
// real shoot with real preview files and the real image cache.

#include "loupe/LoupePrefetch.h"

#include "loupe/LoupeTestSupport.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

class LoupePrefetchStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 6; ++i) {
            const std::string name = "P" + std::to_string(i) + ".ARW";
            shoot.addImage(name);
            shoot.addPreviews(name);
        }
        controller = shoot.loadedController();
        prefetch = std::make_unique<LoupePrefetch>(*controller, shoot.cache, [this] { return box; });
    }
    void TearDown() override
    {
        prefetch.reset();
        shoot.cache.waitForBackgroundWork();
    }

    // The jobs run for the controller's windows as they are now.
    bool followsController() const
    {
        return prefetch->display().key() == controller->neighbourRequests(false)
            && prefetch->quick().key() == controller->neighbourRequests(true)
            && prefetch->thumbnails().key() == controller->gridPrefetchRequests({});
    }
    bool nothingRuns() const
    {
        return !prefetch->display().key() && !prefetch->quick().key() && !prefetch->thumbnails().key();
    }

    LoupeShoot shoot;
    std::unique_ptr<CullController> controller;
    std::optional<QSize> box = QSize(800, 600);
    std::unique_ptr<LoupePrefetch> prefetch;
};

TEST_F(LoupePrefetchStateTest, ANewPhotographsNeighboursWaitForItsFrame)
{
    prefetch->update();
    ASSERT_TRUE(followsController());
    const auto before = controller->neighbourRequests(false);
    controller->moveNext(2);
    ASSERT_NE(controller->neighbourRequests(false), before);

    prefetch->awaitFrame();
    EXPECT_TRUE(prefetch->awaitingFrame());
    EXPECT_EQ(prefetch->display().key(), before);
    prefetch->frameShown();
    EXPECT_FALSE(prefetch->awaitingFrame());
    EXPECT_TRUE(followsController());
}

TEST_F(LoupePrefetchStateTest, TheDeadlineEndsAWaitNoFrameEnds)
{
    prefetch->update();
    controller->moveNext(3);
    prefetch->awaitFrame();
    ASSERT_TRUE(waitUntil([&] { return !prefetch->awaitingFrame(); }));
    EXPECT_TRUE(followsController());
}

TEST_F(LoupePrefetchStateTest, NothingRunsWhileHiddenOrTurnedOff)
{
    // Not shown: nothing starts, and a frame that comes changes nothing.
    box.reset();
    prefetch->update();
    EXPECT_TRUE(nothingRuns());
    box = QSize(800, 600);
    prefetch->update();
    EXPECT_TRUE(followsController());

    // Hidden while waiting for a frame: the jobs and the wait end.
    prefetch->awaitFrame();
    prefetch->stop();
    EXPECT_FALSE(prefetch->awaitingFrame());
    EXPECT_TRUE(nothingRuns());
    ASSERT_TRUE(waitForFuture(prefetch->display().running()));

    prefetch->update();
    ASSERT_TRUE(followsController());
    prefetch->setEnabled(false);
    EXPECT_FALSE(prefetch->enabled());
    EXPECT_TRUE(nothingRuns());
    controller->moveNext(1);
    prefetch->update();
    prefetch->frameShown();
    EXPECT_TRUE(nothingRuns());
    prefetch->setEnabled(true);
    EXPECT_TRUE(followsController());
}

} // namespace
} // namespace quillmere
