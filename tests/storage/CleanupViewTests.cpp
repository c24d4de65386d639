// The Clean Up page inside the real application: its workspace step, the
// real application state and cleanup service over a real shoot with
// generated previews. The page is driven through its buttons and its
// confirmation dialog, in both appearances, and rendered to PNG files for
// people to look at; the assertions read the widget tree, never pixels.

#include "storage/CleanupShoot.h"

#include "design/QMAppearance.h"
#include "design/QMNotice.h"
#include "design/QMPage.h"
#include "files/ProjectPaths.h"
#include "files/ShootRoot.h"
#include "platform/ByteCountFormatter.h"
#include "projects/ProjectPickerView.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/MainWindow.h"
#include "shell/QuillmereApp.h"
#include "storage/CleanupView.h"
#include "storage/StoredProject.h"
#include "ui/UITestSupport.h"

#include <QDir>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
using Action = CleanupView::PendingAction;

// This program shows widgets too, so its one application object is made as
// the widget kind before any test asks for one.
class WidgetApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { widgetApplication(); }
};
// The variable exists only to run the call: it registers the environment during static
// initialisation, before the tests start. GoogleTest then owns the object and deletes it, so
// nothing here may.
[[maybe_unused]] ::testing::Environment *const widgetEnvironment =
    ::testing::AddGlobalTestEnvironment(new WidgetApplicationEnvironment);

// The actions that loops over every deletion button go through. A new pending action is not
// covered by those loops until it is added here by hand.
constexpr Action allActions[] = {Action::previews, Action::nativePreviews, Action::focusCrops, Action::everything};

// Each test builds one of these as a local, so the plain tests and the parameterised one share the
// same start: an open shoot, shown at the Clean Up step in a real main window. The state is filled
// in directly instead of through the opening of a project.
class CleanupPage {
public:
    explicit CleanupPage(AppearancePreference appearance = AppearancePreference::light)
    {
        // The default locale belongs to the whole process. Setting it before the application is
        // built keeps the machine's own language from deciding how default locales format text.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        env.preferences().setAppearance(appearance);
        app = std::make_unique<QuillmereApp>(qApp, env.registry(), &env.preferences());
        AppState &s = state();
        // The shoot is in the state before the step changes and before the window is shown, so the
        // workspace finds an open project when it first appears.
        s.setRootPath(shoot.root);
        s.setProject(shoot.project);
        s.setDatabase(shoot.database);
        s.setWorkflowStep(WorkflowStep::cleanup);
        app->showMainWindowIfClosed();
        window()->resize(MainWindow::defaultSize);
        // An EXPECT, because GoogleTest's fatal assertions return from the function and cannot be
        // used in a constructor. The events posted while showing the window are delivered last, so
        // that a test starts from a page that has caught up.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window()));
        deliverPostedEvents();
    }
    ~CleanupPage()
    {
        // The window closes and background work runs out while the shoot, registry and preferences
        // still exist; the members are destroyed only after this body.
        if (app && app->mainWindow())
            app->mainWindow()->close();
        drainBackgroundWork();
    }

    AppState &state() const { return app->appState(); }
    MainWindow *window() const { return app->mainWindow(); }
    ContentView *content() const { return window()->contentView(); }
    // Looked up anew on each call, and null when the window holds no such page, so tests keep no
    // pointer to a page that may have been replaced.
    CleanupView *page() const { return content()->findChild<CleanupView *>(); }
    QStringList texts() const { return shownTexts(content()); }

    // A size above zero for the full previews is taken as the sign that measuring has finished.
    // The shoot must therefore contain full previews, or this wait fails.
    bool sizesMeasured() const
    {
        return waitUntil([this] { return state().cleanupService().sizes().fullPreviews > 0; });
    }
    // Presses the row's button, then the dialog's confirm button.
    void confirm(Action action) const
    {
        // The click returns while the dialog is still up, which is why the next lines can reach
        // its confirm button. The assertion ends only this helper, and the calling test goes on.
        // What the deletion did is seen later, through settled() or a wait of the test's own.
        page()->actionButton(action)->click();
        ASSERT_NE(page()->confirmationDialog(), nullptr);
        page()->confirmationDialog()->findChild<QPushButton *>(QStringLiteral("confirm"))->click();
    }
    // Both conditions must hold in the same check: the service is idle and the application state
    // counts no catalogue work. This says only that work has ended, not that it succeeded, so
    // callers check the outcome themselves.
    bool settled() const
    {
        return waitUntil(
            [this] { return !state().cleanupService().isWorking() && state().coreCatalogWorkCount() == 0; });
    }
    // The page scrolled to its end, where the result or failure text is.
    void scrollToEnd() const
    {
        auto *scroll = page()->findChild<QMPage *>();
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    }
    // With no widget given the whole main window is drawn. A dialog is a window of its own and
    // would not be in that picture, so it has to be passed in. Scene "idle" gives a file name
    // starting with "cleanup-idle-", followed by the appearance.
    void screenshot(const QString &scene, AppearancePreference appearance, QWidget *widget = nullptr) const
    {
        QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
        deliverPostedEvents();
        const QPixmap shot = (widget ? widget : static_cast<QWidget *>(window()))->grab();
        EXPECT_TRUE(
            shot.save(QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/cleanup-%1-%2.png").arg(scene, toString(appearance))));
    }

    // The order matters: members are destroyed from the last to the first, so the application goes
    // before the shoot and before the environment whose registry and preferences it was given.
    UIEnvironment env;
    CleanupShoot shoot;
    std::unique_ptr<QuillmereApp> app;
    BackgroundDrain drain;
};

// Carries only the parameter. The test body builds the CleanupPage itself, since the appearance
// has to be passed to its constructor.
class CleanupPageStates : public ::testing::TestWithParam<AppearancePreference> {};

// One run through the page, where later steps rest on earlier ones: the cancelled dialog leaves
// files for the confirmed deletion to remove, and the success text of that deletion must be
// showing for the failing one to prove that it goes away.
TEST_P(CleanupPageStates, MeasuresConfirmsDeletesAndReportsFailures)
{
    const AppearancePreference appearance = GetParam();
    CleanupPage p(appearance);
    ASSERT_NE(p.page(), nullptr) << "the Clean Up step shows its page";
    ASSERT_TRUE(p.sizesMeasured());
    deliverPostedEvents();

    // The list is searched for whole strings, not parts of them, so each entry must match a shown
    // text exactly, including the typographic apostrophes and ellipses written here as escapes.
    for (const char *text : {"FINISH / A LITTLE HOUSEKEEPING",
                             "Make room for what\u2019s next.",
                             "Originals and XMP sidecars are always kept",
                             "Cleanup only removes Quillmere\u2019s local working files.",
                             "Cleaning this project only",
                             "Manage all projects\u2026",
                             "In this project",
                             "Comparison previews",
                             "Screen previews",
                             "Native-resolution previews",
                             "Focus crops",
                             "Other generated previews",
                             "Backups (existing XMPs)",
                             "Logs",
                             "Project database",
                             "Total",
                             "Free up space",
                             "Your ratings and edit stay in the catalogue.",
                             "All previews",
                             "Native previews",
                             "Remove this project",
                             "Delete project\u2026",
                             "Remove all previews",
                             "Remove native previews",
                             "Remove focus crops"})
        EXPECT_TRUE(p.texts().contains(QString::fromUtf8(text))) << "missing: " << text;
    // The expected texts come from the service's own figures through the same formatter, so the
    // test holds no byte counts that would change with the generated shoot.
    const CleanupSizes sizes = p.state().cleanupService().sizes();
    EXPECT_EQ(p.page()->totalText(), formatKilobytesToGigabytes(sizes.total()));
    EXPECT_EQ(p.page()->storageValue(QStringLiteral("Native-resolution previews")),
              formatKilobytesToGigabytes(sizes.nativePreviews));
    p.screenshot(QStringLiteral("idle"), appearance);

    // Any one busy condition disables every deletion, never the storage manager.
    p.state().setIsManagingStorage(true);
    for (Action action : allActions)
        EXPECT_FALSE(p.page()->actionButton(action)->isEnabled()) << CleanupView::identifier(action).toStdString();
    EXPECT_TRUE(p.content()->findChild<QPushButton *>(QStringLiteral("manageAllProjects"))->isEnabled());
    p.screenshot(QStringLiteral("busy"), appearance);
    p.state().setIsManagingStorage(false);
    // Clearing the flag alone brings the buttons back, which shows that it was the flag that
    // disabled them.
    for (Action action : allActions)
        EXPECT_TRUE(p.page()->actionButton(action)->isEnabled());

    // Cancelling the dialog changes nothing.
    p.page()->actionButton(Action::nativePreviews)->click();
    QMessageBox *dialog = p.page()->confirmationDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), QStringLiteral("Delete Native-Resolution Previews"));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    p.screenshot(QStringLiteral("confirm"), appearance, dialog);
    dialog->findChild<QPushButton *>(QStringLiteral("cancel"))->click();
    deliverPostedEvents();
    EXPECT_EQ(p.page()->pendingAction(), std::nullopt);
    // The files must still be there now, or finding the folder empty after the confirmed deletion
    // below would prove nothing.
    EXPECT_FALSE(p.shoot.filesIn("native").empty());

    p.confirm(Action::nativePreviews);
    ASSERT_TRUE(p.settled());
    // The text gets a wait of its own, because the service being idle does not by itself mean that
    // the page has already shown the result.
    ASSERT_TRUE(waitUntil([&] { return p.texts().contains(QStringLiteral("Native-resolution previews deleted.")); }));
    EXPECT_TRUE(p.shoot.filesIn("native").empty());
    // With no native previews left, both the button's row and the storage row go. The result text
    // "Native-resolution previews deleted." does not upset this check, as only whole strings
    // match.
    EXPECT_FALSE(p.texts().contains(QStringLiteral("Native previews")));
    EXPECT_FALSE(p.texts().contains(QStringLiteral("Native-resolution previews")));
    // Deleting previews keeps the same open catalogue; only the deletion of everything closes it.
    EXPECT_EQ(p.state().database(), p.shoot.database);
    p.scrollToEnd();
    p.screenshot(QStringLiteral("done"), appearance);

    // From here on the catalogue refuses the write that goes with a preview deletion. The focus
    // crop files must then survive, as checked below.
    p.shoot.refusePreviewWrites();
    p.confirm(Action::focusCrops);
    ASSERT_TRUE(p.settled());
    ASSERT_TRUE(waitUntil([&] {
        // The label can exist while hidden, so finding it is not enough. isHidden() looks at the
        // label's own state, not at whether its parents are on screen.
        const auto *error = p.content()->findChild<QLabel *>(QStringLiteral("cleanupError"));
        return error && !error->isHidden() && error->text().contains(QStringLiteral("injected catalogue failure"));
    }));
    EXPECT_FALSE(p.texts().contains(QStringLiteral("Native-resolution previews deleted.")));
    EXPECT_FALSE(p.shoot.filesIn("focus-crops").empty());
    p.scrollToEnd();
    p.screenshot(QStringLiteral("failed"), appearance);
}

// The last argument names the two instances after their appearance. GoogleTest needs these names
// to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Appearances, CleanupPageStates,
                         ::testing::Values(AppearancePreference::light, AppearancePreference::dark),
                         [](const auto &info) { return toString(info.param).toStdString(); });

// Each confirmation is as wide as a readable paragraph: its title is not cut
// in the title bar and its warning wraps in at most five lines, not a narrow
// column.
TEST(CleanupPage, ConfirmationsAreWideEnoughForTheirTitleAndWarning)
{
    CleanupPage p;
    // A row and its button are there once the sizes are measured.
    ASSERT_TRUE(p.sizesMeasured());
    for (Action action : allActions) {
        SCOPED_TRACE(CleanupView::identifier(action).toStdString());
        QPushButton *button = nullptr;
        // The button is fetched again on every poll, since it may be null before the sizes arrive,
        // and the pointer left by the last poll is the one clicked.
        ASSERT_TRUE(waitUntil([&] {
            button = p.page()->actionButton(action);
            return button && button->isEnabled();
        }));
        button->click();
        // Waiting for the window runs the event loop, in which the dialog could be deleted. The
        // QPointer would then turn null and the check after the wait would say so, where a plain
        // pointer would dangle.
        const QPointer<QMessageBox> dialog = p.page()->confirmationDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        ASSERT_TRUE(dialog) << "the confirmation stays up until it is answered";
        if (action == Action::focusCrops)
            p.screenshot(QStringLiteral("confirm-focus-crops"), AppearancePreference::light, dialog);
        const QFontMetrics metrics(dialog->font());
        // The larger of the two limits decides. A title 300 pixels wide asks for 460, so the floor
        // of 520 holds; one of 400 pixels asks for 560.
        EXPECT_GE(dialog->width(), 520);
        // Room for the title and the title bar's own buttons.
        EXPECT_GE(dialog->width(), metrics.horizontalAdvance(dialog->windowTitle()) + 160);
        // This is the object name Qt itself gives the label with the informative text. If a Qt
        // release renamed it, the assertion below would stop the test here.
        QLabel *warning = dialog->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(warning, nullptr);
        // The limit follows the label's font: with a line spacing of 17 pixels the warning may be
        // at most 85 pixels high.
        EXPECT_LE(warning->height(), 5 * QFontMetrics(warning->font()).lineSpacing());
        auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("cancel"));
        ASSERT_NE(cancel, nullptr);
        cancel->click();
        // The page must have let go of this dialog before the next round, which would otherwise
        // find the old one after its click.
        ASSERT_TRUE(waitUntil([&] { return p.page()->confirmationDialog() == nullptr; }));
        deliverPostedEvents();
    }
}

TEST(CleanupPage, AllPreviewsEmptiesThePreviewProgress)
{
    CleanupPage p;
    // Set by hand to five of five, so that the zeros expected after the deletion can only come
    // from a reset.
    PreviewProgress progress;
    progress.total = 5;
    progress.done = 5;
    p.state().setPreviewProgress(progress);
    const quint64 revision = p.state().previewCatalogueRevision();
    p.confirm(Action::previews);
    ASSERT_TRUE(p.settled());
    EXPECT_EQ(p.state().previewProgress().done, 0);
    EXPECT_EQ(p.state().previewProgress().total, 0);
    // Only growth is asked for, so it does not matter how many times the deletion raises the
    // revision.
    EXPECT_GT(p.state().previewCatalogueRevision(), revision);
    EXPECT_EQ(p.state().cleanupService().lastMessage(),
              QStringLiteral("All generated previews and focus crops deleted from this project."));
}

TEST(CleanupPage, EverythingWithTheCloseRefusedKeepsTheProjectOpenWithTheError)
{
    CleanupPage p;
    // SQLite will not close a connection that still has a prepared statement. One made on the
    // writer connection and kept alive out here is therefore enough to have the close refused.
    std::unique_ptr<SQLite::Statement> leaked;
    ASSERT_TRUE(p.shoot.database->dbWriter().write(
        [&](CatalogueConnection &c) { leaked = std::make_unique<SQLite::Statement>(c.sqlite(), "SELECT 1"); }));
    p.confirm(Action::everything);
    ASSERT_TRUE(p.settled());
    EXPECT_EQ(p.state().database(), p.shoot.database);
    EXPECT_TRUE(p.state().hasOpenProject());
    EXPECT_EQ(p.content()->currentPage(), ContentView::Page::workspace);
    ASSERT_TRUE(waitUntil([&] {
        const auto *error = p.content()->findChild<QLabel *>(QStringLiteral("cleanupError"));
        return error && !error->isHidden() && error->text().contains(QStringLiteral("unfinalized statements"));
    }));
    // The catalogue file is still there, so a refused close ends the deletion before it reaches
    // the catalogue.
    EXPECT_TRUE(fs::exists(ProjectPaths::cataloguePath(p.shoot.root)));
    // The statement is finalised on the writer, where it was made, so the connection can be closed
    // again when the page is torn down.
    ASSERT_TRUE(p.shoot.database->dbWriter().write([&](CatalogueConnection &) { leaked.reset(); }));
}

TEST(CleanupPage, EverythingForgetsTheShootAndGoesBackToTheStartPage)
{
    CleanupPage p;
    auto entry =
        StoredProject::init(QString::fromStdString(p.shoot.project.id), QFile::decodeName(p.shoot.root.c_str()), false);
    ASSERT_TRUE(entry.has_value());
    // The shoot is listed in the registry first; without this entry the empty list at the end
    // would prove nothing.
    writeRegistry(p.env.registry(), {*entry});
    const auto originals = p.shoot.originals();

    p.confirm(Action::everything);
    // Waits for the project to be gone rather than for settled(), since the shoot is expected to
    // close for good here.
    ASSERT_TRUE(waitUntil([&] { return !p.state().hasOpenProject() && p.state().coreCatalogWorkCount() == 0; }));

    EXPECT_FALSE(fs::exists(p.shoot.workingFolder()));
    EXPECT_EQ(p.shoot.originals(), originals);
    auto left = p.env.registry().allProjects();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(p.state().workflowStep(), WorkflowStep::scan);
    ASSERT_TRUE(waitUntil([&] { return p.content()->currentPage() == ContentView::Page::start; }));
    EXPECT_EQ(p.content()->pickerView()->cleanupFailureNotice(), nullptr);
}

// The removal stops at the catalogue, leaving a folder in its place, so the
// shoot cannot be opened again.
CleanupService::Operations catalogueLeftUnopenable()
{
    // Starts from the real operations and replaces only the removal, so the rest of the cleanup
    // runs as usual.
    CleanupService::Operations operations = CleanupService::defaultOperations();
    operations.removeTree = [](const ShootRoot &shoot, const fs::path &item) -> std::expected<void, PosixError> {
        // The real removal comes first, because a folder can be created only once the name is
        // free. A real failure is returned as it is; otherwise the made-up I/O error reports the
        // step as failed, with a folder now standing where SQLite expects a file.
        if (item.filename() == ProjectPaths::catalogueFileName) {
            if (auto removed = shoot.removeTree(item); !removed)
                return removed;
            fs::create_directory(shoot.path() / item);
            return std::unexpected(PosixError::fromErrno(EIO, shoot.path() / item));
        }
        return shoot.removeTree(item);
    };
    return operations;
}

TEST(CleanupPage, EverythingThatFailsAndCannotReopenShowsTheErrorOnTheStartPage)
{
    CleanupPage p;
    p.state().cleanupService().setOperations(catalogueLeftUnopenable());
    p.confirm(Action::everything);
    ASSERT_TRUE(waitUntil([&] { return !p.state().hasOpenProject() && p.state().coreCatalogWorkCount() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return p.content()->currentPage() == ContentView::Page::start; }));
    deliverPostedEvents();

    const auto &error = p.state().cleanupService().error();
    ASSERT_TRUE(error.has_value());
    // The text joins two failures, the one that stopped the removal and the one met on reopening.
    // Only the second is matched, with its leading space, as the first depends on the system's
    // wording.
    EXPECT_TRUE(error->contains(QStringLiteral(" The catalogue could not be reopened safely: Refused")))
        << error->toStdString();
    QMNotice *notice = p.content()->pickerView()->cleanupFailureNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->detailLabel()->text(), *error);
    EXPECT_TRUE(p.texts().contains(*error));
    p.screenshot(QStringLiteral("start-page-error"), AppearancePreference::light);
}

TEST(CleanupPage, EverythingThatFailsReopensTheShootWithAFreshCatalogue)
{
    CleanupPage p;
    CleanupService::Operations operations = CleanupService::defaultOperations();
    // Refuses only the logs folder and removes everything else for real, so the cleanup fails but
    // the shoot can be opened again.
    operations.removeTree = [](const ShootRoot &shoot, const fs::path &item) -> std::expected<void, PosixError> {
        if (item.filename() == "logs")
            return std::unexpected(PosixError::fromErrno(EIO, shoot.path() / item));
        return shoot.removeTree(item);
    };
    p.state().cleanupService().setOperations(operations);
    p.confirm(Action::everything);
    ASSERT_TRUE(p.settled());
    ASSERT_TRUE(p.state().hasOpenProject());
    EXPECT_NE(p.state().database(), nullptr);
    // A different database object shows that the shoot was closed and opened anew, while the
    // project id below stays the same.
    EXPECT_NE(p.state().database(), p.shoot.database);
    EXPECT_EQ(p.state().project()->id, p.shoot.project.id);
    EXPECT_EQ(p.state().cleanupService().error(), std::nullopt);
}

TEST(CleanupPage, ConfirmedDeletionThatFindsTheProjectClosingDeletesNothing)
{
    CleanupPage p;
    p.page()->actionButton(Action::previews)->click();
    QPushButton *confirm = p.page()->confirmationDialog()->findChild<QPushButton *>(QStringLiteral("confirm"));
    // The close begins before the task gets its turn.
    QObject::connect(&p.state(), &AppState::coreCatalogWorkCountChanged, &p.state(), [&] {
        if (p.state().coreCatalogWorkCount() == 1)
            p.state().setIsClosingProject(true);
    });
    confirm->click();
    ASSERT_TRUE(waitUntil([&] { return p.state().coreCatalogWorkCount() == 0; }));
    deliverPostedEvents();
    EXPECT_FALSE(p.state().cleanupService().isWorking());
    // No message and untouched files together show that the deletion gave up, rather than
    // finishing without a word.
    EXPECT_EQ(p.state().cleanupService().lastMessage(), std::nullopt);
    EXPECT_FALSE(p.shoot.filesIn("full").empty());
}

} // namespace
} // namespace quillmere
