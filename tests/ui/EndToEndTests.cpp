// A real shoot opened, cancelled, closed and reopened through the main
// window's widgets, with the real opening flow, catalogue and session lock.

#include "design/QMButtons.h"
#include "design/QMNotice.h"
#include "fixtures/TempDir.h"
#include "focus/FocusService.h"
#include "projects/ProjectOpeningFlow.h"
#include "projects/ProjectOpeningView.h"
#include "projects/ProjectPickerView.h"
#include "projects/ProjectService.h"
#include "scanning/ScanService.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/MainWindow.h"
#include "shell/ProjectWorkspaceView.h"
#include "shell/QuillmereApp.h"
#include "sync/XMPSyncService.h"
#include "ui/UITestSupport.h"

#include "fixtures/OneProcessor.h"

#include <QAction>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Whether another holder could take the shoot's session lock right now.
bool sessionLockIsFree(const std::filesystem::path &shoot)
{
    const std::filesystem::path lock = shoot / ".Quillmere" / "session.lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        shoot = TestShoot(env / "2025-06-14 Wedding").photographs(3).root();
        app = std::make_unique<QuillmereApp>(nullptr, env.registry(), &env.preferences());
        app->showMainWindowIfClosed();
        window = app->mainWindow();
        ASSERT_NE(window, nullptr);
        content()->setFolderChooser([this]() -> std::optional<std::filesystem::path> {
            ++chooserShown;
            return chosen;
        });
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }

    void TearDown() override
    {
        ProjectService::testing::setBackgroundProgressHook(nullptr);
        drainBackgroundWork();
        app.reset();
        deliverPostedEvents();
    }

    ContentView *content() const { return window->contentView(); }
    AppState &state() const { return app->appState(); }

    bool waitForWorkspace()
    {
        return waitUntil([&] { return content()->workspaceView() != nullptr; });
    }
    bool waitForStartPage()
    {
        return waitUntil([&] { return content()->pickerView() != nullptr; });
    }

    void closeFromTheWorkspace()
    {
        ProjectWorkspaceView *workspace = content()->workspaceView();
        ASSERT_NE(workspace, nullptr);
        int closed = 0;
        QObject::connect(workspace, &ProjectWorkspaceView::projectClosed, [&] { ++closed; });
        // A shoot opened for the first time lands on the Scan page, which
        // scans it at once; closing waits for that like any other run.
        // The Scan page's storage panel then reads the catalogue, which
        // counts as catalogue work for its moment.
        QMLabelButton *close = workspace->closeButton();
        ASSERT_TRUE(waitUntil([&] {
            return !state().scanService().isRunning() && !state().scanProgress().isRunning && close->isEnabled();
        }));
        // Twice in a row: the second press finds the close under way.
        QTest::mouseClick(close, Qt::LeftButton);
        EXPECT_EQ(close->text(), QStringLiteral("Closing project…"));
        EXPECT_FALSE(close->isEnabled());
        workspace->closeProject();
        ASSERT_TRUE(waitForStartPage());
        // The close that ran has signalled by now; a second one would have
        // been queued behind it.
        deliverPostedEvents();
        EXPECT_EQ(closed, 1);
        EXPECT_FALSE(state().hasOpenProject());
        EXPECT_EQ(state().database(), nullptr);
        EXPECT_FALSE(state().rootPath().has_value());
        EXPECT_FALSE(state().isClosingProject());
        EXPECT_EQ(state().workflowStep(), WorkflowStep::scan);
        EXPECT_EQ(state().coreCatalogWorkCount(), 0);
        EXPECT_TRUE(sessionLockIsFree(shoot));
        // The close drained focus work, which stays refused until a shoot opens.
        EXPECT_FALSE(state().catalogueWork().isAdmitting(WorkKind::focus));
    }

    UIEnvironment env;
    std::filesystem::path shoot;
    std::unique_ptr<QuillmereApp> app;
    QPointer<MainWindow> window;
    std::optional<std::filesystem::path> chosen;
    int chooserShown = 0;
};

TEST_F(EndToEnd, OpenFromTheStartPageCloseTwiceThenReopenFromARecentRow)
{
    ProjectPickerView *page = content()->pickerView();
    ASSERT_NE(page, nullptr);
    chosen = shoot;
    QTest::mouseClick(page->openButton(), Qt::LeftButton);
    EXPECT_EQ(chooserShown, 1);
    ASSERT_TRUE(waitForWorkspace()) << (state().scanProgress().error ? state().scanProgress().error->toStdString()
                                                                     : std::string("no error"));
    EXPECT_TRUE(state().hasOpenProject());
    ASSERT_NE(state().database(), nullptr);
    EXPECT_FALSE(sessionLockIsFree(shoot));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("2025-06-14 Wedding"));
    EXPECT_FALSE(app->action(QuillmereApp::Command::openFolder)->isEnabled());
    EXPECT_TRUE(app->action(QuillmereApp::Command::keeperMode)->isEnabled());

    closeFromTheWorkspace();
    EXPECT_TRUE(app->action(QuillmereApp::Command::openFolder)->isEnabled());

    // The opening recorded the shoot; the start page lists it.
    page = content()->pickerView();
    ASSERT_TRUE(waitUntil([&] { return page->recentRows().size() == 1; }));
    RecentShootRow *row = page->recentRows().front();
    EXPECT_EQ(row->nameView()->text(), QStringLiteral("2025-06-14 Wedding"));
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(waitForWorkspace()) << (state().scanProgress().error ? state().scanProgress().error->toStdString()
                                                                     : std::string("no error"));
    EXPECT_EQ(chooserShown, 1);
    EXPECT_FALSE(sessionLockIsFree(shoot));
    // Opening admitted focus work again.
    EXPECT_TRUE(state().catalogueWork().isAdmitting(WorkKind::focus));
    closeFromTheWorkspace();
}

// The shoots the registry remembers and the start page lists, by folder.
std::vector<std::string> rememberedFolders(UIEnvironment &env)
{
    std::vector<std::string> folders;
    auto all = env.registry().allProjects();
    EXPECT_TRUE(all.has_value());
    if (all)
        for (const StoredProject &project : *all)
            folders.push_back(project.rootPath.toStdString());
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::vector<std::string> listedFolders(ProjectPickerView *page)
{
    std::vector<std::string> folders;
    for (RecentShootRow *row : page->recentRows())
        folders.push_back(row->toolTip().mid(QStringLiteral("Reopen ").size()).toStdString());
    std::sort(folders.begin(), folders.end());
    return folders;
}

TEST_F(EndToEnd, AFolderThatNeverBecomesAProjectKeepsNothingOfOurs)
{
    const auto openAndClose = [&](const std::filesystem::path &folder) {
        chosen = folder;
        QTest::mouseClick(content()->pickerView()->openButton(), Qt::LeftButton);
        ASSERT_TRUE(waitForWorkspace());
        EXPECT_TRUE(std::filesystem::is_directory(folder / ".Quillmere")) << "open, the project works there";
        QMLabelButton *close = content()->workspaceView()->closeButton();
        ASSERT_TRUE(waitUntil([&] {
            return !state().scanService().isRunning() && !state().scanProgress().isRunning && close->isEnabled();
        }));
        QTest::mouseClick(close, Qt::LeftButton);
        ASSERT_TRUE(waitForStartPage());
        EXPECT_FALSE(state().hasOpenProject());
    };

    // An empty folder, scanned and closed: as it was.
    const std::filesystem::path empty = env / "Empty card";
    std::filesystem::create_directories(empty);
    openAndClose(empty);
    EXPECT_TRUE(std::filesystem::is_empty(empty)) << [&] {
        std::string listing;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(empty))
            listing += entry.path().string() + "\n";
        return listing;
    }();
    // Nor is it a recent shoot: there is nothing left to reopen.
    EXPECT_TRUE(rememberedFolders(env).empty());
    ASSERT_TRUE(waitUntil([&] { return content()->pickerView()->recentRows().empty(); }));

    // A folder of other files: only ours goes.
    const std::filesystem::path notes = env / "Notes";
    writeFile(notes / "notes.txt", "not a photograph");
    openAndClose(notes);
    EXPECT_FALSE(std::filesystem::exists(notes / ".Quillmere"));
    EXPECT_EQ(readFile(notes / "notes.txt"), "not a photograph");

    // Something of the user's in the working folder keeps it whole.
    const std::filesystem::path kept = env / "Kept";
    writeFile(kept / ".Quillmere" / "my-notes.txt", "mine");
    openAndClose(kept);
    EXPECT_EQ(readFile(kept / ".Quillmere" / "my-notes.txt"), "mine");
    EXPECT_TRUE(std::filesystem::exists(kept / ".Quillmere" / "project.sqlite"));

    // A shoot with photographs is a project: its working folder stays.
    openAndClose(shoot);
    EXPECT_TRUE(std::filesystem::exists(shoot / ".Quillmere" / "project.sqlite"));
    EXPECT_TRUE(sessionLockIsFree(shoot));

    // The two whose catalogues stayed are remembered and listed; the two
    // that left nothing are not.
    const std::vector<std::string> expected = {shoot.string(), kept.string()};
    EXPECT_EQ(rememberedFolders(env), expected);
    ASSERT_TRUE(waitUntil([&] { return listedFolders(content()->pickerView()) == expected; }));
}

TEST_F(EndToEnd, QuittingWithAFolderThatNeverBecameAProjectKeepsNothingOfOurs)
{
    const std::filesystem::path empty = env / "Empty card";
    std::filesystem::create_directories(empty);
    chosen = empty;
    QTest::mouseClick(content()->pickerView()->openButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForWorkspace());
    ASSERT_TRUE(std::filesystem::is_directory(empty / ".Quillmere"));
    ASSERT_TRUE(waitUntil([&] {
        return !state().scanService().isRunning() && !state().scanProgress().isRunning
            && state().coreCatalogWorkCount() == 0;
    }));
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    drainBackgroundWork();
    app.reset(); // what the end of the program does after Quit
    deliverPostedEvents();
    EXPECT_TRUE(std::filesystem::is_empty(empty));
    // The next start lists no shoot that is not there.
    EXPECT_TRUE(rememberedFolders(env).empty());
}

TEST_F(EndToEnd, CtrlOWithAShootOpenLeavesItOpenAndTheMenuItemSaysWhy)
{
    chosen = shoot;
    QTest::mouseClick(content()->pickerView()->openButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForWorkspace());
    ProjectWorkspaceView *workspace = content()->workspaceView();
    ASSERT_TRUE(waitUntil([&] { return workspace->closeButton()->isEnabled(); }));
    QAction *openFolder = app->action(QuillmereApp::Command::openFolder);
    EXPECT_EQ(openFolder->text(), QStringLiteral("Open Folder…"));
    EXPECT_FALSE(openFolder->isEnabled());
    EXPECT_EQ(openFolder->toolTip(), QStringLiteral("Close this shoot to open another."));

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
    deliverPostedEvents();
    EXPECT_EQ(chooserShown, 1) << "only the start page's choice";
    EXPECT_FALSE(state().requestOpenFolder());
    EXPECT_EQ(content()->workspaceView(), workspace);
    EXPECT_EQ(state().rootPath(), std::optional(shoot));
    EXPECT_FALSE(sessionLockIsFree(shoot));

    // Closed, it can be chosen again and has nothing to explain.
    closeFromTheWorkspace();
    EXPECT_TRUE(openFolder->isEnabled());
    EXPECT_TRUE(openFolder->statusTip().isEmpty());
    chosen = std::nullopt;
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return chooserShown == 2; }, 5000));
}

TEST_F(EndToEnd, ClosingWaitsForFocusAndSidecarWorkBeforeTheCatalogueCloses)
{
    for (const WorkKind kind : {WorkKind::focus, WorkKind::sidecar}) {
        SCOPED_TRACE(kind == WorkKind::focus ? "focus operation" : "sidecar operation");
        chosen = shoot;
        QTest::mouseClick(content()->pickerView()->openButton(), Qt::LeftButton);
        ASSERT_TRUE(waitForWorkspace());
        ProjectWorkspaceView *workspace = content()->workspaceView();
        ASSERT_TRUE(waitUntil([&] {
            return !state().scanService().isRunning() && !state().scanProgress().isRunning
                && workspace->closeButton()->isEnabled();
        }));
        CatalogueWorkGate &gate = state().catalogueWork();
        CatalogueWorkTicket operation = gate.tryBegin(kind);
        ASSERT_TRUE(operation);

        workspace->closeProject();
        // The operation learns it is no longer current, and the catalogue
        // stays open for as long as it runs.
        ASSERT_TRUE(waitUntil([&] { return !operation.isCurrent(); }));
        EXPECT_FALSE(gate.tryBegin(kind));
        // The close's drain of this kind looks again and again while the
        // operation runs: seen to look twice, it is held, not merely slow.
        QObject &drainer = kind == WorkKind::focus ? static_cast<QObject &>(state().focusService())
                                                   : static_cast<QObject &>(state().syncService());
        QTimer *looks = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            const auto timers = drainer.findChildren<QTimer *>(Qt::FindDirectChildrenOnly);
            looks = timers.isEmpty() ? nullptr : timers.front();
            return looks != nullptr;
        }));
        int looked = 0;
        QObject::connect(
            looks, &QTimer::timeout, [&looked] { ++looked; });
        ASSERT_TRUE(waitUntil([&] { return looked >= 2; }));
        EXPECT_NE(state().database(), nullptr);
        EXPECT_FALSE(sessionLockIsFree(shoot));

        operation.end();
        ASSERT_TRUE(waitForStartPage());
        EXPECT_EQ(state().database(), nullptr);
        EXPECT_TRUE(sessionLockIsFree(shoot));
    }
}

TEST_F(EndToEnd, CtrlOOpensTheChooserAndEscapeCancelsTheOpening)
{
    // On one processor Qt's shared pool has a single thread; the opening must
    // not need it for itself while it waits for work it gave that pool.
    OneProcessor oneProcessor;
    ASSERT_TRUE(oneProcessor.pinned());
    // A shoot opened once before reports its stages while it re-checks its
    // catalogue, with the session lock held.
    {
        CancelToken never;
        auto opened = ProjectService::open(shoot, std::nullopt, {}, never);
        ASSERT_TRUE(opened.has_value());
        ASSERT_TRUE(opened->database->close().has_value());
    }
    std::atomic<bool> reached{false};
    std::atomic<bool> release{false};
    ProjectService::testing::setBackgroundProgressHook([&](const ProjectOpenUpdate &) {
        if (reached.exchange(true))
            return;
        release.wait(false);
    });

    chosen = shoot;
    QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return chooserShown == 1; }, 5000));
    EXPECT_FALSE(state().requestOpenFolder());
    ASSERT_TRUE(waitUntil([&] { return content()->openingView() != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return reached.load(); }));
    EXPECT_FALSE(sessionLockIsFree(shoot));
    // Opening: the command is disabled.
    EXPECT_FALSE(app->action(QuillmereApp::Command::openFolder)->isEnabled());

    ProjectOpeningView *opening = content()->openingView();
    ASSERT_NE(opening, nullptr);
    // Opened before: its saved work is what the page speaks of.
    EXPECT_FALSE(state().projectOpening()->isFirstOpening);
    EXPECT_EQ(opening->headingLabel()->text(), QStringLiteral("Opening your saved catalogue"));
    EXPECT_EQ(opening->footerLabel()->text(),
              QStringLiteral("Your saved ratings are kept. No previews are being generated."));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(state().projectOpening() && state().projectOpening()->isCancelling);
    ASSERT_TRUE(waitUntil([&] {
        return content()->openingView()
            && content()->openingView()->cancelButton()->text() == QStringLiteral("Cancelling…");
    }));
    release = true;
    release.notify_all();

    // The opening's last step lets go of its task; by then whatever it was
    // going to report has been reported.
    ASSERT_TRUE(waitUntil([&] { return content()->pickerView() != nullptr && !state().projectOpenTask(); }));
    EXPECT_FALSE(state().hasOpenProject());
    EXPECT_FALSE(state().isOpeningProject());
    EXPECT_FALSE(state().scanProgress().error.has_value()); // a cancel shows nothing
    EXPECT_EQ(content()->pickerView()->failureNotice(), nullptr);
    EXPECT_TRUE(sessionLockIsFree(shoot));
    EXPECT_TRUE(app->action(QuillmereApp::Command::openFolder)->isEnabled());
}

TEST_F(EndToEnd, AFolderNeverOpenedBeforeIsDescribedAsBecomingAProject)
{
    // What the opening page says at every change of the opening, read from
    // the page itself. An opening of a new folder is quick: nothing of it
    // waits to be watched.
    struct Shown {
        QString heading, detail, footer;
    };
    std::vector<Shown> shown;
    QObject::connect(&state(), &AppState::projectOpeningChanged, [&] {
        if (ProjectOpeningView *opening = content()->openingView())
            shown.push_back(
                {opening->headingLabel()->text(), opening->detailLabel()->text(), opening->footerLabel()->text()});
    });
    ASSERT_FALSE(std::filesystem::exists(shoot / ".Quillmere"));
    chosen = shoot;
    QTest::mouseClick(content()->pickerView()->openButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForWorkspace());

    // No saved catalogue, no saved ratings: it was being set up.
    const auto firstOpening = std::find_if(shown.begin(), shown.end(), [](const Shown &s) {
        return s.heading == QStringLiteral("Setting up this shoot");
    });
    ASSERT_NE(firstOpening, shown.end());
    EXPECT_EQ(firstOpening->detail,
              QStringLiteral("Making the catalogue in a hidden .Quillmere folder inside the shoot. Your photographs "
                             "are not changed."));
    EXPECT_EQ(firstOpening->footer,
              QStringLiteral("Your photographs are not changed. No previews are being generated."));
    // From then on nothing speaks of saved work.
    for (auto it = firstOpening; it != shown.end(); ++it) {
        EXPECT_FALSE(it->heading.contains(QStringLiteral("saved"))) << it->heading.toStdString();
        EXPECT_FALSE(it->detail.contains(QStringLiteral("saved"))) << it->detail.toStdString();
        EXPECT_FALSE(it->footer.contains(QStringLiteral("saved"))) << it->footer.toStdString();
    }
    closeFromTheWorkspace();
}

TEST_F(EndToEnd, AFailedOpeningShowsItsReasonOnTheStartPage)
{
    chosen = env / "does-not-exist";
    QTest::mouseClick(content()->pickerView()->openButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return state().scanProgress().error.has_value() && content()->pickerView(); }));
    ProjectPickerView *page = content()->pickerView();
    ASSERT_TRUE(waitUntil([&] { return page->failureNotice() != nullptr; }, 3000));
    EXPECT_TRUE(page->failureNotice()->detailLabel()->text().startsWith(QStringLiteral("Couldn’t open this shoot: ")));
}

// A card folder of an opened shoot moved away and linked back: the shoot
// opens again, its scan counts the photographs under the link as missing and
// names the link, and the other card's photographs stay.
TEST_F(EndToEnd, AShootWhoseCardFolderTurnedIntoALinkOpensAndNamesTheLink)
{
    const std::filesystem::path cards = TestShoot(env / "Cards").photographs(4, {}, 2).root();
    chosen = cards;
    QTest::mouseClick(content()->pickerView()->openButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForWorkspace());
    ASSERT_TRUE(waitUntil([&] { return state().scanProgress().didFinish && !state().scanService().isRunning(); }));
    content()->workspaceView()->closeProject();
    ASSERT_TRUE(waitForStartPage());

    std::filesystem::rename(cards / "card1", env / "card1-moved");
    std::filesystem::create_directory_symlink(env / "card1-moved", cards / "card1");
    ProjectPickerView *page = content()->pickerView();
    ASSERT_TRUE(waitUntil([&] { return page->recentRows().size() == 1; }));
    QTest::mouseClick(page->recentRows().front(), Qt::LeftButton);
    ASSERT_TRUE(waitForWorkspace()) << state().scanProgress().error.value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return state().scanProgress().didFinish && !state().scanService().isRunning(); }))
        << state().scanProgress().error.value_or(QString()).toStdString();
    const ScanProgress &scan = state().scanProgress();
    EXPECT_EQ(scan.missingSinceLastScanCount, 2);
    EXPECT_EQ(scan.totalFound, 2);
    ASSERT_EQ(scan.warnings.size(), 1u);
    EXPECT_EQ(scan.warnings[0].path.toStdString(), (cards / "card1").native());
    EXPECT_TRUE(scan.warnings[0].message.startsWith(QStringLiteral("“card1” is a symbolic link")));
    content()->workspaceView()->closeProject();
    ASSERT_TRUE(waitForStartPage());
}

} // namespace
} // namespace quillmere
