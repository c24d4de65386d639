// The root view's page choice, open-folder request, cancel action and
// storage sheet; and the start page's states and enabled rules.

#include "design/QMButtons.h"
#include "design/QMNotice.h"
#include "projects/ProjectOpeningView.h"
#include "projects/ProjectPickerModel.h"
#include "projects/ProjectPickerView.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/PageRegistry.h"
#include "shell/ProjectWorkspaceView.h"
#include "ui/UITestSupport.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Checks that the root view and its start page follow the shared application state. Tests change
// AppState through its setters and then read the current page, the sheet or the enabled controls;
// in the other direction, clicks and a rejected sheet must write back to the state. Some effects
// are expected at once, while others arrive through the event loop or a load of the recent shoots
// and are awaited with a time limit. The StartPage tests reuse the RootView fixture, so both
// groups share its temporary environment, page registry and folder chooser that picks nothing.
ProjectOpeningProgress someOpening(const QString &root = QStringLiteral("/media/card/Wedding"))
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return ProjectOpeningProgress(QUuid::createUuid(), root, now, now, ProjectOpenUpdate{}, false);
}

// Fills in just the id and the root path. The id is the same for any root, so two projects made
// here differ by path alone.
ProjectRecord someProject(const std::filesystem::path &root)
{
    ProjectRecord project;
    project.id = "8A4F0C52-0000-4000-8000-000000000003";
    project.rootPath = root.string();
    return project;
}

class RootView : public ::testing::Test {
protected:
    std::unique_ptr<ContentView> make()
    {
        auto view = std::make_unique<ContentView>(state, pages);
        // Replaces the folder dialog, which would otherwise block the test waiting for a user.
        // Returning no path acts like a dismissed dialog, so the count rises and no project is
        // opened.
        view->setFolderChooser([this]() -> std::optional<std::filesystem::path> {
            ++chooserShown;
            return std::nullopt;
        });
        view->resize(1100, 720);
        view->show();
        return view;
    }

    // Declaration order matters: the state is built from the environment's registry, so the
    // environment must come first. Destruction runs in reverse, so the drain goes before the
    // pages, the state and the environment.
    UIEnvironment env;
    AppState state{env.registry()};
    PageRegistry pages;
    BackgroundDrain drain;
    int chooserShown = 0;
};

TEST_F(RootView, PageFollowsOpeningThenProjectThenNothing)
{
    auto view = make();
    EXPECT_EQ(view->currentPage(), ContentView::Page::start);
    ASSERT_NE(view->pickerView(), nullptr);

    const std::filesystem::path shoot = TestShoot(env / "Wedding").photographs(1).root();
    state.setRootPath(shoot);
    state.setProject(someProject(shoot));
    EXPECT_EQ(view->currentPage(), ContentView::Page::workspace);
    ASSERT_NE(view->workspaceView(), nullptr);
    EXPECT_EQ(view->windowTitleText(), QStringLiteral("Wedding"));

    // An opening shows over an open project.
    state.setProjectOpening(someOpening());
    EXPECT_EQ(view->currentPage(), ContentView::Page::opening);
    ASSERT_NE(view->openingView(), nullptr);
    // Works on a copy of the current opening and changes its stage alone, so the id stays the same
    // and the update belongs to the same opening.
    auto newer = *state.projectOpening();
    newer.update.stage = ProjectOpenStage::previews;
    state.setProjectOpening(newer);
    EXPECT_EQ(view->openingView()->headingLabel()->text(), QStringLiteral("Checking saved previews"));

    // The project was left in place under the opening, so ending the opening brings the workspace
    // back rather than the start page.
    state.setProjectOpening(std::nullopt);
    EXPECT_EQ(view->currentPage(), ContentView::Page::workspace);
    state.resetProjectState();
    EXPECT_EQ(view->currentPage(), ContentView::Page::start);
    EXPECT_EQ(view->windowTitleText(), QStringLiteral("Quillmere"));
}

TEST_F(RootView, OpenFolderRequestIsLoweredAndShowsTheChooserOnlyWhenFree)
{
    auto view = make();
    // The flag is lowered within the setter call, but the chooser appears later from the event
    // loop, which is why the count is awaited.
    state.setRequestOpenFolder(true);
    EXPECT_FALSE(state.requestOpenFolder());
    ASSERT_TRUE(waitUntil([&] { return chooserShown == 1; }, 3000));
    // A second request is a change again.
    state.setRequestOpenFolder(true);
    ASSERT_TRUE(waitUntil([&] { return chooserShown == 2; }, 3000));

    // Each entry switches one busy condition on or off: storage work, a running opening, or an
    // open project.
    const std::vector<std::function<void(bool)>> blockers = {
        [&](bool on) { state.setIsManagingStorage(on); },
        [&](bool on) { state.setIsOpeningProject(on); },
        [&](bool on) {
            if (on)
                state.setProject(someProject(env.root()));
            else
                state.setProject(std::nullopt);
        },
    };
    for (const auto &block : blockers) {
        block(true);
        // A refused request is lowered too, so it is dropped and not kept for later. Events are
        // delivered again after the block is lifted, and the count must still be 2.
        state.setRequestOpenFolder(true);
        EXPECT_FALSE(state.requestOpenFolder());
        // An accepted request would show the chooser from the event loop.
        deliverPostedEvents();
        block(false);
        deliverPostedEvents();
        EXPECT_EQ(chooserShown, 2);
    }
}

TEST_F(RootView, ARequestRaisedBeforeTheViewExistsIsNotActedOn)
{
    state.setRequestOpenFolder(true);
    // The view reacts to a change of the flag, not to the value it finds when it is built. The
    // flag therefore stays raised and no chooser appears.
    auto view = make();
    deliverPostedEvents();
    EXPECT_EQ(chooserShown, 0);
    EXPECT_TRUE(state.requestOpenFolder());
}

TEST_F(RootView, CancelActionOnlyWhileOpening)
{
    // A progress record alone is not enough: while the state does not say that a project is being
    // opened, the action leaves the record untouched.
    state.setProjectOpening(someOpening());
    ContentView::cancelOpening(state);
    EXPECT_FALSE(state.projectOpening()->isCancelling);

    state.setIsOpeningProject(true);
    auto task = TaskHandle::make();
    state.setProjectOpenTask(task);
    // Both sides must change: the record, so that the page can show the cancelling state, and the
    // task, so that the work is asked to stop.
    ContentView::cancelOpening(state);
    EXPECT_TRUE(state.projectOpening()->isCancelling);
    EXPECT_TRUE(task->isCancelled());

    // Without a progress record the job is still asked to stop.
    auto second = TaskHandle::make();
    state.setProjectOpenTask(second);
    state.setProjectOpening(std::nullopt);
    ContentView::cancelOpening(state);
    EXPECT_TRUE(second->isCancelled());
    state.setProjectOpenTask(nullptr);
}

TEST_F(RootView, StorageManagerSheetFollowsTheFlagBothWays)
{
    auto view = make();
    state.setShowStorageManager(true);
    ASSERT_NE(view->storageManagerSheet(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return view->storageManagerSheet()->isVisible(); }, 3000));
    // Closing the sheet from within lowers the flag and clears the view's pointer before the call
    // returns, so neither check needs a wait.
    view->storageManagerSheet()->reject();
    EXPECT_FALSE(state.showStorageManager());
    EXPECT_EQ(view->storageManagerSheet(), nullptr);

    // From the workspace too, and lowered from outside it closes.
    state.setRootPath(env.root());
    state.setProject(someProject(env.root()));
    state.setShowStorageManager(true);
    ASSERT_NE(view->storageManagerSheet(), nullptr);
    // The view may delete the dialog after closing it. A QPointer turns null when that happens, so
    // the wait below can accept either a deleted or a hidden sheet.
    QPointer<QDialog> sheet = view->storageManagerSheet();
    state.setShowStorageManager(false);
    ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->isVisible(); }, 3000));
}

TEST_F(RootView, TheStorageSheetComesFromThePagesItWasGiven)
{
    AppState *given = nullptr;
    // Registered before the view is made. The sheet is created with the parent passed in, so Qt's
    // parent ownership covers it, and the captured pointer shows which state the factory received.
    pages.setStorageManagerSheetFactory([&](AppState &app, QWidget *parent) {
        given = &app;
        auto *sheet = new QDialog(parent);
        sheet->setObjectName(QStringLiteral("registeredStorageSheet"));
        return sheet;
    });
    auto view = make();
    state.setShowStorageManager(true);
    ASSERT_NE(view->storageManagerSheet(), nullptr);
    EXPECT_EQ(view->storageManagerSheet()->objectName(), QStringLiteral("registeredStorageSheet"));
    EXPECT_EQ(given, &state);
    view->storageManagerSheet()->reject();
    EXPECT_FALSE(state.showStorageManager());
}

class StartPage : public RootView {
protected:
    // Sets the process-wide locale, because the row's date label is compared with a US English
    // text.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

TEST_F(StartPage, NamesDatesAndRowLabels)
{
    EXPECT_EQ(ProjectPickerModel::folderName(QStringLiteral("/Volumes/Untitled/Wedding")), QStringLiteral("Wedding"));
    // A trailing slash must not produce an empty name, while the bare root keeps its slash as the
    // name.
    EXPECT_EQ(ProjectPickerModel::folderName(QStringLiteral("/Volumes/Untitled/Wedding/")), QStringLiteral("Wedding"));
    EXPECT_EQ(ProjectPickerModel::folderName(QStringLiteral("/")), QStringLiteral("/"));
    EXPECT_EQ(ProjectPickerModel::abbreviatedDate(QDate(2025, 3, 7), QLocale(QLocale::English, QLocale::UnitedStates)),
              QStringLiteral("Mar 7, 2025"));
    EXPECT_EQ(ProjectPickerModel::abbreviatedDate(QDate(2025, 3, 7), QLocale(QLocale::English, QLocale::UnitedKingdom)),
              QStringLiteral("7 Mar 2025"));

    const StoredProject wedding = listedProject(QStringLiteral("/media/photographer/EOS_DIGITAL/Wedding"), 0);
    EXPECT_EQ(ProjectPickerModel::rowToolTip(wedding),
              QStringLiteral("Reopen /media/photographer/EOS_DIGITAL/Wedding"));
    EXPECT_EQ(ProjectPickerModel::rowAccessibilityLabel(wedding),
              QStringLiteral("Reopen Wedding, /media/photographer/EOS_DIGITAL/Wedding"));
    RecentShootRow row(wedding);
    EXPECT_EQ(row.toolTip(), ProjectPickerModel::rowToolTip(wedding));
    EXPECT_EQ(row.accessibleName(), ProjectPickerModel::rowAccessibilityLabel(wedding));
    // The day on which reference time 0 falls depends on the local time zone, so the expected date
    // is worked out at run time instead of being written out.
    EXPECT_EQ(row.lastOpenedLabel()->text(),
              QStringLiteral("Last opened ")
                  + ProjectPickerModel::abbreviatedDate(dateTimeFromReferenceTime(0).toLocalTime().date()));
}

TEST_F(StartPage, ArtworkWithoutRecentShootsAndPanelWithAnErrorEvenWhenEmpty)
{
    auto view = make();
    ProjectPickerView *page = view->pickerView();
    ASSERT_TRUE(waitUntil([&] { return page->artwork() != nullptr; }, 5000));
    EXPECT_EQ(page->recentPanel(), nullptr);
    EXPECT_FALSE(showsText(page, QStringLiteral("Pick up where you left off")));

    // A registry that cannot be read: the panel shows the error in orange.
    std::filesystem::create_directories(std::filesystem::path(env.registryFile().toStdString()).parent_path());
    // Text that cannot be parsed as JSON makes the load fail, which differs from an empty list:
    // with no rows at all, the panel must still replace the artwork to show the error.
    writeFile(env.registryFile().toStdString(), "{not json");
    state.refreshRecentProjects();
    // The panel comes on screen one turn of the event loop after it is built.
    ASSERT_TRUE(waitUntil([&] { return page->recentPanel() != nullptr && page->recentPanel()->isVisible(); }, 5000));
    ASSERT_NE(page->recentErrorLabel(), nullptr);
    EXPECT_FALSE(page->recentErrorLabel()->text().isEmpty());
    EXPECT_TRUE(page->recentRows().isEmpty());
    // Widgets added to a shown page are shown on a later turn of the event loop.
    EXPECT_TRUE(waitUntil(
        [&] {
            return showsText(page,
                             QStringLiteral("Reconnect external drives before opening. Moved a shoot? Use "
                                            "Storage Manager → Locate."));
        },
        5000));
    EXPECT_TRUE(page->refreshButton()->isEnabled());
}

TEST_F(StartPage, RefreshButtonPicksUpShootsRecordedMeanwhile)
{
    writeRegistry(env.registry(), {listedProject(QStringLiteral("/media/card/One"), referenceTimeNow())});
    auto view = make();
    ProjectPickerView *page = view->pickerView();
    ASSERT_TRUE(waitUntil([&] { return page->recentRows().size() == 1; }, 5000));
    // The later time puts this shoot ahead of the first one. The first entry is expected to
    // remain, so two rows must appear after the refresh.
    writeRegistry(env.registry(), {listedProject(QStringLiteral("/media/card/Two"), referenceTimeNow() + 10)});
    QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->recentRows().size() == 2; }, 5000));
    // Newest first.
    EXPECT_EQ(page->recentRows().front()->project().rootPath, QStringLiteral("/media/card/Two"));
    EXPECT_EQ(page->artwork(), nullptr);
}

TEST_F(StartPage, EnabledRulesWhileManagingStorageAndWhileOpening)
{
    writeRegistry(env.registry(), {listedProject(QStringLiteral("/media/card/One"), referenceTimeNow())});
    auto view = make();
    ProjectPickerView *page = view->pickerView();
    // Waiting for the row matters, since the loop over rows in the check below would pass without
    // testing anything on an empty list.
    ASSERT_TRUE(waitUntil([&] { return page->recentRows().size() == 1; }, 5000));
    // Takes the expected state of the open button, the storage link and the rows. The refresh
    // button has no parameter because it must stay enabled in all the states tried.
    auto check = [&](bool open, bool storage, bool rows) {
        EXPECT_EQ(page->openButton()->isEnabled(), open);
        EXPECT_EQ(page->storageLink()->isEnabled(), storage);
        for (RecentShootRow *row : page->recentRows())
            EXPECT_EQ(row->isEnabled(), rows);
        EXPECT_TRUE(page->refreshButton()->isEnabled());
    };
    check(true, true, true);
    // Storage work blocks opening by button or row but leaves the storage link usable. A running
    // opening, tried next, disables the link as well.
    state.setIsManagingStorage(true);
    check(false, true, false);
    state.setIsManagingStorage(false);
    state.setIsOpeningProject(true);
    check(false, false, false);
    state.setIsOpeningProject(false);
    check(true, true, true);

    QTest::mouseClick(page->storageLink(), Qt::LeftButton);
    EXPECT_TRUE(state.showStorageManager());
    // Lowers the flag again so that the sheet is closed before the view is destroyed.
    state.setShowStorageManager(false);
}

TEST_F(StartPage, FailureNoticeTightensTheColumnAndScrollsLongTexts)
{
    auto view = make();
    ProjectPickerView *page = view->pickerView();
    EXPECT_EQ(page->failureNotice(), nullptr);
    EXPECT_EQ(page->welcomeLayout()->spacing(), ProjectPickerView::spacingWithoutFailure);

    // The text holds 40 words of 40 letters, about 1,640 characters with the spaces, which is far
    // more than the bounded column can show at once.
    ScanProgress failed;
    // Words, so that the text wraps to more lines than the column holds.
    failed.error =
        QStringLiteral("Couldn’t open this shoot: ") + (QString(40, QLatin1Char('x')) + QLatin1Char(' ')).repeated(40);
    state.setScanProgress(failed);
    ASSERT_NE(page->failureNotice(), nullptr);
    EXPECT_EQ(page->failureNotice()->titleLabel()->text(), QStringLiteral("Couldn’t open this folder"));
    EXPECT_EQ(page->failureNotice()->detailLabel()->text(), *failed.error);
    EXPECT_EQ(page->welcomeLayout()->spacing(), ProjectPickerView::spacingWithFailure);
    // A scroll area places its content widget inside a viewport, so the area is two parents up
    // from the notice. The cast gives null if that nesting changes.
    auto *area = qobject_cast<QScrollArea *>(page->failureNotice()->parentWidget()->parentWidget());
    ASSERT_NE(area, nullptr);
    // Laid out, the long text scrolls inside a column of bounded height.
    ASSERT_TRUE(waitUntil([&] { return area->isVisible() && area->verticalScrollBar()->maximum() > 0; }, 5000));
    EXPECT_LE(area->height(), ProjectPickerView::failureMaximumHeight);

    // A fresh progress value carries no error, which must remove the notice and restore the wider
    // spacing.
    state.setScanProgress(ScanProgress{});
    EXPECT_EQ(page->failureNotice(), nullptr);
    EXPECT_EQ(page->welcomeLayout()->spacing(), ProjectPickerView::spacingWithoutFailure);
}

} // namespace
} // namespace quillmere
