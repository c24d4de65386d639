// The Storage Manager sheet inside the real application: presented from the
// application state over a registry of many shoots (real ones that measure,
// gone ones that do not, pending ones with their last failure), driven
// through its buttons and its confirmation, in both appearances, and
// rendered to PNG files for people to look at. The assertions read the
// widget tree, never pixels.

#include "design/QMAppearance.h"
#include "design/QMMetric.h"
#include "files/ProjectPaths.h"
#include "platform/ByteCountFormatter.h"
#include "platform/PathConversion.h"
#include "platform/PathForms.h"
#include "platform/VolumeMountWatcher.h"
#include "projects/ProjectService.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/MainWindow.h"
#include "shell/QuillmereApp.h"
#include "storage/StorageManagerService.h"
#include "storage/StorageManagerView.h"
#include "ui/UITestSupport.h"

#include <QDir>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

class WidgetApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { widgetApplication(); }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests are started. GoogleTest takes ownership of the environment and creates the application
// through it before the first test.
[[maybe_unused]] ::testing::Environment *const widgetEnvironment =
    ::testing::AddGlobalTestEnvironment(new WidgetApplicationEnvironment);

// Makes a closed shoot with a single preview file of exactly the given size, so the totals on the
// sheet can be worked out in advance. previewBytes must not be negative, as it is converted to an
// unsigned length.
std::string makeProject(const fs::path &root, int previewBytes)
{
    fs::create_directories(root);
    CancelToken cancel;
    auto opened = ProjectService::open(root, std::nullopt, {}, cancel);
    EXPECT_TRUE(opened.has_value());
    if (!opened)
        return {};
    EXPECT_TRUE(opened->database->close());
    writeFile(root / ".Quillmere/previews/full/p.jpg", std::string(static_cast<size_t>(previewBytes), 'x'));
    return opened->project.id;
}

// Brings up the whole application with the sheet open and its list measured. It is a plain object
// rather than a test fixture, so each test can choose the appearance and decide when everything
// closes again. Its constructor uses EXPECT, because the ASSERT macros cannot be used there.
class StorageSheet {
public:
    static constexpr int shoots = 3;
    static constexpr int goneEntries = 30;

    explicit StorageSheet(AppearancePreference appearance = AppearancePreference::light)
    {
        // Fixes the format of numbers and sizes, so the texts do not depend on the machine's own
        // settings.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        env.preferences().setAppearance(appearance);
        // Real shoots, remembered as an opening would, ...
        std::vector<StoredProject> entries;
        for (int i = 0; i < shoots; ++i) {
            const fs::path root = resolvingSymlinksInPath(env / "drive" / ("Shoot " + std::to_string(i + 1)));
            // The three shoots measure 120,000, 240,000 and 360,000 bytes, so each has a size of
            // its own and any mix-up shows in the totals.
            const std::string id = makeProject(root, 120'000 * (i + 1));
            auto entry = StoredProject::init(QString::fromStdString(id), qPath(root), true);
            EXPECT_TRUE(entry.has_value());
            // Opening times of 1000 to 1002 lie above those of the gone entries, which run from
            // 500 down to 471. The real shoots therefore come first, with Shoot 3 at the top.
            entry->lastOpenedAt = 1000 + i;
            entries.push_back(*entry);
        }
        // ... and many on drives that are not connected, some pending.
        for (int i = 0; i < goneEntries; ++i) {
            StoredProject gone = listedProject(
                QStringLiteral("/media/photographer/Archive %1/2019/Weddings and long folder names/Client %2")
                    .arg(i % 4)
                    .arg(i),
                500 - i);
            // One in three has a last known size. Client 0 gets exactly 2,000,000,000 bytes, while
            // Client 1 gets none and shows as unknown.
            if (i % 3 == 0)
                gone.previewBytes = 2'000'000'000LL + i;
            // Hits 0, 5, 10, 15, 20 and 25, the six pending entries that the sheet has to count.
            // Client 0 is both pending and sized; Client 1 is neither.
            if (i % 5 == 0) {
                gone.pendingCleanup = true;
                gone.lastCleanupError = QStringLiteral("Folder or catalogue unavailable. Reconnect the drive or "
                                                       "locate the moved project.");
            }
            entries.push_back(gone);
        }
        // The registry is complete before the application is created, so the first listing already
        // sees all the entries.
        writeRegistry(env.registry(), entries);

        app = std::make_unique<QuillmereApp>(qApp, env.registry(), &env.preferences());
        app->showMainWindowIfClosed();
        window()->resize(MainWindow::defaultSize);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window()));
        state().setShowStorageManager(true);
        EXPECT_TRUE(waitUntil([&] { return sheet() && sheet()->isVisible(); }, 5000));
        // Both conditions are needed. isRefreshing() is also false before a refresh has begun, and
        // the number of items alone does not say that measuring has ended.
        EXPECT_TRUE(waitUntil(
            [&] { return service().items().size() == shoots + goneEntries && !service().isRefreshing(); }, 30000));
        deliverPostedEvents();
    }
    ~StorageSheet()
    {
        // The window closes first and the background work is drained while the application still
        // exists. The members are destroyed only after this body.
        if (app && app->mainWindow())
            app->mainWindow()->close();
        drainBackgroundWork();
    }

    AppState &state() const { return app->appState(); }
    StorageManagerService &service() const { return state().storageManager(); }
    MainWindow *window() const { return app->mainWindow(); }
    // Null as long as no sheet is presented. The helpers below dereference it, so they may be used
    // only while the sheet is open.
    StorageManagerView *sheet() const
    {
        return qobject_cast<StorageManagerView *>(window()->contentView()->storageManagerSheet());
    }
    QString metric(const char *name) const
    {
        auto *tile = sheet()->findChild<QMMetric *>(QString::fromLatin1(name));
        // A missing tile gives an empty text, which makes the comparison in the test fail instead
        // of crashing it.
        return tile ? tile->valueText()->text() : QString();
    }
    QPushButton *button(const char *name) const { return sheet()->findChild<QPushButton *>(QString::fromLatin1(name)); }
    // Leaves out row widgets that exist but are not shown. The order is that of the child widgets,
    // which the tests take as the order of the list.
    std::vector<QWidget *> rows() const
    {
        std::vector<QWidget *> shown;
        for (QWidget *row : sheet()->findChildren<QWidget *>(QStringLiteral("projectRow")))
            if (isShown(row, sheet()))
                shown.push_back(row);
        return shown;
    }
    // Finds the first shown row whose name label matches exactly, or null. The tree is searched
    // anew at each call, so a row added by a later refresh is found too.
    QWidget *row(const QString &name) const
    {
        for (QWidget *row : rows())
            if (auto *label = row->findChild<QLabel *>(QStringLiteral("projectName")); label && label->text() == name)
                return row;
        return nullptr;
    }
    void screenshot(const QString &scene, AppearancePreference appearance) const
    {
        QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
        // Layout and updates still waiting in the event queue are carried out first, or the
        // picture could show an earlier state.
        deliverPostedEvents();
        const QPixmap shot = sheet()->grab();
        EXPECT_TRUE(shot.save(
            QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/storage-manager-%1-%2.png").arg(scene, toString(appearance))));
    }

    // Declared before app because app is given a pointer to these preferences. Destruction runs in
    // reverse: drain goes first, then app, then env.
    UIEnvironment env;
    std::unique_ptr<QuillmereApp> app;
    BackgroundDrain drain;
};

TEST(StorageManagerViewTest, ManyProjectsListedWithTotalsAndRowStates)
{
    StorageSheet s;
    ASSERT_NE(s.sheet(), nullptr);
    EXPECT_EQ(s.sheet()->size(), QSize(StorageManagerView::sheetWidth, StorageManagerView::sheetHeight));
    // Counts the widgets actually shown, while the metric below is the number the sheet prints.
    // Both must come to 3 + 30 = 33.
    EXPECT_EQ(s.rows().size(), size_t(StorageSheet::shoots + StorageSheet::goneEntries));
    EXPECT_EQ(s.metric("knownProjects"), QString::number(StorageSheet::shoots + StorageSheet::goneEntries));
    // Only the measured shoots count; the last known sizes of gone ones do not.
    EXPECT_EQ(s.metric("availablePreviews"), formatFileByteCount(120'000 + 240'000 + 360'000));
    EXPECT_EQ(s.metric("pendingCleanup"), QStringLiteral("6"));
    EXPECT_TRUE(isShown(s.button("retryPending"), s.sheet()));

    // The newest shoot first; a measured row offers "Clear…".
    ASSERT_GE(s.rows().size(), 1u);
    QWidget *first = s.rows().front();
    EXPECT_EQ(first->findChild<QLabel *>(QStringLiteral("projectName"))->text(), QStringLiteral("Shoot 3"));
    // The size belongs to Shoot 3, whose preview was written with 120,000 * 3 bytes.
    EXPECT_EQ(first->findChild<QLabel *>(QStringLiteral("projectSize"))->text(), formatFileByteCount(360'000));
    EXPECT_TRUE(first->findChild<QPushButton *>(QStringLiteral("clear")));
    // A gone one: its last size or "Unknown size", the issue, "Locate…".
    QWidget *gone = s.row(QStringLiteral("Client 1"));
    ASSERT_NE(gone, nullptr);
    // Only visible texts are collected, so a hidden Clear button in this row would not spoil the
    // check for its absence.
    const QStringList texts = shownTexts(gone);
    EXPECT_TRUE(texts.contains(QStringLiteral("Unknown size")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Last known / unavailable")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Locate\u2026")));
    EXPECT_FALSE(texts.contains(QStringLiteral("Clear\u2026")));
    QWidget *pending = s.row(QStringLiteral("Client 0"));
    ASSERT_NE(pending, nullptr);
    EXPECT_TRUE(shownTexts(pending).contains(QStringLiteral("Pending cleanup")));
    // The last stored size is still shown for a shoot that cannot be reached, although the total
    // above leaves it out.
    EXPECT_EQ(pending->findChild<QLabel *>(QStringLiteral("projectSize"))->text(), formatFileByteCount(2'000'000'000));

    s.screenshot(QStringLiteral("list"), AppearancePreference::light);
}

TEST(StorageManagerViewTest, ClearingIsConfirmedAndDisabledWhileBusy)
{
    StorageSheet s;
    QPushButton *rowClear = s.row(QStringLiteral("Shoot 2"))->findChild<QPushButton *>(QStringLiteral("clear"));
    ASSERT_NE(rowClear, nullptr);

    // Not idle: every clearing button is off, the rest stay on.
    ScanProgress scanning;
    // A running scan stands for any work that makes the application busy. Finding, refreshing and
    // locating remain possible, since they delete no previews.
    scanning.isRunning = true;
    s.state().setScanProgress(scanning);
    deliverPostedEvents();
    EXPECT_FALSE(rowClear->isEnabled());
    EXPECT_FALSE(s.button("clearAllPreviews")->isEnabled());
    EXPECT_FALSE(s.button("retryPending")->isEnabled());
    EXPECT_TRUE(s.button("findProjects")->isEnabled());
    EXPECT_TRUE(s.button("refresh")->isEnabled());
    EXPECT_TRUE(s.row(QStringLiteral("Client 1"))->findChild<QPushButton *>(QStringLiteral("locate"))->isEnabled());
    // A default ScanProgress is not running, which makes the application idle again.
    s.state().setScanProgress(ScanProgress{});
    deliverPostedEvents();
    ASSERT_TRUE(rowClear->isEnabled());

    // "Clear all previews…" asks about every row, gone ones too.
    s.button("clearAllPreviews")->click();
    ASSERT_NE(s.sheet()->confirmationDialog(), nullptr);
    EXPECT_EQ(s.sheet()->confirmationDialog()->text(),
              QStringLiteral("Clear previews from %1 projects?").arg(StorageSheet::shoots + StorageSheet::goneEntries));
    s.screenshot(QStringLiteral("confirmation"), AppearancePreference::light);
    s.sheet()->confirmationDialog()->findChild<QPushButton *>(QStringLiteral("cancel"))->click();
    ASSERT_TRUE(waitUntil([&] { return !s.sheet()->confirmation(); }));
    // A message would mean that work had been started, so its absence shows that cancelling
    // reached the service with nothing.
    EXPECT_FALSE(s.service().message());

    // A row's "Clear…" names the shoot, and clears only it.
    rowClear->click();
    ASSERT_NE(s.sheet()->confirmationDialog(), nullptr);
    EXPECT_EQ(s.sheet()->confirmationDialog()->text(), QStringLiteral("Clear previews from Shoot 2?"));
    bool dismissRefused = false;
    // Connected before the confirmation is clicked, so the moment when the work begins cannot be
    // missed. At that point the sheet must refuse to close, Done must be off and the stop button
    // must be visible.
    QObject::connect(&s.service(), &StorageManagerService::isWorkingChanged, [&] {
        if (s.service().isWorking()) {
            s.sheet()->reject();
            dismissRefused = s.sheet()->isVisible()
                && !s.sheet()->findChild<QPushButton *>(QStringLiteral("done"))->isEnabled()
                && isShown(s.button("stopAfterCurrentProject"), s.sheet());
        }
    });
    s.sheet()->confirmationDialog()->findChild<QPushButton *>(QStringLiteral("confirm"))->click();
    // The message alone could appear before the work is over, so the end of the work is awaited as
    // well.
    ASSERT_TRUE(waitUntil([&] { return s.service().message().has_value() && !s.service().isWorking(); }, 30000));
    EXPECT_TRUE(dismissRefused);
    EXPECT_EQ(s.service().message(),
              QStringLiteral("Cleared 1 projects. 0 pending. Ratings, originals and XMP sidecars were kept."));
    // Shoot 2's 240,000 bytes drop out, which leaves 480,000. The tile follows the service with
    // some delay, hence the wait instead of a direct comparison.
    EXPECT_TRUE(waitUntil([&] { return s.metric("availablePreviews") == formatFileByteCount(120'000 + 360'000); }));
    EXPECT_TRUE(showsText(s.sheet(), *s.service().message()));

    // Done closes the sheet and lowers the request.
    s.button("done")->click();
    EXPECT_TRUE(waitUntil([&] { return !s.state().showStorageManager(); }));
}

TEST(StorageManagerViewTest, FindingAndLocatingGoThroughTheChooser)
{
    StorageSheet s;
    // Lies outside the drive folder and is not in the registry, so the row can only come from the
    // search.
    const fs::path found = resolvingSymlinksInPath(s.env / "other drive/Found");
    makeProject(found, 1000);
    std::vector<QString> prompts;
    // Replaces the folder dialog and records what it would have said. It answers with the parent
    // folder, so the search has to go down one level to reach Found.
    s.sheet()->setFolderChooser([&](QWidget *, const StorageManagerView::ChooserTexts &texts) {
        prompts.push_back(texts.prompt + QStringLiteral(" | ") + texts.message);
        return std::optional<fs::path>(found.parent_path());
    });
    s.button("findProjects")->click();
    ASSERT_TRUE(waitUntil([&] { return s.service().message().has_value() && !s.service().isRefreshing(); }, 30000));
    EXPECT_EQ(s.service().message(), QStringLiteral("Found 1 projects. No files were deleted."));
    ASSERT_TRUE(waitUntil([&] { return s.row(QStringLiteral("Found")) != nullptr; }));

    // A cancelled chooser leaves everything as it was.
    s.sheet()->setFolderChooser([&](QWidget *, const StorageManagerView::ChooserTexts &texts) {
        prompts.push_back(texts.prompt + QStringLiteral(" | ") + texts.message);
        // An empty optional is how a chooser reports that it was cancelled.
        return std::optional<fs::path>();
    });
    s.row(QStringLiteral("Client 1"))->findChild<QPushButton *>(QStringLiteral("locate"))->click();
    EXPECT_EQ(s.service().message(), QStringLiteral("Found 1 projects. No files were deleted."));
    // Holds both calls in order. The second entry proves that the cancelled chooser really was
    // asked, so the unchanged message above is not just the result of a button that did nothing.
    EXPECT_EQ(prompts,
              (std::vector<QString>{
                  QStringLiteral("Find projects | Search this folder or drive for existing Quillmere "
                                 "projects. This does not generate or delete previews."),
                  QStringLiteral("Locate project | Choose the new location of Client 1. Its catalogue "
                                 "identity will be checked."),
              }));
}

TEST(StorageManagerViewTest, TitlesTotalsAndNames)
{
    // The slash at the end must not lead to an empty name; the last folder is still Wedding. The
    // bare root has no folder name, so the path itself is used.
    StoredProject one = listedProject(QStringLiteral("/media/a/Wedding/"), 0);
    EXPECT_EQ(StorageManagerView::projectName(one.rootPath), QStringLiteral("Wedding"));
    EXPECT_EQ(StorageManagerView::projectName(QStringLiteral("/")), QStringLiteral("/"));
    // A single project is named, several are only counted. The same entry given twice counts as
    // two.
    EXPECT_EQ(StorageManagerView::confirmationTitle({QUuid::createUuid(), {one}}),
              QStringLiteral("Clear previews from Wedding?"));
    EXPECT_EQ(StorageManagerView::confirmationTitle({QUuid::createUuid(), {one, one}}),
              QStringLiteral("Clear previews from 2 projects?"));

    constexpr qint64 top = std::numeric_limits<qint64>::max();
    const auto item = [&](std::optional<qint64> bytes, bool issue) {
        return ProjectStorageItem{one, bytes, issue ? std::optional<QString>(QStringLiteral("gone")) : std::nullopt};
    };
    struct Case {
        std::vector<ProjectStorageItem> items;
        qint64 total;
    };
    // Rows without a size, with a negative size or with an issue add nothing, so 10, none and -5
    // give 10, and 1000 with an issue is left out. The last two cases would overflow: top - 1 plus
    // 5 must stop at top instead of wrapping to a negative number.
    const Case cases[] = {
        {{}, 0},
        {{item(10, false), item(std::nullopt, false), item(-5, false)}, 10},
        {{item(10, false), item(1000, true)}, 10},
        {{item(top - 1, false), item(5, false)}, top},
        {{item(top, false), item(top, false)}, top},
    };
    for (const Case &c : cases)
        EXPECT_EQ(StorageManagerView::availablePreviewBytes(c.items), c.total);
}

TEST(StorageManagerViewTest, OnlyANewVolumeCountsAsAMount)
{
    // The first list is the earlier state and the second the present one. Only names that are new
    // in the second are returned, so the reversed call below, where a volume disappears, gives
    // nothing.
    EXPECT_EQ(
        VolumeMountWatcher::gainedVolumes({QStringLiteral("/")}, {QStringLiteral("/"), QStringLiteral("/media/a")}),
        QStringList{QStringLiteral("/media/a")});
    EXPECT_TRUE(
        VolumeMountWatcher::gainedVolumes({QStringLiteral("/"), QStringLiteral("/media/a")}, {QStringLiteral("/")})
            .isEmpty());
    QStringList volumes{QStringLiteral("/")};
    // The watcher reads the list through this reference, so the test can change the volumes
    // between two calls of check().
    VolumeMountWatcher watcher([&] { return volumes; }, nullptr);
    EXPECT_TRUE(watcher.isWatching());
    QSignalSpy mounted(&watcher, &VolumeMountWatcher::volumeMounted);
    volumes << QStringLiteral("/media/card");
    watcher.check();
    volumes.removeLast();
    // This check emits nothing but has to take note that the card is gone. Otherwise its return
    // under the same path would not count as new, and the total would be 1 instead of 2.
    watcher.check();
    volumes << QStringLiteral("/media/card");
    watcher.check();
    EXPECT_EQ(mounted.count(), 2);
}

TEST(StorageManagerViewTest, EmptyAndDarkScreenshots)
{
    {
        // The braces take this application down completely before the loop below builds the next
        // one.
        StorageSheet s(AppearancePreference::dark);
        s.screenshot(QStringLiteral("list"), AppearancePreference::dark);
    }
    for (AppearancePreference appearance : {AppearancePreference::light, AppearancePreference::dark}) {
        // Nothing is written to this registry, so the sheet opens on a list without entries. Each
        // appearance gets its own environment and application.
        UIEnvironment env;
        env.preferences().setAppearance(appearance);
        auto app = std::make_unique<QuillmereApp>(qApp, env.registry(), &env.preferences());
        BackgroundDrain drain;
        app->showMainWindowIfClosed();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app->mainWindow()));
        app->appState().setShowStorageManager(true);
        ContentView *content = app->mainWindow()->contentView();
        ASSERT_TRUE(
            waitUntil([&] { return content->storageManagerSheet() && content->storageManagerSheet()->isVisible(); }));
        auto *view = qobject_cast<StorageManagerView *>(content->storageManagerSheet());
        ASSERT_NE(view, nullptr);
        // The empty state is judged only when no refresh is running, so it cannot be mistaken for
        // a list that is still loading.
        ASSERT_TRUE(waitUntil([&] { return !app->appState().storageManager().isRefreshing(); }));
        deliverPostedEvents();
        EXPECT_TRUE(isShown(view->findChild<QWidget *>(QStringLiteral("emptyState")), view));
        EXPECT_TRUE(showsText(view, QStringLiteral("No projects tracked yet")));
        QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
        EXPECT_TRUE(view->grab().save(
            QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/storage-manager-empty-%1.png").arg(toString(appearance))));
        app->mainWindow()->close();
        // Destroyed here, while drain and env still exist, because the application uses the
        // preferences that belong to env.
        app.reset();
    }
}

} // namespace
} // namespace quillmere
