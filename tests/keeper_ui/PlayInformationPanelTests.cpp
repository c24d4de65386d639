// Play's information panel in the culling screen as the workspace builds
// it, on the virtual X server's laptop screen: the panel stays clear of the
// control bar, and the pointer's wheel over it scrolls its content down to
// the last section.

#include "ModeScreenSupport.h"

#include "cullscreen/CullModeViews.h"
#include "cullscreen/CullingView.h"
#include "grid/ImageInfoOverlay.h"
#include "keeper/PlayModeView.h"
#include "loupe/LoupeView.h"
#include "shell/AppStateHosts.h"

#include <QScrollArea>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Runs one xdotool command on the test's X server.
void xdotool(std::vector<std::string> arguments)
{
    ChildOptions options;
    options.argv = {"/usr/bin/xdotool"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = {"PATH=/usr/bin:/bin", "DISPLAY=" + modeScreenDisplay->display()};
    options.timeoutSeconds = 30;
    const ChildResult done = runChild(options);
    ASSERT_TRUE(done.exited && done.exitStatus == 0) << done.err;
}

QRect globalRect(const QWidget *widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

class InformationPanel : public ::testing::Test {
protected:
    void SetUp() override { useAppearance(QMPalette::Appearance::dark); }
    void TearDown() override
    {
        if (view)
            waitForFuture(view->controller().reload());
        view.reset();
        drainBackgroundWork();
        useAppearance(QMPalette::Appearance::light);
    }

    // The culling screen in `mode`, in its room in the main window on a
    // laptop's screen, with the information panel switched on by its key.
    void show(CullViewMode mode)
    {
        for (int i = 0; i < 3; ++i) {
            shoot.addImage(photoName(i), i);
            shoot.addPreviews(photoName(i), {480, 320}, {240, 160});
        }
        view = std::make_unique<CullingView>(host, env.preferences());
        view->resize(1320, 630);
        view->show();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        ASSERT_TRUE(waitUntil([&] { return view->controller().images().size() == 3; }));
        QTest::mouseClick(view->modePicker()->segment(mode), Qt::LeftButton);
        ASSERT_EQ(view->controller().mode(), mode);
        ASSERT_TRUE(waitUntil([&] { return view->hasFocus() || (view->playView() && view->playView()->hasFocus()); }));
        typeKeys("i");
        ASSERT_TRUE(waitUntil([&] {
            panel = mode == CullViewMode::play ? view->playView()->findChild<ImageInfoOverlay *>()
                                               : view->loupeView()->informationLayer();
            return panel && panel->isVisible() && !panel->isLoading();
        }));
        ASSERT_TRUE(deliverPostedEvents());
    }

    // Turns the wheel over the panel until its last section, the
    // application's own, shows whole in the panel's scrolling area.
    void scrollToTheQuillmereSection()
    {
        auto *scroll = panel->findChild<QScrollArea *>();
        auto *quillmere = panel->findChild<QWidget *>(QStringLiteral("section:Quillmere"));
        ASSERT_NE(scroll, nullptr);
        ASSERT_NE(quillmere, nullptr);
        const auto seen = [&] { return globalRect(scroll->viewport()).contains(globalRect(quillmere)); };
        ASSERT_FALSE(seen()) << "the panel has room for every section; nothing to scroll";

        const QPoint over = panel->mapToGlobal(panel->rect().center());
        xdotool({"mousemove", "--sync", std::to_string(over.x()), std::to_string(over.y())});
        EXPECT_TRUE(waitUntil(
            [&] {
                // Button 5 is the wheel turned towards the user.
                xdotool({"click", "5"});
                return seen();
            },
            20000))
            << "the wheel over the panel never brought its last section into view";
    }

    UIEnvironment env;
    CullShoot shoot;
    AppStateCullScreenHost host{*shoot.state};
    BackgroundDrain drain;
    std::unique_ptr<CullingView> view;
    ImageInfoOverlay *panel = nullptr;
};

TEST_F(InformationPanel, InPlayItStaysClearOfTheControlBarAndItsWheelScrollsToTheQuillmereSection)
{
    show(CullViewMode::play);
    PlayModeView *play = view->playView();
    auto *bar = findShown<QWidget>(play, QStringLiteral("playControlBar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_LE(globalRect(panel).bottom(), globalRect(bar).top()) << "the control bar covers the panel";
    scrollToTheQuillmereSection();
    EXPECT_EQ(view->controller().mode(), CullViewMode::play);
}

TEST_F(InformationPanel, InTheLoupeItsWheelScrollsToTheQuillmereSection)
{
    show(CullViewMode::loupe);
    EXPECT_LE(globalRect(panel).bottom(), globalRect(view->loupeView()->controlBar()).top());
    scrollToTheQuillmereSection();
}

} // namespace
} // namespace quillmere
