// The save-status lines of the culling screen over a real catalogue that
// another connection holds: a decision that met the busy catalogue is
// marked in the same turn, not after the delay meant for a catalogue that
// keeps up, and the mark goes once the catalogue has it.

#include "culling/CullController.h"
#include "culling/CullingTestSupport.h"
#include "cullscreen/CullSaveStatusView.h"
#include "ui/UITestSupport.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

TEST(CullSaveStatus, ADecisionThatMetABusyCatalogueIsMarkedAtOnceAndTheMarkGoesWhenSaved)
{
    UIEnvironment env;
    CullShoot shoot;
    for (int i = 0; i < 3; ++i)
        shoot.addImage(photoName(i), i);
    std::unique_ptr<CullController> controller = shoot.controller();
    ASSERT_TRUE(waitForFuture(controller->reload()));
    controller->setAutoAdvanceOnRating(false);
    auto owned = std::make_unique<CullSaveStatusView>(*controller, nullptr);
    CullSaveStatusView &status = *owned;
    EXPECT_TRUE(status.unsavedLine()->isHidden());

    // Heard after the status lines, which were connected first.
    bool metBusy = false;
    bool markedInTheSameTurn = true;
    QObject::connect(controller.get(), &CullController::unsavedDecisionsChanged, &status, [&] {
        for (const auto &decision : controller->unsavedDecisions())
            if (!decision.refused && decision.metBusyCatalogue) {
                metBusy = true;
                markedInTheSameTurn = markedInTheSameTurn && !status.unsavedLine()->isHidden();
            }
    });

    shoot.setBusyTimeout(60);
    {
        CatalogueWriteLock writer(shoot.database->dbWriter().path(), CatalogueWriteLock::Kind::write);
        ASSERT_TRUE(writer.tryHold());
        (void)controller->setRating(3);
        ASSERT_TRUE(waitUntil([&] { return metBusy; }));
        EXPECT_TRUE(markedInTheSameTurn);
        EXPECT_EQ(status.unsavedLine()->text(),
                  QStringLiteral("Not yet saved: this photograph — waiting for the catalogue."));
    }
    ASSERT_TRUE(waitUntil([&] { return controller->unsavedDecisions().empty(); }, 60'000));
    EXPECT_TRUE(status.unsavedLine()->isHidden());
    EXPECT_EQ(shoot.storedRating(photoName(0))->rating, 3);

    waitForFuture(controller->reload());
    // The lines read the controller, so they go first.
    owned.reset();
    controller.reset();
    drainBackgroundWork();
}

} // namespace
} // namespace quillmere::testing
