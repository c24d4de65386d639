// When the culling screen reads its list again, over a real catalogue and
// application state: the first appearance loads, and coming back after a
// write by another step or a scan out of sight reads it again at the
// photograph it was left at.

#include "culling/CullController.h"
#include "culling/CullingTestSupport.h"
#include "cullscreen/CullListFreshness.h"
#include "ui/UITestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

TEST(CullListFreshness, TheFirstSightLoadsAndAWriteOrAScanOutOfSightReadsAgainInPlace)
{
    UIEnvironment env;
    CullShoot shoot;
    for (int i = 0; i < 4; ++i)
        shoot.addImage(photoName(i), i);
    std::unique_ptr<CullController> controller = shoot.controller();
    CullListFreshness freshness(*controller, false);
    QSignalSpy lists(controller.get(), &CullController::imagesChanged);

    EXPECT_FALSE(freshness.hasLoaded());
    freshness.screenShown();
    EXPECT_TRUE(freshness.hasLoaded());
    ASSERT_TRUE(waitUntil([&] { return controller->images().size() == 4u; }));
    controller->setCurrentIndex(2);
    const std::string current = controller->currentImage()->id;

    // Another step writes while the screen is out of sight.
    freshness.screenHidden();
    shoot.addRating(photoName(1), 4);
    freshness.screenShown();
    ASSERT_TRUE(waitUntil([&] { return controller->rating(controller->images()[1]).rating == 4; }));
    EXPECT_EQ(controller->currentImage()->id, current);

    // A scan moves on while the screen is out of sight.
    freshness.screenHidden();
    freshness.scanProgressed(false);
    const auto before = lists.count();
    freshness.screenShown();
    ASSERT_TRUE(waitUntil([&] { return lists.count() > before; }));
    EXPECT_EQ(controller->currentImage()->id, current);

    waitForFuture(controller->reload());
    controller.reset();
    drainBackgroundWork();
}

} // namespace
} // namespace quillmere::testing
