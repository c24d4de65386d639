/*
 * Drives the opening and reopening of shoots against real folders, catalogues and session locks,
 * and checks what reaches AppState. An opening works in the background: its reports pass through a
 * stream to a loop that updates the page, and its result is applied to the state at the end. Tests
 * therefore start one, run the event loop through waitForOpeningToEnd(), and then read the state.
 * catalogue() prepares a shoot beforehand, ProgressHook watches or slows the background side, and
 * sessionLockIsFree() asks from another process whether a shoot has been let go.
 */
#include "projects/ProjectOpeningFlow.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/Digest.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/RecordStore.h"
#include "platform/ErrorVariant.h"
#include "platform/FileDescriptor.h"
#include "scanning/FileScanner.h"
#include "scanning/ScanService.h"
#include "shell/AppState.h"
#include "storage/StorageManagerService.h"

#include "fixtures/QtApplication.h"
#include "fixtures/SmallDisk.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestShoot.h"
#include "platform/PathConversion.h"
#include "projects/ShootFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace quillmere {
namespace {

using quillmere::testing::TempDir;
using quillmere::testing::TestShoot;
namespace fs = std::filesystem;

using quillmere::testing::deliverPostedEvents;
using quillmere::testing::waitUntil;

// Whether another process can take the shoot's session lock right now.
bool sessionLockIsFree(const fs::path &shoot)
{
    // A shoot that has no lock file yet counts as free.
    const fs::path lock = shoot / ".Quillmere" / "session.lock";
    if (!fs::exists(lock))
        return true;
    // With -n the command fails at once instead of waiting for the holder. Exit code 0 means the
    // exclusive lock was taken and "true" ran; the lock goes again when the command ends. If flock
    // cannot be started the result is not 0 either, and the shoot counts as locked.
    return QProcess::execute(QStringLiteral("flock"),
                             {QStringLiteral("-n"), QStringLiteral("-x"), qPath(lock), QStringLiteral("true")})
        == 0;
}

// Installs a hook for all openings in the process while it lives. It clears the hook at the end
// instead of restoring an earlier one, so two must not be nested. Declare it after the locals its
// body captures, so that it goes before they do.
class ProgressHook {
public:
    explicit ProgressHook(std::function<void(const ProjectOpenUpdate &)> body)
    {
        ProjectService::testing::setBackgroundProgressHook(std::move(body));
    }
    ~ProgressHook() { ProjectService::testing::setBackgroundProgressHook({}); }
};

// Gives each test its own state and its own registry of projects in a temporary folder, so that
// one test's recent shoots are not seen by another.
class OpeningFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        quillmere::testing::coreApplication();
        app = std::make_unique<AppState>(ProjectStorageRegistry(qPath(home / "projects.json")));
    }

    void TearDown() override
    {
        // A test may end early on a failed assertion, so the hook is cleared here too. An opening
        // still going is waited for before the database is closed, as it could otherwise set one
        // afterwards.
        ProjectService::testing::setBackgroundProgressHook({});
        waitUntil([&] { return !app->isOpeningProject() && !app->projectOpenTask(); });
        if (app->database())
            (void)app->database()->close();
    }

    // Opens the shoot once and catalogues what a scan would find, so that the
    // next opening walks every stage.
    void catalogue(const fs::path &shoot)
    {
        // A token that nobody cancels, since open() requires one.
        const CancelToken never;
        auto opened = ProjectService::open(shoot, std::nullopt, {}, never);
        // A failure here returns from the helper alone; the test that called it goes on.
        ASSERT_TRUE(opened.has_value()) << errorMessage(opened.error()).toStdString();
        auto scanned = FileScanner::scan(opened->root, {});
        ASSERT_TRUE(scanned.has_value());
        const std::string projectID = opened->project.id;
        auto written =
            opened->database->dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
                // The first insert that fails ends the write and passes its error on, which the
                // assertion below then reports.
                for (const DiscoveredFile &file : scanned->files) {
                    const ImageRecord image = ScanService::imageRecord(file, projectID, catalogueNow());
                    if (auto inserted = RecordStore::insert(db, image); !inserted)
                        return inserted;
                }
                return {};
            });
        ASSERT_TRUE(written.has_value());
        // An open catalogue holds the session lock, so it is closed before the test opens the same
        // shoot.
        ASSERT_TRUE(opened->database->close().has_value());
    }

    bool waitForOpeningToEnd()
    {
        // Needs both the flag and the task to be cleared, since a test may start another opening
        // right away. True means that the opening ended, not that it succeeded; tests check the
        // outcome themselves.
        return waitUntil([&] { return !app->isOpeningProject() && !app->projectOpenTask(); });
    }

    // Declared before the state, so the state is destroyed first and the folder with its files
    // afterwards.
    TempDir home{"quillmere-opening"};
    std::unique_ptr<AppState> app;
};

TEST_F(OpeningFlowTest, OpensARealShootInTheBackgroundAndAppliesItInOrder)
{
    const fs::path shoot = TestShoot(home / "shoot").photographs(6, {}, 3).root();
    catalogue(shoot);

    // Atomic because the hook runs on the background thread while the test reads the results on
    // the main one.
    std::atomic<bool> reportedOnMainThread{false};
    std::atomic<int> reports{0};
    ProgressHook hook([&](const ProjectOpenUpdate &) {
        ++reports;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            reportedOnMainThread = true;
    });

    std::vector<std::string> order;
    // The name is copied into each connection, while the list is shared by reference, so all
    // signals end up in one sequence.
    const auto record = [&](auto signal, const char *name) {
        QObject::connect(app.get(), signal, app.get(), [&order, name] { order.emplace_back(name); });
    };
    record(&AppState::scanProgressChanged, "scanProgress");
    record(&AppState::previewProgressChanged, "previewProgress");
    record(&AppState::projectOpenNoticeChanged, "projectOpenNotice");
    record(&AppState::workflowStepChanged, "workflowStep");
    record(&AppState::rootPathChanged, "rootURL");
    record(&AppState::databaseChanged, "database");
    record(&AppState::projectChanged, "project");
    record(&AppState::isOfflineChanged, "isOffline");
    record(&AppState::recentProjectsChanged, "recentProjects");
    record(&AppState::isOpeningProjectChanged, "isOpeningProject");
    std::vector<ProjectOpenStage> stagesShown;
    // One signal covers both the updates and the clearing of the record, so the handler looks at
    // the record to tell them apart.
    QObject::connect(app.get(), &AppState::projectOpeningChanged, app.get(), [&] {
        if (app->projectOpening())
            stagesShown.push_back(app->projectOpening()->update.stage);
        else
            order.emplace_back("projectOpening cleared");
    });

    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    // These checks run before the event loop does, so beginOpening() must have set the flag, the
    // record and the task before it returned.
    EXPECT_TRUE(app->isOpeningProject());
    ASSERT_TRUE(app->projectOpening());
    EXPECT_EQ(app->projectOpening()->rootPath(), qPath(shoot));
    EXPECT_EQ(app->projectOpening()->update, (ProjectOpenUpdate{ProjectOpenStage::catalogue, 0, std::nullopt, {}}));
    EXPECT_TRUE(app->projectOpenTask());
    EXPECT_FALSE(app->isIdle());

    ASSERT_TRUE(waitForOpeningToEnd());
    EXPECT_GT(reports.load(), 0);
    EXPECT_FALSE(reportedOnMainThread.load());

    ASSERT_TRUE(app->hasOpenProject());
    ASSERT_TRUE(app->database());
    // The applied root is the canonical path, whereas the opening record above still held the path
    // as it was given.
    EXPECT_EQ(app->rootPath(), std::optional<fs::path>(fs::canonical(shoot)));
    EXPECT_FALSE(app->projectOpening());
    EXPECT_FALSE(app->scanProgress().error);
    EXPECT_FALSE(app->isOffline());
    EXPECT_FALSE(sessionLockIsFree(shoot)); // held by the open catalogue

    // The step and notice are readiness's own answer (it writes nothing, so
    // asking again gives the same).
    auto readiness = ProjectService::readiness(*app->rootPath(), *app->project(), *app->database(), CancelToken());
    ASSERT_TRUE(readiness.has_value());
    EXPECT_EQ(app->workflowStep(), readiness->step);
    EXPECT_EQ(app->projectOpenNotice(), readiness->message);

    ASSERT_FALSE(stagesShown.empty());
    EXPECT_EQ(stagesShown.back(), ProjectOpenStage::finishing);

    // The order matters to listeners: when the project's signal arrives, root and database have
    // been announced already, and the opening flag changes last.
    const std::vector<std::string> handOver = {
        "recentProjects", "scanProgress", "previewProgress", "projectOpenNotice",      "workflowStep",    "rootURL",
        "database",       "project",      "isOffline",       "projectOpening cleared", "isOpeningProject"};
    // Only the last 11 signals are compared, because starting the opening has emitted some of the
    // same ones earlier. The size check keeps the subtraction from end() within the list.
    ASSERT_GE(order.size(), handOver.size());
    EXPECT_EQ(std::vector<std::string>(order.end() - static_cast<long>(handOver.size()), order.end()), handOver);

    // Recorded in the registry and listed as a recent shoot.
    ASSERT_EQ(app->recentProjects().size(), 1u);
    EXPECT_EQ(app->recentProjects().front().projectID, QString::fromStdString(app->project()->id));
    EXPECT_EQ(app->recentProjects().front().rootPath, qPath(fs::canonical(shoot)));
    EXPECT_FALSE(app->storageManager().error());
}

TEST_F(OpeningFlowTest, ARecentShootOpensFromItsStoredEntry)
{
    const fs::path shoot = TestShoot(home / "shoot").photographs(2, {}, 3).root();
    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    ASSERT_TRUE(app->database());
    // The state is reset only after its catalogue has been closed, which frees the session lock
    // for the second opening. The list of recent shoots outlives the reset.
    ASSERT_TRUE(app->database()->close().has_value());
    app->resetProjectState();
    ASSERT_EQ(app->recentProjects().size(), 1u);

    const StoredProject recent = app->recentProjects().front();
    ProjectService::beginOpening(fs::path(recent.rootPath.toStdString()), recent, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    ASSERT_TRUE(app->hasOpenProject()) << app->scanProgress().error.value_or(QString()).toStdString();
    // The stored entry leads to the same project and not to a new one made for the same folder.
    EXPECT_EQ(QString::fromStdString(app->project()->id), recent.projectID);
    EXPECT_EQ(app->recentProjects().size(), 1u); // the same entry, opened again
}

TEST_F(OpeningFlowTest, ProgressReachesThePageAtMostOnceEvery100ms)
{
    const fs::path shoot = TestShoot(home / "shoot").photographs(90, {}, 3).root();
    catalogue(shoot);
    std::atomic<int> reports{0};
    // Slow the background work down so that the opening spans many periods.
    ProgressHook hook([&](const ProjectOpenUpdate &) {
        ++reports;
        // Each report now costs at least 3 ms, so 100 reports stretch over 300 ms or more and
        // several update periods go by.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    });

    QElapsedTimer clock;
    std::vector<qint64> appliedAt;
    QObject::connect(app.get(), &AppState::projectOpeningChanged, app.get(), [&] {
        // The finishing update is left out, so that the spacing is measured only on the stages
        // before it.
        if (app->projectOpening() && app->projectOpening()->update.stage != ProjectOpenStage::finishing)
            appliedAt.push_back(clock.elapsed());
    });
    clock.start();
    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    ASSERT_TRUE(app->hasOpenProject()) << app->scanProgress().error.value_or(QString()).toStdString();

    // The first entry is the record beginOpening made; the rest came through
    // the page-update loop.
    ASSERT_GE(appliedAt.size(), 4u);
    // Starts at 2 because the first update from the loop may follow the initial record at once.
    // The limit is 98 and not 100 because elapsed() gives whole milliseconds: updates at 5, 105
    // and 204 have gaps of 100 and 99.
    for (std::size_t i = 2; i < appliedAt.size(); ++i)
        EXPECT_GE(appliedAt[i] - appliedAt[i - 1], 98) << "update " << i;
    // Shows that reports were dropped. At 3 ms each, 400 reports take at least 1,200 ms, which
    // gives about a dozen updates, far below the 100 allowed here.
    EXPECT_LT(static_cast<int>(appliedAt.size()), reports.load() / 4);
}

TEST_F(OpeningFlowTest, AFloodOfUpdatesShowsTheFirstAtOnceAndThenOnlyTheNewest)
{
    const QUuid openingID = QUuid::createUuid();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Set before the handler is connected, so this first record is not counted among the updates
    // shown. Its identifier is the one the job is given below.
    app->setProjectOpening(ProjectOpeningProgress(openingID, QStringLiteral("/shoot"), now, now, {}, false));

    std::vector<std::pair<qint64, qint64>> shown; // (completed, time)
    QElapsedTimer clock;
    clock.start();
    QObject::connect(app.get(), &AppState::projectOpeningChanged, app.get(),
                     [&] { shown.emplace_back(app->projectOpening()->update.completed, clock.elapsed()); });

    auto stream = std::make_shared<ProjectOpenUpdateStream>();
    // The job applies updates for this opening only, and is started here without any real opening
    // behind it.
    auto job = ProjectService::applyOpenUpdates(stream, app->projectHost(), openingID);
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            ProjectService::reportOpenProgress({ProjectOpenStage::sources, i, std::nullopt, QString()}, *stream);
    });
    // This thread is blocked until all 1,000 reports are in, so the event loop cannot show any of
    // them in between.
    producer.join();

    ASSERT_TRUE(waitUntil([&] { return shown.size() >= 2; }, 2000));
    // The job stops once the stream has ended and it has taken what was
    // pending: by then it has shown everything it was going to.
    stream->finish();
    // If the ended stream still took this report, it would appear as a third update with the value
    // 1.
    ProjectService::reportOpenProgress({ProjectOpenStage::previews, 1, 1, QString()}, *stream); // ignored
    ASSERT_TRUE(waitUntil([&] { return job->isStopped(); }, 1000));
    // Gives any update still posted the chance to arrive, so that the count of two is final.
    deliverPostedEvents();
    ASSERT_EQ(shown.size(), 2u);
    // The reports ran from 0 to 999: the first is shown at once and the newest a period later,
    // with the 998 between them skipped.
    EXPECT_EQ(shown[0].first, 0);
    EXPECT_EQ(shown[1].first, 999);
    EXPECT_GE(shown[1].second - shown[0].second, 98);
}

TEST_F(OpeningFlowTest, UpdatesStopOnceAnotherOpeningOwnsThePage)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    app->setProjectOpening(ProjectOpeningProgress(QUuid::createUuid(), QStringLiteral("/other"), now, now, {}, false));
    auto stream = std::make_shared<ProjectOpenUpdateStream>();
    // The job gets an identifier other than that of the record in the state, as if a second
    // opening had taken the page over.
    auto job = ProjectService::applyOpenUpdates(stream, app->projectHost(), QUuid::createUuid());
    ProjectService::reportOpenProgress({ProjectOpenStage::sources, 5, std::nullopt, QString()}, *stream);
    // The stream is not finished here, so the job must stop by itself once it sees that the record
    // belongs to another opening.
    ASSERT_TRUE(waitUntil([&] { return job->isStopped(); }, 1000));
    EXPECT_EQ(app->projectOpening()->update.completed, 0);
}

TEST_F(OpeningFlowTest, CancellingAtEveryStageShowsNothingAndLeavesNothingOpen)
{
    const fs::path shoot = TestShoot(home / "shoot").photographs(12, {}, 3).root();
    catalogue(shoot);
    // The finishing stage is absent because by then the registry has been written, which gives a
    // different outcome; the next test covers it.
    for (ProjectOpenStage stage : {ProjectOpenStage::catalogue, ProjectOpenStage::paths, ProjectOpenStage::sources,
                                   ProjectOpenStage::previews}) {
        SCOPED_TRACE(rawValue(stage));
        ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
        // The test keeps its own hold on the task, since the state lets go of it when the opening
        // ends and the hook may still use it.
        std::shared_ptr<TaskHandle> task = app->projectOpenTask();
        ASSERT_TRUE(task);

        std::mutex lock;
        // Ordered by the stages' raw values, so the last element is the furthest stage that was
        // reported.
        std::set<int> stagesSeen;
        // Can be installed only after the start, because its body needs the task. It runs on the
        // background thread, so the cancel comes from inside the very stage under test.
        ProgressHook hook([&, stage](const ProjectOpenUpdate &update) {
            std::lock_guard guard(lock);
            stagesSeen.insert(rawValue(update.stage));
            if (update.stage == stage)
                task->cancel();
        });

        ASSERT_TRUE(waitForOpeningToEnd());
        {
            // Takes the same lock as the hook before reading what the background thread wrote.
            std::lock_guard guard(lock);
            ASSERT_TRUE(stagesSeen.contains(rawValue(stage)));
            EXPECT_EQ(*stagesSeen.rbegin(), rawValue(stage)); // nothing ran past the cancel
        }
        EXPECT_FALSE(app->hasOpenProject());
        EXPECT_FALSE(app->database());
        EXPECT_FALSE(app->projectOpening());
        EXPECT_FALSE(app->scanProgress().error);
        EXPECT_TRUE(app->isIdle());
        // A cancelled opening has to close the catalogue it had opened; the next turn of the loop
        // opens the same shoot again.
        EXPECT_TRUE(sessionLockIsFree(shoot));
        EXPECT_TRUE(app->recentProjects().empty());
    }
}

TEST_F(OpeningFlowTest, CancellingWhileFinishingKeepsTheRegistryEntryButAppliesNothing)
{
    const fs::path shoot = TestShoot(home / "shoot").photographs(3, {}, 3).root();
    QObject::connect(app.get(), &AppState::projectOpeningChanged, app.get(), [&] {
        // What the opening page's cancel button does.
        auto opening = app->projectOpening();
        // Setting the record below emits this same signal again from within the handler. The mark
        // is set on the copy before that, so the nested call does nothing and the task is
        // cancelled once.
        if (opening && opening->update.stage == ProjectOpenStage::finishing && !opening->isCancelling) {
            opening->isCancelling = true;
            app->setProjectOpening(opening);
            app->projectOpenTask()->cancel();
        }
    });
    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());

    EXPECT_FALSE(app->hasOpenProject());
    EXPECT_FALSE(app->database());
    EXPECT_FALSE(app->projectOpening());
    EXPECT_FALSE(app->scanProgress().error);
    EXPECT_TRUE(sessionLockIsFree(shoot));
    EXPECT_TRUE(app->recentProjects().empty()); // the refresh of a cancelled opening changes nothing

    // Reads the registry itself, whose entry was written before the cancel took effect, while the
    // state's list of recent shoots stayed empty.
    ProjectStorageRegistry registry = app->storageManager().registry();
    auto stored = registry.allProjects();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().rootPath, qPath(fs::canonical(shoot)));
}

TEST_F(OpeningFlowTest, AFailedOpeningShowsTheReasonUntilTheNextOpeningStarts)
{
    const fs::path shoot = TestShoot(home / "shoot").photographs(2, {}, 3).root();
    catalogue(shoot);
    const fs::path lock = shoot / ".Quillmere" / "session.lock";
    QProcess holder; // another instance with the shoot open
    // One process that holds the lock itself, so that killing it frees it.
    holder.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$0\" && flock -x 9 && exec sleep 60"), qPath(lock)});
    ASSERT_TRUE(holder.waitForStarted());
    // waitForStarted() tells only that the shell runs. The opening must not begin until the lock
    // is really held, or it could win the race and succeed.
    ASSERT_TRUE(waitUntil([&] { return !sessionLockIsFree(shoot); }, 5000));

    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    EXPECT_FALSE(app->hasOpenProject());
    EXPECT_FALSE(app->database());
    EXPECT_FALSE(app->projectOpening());
    ASSERT_TRUE(app->scanProgress().error);
    // The whole text is compared, as it has to tell the user both the cause and the way out.
    EXPECT_EQ(*app->scanProgress().error,
              QStringLiteral("Couldn\u2019t open this shoot: This project is open in another Quillmere instance. "
                             "Close it there, then retry."));
    EXPECT_TRUE(app->recentProjects().empty());

    holder.kill();
    // Waits until the process has gone, since the lock is freed by its end and not by the sending
    // of the signal.
    holder.waitForFinished();
    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    // Checked before the event loop runs: the old error is cleared at the start of an opening, not
    // when it succeeds.
    EXPECT_FALSE(app->scanProgress().error);
    ASSERT_TRUE(waitForOpeningToEnd());
    EXPECT_TRUE(app->hasOpenProject());
}

TEST_F(OpeningFlowTest, ARecentShootWhosePreviewsFolderIsALinkSaysWhatToFixAndOpensOnceTheLinkIsGone)
{
    const fs::path shoot = TestShoot(home / "shoot").photographs(2, {}, 3).root();
    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    ASSERT_TRUE(app->database());
    ASSERT_TRUE(app->database()->close().has_value());
    app->resetProjectState();
    ASSERT_EQ(app->recentProjects().size(), 1u);
    const StoredProject recent = app->recentProjects().front();

    // The previews moved to another disk, a link left behind.
    const fs::path previews = fs::canonical(shoot) / ".Quillmere" / "previews";
    // A file inside lets the snapshots notice a change to the moved folder, and later shows that
    // the new folder is a different one.
    quillmere::testing::writeFile(previews / "full" / "kept.jpg", "preview");
    TempDir elsewhere("quillmere-elsewhere");
    const fs::path moved = fs::canonical(elsewhere.path()) / "previews";
    // A rename works only within one file system, so both temporary folders have to be on the same
    // one.
    fs::rename(previews, moved);
    fs::create_directory_symlink(moved, previews);
    const std::string untouched = quillmere::testing::folderSnapshot(elsewhere.path());

    ProjectService::beginOpening(fs::path(recent.rootPath.toStdString()), recent, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    EXPECT_FALSE(app->hasOpenProject());
    EXPECT_FALSE(app->database());
    ASSERT_TRUE(app->scanProgress().error);
    EXPECT_EQ(*app->scanProgress().error,
              QStringLiteral("Couldn\u2019t open this shoot: Refused to access a path outside the selected project: ")
                  + qPath(previews)
                  + QStringLiteral(". It is a symbolic link, which Quillmere does not follow: replace it with a real "
                                   "folder, such as the one it links to, or remove it so Quillmere creates an empty "
                                   "one."));
    // Nothing may be created or changed through the link, not even before the opening is refused.
    EXPECT_EQ(quillmere::testing::folderSnapshot(elsewhere.path()), untouched);
    EXPECT_TRUE(sessionLockIsFree(shoot));

    // The other way out: the link removed, an empty previews folder is made.
    fs::remove(previews);
    ProjectService::beginOpening(fs::path(recent.rootPath.toStdString()), recent, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    ASSERT_TRUE(app->hasOpenProject()) << app->scanProgress().error.value_or(QString()).toStdString();
    EXPECT_EQ(QString::fromStdString(app->project()->id), recent.projectID);
    // symlink_status() does not follow links, so a link to a folder would not pass as a real one
    // here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(previews / "full")));
    // The new folder starts empty: kept.jpg is still in the moved folder and is not copied back.
    EXPECT_TRUE(fs::is_empty(previews / "full"));
    EXPECT_EQ(quillmere::testing::folderSnapshot(elsewhere.path()), untouched);
}

TEST_F(OpeningFlowTest, AMissingFolderFailsWithItsReason)
{
    ProjectService::beginOpening(home / "not-there", std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    ASSERT_TRUE(app->scanProgress().error);
    EXPECT_TRUE(app->scanProgress().error->startsWith(QStringLiteral("Couldn\u2019t open this shoot: ")));
    // The reason's wording is left open; the text must only be longer than its fixed beginning.
    EXPECT_GT(app->scanProgress().error->size(), QStringLiteral("Couldn\u2019t open this shoot: ").size());
    EXPECT_FALSE(app->isOpeningProject());
    EXPECT_FALSE(app->projectOpenTask());
}

// Makes a folder refuse new entries, or a file refuse writes, for as long as
// it lives: by its mode, or, for a user whom modes do not stop (root), by the
// immutable attribute.
class Unwritable {
public:
    // The path is declared before the folder flag and so is initialised first, which the flag's
    // initialiser relies on.
    explicit Unwritable(fs::path path) : m_path(std::move(path)), m_folder(fs::is_directory(m_path))
    {
        ::chmod(m_path.c_str(), m_folder ? 0555 : 0444);
        // The effect is tested instead of the mode, because root can write in spite of it. The
        // attribute is tried only when the mode has not been enough.
        if (refuses())
            return;
        FileDescriptor fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        int flags = 0;
        if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
            // The present flags are read first and one is added, so that other attributes of the
            // file are kept.
            flags |= FS_IMMUTABLE_FL;
            // Stays false when the file system or the user's rights do not allow the attribute.
            // refuses() then remains false, and the tests skip themselves.
            m_immutable = ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~Unwritable()
    {
        // The attribute has to go before the mode is changed, since an immutable file refuses
        // chmod as well. Otherwise the temporary folder could not be removed later.
        if (m_immutable) {
            FileDescriptor fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            int flags = 0;
            if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                (void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
            }
        }
        ::chmod(m_path.c_str(), m_folder ? 0755 : 0644);
    }
    // True when a new entry cannot be made in the folder, or the file cannot
    // be opened for writing.
    bool refuses() const
    {
        if (!m_folder) {
            // Opened without truncating or creating, so the check leaves the file's contents as
            // they are.
            FileDescriptor fd(::open(m_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
            return !fd;
        }
        const fs::path probe = m_path / ".probe";
        // Making a folder is the test itself. If it works, the probe is removed again, so that it
        // does not appear in later snapshots.
        if (::mkdir(probe.c_str(), 0700) == 0) {
            ::rmdir(probe.c_str());
            return false;
        }
        return true;
    }

private:
    fs::path m_path;
    bool m_folder;
    bool m_immutable = false;
};

// The catalogue's bytes and modification time.
std::pair<std::string, std::int64_t> catalogueState(const fs::path &shoot)
{
    const fs::path catalogue = shoot / ".Quillmere" / "project.sqlite";
    // Zeroed first, so a catalogue that cannot be found yields a time of 0 instead of leftover
    // memory.
    struct stat st {};
    ::stat(catalogue.c_str(), &st);
    // The time is joined into nanoseconds: 2 s and 5 ns become 2'000'000'005. It reveals a write
    // even when that write leaves the same bytes.
    return {quillmere::testing::readFile(catalogue),
            std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

TEST_F(OpeningFlowTest, AShootThatCannotBeWrittenToSaysQuillmereKeepsItsWorkingFilesThere)
{
    // This shoot has not been opened before, so the opening would have to create the working
    // folder in a place that refuses it.
    const fs::path shoot = fs::canonical(TestShoot(home / "read-only").photographs(2).root());
    {
        // Lives in its own block, so that the folder becomes writable again before the second
        // opening below.
        Unwritable locked(shoot);
        if (!locked.refuses())
            GTEST_SKIP() << "this file system lets this user write to any folder";
        const std::string before = quillmere::testing::folderSnapshot(shoot);
        ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
        ASSERT_TRUE(waitForOpeningToEnd());
        EXPECT_FALSE(app->hasOpenProject());
        ASSERT_TRUE(app->scanProgress().error);
        EXPECT_EQ(*app->scanProgress().error,
                  QStringLiteral("Couldn\u2019t open this shoot: Quillmere keeps its working files (catalogue and "
                                 "previews) in a \u201c.Quillmere\u201d folder inside the shoot and needs to write "
                                 "there, but ")
                      + qPath(shoot)
                      + QStringLiteral(" can\u2019t be written to. Allow writing to this folder, or copy the shoot "
                                       "to a folder you can write to. Your photographs have not been changed."));
        // The refused opening must leave no trace in the shoot, such as a half-made working
        // folder.
        EXPECT_EQ(quillmere::testing::folderSnapshot(shoot), before);
    }

    // Once it can be written to, the same folder opens.
    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    EXPECT_TRUE(app->hasOpenProject()) << app->scanProgress().error.value_or(QString()).toStdString();
}

// A shoot opened before whose working files have since become read-only: the
// catalogue file, or the working folder. Every opening writes to the
// catalogue, so it cannot open; it says so and where, and writes nothing.
TEST_F(OpeningFlowTest, ReadOnlyWorkingFilesAreNamedWithTheirFolderAndNothingIsWritten)
{
    // The two cases fail in different places: in the first the catalogue itself refuses writes, in
    // the second its folder refuses new files beside it. Both must give the same message.
    for (const char *unwritable : {".Quillmere/project.sqlite", ".Quillmere"}) {
        SCOPED_TRACE(unwritable);
        // Each case gets a shoot of its own, named after the last part of the path, so the first
        // cannot influence the second.
        const fs::path shoot =
            fs::canonical(TestShoot(home / "read-only" / fs::path(unwritable).filename()).photographs(2).root());
        // Has to come before the lock, since it creates the working files that are then made
        // read-only.
        catalogue(shoot);
        const fs::path workingFolder = shoot / ".Quillmere";
        {
            Unwritable locked(shoot / unwritable);
            if (!locked.refuses())
                GTEST_SKIP() << "this file system lets this user write to any file";
            // Taken after the lock is in place, so that only what the opening does can make a
            // difference.
            const auto before = catalogueState(shoot);
            ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
            ASSERT_TRUE(waitForOpeningToEnd());
            EXPECT_FALSE(app->hasOpenProject());
            ASSERT_TRUE(app->scanProgress().error);
            const QString expected = QStringLiteral("Couldn\u2019t open this shoot: Quillmere keeps its working "
                                                    "files (catalogue and previews) in ")
                + qPath(workingFolder)
                + QStringLiteral(" and needs to write there, but they are read-only. Allow writing to that folder "
                                 "and the files in it, or copy the shoot to a folder you can write to. Your "
                                 "photographs have not been changed.");
            // Compared as standard strings, which the test framework prints as readable text when
            // they differ.
            EXPECT_EQ(app->scanProgress().error->toStdString(), expected.toStdString());
            EXPECT_EQ(catalogueState(shoot), before) << "the catalogue was written";
            EXPECT_TRUE(sessionLockIsFree(shoot));
        }

        // Writable again, the same shoot opens.
        ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
        ASSERT_TRUE(waitForOpeningToEnd());
        ASSERT_TRUE(app->hasOpenProject()) << app->scanProgress().error.value_or(QString()).toStdString();
        // An open project would stop the next turn's opening from starting, so it is closed and
        // the state is reset.
        ASSERT_TRUE(app->database()->close());
        app->resetProjectState();
    }
}

// A shoot on a disk with no room left: the opening says the disk is full and
// which, leaves the catalogue as it was, and once there is room it opens.
TEST_F(OpeningFlowTest, AFullDiskIsNamedAndTheCatalogueIsLeftAsItWas)
{
    // 16 << 20 is 16,777,216 bytes, which is 16 MiB: room for a small shoot, and quick to fill up.
    quillmere::testing::SmallDisk disk(16 << 20);
    if (!disk.available())
        GTEST_SKIP() << disk.why();
    const fs::path shoot = TestShoot(disk / "shoot").photographs(3).root();
    // Writes the catalogue while there is still room, so that the opening below meets an existing
    // one on a full disk.
    catalogue(shoot);
    ASSERT_TRUE(disk.fill());
    const auto before = catalogueState(shoot);

    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    EXPECT_FALSE(app->hasOpenProject());
    ASSERT_TRUE(app->scanProgress().error);
    const QString expected = QStringLiteral("Couldn\u2019t open this shoot: the disk that holds ")
        + qPath(shoot / ".Quillmere")
        + QStringLiteral(" is full, so Quillmere can\u2019t update its working files (catalogue and previews) "
                         "there. Free some space on that disk, then open the shoot again. Your photographs and "
                         "ratings have not been changed.");
    EXPECT_EQ(app->scanProgress().error->toStdString(), expected.toStdString());
    // The full disk is noticed without the existing catalogue being altered, in its bytes or in
    // its time.
    EXPECT_EQ(catalogueState(shoot), before) << "the catalogue was written";
    EXPECT_TRUE(sessionLockIsFree(shoot));

    // Gives the filled space back. The same state is used for the retry, so the failed opening
    // must not have left it busy.
    disk.release();
    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    EXPECT_TRUE(app->hasOpenProject()) << app->scanProgress().error.value_or(QString()).toStdString();
}

TEST_F(OpeningFlowTest, OnlyOneOpeningStartsAndNoneWhileBusyOrOpen)
{
    const fs::path shoot = TestShoot(home / "shoot").photographs(2, {}, 3).root();
    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    const auto task = app->projectOpenTask();
    const QUuid id = app->projectOpening()->id();
    // This second call comes before the event loop has run, while the first opening is surely
    // still under way. The same task and identifier afterwards show that it was ignored and not
    // queued.
    ProjectService::beginOpening(home / "elsewhere", std::nullopt, app->projectHost());
    EXPECT_EQ(app->projectOpenTask(), task);
    EXPECT_EQ(app->projectOpening()->id(), id);
    ASSERT_TRUE(waitForOpeningToEnd());
    ASSERT_TRUE(app->hasOpenProject());

    // With a project open nothing starts.
    ProjectService::beginOpening(home / "elsewhere", std::nullopt, app->projectHost());
    // Needs no wait: an opening that starts sets its flag and its task before beginOpening()
    // returns.
    EXPECT_FALSE(app->isOpeningProject());
    EXPECT_FALSE(app->projectOpenTask());
}

TEST_F(OpeningFlowTest, TheChooserIsShownOnlyWhenNothingElseRuns)
{
    int shown = 0;
    // Stands in for the folder dialog: it counts how often it is asked for and answers as a user
    // who cancels.
    const auto backOut = [&]() -> std::optional<fs::path> {
        ++shown;
        return std::nullopt;
    };

    // While this ticket is held, the catalogue counts as being worked on, and that alone must keep
    // the chooser away.
    CatalogueWorkTicket work = app->catalogueWork().tryBegin();
    ASSERT_TRUE(work);
    ProjectService::chooseFolderAndOpen(app->projectHost(), backOut);
    EXPECT_EQ(shown, 0);
    // Each obstacle is lifted before the next is tried, so that every refusal has a single cause.
    work.end();

    // Sets the flag by hand with no opening behind it, which shows that the flag is enough.
    app->setIsOpeningProject(true);
    ProjectService::chooseFolderAndOpen(app->projectHost(), backOut);
    EXPECT_EQ(shown, 0);
    app->setIsOpeningProject(false);

    ProjectService::chooseFolderAndOpen(app->projectHost(), backOut); // backing out does nothing
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(app->isOpeningProject());

    const fs::path shoot = TestShoot(home / "shoot").photographs(1, {}, 3).root();
    ProjectService::chooseFolderAndOpen(app->projectHost(), [&]() -> std::optional<fs::path> {
        ++shown;
        return shoot;
    });
    // The chooser is asked before the call returns, and a chosen folder leads straight into an
    // opening.
    EXPECT_EQ(shown, 2);
    EXPECT_TRUE(app->isOpeningProject());
    ASSERT_TRUE(waitForOpeningToEnd());
    ASSERT_TRUE(app->hasOpenProject());

    // An open project is the last obstacle: the count stays at 2, so the chooser was not shown.
    ProjectService::chooseFolderAndOpen(app->projectHost(), backOut);
    EXPECT_EQ(shown, 2);
}

TEST_F(OpeningFlowTest, AnOpeningThatFindsACatalogueAlreadySetClosesItsOwn)
{
    const fs::path first = TestShoot(home / "first").photographs(1, {}, 3).root();
    const fs::path second = TestShoot(home / "second").photographs(1, {}, 3).root();
    const CancelToken never;
    auto other = ProjectService::open(first, std::nullopt, {}, never);
    ASSERT_TRUE(other.has_value());
    // A database without a project does not stop an opening from starting, so the conflict appears
    // only when the result is to be applied.
    app->setDatabase(other->database); // as the cleanup page leaves it, but never cleared

    ProjectService::beginOpening(second, std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    EXPECT_FALSE(app->hasOpenProject());
    // The catalogue that was there first stays in place. The newly opened one is closed instead,
    // which the free lock of the second shoot confirms.
    EXPECT_EQ(app->database(), other->database);
    EXPECT_TRUE(sessionLockIsFree(second));
    EXPECT_FALSE(app->scanProgress().error);
    // Closed and cleared by hand, so that TearDown() finds no database to close a second time.
    ASSERT_TRUE(other->database->close().has_value());
    app->setDatabase(nullptr);
}

TEST_F(OpeningFlowTest, ReopenIsRefusedWhileBusyAndOtherwiseAppliesWithoutTheOpeningState)
{
    const fs::path shoot = TestShoot(home / "shoot").photographs(4, {}, 3).root();
    catalogue(shoot);
    ASSERT_TRUE(ProjectService::reopen(shoot, app->projectHost()).has_value());
    ASSERT_TRUE(app->hasOpenProject());
    // Keeping this pointer keeps the old object alive, so the comparison further down cannot be
    // fooled by a new database at the same address.
    const auto database = app->database();

    // Refused although it is the same shoot: a project is open, and the one in place must stay
    // untouched.
    auto refused = ProjectService::reopen(shoot, app->projectHost());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProjectService::OpenError(StorageManagerError::appBusy()));
    EXPECT_EQ(app->database(), database);

    // What the cleanup page does before it reattaches the shoot.
    ASSERT_TRUE(database->close().has_value());
    app->setDatabase(nullptr);
    // Storage work alone is also enough to refuse, even with no database set.
    app->setIsManagingStorage(true);
    EXPECT_FALSE(ProjectService::reopen(shoot, app->projectHost()).has_value());
    app->setIsManagingStorage(false);

    // From here on either signal is a failure: reopening must not make the opening page appear.
    QObject::connect(
        app.get(), &AppState::projectOpeningChanged, app.get(), [] { ADD_FAILURE(); });
    QObject::connect(app.get(), &AppState::isOpeningProjectChanged, app.get(), [] { ADD_FAILURE(); });
    // The result is applied before the call returns, so the checks below need no wait.
    ASSERT_TRUE(ProjectService::reopen(shoot, app->projectHost()).has_value());
    EXPECT_TRUE(app->database());
    EXPECT_NE(app->database(), database);
    EXPECT_FALSE(sessionLockIsFree(shoot));
    EXPECT_EQ(app->workflowStep(), WorkflowStep::generate); // catalogued, no previews yet
    EXPECT_TRUE(app->recentProjects().empty());             // reopening records nothing

    ProjectStorageRegistry registry = app->storageManager().registry();
    auto stored = registry.allProjects();
    // The registry on disk is checked besides the state's list, as an entry could have been
    // written without being shown.
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->empty());
}

TEST_F(OpeningFlowTest, ReopenOfAMissingFolderFailsAndChangesNothing)
{
    // The failure comes back as the call's own result, so no event loop has to run before the
    // state is checked.
    auto failed = ProjectService::reopen(home / "gone", app->projectHost());
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(app->hasOpenProject());
    EXPECT_FALSE(app->database());
}

TEST_F(OpeningFlowTest, RememberingFailsQuietlyIntoTheStorageManager)
{
    // A registry that cannot be parsed is never replaced.
    quillmere::testing::writeFile(home / "projects.json", "[");
    const fs::path shoot = TestShoot(home / "shoot").photographs(1, {}, 3).root();
    ProjectService::beginOpening(shoot, std::nullopt, app->projectHost());
    ASSERT_TRUE(waitForOpeningToEnd());
    EXPECT_TRUE(app->hasOpenProject()); // the opening goes on
    // The failure is kept with the storage manager and not in the scan progress, where it would
    // look like a failed opening.
    ASSERT_TRUE(app->storageManager().error());
    EXPECT_EQ(*app->storageManager().error(),
              QStringLiteral("Could not remember this project: The saved project list could not be read or saved "
                             "safely. It has not been replaced."));
    // The unreadable file is left exactly as it was, so whatever it held can still be recovered by
    // hand.
    EXPECT_EQ(quillmere::testing::readFile(home / "projects.json"), "[");
}

} // namespace
} // namespace quillmere
