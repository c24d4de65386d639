// Renders the start page (with and without recent shoots), the opening page
// part-way through and the workspace (also offline, and on its Generate
// Previews step), in the light and the dark appearance, into PNG files for
// people to look at; the assertions check each page's texts through the
// widget tree, never pixels, and that the window and each page's main
// button are on screen without scrolling. The program runs on a desktop's
// screen and again on a laptop's (1366 x 768); the laptop's files carry the
// screen's size in their names.

#include "design/QMAppearance.h"
#include "design/QMPalette.h"
#include "preferences/Preferences.h"
#include "projects/ProjectOpeningView.h"
#include "projects/ProjectPickerView.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/MainWindow.h"
#include "shell/ProjectWorkspaceView.h"
#include "shell/QuillmereApp.h"
#include "ui/UITestSupport.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// startEmpty and startRecent share the start page, and workspace, workspaceOffline and generate
// share the workspace page. The test switches on this twice, once to set the state up and once to
// check the texts, so a new value needs a case in both.
enum class Scene { startEmpty, startRecent, opening, workspace, workspaceOffline, generate };

struct Case {
    Scene scene;
    // Goes into the test's name and the PNG's file name. GoogleTest allows only letters, digits
    // and underscores in the former, so words are parted by underscores here and outputPath()
    // turns them into hyphens.
    const char *name;
    AppearancePreference appearance;
};

// Each page runs once per appearance, so the page's name alone would occur twice; GoogleTest needs
// every parameter name in a suite to be unique.
std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    return std::string(info.param.name) + "_" + toString(info.param.appearance).toStdString();
}

class ScreenshotTest : public ::testing::TestWithParam<Case> {
protected:
    // Numbers formatted through the default locale would otherwise follow the machine's settings,
    // and the opening page is expected to read "1,234 of 5,000" with commas. It has to be set
    // before the test body builds any widget.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // Builds the PNG's path from page, appearance and screen size. For "start_empty" on a 1366 x
    // 768 screen the name begins with "start-empty-", then comes the appearance, then
    // "-1366x768.png"; on a 1920 x 1080 screen the size is left out.
    static QString outputPath(const Case &c)
    {
        // QPixmap::save() does not create folders. mkpath() also succeeds when the folder is
        // already there, so each case can call it.
        QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
        // QScreen::size() is in device-independent pixels, so a scaled 1920 x 1080 display reports
        // a smaller size and its files get a suffix too.
        const QSize screen = QGuiApplication::primaryScreen()->size();
        const QString size =
            screen == QSize(1920, 1080) ? QString() : QStringLiteral("-%1x%2").arg(screen.width()).arg(screen.height());
        // The three-argument arg() fills all places in one pass, so a percent sign within one
        // argument is not taken for a further place.
        return QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/%1-%2%3.png")
            .arg(QString::fromLatin1(c.name).replace(QLatin1Char('_'), QLatin1Char('-')), toString(c.appearance), size);
    }

    // GoogleTest makes a new fixture for each case, so no preference or registry entry carries
    // over. As a member it also outlives the application and window, which are local to the test
    // body.
    UIEnvironment env;
};

// The shown button `text` inside `within` lies wholly inside the window and
// inside every scroll area around it as it is scrolled now: seen without
// scrolling.
void expectButtonInView(QWidget *within, const QString &text)
{
    // A failing ASSERT returns from this helper only; the calling test goes on with its later
    // checks.
    ASSERT_NE(within, nullptr);
    QAbstractButton *found = nullptr;
    // findChildren() searches descendants at any depth but not `within` itself, so pass a
    // container and not the button. isVisibleTo() leaves out buttons on hidden pages, and if
    // several shown buttons carry the text, the last one found is measured.
    for (QAbstractButton *button : within->findChildren<QAbstractButton *>())
        if (button->isVisibleTo(within->window()) && button->text() == text)
            found = button;
    ASSERT_NE(found, nullptr) << "no button " << text.toStdString();
    // The whole rectangle counts, not just its corner: a button 40 high at y = 740 reaches row 779
    // and fails in a window 768 high, whose last row is 767.
    const QRect inWindow(found->mapTo(within->window(), QPoint(0, 0)), found->size());
    EXPECT_TRUE(within->window()->rect().contains(inWindow)) << text.toStdString() << " outside the window";
    // The window check alone would pass a button that a scroll area cuts off further up, so every
    // scroll area on the way to the top is checked, nested ones included.
    for (QWidget *parent = found->parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto *area = qobject_cast<QAbstractScrollArea *>(parent)) {
            // Viewport coordinates already include the current scroll position: y is negative for
            // a button scrolled off above and reaches past the viewport's height for one below.
            const QRect inViewport(found->mapTo(area->viewport(), QPoint(0, 0)), found->size());
            EXPECT_TRUE(area->viewport()->rect().contains(inViewport))
                << text.toStdString() << " below the fold at " << inViewport.y() << " of "
                << area->viewport()->height();
        }
    }
}

// The order matters: preferences and registry are filled before the application is built, the
// state is set before the window is shown, and the picture is taken only once the page has
// settled. The text checks come last and read the same page.
TEST_P(ScreenshotTest, PageShowsItsTexts)
{
    const Case c = GetParam();
    // Set ahead of the QuillmereApp constructor; the assertion after it checks that the
    // application came up in this appearance, as a picture in the wrong one would still pass every
    // text check.
    env.preferences().setAppearance(c.appearance);
    const QString wedding = QStringLiteral("/media/photographer/CARD_A/2025-06-14 Wedding");
    if (c.scene == Scene::startRecent) {
        // Three entries of clearly different age, in seconds: one hour (3600), nine days (86400 *
        // 9) and forty days. The wait for the recent rows below counts on exactly three.
        const ReferenceTime now = referenceTimeNow();
        writeRegistry(env.registry(),
                      {listedProject(wedding, now - 3600),
                       listedProject(QStringLiteral("/home/photographer/Pictures/Portraits/Studio session with "
                                                    "a rather long folder name for wrapping/2025-05-02"),
                                     now - 86400 * 9),
                       listedProject(QStringLiteral("/media/photographer/Archive/Travel/Lofoten"), now - 86400 * 40)});
    }
    // A folder made for this run, with the same last name as the listed wedding, which the opening
    // and workspace pages must show. The path is copied, so it stays valid after the temporary
    // TestShoot is gone.
    const std::filesystem::path shoot = TestShoot(env / "2025-06-14 Wedding").photographs(1).root();

    QuillmereApp app(qApp, env.registry(), &env.preferences());
    BackgroundDrain drain; // goes before the application does
    AppState &state = app.appState();
    ASSERT_EQ(app.appearance()->current(),
              c.appearance == AppearancePreference::dark ? QMPalette::Appearance::dark : QMPalette::Appearance::light);

    switch (c.scene) {
    case Scene::startEmpty:
    case Scene::startRecent: break;
    case Scene::opening: {
        // Starting 75 seconds in the past gives 60 + 15, shown as "Elapsed 1:15". The sources
        // stage with 1234 of 5000 gives the heading, "Step 3 of 5" and the photo count checked
        // further down.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        ProjectOpeningProgress progress(QUuid::createUuid(), QString::fromStdString(shoot.string()), now.addSecs(-75),
                                        now.addSecs(-2),
                                        ProjectOpenUpdate{ProjectOpenStage::sources, 1234, 5000,
                                                          QStringLiteral("Ceremony/Second shooter/DSC_0412.ARW")},
                                        false);
        // The record and the flag alone bring up the opening page. No opening flow is started, so
        // nothing moves the progress on while the picture is taken.
        state.setProjectOpening(progress);
        state.setIsOpeningProject(true);
        break;
    }
    case Scene::workspace:
    case Scene::workspaceOffline:
    case Scene::generate: {
        // The offline path is only named and not created here, which is what makes the folder
        // unreachable. Its last part, "Lofoten", is looked for on the page.
        const std::filesystem::path root = c.scene != Scene::workspaceOffline ? shoot : env / "Unplugged Drive/Lofoten";
        state.setRootPath(root);
        ProjectRecord project;
        project.id = "8A4F0C52-0000-4000-8000-000000000001";
        project.rootPath = root.string();
        state.setProject(project);
        // No scan has run; the notice is put in by hand and must appear word for word in all three
        // workspace scenes.
        state.setProjectOpenNotice(QStringLiteral("3 new photos were found since the last scan. Scan again to add "
                                                  "them to this project."));
        if (c.scene == Scene::generate)
            state.setWorkflowStep(WorkflowStep::generate);
        break;
    }
    }

    app.showMainWindowIfClosed();
    MainWindow *window = app.mainWindow();
    ASSERT_NE(window, nullptr);
    ContentView *content = window->contentView();
    // The rows arrive only after the registry has been read, so wait for all three. The picker is
    // tested first because it may not exist yet.
    if (c.scene == Scene::startRecent)
        ASSERT_TRUE(
            waitUntil([&] { return content->pickerView() && content->pickerView()->recentRows().size() == 3; }));
    if (c.scene == Scene::startEmpty)
        ASSERT_TRUE(waitUntil([&] { return content->pickerView() && content->pickerView()->artwork(); }));
    // On screen, laid out, and with what was built meanwhile shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    deliverPostedEvents();
    // The recent list can be rebuilt once more after its rows first appear.
    if (c.scene == Scene::startRecent)
        ASSERT_TRUE(
            waitUntil([&] { return shownTexts(content).contains(QStringLiteral("Pick up where you left off")); }));

    // The picture is saved before any text is checked, so a case with missing texts still leaves a
    // file to look at.
    const QPixmap shot = window->grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(outputPath(c)));

    // One snapshot serves all the checks below. contains() compares whole strings, so "Scan" is
    // not satisfied by "Scan Folder".
    const QStringList pageTexts = shownTexts(content);
    auto expectShown = [&](const QString &text) {
        EXPECT_TRUE(pageTexts.contains(text)) << "missing: " << text.toStdString();
    };
    auto expectNotShown = [&](const QString &text) {
        EXPECT_FALSE(pageTexts.contains(text)) << "unexpected: " << text.toStdString();
    };

    switch (c.scene) {
    case Scene::startEmpty:
    case Scene::startRecent: {
        ASSERT_EQ(content->currentPage(), ContentView::Page::start);
        for (const char *text :
             {"Quillmere", "YOUR NEXT GREAT EDIT STARTS HERE", "Find the ones\nworth keeping.",
              "Move quickly through your RAW or JPEG shoot.\nFollow your eye, find your favourites, and take\nyour "
              "ratings straight into Lightroom.",
              "Open a shoot…", "Choose a folder to begin, or pick up an existing project.", "Manage preview storage…",
              "01", "Make it fast", "Lightweight previews. Full attention.", "02", "Trust your eye",
              "Rate, compare, and keep your flow.", "03", "Take it with you", "Your ratings, ready for Lightroom.",
              "Your originals stay untouched. Always."})
            expectShown(QString::fromUtf8(text));
        // The artwork and the recent list take each other's place: with no shoots the picker has
        // artwork and no list heading, with shoots the reverse.
        if (c.scene == Scene::startEmpty) {
            expectNotShown(QStringLiteral("Pick up where you left off"));
            EXPECT_NE(content->pickerView()->artwork(), nullptr);
        } else {
            expectShown(QStringLiteral("Pick up where you left off"));
            expectShown(QStringLiteral("Recent shoots · exact project folders"));
            expectShown(QStringLiteral("Reconnect external drives before opening. Moved a shoot? Use Storage Manager "
                                       "→ Locate."));
            expectShown(QStringLiteral("2025-06-14 Wedding"));
            expectShown(wedding);
            expectShown(QStringLiteral("Reopen ") + wedding);
            EXPECT_EQ(content->pickerView()->artwork(), nullptr);
        }
        break;
    }
    case Scene::opening:
        ASSERT_EQ(content->currentPage(), ContentView::Page::opening);
        for (const char *text : {"OPENING YOUR SHOOT", "2025-06-14 Wedding", "Checking the source folders",
                                 "Step 3 of 5", "1,234 of 5,000 photos checked", "Ceremony/Second shooter/DSC_0412.ARW",
                                 "Looking for new, changed or missing photos. Large shoots and external drives can "
                                 "take longer.",
                                 "Your saved ratings are kept. No previews are being generated.", "Cancel opening"})
            expectShown(QString::fromUtf8(text));
        expectShown(QString::fromStdString(shoot.string()));
        // The clock ticks on while the window is made.
        EXPECT_TRUE(pageTexts.contains(QStringLiteral("Elapsed 1:15"))
                    || pageTexts.contains(QStringLiteral("Elapsed 1:16")));
        break;
    case Scene::workspace:
    case Scene::workspaceOffline:
    case Scene::generate:
        ASSERT_EQ(content->currentPage(), ContentView::Page::workspace);
        for (const char *text :
             {"Quillmere", "MAKE ROOM FOR THE BEST", "CURRENT SHOOT", "WORKSPACE", "Scan", "Generate Previews", "Cull",
              "Sync", "Clean Up", "Storage Manager", "Keyboard shortcuts", "Close project"})
            expectShown(QString::fromUtf8(text));
        expectShown(QStringLiteral("3 new photos were found since the last scan. Scan again to add them to this "
                                   "project."));
        if (c.scene == Scene::generate) {
            // This text is also the name of a step in the list above, so its presence does not
            // prove that the button exists. The search below therefore starts at the named
            // container; if that is absent, the null pointer fails the helper's first assertion.
            expectShown(QStringLiteral("Generate Previews"));
            expectButtonInView(content->findChild<QWidget *>(QStringLiteral("PreviewGenerationButton")),
                               QStringLiteral("Generate Previews"));
        } else if (c.scene == Scene::workspace) {
            expectButtonInView(content, QStringLiteral("Scan Folder"));
            expectShown(QStringLiteral("2025-06-14 Wedding"));
            expectShown(QStringLiteral("Originals stay untouched"));
            expectNotShown(QStringLiteral("Project folder offline"));
            EXPECT_EQ(window->windowTitle(), QStringLiteral("2025-06-14 Wedding"));
        } else {
            expectShown(QStringLiteral("Lofoten"));
            expectShown(QStringLiteral("Source folder offline"));
            expectShown(QStringLiteral("Project folder offline"));
            expectShown(QStringLiteral("Reconnect"));
            expectShown(QStringLiteral("Reconnect the source drive then click Reconnect. Existing records aren't "
                                       "lost; preview / sync work resumes once the path is reachable."));
        }
        break;
    }
    // Nothing is left outside the window, and the window is on the screen.
    EXPECT_GE(window->width(), MainWindow::minimumContentSize.width());
    // frameGeometry() includes the title bar and borders, and availableGeometry() leaves out
    // panels and docks, so this is stricter than fitting the bare screen size.
    EXPECT_TRUE(window->screen()->availableGeometry().contains(window->frameGeometry()));
    window->close();
    // Handles what closing has posted while the application object still exists.
    deliverPostedEvents();
}

// Six scenes in two appearances. The scene picks the page and the name only labels test and file,
// so the two must be kept in step by hand.
INSTANTIATE_TEST_SUITE_P(
    Pages, ScreenshotTest,
    ::testing::Values(Case{Scene::startEmpty, "start_empty", AppearancePreference::light},
                      Case{Scene::startEmpty, "start_empty", AppearancePreference::dark},
                      Case{Scene::startRecent, "start_recent", AppearancePreference::light},
                      Case{Scene::startRecent, "start_recent", AppearancePreference::dark},
                      Case{Scene::opening, "opening", AppearancePreference::light},
                      Case{Scene::opening, "opening", AppearancePreference::dark},
                      Case{Scene::workspace, "workspace", AppearancePreference::light},
                      Case{Scene::workspace, "workspace", AppearancePreference::dark},
                      Case{Scene::workspaceOffline, "workspace_offline", AppearancePreference::light},
                      Case{Scene::workspaceOffline, "workspace_offline", AppearancePreference::dark},
                      Case{Scene::generate, "generate", AppearancePreference::light},
                      Case{Scene::generate, "generate", AppearancePreference::dark}),
    caseName);

} // namespace
} // namespace quillmere
