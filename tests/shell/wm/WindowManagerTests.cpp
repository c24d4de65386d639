// Windows under a real window manager (openbox) on a laptop's screen of
// 1366 x 768 with a 32-pixel panel, read back with the X tools: the whole of
// each window, title bar included, lies on the screen's free area; the main
// window opens whether the window manager comes up before it, with it,
// after it or never; it can be made small enough to fit. The program itself
// runs under openbox for the windows it opens in-process, and starts the
// real application in X sessions of its own for the rest.

#include "fixtures/DNGWriter.h"
#include "fixtures/Fixtures.h"
#include "fixtures/WindowManagerSession.h"
#include "fixtures/XvfbDisplay.h"
#include "focus/FocusShoot.h"
#include "handoff/LightroomPluginSetupView.h"
#include "handoff/RatingsTransferView.h"
#include "loupe/RAWFocusInspector.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/MainWindow.h"
#include "shell/QuillmereApp.h"
#include "sync/SyncShoot.h"
#include "ui/UITestSupport.h"

#include "focus/ExifToolService.h"
#include "focus/FocusService.h"

#include <QAbstractScrollArea>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

QT_BEGIN_NAMESPACE
// Rectangles and sizes as gtest prints them in a failure.
inline void PrintTo(const QRect &rect, std::ostream *out)
{
    *out << rect.width() << "x" << rect.height() << "+" << rect.x() << "+" << rect.y();
}
inline void PrintTo(const QSize &size, std::ostream *out)
{
    *out << size.width() << "x" << size.height();
}
QT_END_NAMESPACE

namespace quillmere {
namespace {

using namespace quillmere::testing;

constexpr int screenWidth = 1366, screenHeight = 768, panelHeight = 32;
const QRect screenWithPanel(0, 0, screenWidth, screenHeight - panelHeight);

// --- the application, started in a session of its own ---

enum class WindowManagerStart { before, together, after, never };

struct StartUp {
    const char *name;
    WindowManagerStart windowManager;
    bool panel;
};

std::ostream &operator<<(std::ostream &out, const StartUp &c)
{
    return out << c.name;
}

// One X server with whatever the case asks for around the application.
class Session {
public:
    Session() { m_display.SetUp(); }
    ~Session()
    {
        m_application.reset();
        m_openbox.reset();
        m_panel.reset();
        m_display.TearDown();
    }

    const std::string &display() const { return m_display.display(); }
    void addPanel() { m_panel = std::make_unique<DockPanel>(display(), screenWidth, screenHeight, panelHeight); }
    void startWindowManager() { m_openbox = std::make_unique<Openbox>(display(), m_home); }
    const Openbox &windowManager() const { return *m_openbox; }
    void startApplication()
    {
        std::vector<std::string> environment = m_home.environment(display());
        environment.push_back("QT_QPA_PLATFORM=xcb");
        m_application = std::make_unique<BackgroundProgram>(std::vector<std::string>{(binDir() / "Quillmere").string()},
                                                            environment, m_home / "quillmere.log");
    }
    bool applicationRunning() const { return m_application && m_application->running(); }
    std::string applicationLog() const { return readFile(m_home / "quillmere.log"); }

    // The application's main window once it is on screen; 0 when it did not
    // come on screen in time.
    std::uint32_t waitForMainWindow()
    {
        std::uint32_t window = 0;
        pollUntil([&] {
            const std::vector<std::uint32_t> shown = viewableWindows(display(), "^Quillmere$");
            window = shown.empty() ? 0 : shown.front();
            return window != 0 || !applicationRunning();
        });
        return window;
    }

private:
    XvfbDisplay m_display{"1366x768x24", false};
    SessionHome m_home;
    std::unique_ptr<DockPanel> m_panel;
    std::unique_ptr<Openbox> m_openbox;
    std::unique_ptr<BackgroundProgram> m_application;
};

class ApplicationStartUp : public ::testing::TestWithParam<StartUp> {};

TEST_P(ApplicationStartUp, TheMainWindowComesOnScreenWhollyInsideTheFreeAreaAndCanBeMadeSmallEnoughToFit)
{
    const StartUp &c = GetParam();
    Session session;
    if (c.panel)
        session.addPanel();
    switch (c.windowManager) {
    case WindowManagerStart::before:
        session.startWindowManager();
        ASSERT_TRUE(session.windowManager().waitUntilManaging());
        session.startApplication();
        break;
    case WindowManagerStart::together:
        session.startWindowManager();
        session.startApplication();
        ASSERT_TRUE(session.windowManager().waitUntilManaging());
        break;
    case WindowManagerStart::after:
        session.startApplication();
        ASSERT_NE(session.waitForMainWindow(), 0u) << session.applicationLog();
        session.startWindowManager();
        ASSERT_TRUE(session.windowManager().waitUntilManaging());
        break;
    case WindowManagerStart::never: session.startApplication(); break;
    }

    const std::uint32_t window = session.waitForMainWindow();
    ASSERT_NE(window, 0u) << "the main window never came on screen\n" << session.applicationLog();
    const bool managed = c.windowManager != WindowManagerStart::never;
    const QRect expectedArea = managed && c.panel ? screenWithPanel : QRect(0, 0, screenWidth, screenHeight);
    ASSERT_TRUE(pollUntil([&] { return workArea(session.display()) == expectedArea; }))
        << "the free area is " << ::testing::PrintToString(workArea(session.display()));

    // The window manager may frame the window, and the free area shrink,
    // after the window is shown; the window follows.
    std::optional<WindowFrame> frame;
    const bool fits = pollUntil([&] {
        frame = windowFrame(session.display(), window);
        return frame && (!managed || !frame->extents.isNull()) && expectedArea.contains(frame->frame());
    });
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(fits) << "frame " << ::testing::PrintToString(frame->frame()) << " outside "
                      << ::testing::PrintToString(expectedArea) << "\n"
                      << session.applicationLog();
    // As wide as the window asks to be, as tall as the free area allows.
    EXPECT_EQ(frame->inside.width(), MainWindow::defaultSize.width());
    EXPECT_EQ(frame->frame().height(), expectedArea.height());

    const std::optional<QSize> minimum = minimumWindowSize(session.display(), window);
    ASSERT_TRUE(minimum.has_value());
    const QSize smallestFramed = minimum->grownBy(frame->extents);
    EXPECT_TRUE(expectedArea.size().expandedTo(smallestFramed) == expectedArea.size())
        << "the smallest framed window is " << ::testing::PrintToString(smallestFramed);
    EXPECT_EQ(minimum->width(), MainWindow::minimumContentSize.width());
    EXPECT_TRUE(session.applicationRunning()) << session.applicationLog();
}

INSTANTIATE_TEST_SUITE_P(
    Laptop, ApplicationStartUp,
    ::testing::Values(StartUp{"WindowManagerFirstWithPanel", WindowManagerStart::before, true},
                      StartUp{"WindowManagerFirst", WindowManagerStart::before, false},
                      StartUp{"WindowManagerAtTheSameMomentWithPanel", WindowManagerStart::together, true},
                      StartUp{"WindowManagerAfterTheWindowIsShownWithPanel", WindowManagerStart::after, true},
                      StartUp{"NoWindowManager", WindowManagerStart::never, false}),
    [](const ::testing::TestParamInfo<StartUp> &info) { return std::string(info.param.name); });

TEST(ApplicationStartUpRace, AMapRequestDroppedByAWindowManagerStillComingUpIsSentAgain)
{
    Session session;
    session.addPanel();
    std::uint32_t asked = 0;
    {
        // Holds the screen as a window manager in the middle of coming up,
        // and loses the window's first request to be shown.
        MapRequestSink startingUp(session.display());
        ASSERT_TRUE(startingUp.redirecting());
        session.startApplication();
        asked = startingUp.dropNextMapRequest().window;
        ASSERT_NE(asked, 0u) << session.applicationLog();
    }
    session.startWindowManager();
    ASSERT_TRUE(session.windowManager().waitUntilManaging());

    const std::uint32_t window = session.waitForMainWindow();
    ASSERT_EQ(window, asked) << "the main window never came on screen\n" << session.applicationLog();
    std::optional<WindowFrame> frame;
    EXPECT_TRUE(pollUntil([&] {
        frame = windowFrame(session.display(), window);
        return frame && !frame->extents.isNull() && screenWithPanel.contains(frame->frame());
    })) << ::testing::PrintToString(frame ? frame->frame() : QRect())
        << "\n"
        << session.applicationLog();
}

TEST(ApplicationFrame, AWindowManagerThatTellsTheFrameBeforehandHasTheMainWindowAskForItsPlaceAtOnce)
{
    Session session;
    const QMargins frame(1, 20, 1, 5); // openbox's
    std::optional<MapRequestSink> manager;
    manager.emplace(session.display());
    ASSERT_TRUE(manager->redirecting());
    manager->answerFrameExtents(frame);
    session.startApplication();
    const MapRequestSink::Request asked = manager->dropNextMapRequest();
    ASSERT_NE(asked.window, 0u) << session.applicationLog();
    // The window, framed, fills the screen's height and not a pixel more,
    // before it is ever shown.
    const QRect framed = asked.geometry.marginsAdded(frame);
    EXPECT_TRUE(QRect(0, 0, screenWidth, screenHeight).contains(framed)) << ::testing::PrintToString(framed);
    EXPECT_EQ(framed.height(), screenHeight);
    EXPECT_EQ(asked.geometry.width(), MainWindow::defaultSize.width());
    manager.reset();
}

// --- windows this program opens, under the window manager of its own X server ---

// Registered after the X server (and so started after it, stopped before
// it): openbox and the panel, both up before any window is made. This
// program connects to the server first, as an application started with its
// window manager does; Qt then takes nothing of what the window manager
// offers from the start.
class DesktopEnvironment : public ::testing::Environment {
public:
    explicit DesktopEnvironment(const XvfbDisplay &display) : m_display(display) {}
    void SetUp() override
    {
        widgetApplication();
        m_panel = std::make_unique<DockPanel>(m_display.display(), screenWidth, screenHeight, panelHeight);
        ASSERT_TRUE(m_panel->created());
        m_openbox = std::make_unique<Openbox>(m_display.display(), m_home);
        ASSERT_TRUE(m_openbox->waitUntilManaging());
        ASSERT_TRUE(pollUntil([this] { return workArea(m_display.display()) == screenWithPanel; }));
    }
    void TearDown() override
    {
        m_openbox.reset();
        m_panel.reset();
    }
    // Stops the window manager and starts another, which frames the windows
    // already on screen anew, as after a desktop session's window manager
    // came up late or was replaced.
    void restartWindowManager()
    {
        m_openbox.reset();
        ASSERT_TRUE(pollUntil([this] { return !Openbox::managingScreen(m_display.display()); }));
        m_openbox = std::make_unique<Openbox>(m_display.display(), m_home);
        ASSERT_TRUE(m_openbox->waitUntilManaging());
        ASSERT_TRUE(pollUntil([this] { return workArea(m_display.display()) == screenWithPanel; }));
    }

private:
    const XvfbDisplay &m_display;
    SessionHome m_home;
    std::unique_ptr<DockPanel> m_panel;
    std::unique_ptr<Openbox> m_openbox;
};

XvfbDisplay *const display =
    static_cast<XvfbDisplay *>(::testing::AddGlobalTestEnvironment(new XvfbDisplay("1366x768x24")));
DesktopEnvironment *const desktop =
    static_cast<DesktopEnvironment *>(::testing::AddGlobalTestEnvironment(new DesktopEnvironment(*display)));

// The window is on screen and framed, and its frame lies in the free area.
void expectFramedInFreeArea(const QWidget *window, const char *name)
{
    std::optional<WindowFrame> frame;
    const bool fits = pollUntil([&] {
        QCoreApplication::processEvents();
        frame = windowFrame(display->display(), static_cast<std::uint32_t>(window->winId()));
        return frame && frame->viewable && !frame->extents.isNull() && screenWithPanel.contains(frame->frame());
    });
    ASSERT_TRUE(frame.has_value()) << name;
    EXPECT_TRUE(fits) << name << ": frame " << ::testing::PrintToString(frame->frame()) << " outside "
                      << ::testing::PrintToString(screenWithPanel);
}

class FramedWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        app = std::make_unique<QuillmereApp>(nullptr, env.registry(), &env.preferences());
        app->showMainWindowIfClosed();
        main = app->mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
        expectFramedInFreeArea(main, "main");
    }
    void TearDown() override
    {
        app.reset();
        deliverPostedEvents();
    }

    UIEnvironment env;
    BackgroundDrain drain;
    std::unique_ptr<QuillmereApp> app;
    MainWindow *main = nullptr;
};

class RAWDetailSheet : public FramedWindows, public ::testing::WithParamInterface<bool> {};

TEST_P(RAWDetailSheet, FitsTheFreeAreaWithItsTitleBar)
{
    if (GetParam()) {
        // The main window is framed again after it came on screen.
        desktop->restartWindowManager();
        expectFramedInFreeArea(main, "main, framed anew");
    }
    FocusShoot shoot;
    std::filesystem::create_directories(shoot.path("day"));
    ASSERT_TRUE(writeDNGFile(shoot.path("day/IMG_0001.dng"), {}));
    const ImageRecord image = shoot.catalogue("day/IMG_0001.dng");
    ExifToolService noExifTool{std::nullopt};
    CatalogueWorkGate gate;
    FocusService service{noExifTool, gate};

    QDialog *sheet = RAWFocusInspector::present(main, service, image, shoot.root, shoot.database);
    auto *panel = sheet->findChild<RAWFocusInspector *>();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    ASSERT_TRUE(waitUntil([&] { return !panel->isLoading(); }, 60000));
    expectFramedInFreeArea(sheet, "RAW detail");
    // Its whole content shows: nothing is cut off at the bottom.
    EXPECT_TRUE(sheet->rect().contains(panel->geometry()));
    EXPECT_GE(panel->height(), panel->minimumSizeHint().height());
    sheet->reject();
    deliverPostedEvents();
}

INSTANTIATE_TEST_SUITE_P(Laptop, RAWDetailSheet, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &info) {
    return std::string(info.param ? "WindowManagerRestartedAfterTheMainWindowShowed" : "WindowManagerFirst");
});

TEST_F(FramedWindows, EveryOtherWindowOpensWhollyInsideTheFreeArea)
{
    for (const char *scene : {QuillmereApp::settingsSceneID, QuillmereApp::thirdPartyNoticesSceneID,
                              QuillmereApp::lightroomPluginSetupSceneID}) {
        app->openWindow(QString::fromLatin1(scene));
        QWidget *window = app->sceneWindow(QString::fromLatin1(scene));
        ASSERT_NE(window, nullptr) << scene;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window)) << scene;
        expectFramedInFreeArea(window, scene);
        window->close();
        deliverPostedEvents();
    }
}

// Scrolls the area around `control` only as far as a user would to reach
// it: until it just shows at the bottom edge. Then presses it.
void scrollToAndPress(QPushButton *control)
{
    ASSERT_NE(control, nullptr);
    deliverPostedEvents();
    for (QWidget *up = control->parentWidget(); up; up = up->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(up); area && area->widget()) {
            const int bottom = control->mapTo(area->widget(), QPoint(0, control->height())).y();
            area->verticalScrollBar()->setValue(bottom - area->viewport()->height());
        }
    }
    deliverPostedEvents();
    QTest::mouseClick(control, Qt::LeftButton);
}

// `line` shows whole in every scrolling area around it, as they are
// scrolled now.
bool inView(const QWidget *line)
{
    if (!line->isVisible() || line->height() == 0)
        return false;
    for (const QWidget *up = line->parentWidget(); up; up = up->parentWidget())
        if (auto *area = qobject_cast<const QAbstractScrollArea *>(up))
            if (!area->viewport()->rect().contains(QRect(line->mapTo(area->viewport(), QPoint()), line->size())))
                return false;
    return true;
}

TEST_F(FramedWindows, OpenLightroomClassicsNotFoundMessageComesIntoView)
{
    SyncShoot shoot;
    shoot.rate(shoot.photo("A.CR2"), 3);
    AppState &state = app->appState();
    state.setRootPath(shoot.root);
    state.setProject(shoot.project);
    state.setDatabase(shoot.database);
    state.setWorkflowStep(WorkflowStep::sync);
    RatingsTransferView *page = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        page = main->contentView()->findChild<RatingsTransferView *>();
        return page && page->isVisible();
    }));
    scrollToAndPress(page->openLightroomButton());
    QLabel *notFound = page->findChild<QLabel *>(QStringLiteral("launchErrorLine"));
    ASSERT_NE(notFound, nullptr);
    EXPECT_TRUE(waitUntil([&] { return inView(notFound); }, 10000))
        << "on the Sync page the message is out of sight: " << notFound->text().toStdString();

    app->openWindow(QString::fromLatin1(QuillmereApp::lightroomPluginSetupSceneID));
    auto *setup = qobject_cast<LightroomPluginSetupView *>(
        app->sceneWindow(QString::fromLatin1(QuillmereApp::lightroomPluginSetupSceneID)));
    ASSERT_NE(setup, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(setup));
    // Made as short as it may be, the window scrolls; its look for an
    // installed copy has ended, so nothing above the button moves.
    ASSERT_TRUE(waitForFuture(setup->lastPreparation()));
    setup->resize(setup->width(), setup->minimumHeight());
    ASSERT_TRUE(
        waitUntil([&] { return setup->height() == setup->minimumHeight() && !setup->installer().isWorking(); }));
    scrollToAndPress(setup->openLightroomButton());
    EXPECT_TRUE(waitUntil([&] { return inView(setup->launchErrorLabel()); }, 10000))
        << "in the plug-in setup window the message is out of sight";
    // The application goes before the shoot it has open.
    app.reset();
    deliverPostedEvents();
}

} // namespace
} // namespace quillmere
