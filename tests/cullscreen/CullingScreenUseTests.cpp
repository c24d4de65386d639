// The culling screen as a user handles it with mouse and keyboard together:
// clicks anywhere on the screen leave the keys with its key map, the
// information panel shows its rows in every mode that has one, and the
// loupe's controls follow the photograph and the application's work. A
// real catalogue on disk, real preview files and a real application state.

#include "culling/CullingTestSupport.h"
#include "cullscreen/CullModeViews.h"
#include "cullscreen/CullingView.h"
#include "design/QMPalette.h"
#include "grid/CompareView.h"
#include "grid/GridView.h"
#include "grid/ImageInfoOverlay.h"
#include "keeper/PlayModeView.h"
#include "loupe/LoupeControls.h"
#include "loupe/LoupeView.h"
#include "loupe/LoupeZoom.h"
#include "loupe/RAWFocusInspector.h"
#include "shell/AppStateHosts.h"
#include "ui/UITestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

// Each test fills the catalogue, calls show() and then drives the one screen held in view. Keys go
// through the window and clicks go to real widgets, so keyboard focus is part of what is tested.
class CullingScreenUse : public ::testing::Test {
protected:
    // One fixed style for the whole application, so that sizes and the way controls answer a click
    // do not vary with the platform's own style. QApplication takes ownership of the style object.
    void SetUp() override { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }
    // The view is null when a test stopped before show(). Otherwise a reload is awaited while its
    // controller still exists, then the screen goes, and the remaining background work is drained
    // before the catalogue does.
    void TearDown() override
    {
        if (view)
            waitForFuture(view->controller().reload());
        view.reset();
        drainBackgroundWork();
    }

    // JPEG photographs with real screen and compare previews.
    void addPhotographs(int count)
    {
        for (int i = 0; i < count; ++i) {
            shoot.addImage(photoName(i), i);
            shoot.addPreviews(photoName(i), {360, 240}, {180, 120});
        }
        // The application state is given the same total as the catalogue now holds.
        ScanProgress scan;
        scan.totalFound = count;
        shoot.state->setScanProgress(scan);
    }

    // A fresh screen as the workspace makes it, set up by `prepare` before it
    // first shows, once its list is loaded.
    CullingView &show(std::size_t expected, const std::function<void(CullingView &)> &prepare = {})
    {
        // The prepare step runs between construction and the first show, which lets a test install
        // a callback such as setOpenWindow before anything is visible. An empty function is
        // skipped.
        view = std::make_unique<CullingView>(host, env.preferences());
        if (prepare)
            prepare(*view);
        view->resize(1280, 820);
        view->show();
        view->activateWindow();
        // Keys sent to the window reach the focus widget, and that needs an active window. These
        // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        EXPECT_TRUE(waitUntil([&] { return view->controller().images().size() == expected; }));
        // A full list is not yet the end of loading, so the scheduled load is awaited as well
        // before the test acts.
        EXPECT_TRUE(waitForFuture(view->controller().scheduledLoad()));
        return *view;
    }

    CullController &controller() { return view->controller(); }
    // The click goes to the window handle, not to a chosen widget, so Qt delivers it to whatever
    // holds the focus. Sending it straight to the view would hide a control that had taken the
    // keys.
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(view->windowHandle(), k, modifiers); }
    void key(char c, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(view->windowHandle(), c, modifiers); }
    void pickMode(CullViewMode mode)
    {
        // Clicks the real segment of the mode picker rather than setting the mode on the
        // controller. A failed ASSERT leaves just this helper, and the calling test carries on.
        QTest::mouseClick(view->modePicker()->segment(mode), Qt::LeftButton);
        ASSERT_EQ(controller().mode(), mode);
    }

    // The panel is tall enough for every section it lists, up to its cap and
    // the room below its top.
    static bool showsEveryRow(const ImageInfoOverlay *panel)
    {
        // Made for polling: a panel that is absent, hidden or still loading counts as not ready
        // rather than as an error.
        if (!panel || !panel->isVisible() || panel->isLoading())
            return false;
        // Section widgets are recognised by the prefix of their object name, and their number must
        // match the panel's own list. No sections at all is a failure, so an empty panel cannot
        // pass.
        const auto sections = panel->findChildren<QWidget *>(QRegularExpression(QStringLiteral("^section:")));
        if (sections.empty() || sections.size() != std::ptrdiff_t(panel->sections().size()))
            return false;
        int bottom = 0;
        for (const QWidget *section : sections) {
            if (!section->isVisible() || section->height() == 0)
                return false;
            // The lowest bottom edge of all sections, in the panel's coordinates.
            bottom = std::max(bottom, section->mapTo(panel, QPoint(0, section->height())).y());
        }
        // In Play the room ends where the bottom panel's begins.
        const QWidget *screen = panel->parentWidget();
        // The limit is the screen's full height unless a play bar is shown. With a screen 800
        // high, the bar's parent starting at 700 and the panel at 60, the room is 640; sections
        // ending at 500 then ask for a height of 500, or less if the cap is lower.
        int limit = screen->height();
        if (const QWidget *bar = findShown<QWidget>(screen, QStringLiteral("playControlBar")))
            limit = bar->parentWidget()->mapTo(screen, QPoint()).y();
        const int room = limit - panel->y();
        return panel->height() >= std::min({bottom, ImageInfoOverlay::maximumPanelHeight, room});
    }

    // Text for a failed wait: the panel's height against its size hint, and where each section
    // ends, which tells a clipped panel from one still loading. It is evaluated only when the
    // assertion fails.
    static std::string describe(const ImageInfoOverlay *panel)
    {
        if (!panel)
            return "no panel";
        std::string text = "panel " + std::to_string(panel->height()) + " px high, asks for "
            + std::to_string(panel->sizeHint().height()) + (panel->isLoading() ? ", loading" : "") + "; sections";
        for (const QWidget *section : panel->findChildren<QWidget *>(QRegularExpression(QStringLiteral("^section:"))))
            text += " " + section->objectName().toStdString() + (section->isVisible() ? "" : " (hidden)") + " to "
                + std::to_string(section->mapTo(panel, QPoint(0, section->height())).y());
        return text;
    }

    // The order matters: host is built from shoot.state and the view from host and env, so view
    // stays last and is destroyed first.
    UIEnvironment env;
    CullShoot shoot;
    AppStateCullScreenHost host{*shoot.state};
    std::unique_ptr<CullingView> view;
};

// Follows the panel through three photographs: 0 and 1 in the loupe, then 2 in Play. Each change
// asks for the new filename as well as full height, since the panel of the previous photograph
// could already satisfy the height alone.
TEST_F(CullingScreenUse, TheInformationPanelShowsEveryRowInTheLoupeAndInPlay)
{
    addPhotographs(3);
    show(3);
    key('i');
    ASSERT_TRUE(waitUntil([&] { return showsEveryRow(view->loupeView()->informationLayer()); }))
        << describe(view->loupeView()->informationLayer());
    key(Qt::Key_Right);
    ASSERT_TRUE(waitUntil([&] {
        const ImageInfoOverlay *panel = view->loupeView()->informationLayer();
        return panel && panel->inputs().image && panel->inputs().image->filename == photoName(1)
            && showsEveryRow(panel);
    }));

    pickMode(CullViewMode::play);
    PlayModeView *play = view->playView();
    // The next arrow goes to the focus widget, so the test waits until the play view holds the
    // focus after the click on the picker.
    ASSERT_TRUE(waitUntil([&] { return play->hasFocus(); }));
    auto *panel = play->findChild<ImageInfoOverlay *>();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(waitUntil([&] { return showsEveryRow(panel); })) << describe(panel);
    key(Qt::Key_Right);
    ASSERT_TRUE(waitUntil([&] {
        return panel->inputs().image && panel->inputs().image->filename == photoName(2) && showsEveryRow(panel);
    }));
}

// Each stage clicks something that could take the focus, then presses an arrow and checks that the
// photograph or tile moved. The index carries over from stage to stage: 3 to 5 in the grid, back
// to 4 and to 5 again, 6 and 5 in the loupe, then tiles 1 and 2 in compare.
TEST_F(CullingScreenUse, ClicksAnywhereOnTheScreenLeaveTheKeysWithItsKeyMap)
{
    addPhotographs(12);
    show(12);
    const auto &images = controller().images();

    // The grid: a tile, the empty space of the scroll area, the size slider.
    key('g');
    auto *grid = qobject_cast<GridView *>(view->modeContent());
    ASSERT_NE(grid, nullptr);
    // A tile can be null until the grid has made it, so it is awaited before the click.
    ASSERT_TRUE(waitUntil([&] { return grid->tile(images[3].id) != nullptr; }));
    QTest::mouseClick(grid->tile(images[3].id), Qt::LeftButton);
    ASSERT_EQ(controller().currentIndex(), 3);
    key(Qt::Key_Right);
    EXPECT_EQ(controller().currentIndex(), 4) << "the arrow after a click on a tile moves the photograph";
    QWidget *space = grid->scrollArea()->viewport();
    // Four pixels in from the bottom right corner of the viewport, away from the tiles.
    QTest::mouseClick(space, Qt::LeftButton, {}, QPoint(space->width() - 4, space->height() - 4));
    key(Qt::Key_Right);
    EXPECT_EQ(controller().currentIndex(), 5);
    QSlider *slider = grid->sizeSlider();
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() / 2, slider->height() / 2));
    // Read after the click, because the click itself may change the value. What must not change it
    // is the Left key, which a focused slider would take as a step down.
    const int size = slider->value();
    key(Qt::Key_Left);
    EXPECT_EQ(controller().currentIndex(), 4) << "Left after a click on the slider moves the photograph";
    EXPECT_EQ(slider->value(), size) << "and leaves the thumbnail size";
    key(Qt::Key_Right, Qt::NoModifier);
    EXPECT_EQ(controller().currentIndex(), 5);

    // The loupe: the photograph and a chip of its bar.
    key('l');
    ASSERT_EQ(view->modeContent(), view->loupeView());
    QTest::mouseClick(view->loupeView(), Qt::LeftButton, {}, view->loupeView()->rect().center());
    key(Qt::Key_Right);
    EXPECT_EQ(controller().currentIndex(), 6);
    QTest::mouseClick(view->loupeView()->fitChip(), Qt::LeftButton);
    key(Qt::Key_Left);
    EXPECT_EQ(controller().currentIndex(), 5);

    // Compare: a click on a tile makes it active, the arrow steps on.
    key('c');
    auto *compare = qobject_cast<CompareView *>(view->modeContent());
    ASSERT_NE(compare, nullptr);
    // The click makes tile 1 active, so the arrow must continue from there to 2 rather than from
    // the tile that was active before.
    QTest::mouseClick(compare->tile(1), Qt::LeftButton);
    ASSERT_EQ(controller().compareActiveTile(), 1);
    key(Qt::Key_Right);
    EXPECT_EQ(controller().compareActiveTile(), 2);
    EXPECT_TRUE(view->hasFocus());
}

// The pill must follow the work ticket while the photograph stays the same, so its state cannot
// come from a refresh caused by moving to another one.
TEST_F(CullingScreenUse, RAWOneToOneFollowsTheApplicationsWorkLiveAndItsInspectorOpensTheLicenceNotices)
{
    for (const char *name : {"DSC_0001.ARW", "DSC_0002.ARW"}) {
        shoot.addImage(name, 0);
        shoot.addPreviews(name, {360, 240}, {180, 120});
    }
    ScanProgress scan;
    scan.totalFound = 2;
    shoot.state->setScanProgress(scan);
    QStringList opened;

    // The screen comes up while the application works on the catalogue.
    CatalogueWorkTicket work = shoot.state->catalogueWork().tryBegin();
    ASSERT_TRUE(work);
    show(2, [&](CullingView &screen) { screen.setOpenWindow([&](const QString &id) { opened << id; }); });
    LoupeCapsuleButton *pill = view->loupeView()->rawInspectionPill();
    ASSERT_TRUE(pill->isVisible());
    EXPECT_FALSE(pill->isEnabled());
    // Remembered to prove further down that no photograph change took part in enabling or
    // disabling the pill.
    const std::string shown = controller().currentImage()->id;

    // The work ends and starts again on the same photograph: the pill follows.
    work.end();
    ASSERT_TRUE(waitUntil([&] { return shoot.state->isIdle(); })) << shoot.state->coreCatalogWorkCount();
    EXPECT_TRUE(pill->isEnabled());
    work = shoot.state->catalogueWork().tryBegin();
    ASSERT_TRUE(work);
    EXPECT_FALSE(pill->isEnabled());
    // A click on the disabled pill must open nothing, which the lookup of the inspector confirms.
    QTest::mouseClick(pill, Qt::LeftButton);
    EXPECT_EQ(view->findChild<RAWFocusInspector *>(), nullptr);
    work.end();
    ASSERT_EQ(controller().currentImage()->id, shown);

    QTest::mouseClick(pill, Qt::LeftButton);
    RAWFocusInspector *inspector = nullptr;
    // The lambda stores the inspector it finds, so the pointer is ready for use once the wait
    // succeeds.
    ASSERT_TRUE(waitUntil([&] { return (inspector = view->findChild<RAWFocusInspector *>()) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(inspector->window()));
    QTest::mouseClick(inspector->aboutButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return inspector->aboutPopover() && inspector->aboutPopover()->isVisible(); }));
    QTest::mouseClick(inspector->licencesButton(), Qt::LeftButton);
    // Comparing the whole list also shows that the button asked for exactly one window.
    EXPECT_EQ(opened, QStringList{QStringLiteral("third-party-notices#LICENSE.CDDL")});
    inspector->window()->close();
    // Closing must also destroy the inspector, not just hide it, since the lookup would still find
    // a hidden child.
    ASSERT_TRUE(waitUntil([&] { return view->findChild<RAWFocusInspector *>() == nullptr; }));
}

// Zooms in by two ways, the chip and Space, and leaves by two ways, the grid and compare. Both
// returns must end fitted on the same photograph.
TEST_F(CullingScreenUse, TheLoupeComesBackFittedFromTheOtherModes)
{
    addPhotographs(2);
    show(2);
    LoupeView *loupe = view->loupeView();
    QTest::mouseClick(loupe->actualSizeChip(), Qt::LeftButton);
    // Without this the later check would prove nothing, as a loupe that never left fit would pass
    // it. The same holds after Space below.
    ASSERT_FALSE(view->loupeZoomIsFit());
    key('g');
    key('l');
    EXPECT_TRUE(view->loupeZoomIsFit()) << "back from the grid on the same photograph";
    EXPECT_TRUE(loupe->fitChip()->isSelected());

    key(Qt::Key_Space);
    ASSERT_FALSE(view->loupeZoomIsFit());
    key('c');
    key(Qt::Key_Escape);
    // Escape from compare must bring back the very same loupe widget, so the pointer taken at the
    // start is still the one on screen.
    ASSERT_EQ(view->modeContent(), loupe);
    EXPECT_TRUE(view->loupeZoomIsFit()) << "back from compare";
}

} // namespace
} // namespace quillmere::testing
