// The culling screen's header on its own, over a real controller: which
// form shows for each layout and mode, what the layout and keeper buttons
// say, and the signals its controls send.

#include "culling/CullController.h"
#include "culling/CullingTestSupport.h"
#include "cullscreen/CullHeaderView.h"
#include "ui/UITestSupport.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

// Takes one header through four states in turn, so anything a former state leaves behind shows up
// in the next. Mode and selection reach it through the controller; the layouts and the visibility
// of the controls come in through refresh().
TEST(CullHeader, TheFormAndTheButtonsFollowTheLayoutModeAndSelection)
{
    UIEnvironment env;
    CullShoot shoot;
    for (int i = 0; i < 4; ++i)
        shoot.addImage(photoName(i), i);
    std::unique_ptr<CullController> controller = shoot.controller();
    // The cases select photographs by their place in images(), so the list must be loaded first.
    ASSERT_TRUE(waitForFuture(controller->reload()));
    auto owned = std::make_unique<CullHeaderView>(*controller, nullptr);
    CullHeaderView &header = *owned;

    // The effective and stored layouts can differ: in the grid case the full form shows although
    // minimal is stored. The label and the tick follow the stored one.
    struct Case {
        const char *name;
        CullViewMode mode;
        LoupeLayout effective;
        LoupeLayout stored;
        bool controls;
        std::size_t selected;
        bool minimal;
        bool layoutButton;
        const char *keeperLabel;
    };
    const Case cases[] = {
        {"loupe, full", CullViewMode::loupe, LoupeLayout::full, LoupeLayout::full, true, 0, false, true, "Keeper Mode"},
        {"loupe, minimal", CullViewMode::loupe, LoupeLayout::minimal, LoupeLayout::minimal, false, 0, true, true,
         "Keeper Mode"},
        {"grid keeps the full form and hides the layout menu", CullViewMode::grid, LoupeLayout::full,
         LoupeLayout::minimal, true, 3, false, false, "Compare 3 selected"},
        {"compare, one selected", CullViewMode::compare, LoupeLayout::full, LoupeLayout::compact, true, 1, false, false,
         "Keeper Mode"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::string> ids;
        // With 0 selected the set stays empty, which also clears the selection of the case before.
        for (std::size_t i = 0; i < c.selected; ++i)
            ids.insert(controller->images()[i].id);
        controller->setSelectedImageIDs(ids);
        controller->setMode(c.mode);
        header.refresh(c.effective, c.stored, c.controls);
        EXPECT_EQ(header.minimalHeader()->isHidden(), !c.minimal);
        EXPECT_EQ(header.fullHeader()->isHidden(), c.minimal);
        EXPECT_EQ(header.toolbar()->isHidden(), !c.controls);
        EXPECT_EQ(header.layoutMenuButton()->isHidden(), !c.layoutButton);
        EXPECT_EQ(header.layoutMenuButton()->text(), QStringLiteral("Layout: ") + displayLabel(c.stored));
        EXPECT_EQ(header.keeperButton()->text(), QString::fromLatin1(c.keeperLabel));
        // Entries that cannot be ticked are passed over. Of the rest, the one whose data names the
        // stored layout must be ticked and the others must not be.
        for (QAction *action : header.layoutMenuButton()->menu()->actions())
            if (action->isCheckable())
                EXPECT_EQ(action->isChecked(), action->data().toString() == toString(c.stored));
    }

    // The layout menu names its choice; its last entry restores.
    QSignalSpy chosen(&header, &CullHeaderView::layoutChosen);
    QSignalSpy restore(&header, &CullHeaderView::restoreLayoutRequested);
    // The last case left compact stored and ticked, so choosing it again must still send the
    // signal, and just once.
    for (QAction *action : header.layoutMenuButton()->menu()->actions())
        if (action->data().toString() == toString(LoupeLayout::compact))
            action->trigger();
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.front().front().value<LoupeLayout>(), LoupeLayout::compact);
    header.layoutMenuButton()->menu()->actions().back()->trigger();
    EXPECT_EQ(restore.count(), 1);

    header.setFullScreenEnabled(false);
    EXPECT_FALSE(header.fullScreenButton()->isEnabled());
    // click() does nothing on a disabled button, so it has to be enabled before the signal can be
    // counted.
    header.setFullScreenEnabled(true);
    QSignalSpy fullScreen(&header, &CullHeaderView::fullScreenRequested);
    header.fullScreenButton()->click();
    EXPECT_EQ(fullScreen.count(), 1);

    // Lets a last reload finish while the header and the controller are both there to take its
    // result.
    waitForFuture(controller->reload());
    // The header reads the controller, so it goes first.
    owned.reset();
    // Both users of the shoot are gone before the drain, and the shoot itself outlives it.
    controller.reset();
    drainBackgroundWork();
}

} // namespace
} // namespace quillmere::testing
