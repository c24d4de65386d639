/*
 * Drives a real compare view over a temporary shoot and checks what its four tiles show, announce
 * and request. The fixture builds the catalogue, loads a controller from it and puts the view on
 * top, so a change made through the controller, the preferences or a mouse click reaches the tiles
 * as it would in use. Pictures, and the lookup of stored focus crops, finish in the background, so
 * tests poll with waitUntil before they look at such results. Texts are mostly read through the
 * accessibility interface.
 */
#include "grid/CompareView.h"

#include "culling/AsyncCachedImage.h"
#include "culling/ImageCache.h"
#include "design/QMPalette.h"
#include "fixtures/TestJPEG.h"
#include "focus/FocusService.h"
#include "preferences/Preferences.h"
#include "previews/PreviewService.h"

#include "grid/GridTestSupport.h"

#include <QAccessible>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

constexpr std::int64_t MiB = 1024 * 1024;

class CompareViewTest : public ::testing::Test {
protected:
    // The order matters: the view goes first so that it starts no more loads, then the cache
    // finishes those under way, and last the events they posted are delivered while the other
    // members still exist.
    void TearDown() override
    {
        view.reset();
        cache.waitForBackgroundWork();
        deliverPostedEvents();
    }

    // Catalogues P1.ARW to Pn.ARW with previews and shows them in compare mode with the zero-based
    // index current. An ASSERT in here returns from this helper only, so a test carries on after a
    // failed one.
    void open(int count, std::int64_t current)
    {
        for (int i = 1; i <= count; ++i) {
            const std::string name = "P" + std::to_string(i) + ".ARW";
            shoot.addImage(name);
            shoot.addPreviews(name);
        }
        // P5 and P6 get ratings only when both exist; tests with fewer photographs see unrated
        // ones.
        if (count >= 6) {
            shoot.addRating("P5.ARW", 3, "pick");
            shoot.addRating("P6.ARW", 1, "reject");
        }
        controller = shoot.controller();
        ASSERT_TRUE(waitForFuture(controller->reload()));
        controller->setMode(CullViewMode::compare);
        controller->setCurrentIndex(current);
        view = std::make_unique<CompareView>(*controller, preferences, cache);
        view->resize(1000, 700);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        deliverPostedEvents();
    }

    // Reads the name a screen reader would be given, so the tests cover accessibility and tile
    // contents together.
    QString label(int slot) const
    {
        return QAccessible::queryAccessibleInterface(view->tile(slot))->text(QAccessible::Name);
    }

    void clickTile(int slot)
    {
        QTest::mouseClick(view->tile(slot), Qt::LeftButton, Qt::NoModifier, view->tile(slot)->rect().center());
    }

    // Members are built from top to bottom and destroyed in reverse. The application must
    // therefore stay first, as widgets need it throughout, and the controller, preferences and
    // cache must stay above the view that holds on to them.
    WidgetApplicationFirst application;
    TempDir settingsDir{"quillmere-compare-settings"};
    Preferences preferences{
        std::make_unique<QSettings>(QFile::decodeName((settingsDir / "p.ini").c_str()), QSettings::IniFormat)};
    CullShoot shoot;
    ImageCache cache{8, 256 * MiB};
    std::unique_ptr<CullController> controller;
    std::unique_ptr<CompareView> view;
};

TEST_F(CompareViewTest, GroupAtTheEndOfTheListLeavesEmptySlots)
{
    // Index 4 of six photographs leaves only P5 and P6 for the group, so slots 2 and 3 have
    // nothing to show.
    open(6, 4);
    EXPECT_EQ(label(0), QStringLiteral("P5.ARW, 3 stars, picked, photo 5 of 6"));
    EXPECT_EQ(label(1), QStringLiteral("P6.ARW, 1 star, rejected, photo 6 of 6"));
    for (int slot : {2, 3}) {
        SCOPED_TRACE(slot);
        QAccessibleInterface *empty = QAccessible::queryAccessibleInterface(view->tile(slot));
        EXPECT_EQ(empty->text(QAccessible::Name), QStringLiteral("Empty comparison slot"));
        EXPECT_TRUE(empty->state().invisible);
        EXPECT_FALSE(view->tile(slot)->showsProgress());
        // A click on an empty slot must not move the active tile, since rating commands would then
        // have no photograph to apply to.
        clickTile(slot);
        EXPECT_EQ(controller->compareActiveTile(), 0);
    }
    QAccessibleInterface *active = QAccessible::queryAccessibleInterface(view->tile(0));
    EXPECT_EQ(active->text(QAccessible::Value), QStringLiteral("Active photo; rating and flag commands apply here"));
    EXPECT_TRUE(active->state().selected);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(view->tile(1))->text(QAccessible::Value),
              QStringLiteral("Not active"));
    // The preview asks for the compare tier first and shows once loaded.
    const PreviewRecord preview = *controller->preview(controller->images()[4]);
    EXPECT_EQ(view->tile(0)->preview()->request().paths,
              (std::vector<std::string>{*preview.comparePreviewPath, *preview.fullPreviewPath}));
    ASSERT_TRUE(waitUntil([&] { return !view->tile(0)->showsProgress(); }));
    EXPECT_EQ(view->tile(0)->preview()->immediateImage()->size(), QSize(48, 32));

    // One photograph: three empty slots.
    controller->setCurrentIndex(5);
    EXPECT_EQ(label(0), QStringLiteral("P6.ARW, 1 star, rejected, photo 6 of 6"));
    EXPECT_EQ(label(1), QStringLiteral("Empty comparison slot"));
}

TEST_F(CompareViewTest, ATileOfAFileThePreviewRunCouldNotReadSaysSoInsteadOfLoadingForEver)
{
    // A damaged JPEG catalogued as a scan would, through a real preview run,
    // beside a photograph no run has tried yet.
    writeTestJPEG(shoot.root / "whole.jpg", TestJPEG{.width = 320, .height = 240});
    // Only the broken copy is put in the catalogue; whole.jpg is just the source it is cut from.
    // The preview run thus has one file to try, and exactly one failure is expected below.
    writeTruncatedCopy(shoot.root / "whole.jpg", shoot.root / "broken.jpg", 300);
    shoot.insertImage(shoot.scannedRecord("broken.jpg", ShootCatalogue::Identity::optional));
    ASSERT_TRUE(waitForFuture(shoot.state->previewService().generatePreviews(shoot.project, shoot.root, shoot.database,
                                                                             shoot.state->previewHost()),
                              120'000));
    ASSERT_EQ(shoot.state->previewProgress().failed, 1);
    // Added after the run has ended, so it has neither previews nor a recorded failure and its
    // tile must still count as waiting.
    shoot.addImage("later.ARW");
    controller = shoot.controller();
    ASSERT_TRUE(waitForFuture(controller->reload()));
    controller->setMode(CullViewMode::compare);
    view = std::make_unique<CompareView>(*controller, preferences, cache);
    view->resize(1000, 700);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    deliverPostedEvents();

    // Finds a tile by file name, so the test does not depend on the order in which the list sorts
    // the two. Slots without an image are passed over, and null means that no tile shows the file.
    const auto tileOf = [&](const std::string &name) -> CompareTile * {
        for (int slot = 0; slot < 4; ++slot)
            if (view->tile(slot)->state().image && view->tile(slot)->state().image->filename == name)
                return view->tile(slot);
        return nullptr;
    };
    CompareTile *broken = tileOf("broken.jpg");
    CompareTile *later = tileOf("later.ARW");
    ASSERT_TRUE(broken && later);
    ASSERT_TRUE(broken->failure());
    EXPECT_EQ(broken->failure()->reason,
              QStringLiteral("The file could not be read: it is damaged, or larger than Quillmere can open."));
    EXPECT_FALSE(broken->showsProgress()) << "nothing is coming: no spinner";
    EXPECT_EQ(broken->toolTip(), QStringLiteral("Couldn\u2019t read this file. ") + broken->failure()->reason);
    EXPECT_FALSE(later->failure());
    EXPECT_TRUE(later->showsProgress());
    EXPECT_TRUE(later->toolTip().isEmpty());

    // The unreadable tile draws its warning in orange; the waiting one does not.
    const auto orangeShare = [](CompareTile *tile) {
        // Counts the pixels of the drawn tile that lie close to the warning orange. The tolerance
        // lets blended edges count too, and the checks below ask for a clear presence or none, not
        // an exact number.
        const QImage shot = tile->grab().toImage();
        const QColor orange = QMPalette::systemOrange.resolve(true);
        int hits = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                hits += closeColour(shot.pixelColor(x, y), orange, 30) ? 1 : 0;
        return hits;
    };
    EXPECT_GT(orangeShare(broken), 100);
    EXPECT_EQ(orangeShare(later), 0);
}

TEST_F(CompareViewTest, TilesShareTheAreaInFour)
{
    // Three gaps of 8 are taken off before halving: (1000 - 24) / 2 = 488 and (700 - 24) / 2 =
    // 338. In the second case the width, 20 - 24, would be negative and is held at 0, while the
    // height is (30 - 24) / 2 = 3.
    EXPECT_EQ(CompareView::tileSize({1000, 700}), QSizeF(488, 338));
    EXPECT_EQ(CompareView::tileSize({20, 30}), QSizeF(0, 3));
    open(4, 0);
    EXPECT_EQ(view->tile(0)->geometry(), QRect(8, 8, 488, 338));
    // The second column starts after a gap, a tile and another gap: 8 + 488 + 8 = 504. The second
    // row likewise starts at 8 + 338 + 8 = 354.
    EXPECT_EQ(view->tile(1)->geometry(), QRect(504, 8, 488, 338));
    EXPECT_EQ(view->tile(2)->geometry(), QRect(8, 354, 488, 338));
    EXPECT_EQ(view->tile(3)->geometry(), QRect(504, 354, 488, 338));
}

TEST_F(CompareViewTest, ClickingATileMakesItActiveAndAnnouncesItOnce)
{
    open(6, 0);
    EXPECT_TRUE(shoot.announcements.empty()); // entering compare mode says nothing
    clickTile(1);
    EXPECT_EQ(controller->compareActiveTile(), 1);
    // The active tile moves within the group; the current photograph, which decides where the
    // group starts, stays.
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_EQ(shoot.announcements, (std::vector<QString>{"P2.ARW, active comparison photo"}));
    // A click on the tile that is already active changes nothing, so the count must stay at one.
    clickTile(1);
    EXPECT_EQ(shoot.announcements.size(), 1u);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(view->tile(1))->state().selected);

    // Stepping on announces; a change while the mode is another says nothing.
    controller->stepCompareTile(true);
    EXPECT_EQ(shoot.announcements.back(), QStringLiteral("P3.ARW, active comparison photo"));
    // The active tile changes from 2 to 0 here, but outside compare mode, so the two announcements
    // so far remain the only ones.
    controller->setMode(CullViewMode::loupe);
    controller->setCompareActiveTile(0);
    EXPECT_EQ(shoot.announcements.size(), 2u);
}

TEST_F(CompareViewTest, FocusCropInsetFollowsThePreferenceAndTheStoredFile)
{
    open(4, 0);
    preferences.setFocusMonitorVisible(true);
    EXPECT_TRUE(view->tile(0)->focusCrop()->isHidden()); // no crop stored yet

    const std::filesystem::path crop =
        FocusService::focusCropPath(shoot.root, shoot.project.id, controller->images()[0]);
    writeTestJPEG(crop, TestJPEG{.width = 80, .height = 60});
    // Writing the crop does not by itself show it in this test; switching the preference off and
    // on makes the view look for the file again.
    preferences.setFocusMonitorVisible(false);
    preferences.setFocusMonitorVisible(true);
    // Found off the main thread, shown once the answer is back.
    ASSERT_TRUE(waitUntil([&] { return !view->tile(0)->focusCrop()->isHidden(); }));
    // The inset is 120 by 90 and sits 6 from the right and bottom edges of a 488 by 338 tile, so
    // its corner is at 362, 242.
    EXPECT_EQ(view->tile(0)->focusCrop()->geometry(), QRect(488 - 6 - 120, 338 - 6 - 90, 120, 90));
    EXPECT_EQ(view->tile(0)->focusCrop()->request().paths, (std::vector<std::string>{crop.string()}));
    // Only the first photograph has a stored crop, so its neighbour shows none although the
    // preference is on.
    EXPECT_TRUE(view->tile(1)->focusCrop()->isHidden());
    ASSERT_TRUE(waitUntil([&] { return view->tile(0)->focusCrop()->immediateImage().has_value(); }));

    preferences.setFocusMonitorVisible(false);
    EXPECT_TRUE(view->tile(0)->focusCrop()->isHidden());
}

} // namespace
} // namespace quillmere
