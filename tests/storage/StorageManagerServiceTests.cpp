// The storage manager across shoots: finding projects in a generated folder
// tree, listing and measuring the registry's entries, clearing previews of
// closed and open shoots (one held open by another real process), and
// pointing a moved shoot at its new folder. Everything runs against real
// shoots with real catalogues, the real registry file and the real
// application state.

#include "storage/CleanupShoot.h"

#include "catalogue/AppDatabase.h"
#include "files/ProjectPaths.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "platform/ErrorVariant.h"
#include "platform/PathConversion.h"
#include "platform/PathForms.h"
#include "projects/ProjectService.h"
#include "shell/AppState.h"
#include "storage/StorageManagerHost.h"
#include "storage/StorageManagerService.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QFile>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// These three texts are compared character for character with the service's message and with
// lastCleanupError in the registry, so a change of wording in the service has to be made here as
// well.
const QString unavailableText =
    QStringLiteral("Folder or catalogue unavailable. Reconnect the drive or locate the moved project.");
const QString changedText = QStringLiteral(
    "This location no longer matches the saved project. Locate the correct folder before clearing previews.");
const QString busyText =
    QStringLiteral("This project is open in another Quillmere instance. Close it there, then retry.");

// ASSERT_TRUE needs a function returning void and leaves only this helper. A timeout therefore
// marks the test as failed, but the calling test carries on with its next line.
void await(QFuture<void> future)
{
    ASSERT_TRUE(waitForFuture(future, 60000));
}

// A closed shoot with a migrated catalogue and its project row, and a few
// generated files in its screen-preview folder. Returns the project id.
std::string makeProject(const fs::path &root, int previewFiles = 2)
{
    fs::create_directories(root);
    writeFile(root / "IMG_0001.jpg", "not really a photograph");
    CancelToken cancel;
    // The folder holds no catalogue yet and no remembered entry is passed, so this opening has to
    // create both the catalogue and its project row.
    auto opened = ProjectService::open(root, std::nullopt, {}, cancel);
    EXPECT_TRUE(opened.has_value());
    if (!opened)
        return {};
    const std::string id = opened->project.id;
    // The catalogue is closed before the shoot is handed to a test. A shoot still open in this
    // process would not be the closed shoot that the clearing tests need.
    EXPECT_TRUE(opened->database->close());
    // Each file is 1000 bytes, so the default of two files gives the 2000 bytes that the listing
    // tests expect for a shoot.
    for (int i = 0; i < previewFiles; ++i)
        writeFile(root / ".Quillmere/previews/full" / ("p" + std::to_string(i) + ".jpg"), std::string(1000, 'x'));
    return id;
}

// Counts regular files at any depth below the previews folder. A missing folder gives an end
// iterator through the error code, so 0 means either an empty folder or none at all. Tests that
// care about the difference check the folder separately.
int previewFileCount(const fs::path &root)
{
    int count = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / ".Quillmere/previews", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            ++count;
    return count;
}

// Each test gets its own home folder, registry file and application state. stored() and storedAt()
// read the registry from disk, while service.items() is what the running service holds in memory,
// so a test can check the two against each other.
class StorageManagerTest : public ::testing::Test {
protected:
    void SetUp() override { widgetApplication(); }
    // Runs before the members are destroyed. Pool tasks finish first, then the events they queued
    // are delivered while state and home still exist. In the other order, results posted by the
    // last tasks would stay undelivered.
    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    // Builds a new registry object on the same path at each call, so the tests and the application
    // state share nothing but the file.
    ProjectStorageRegistry registry() const { return ProjectStorageRegistry(qPath(home / "data/projects.json")); }
    std::vector<StoredProject> stored() const
    {
        auto all = registry().allProjects();
        EXPECT_TRUE(all.has_value());
        return all.value_or(std::vector<StoredProject>{});
    }
    // Compares with the stored path exactly, so root must already be resolved. The result is null
    // when no entry matches.
    const StoredProject *storedAt(const fs::path &root) const
    {
        // The returned pointer leads into this static vector, and the next call replaces its
        // contents. Use the result at once, and never hold two of them together.
        static std::vector<StoredProject> last;
        last = stored();
        for (const StoredProject &entry : last)
            if (entry.rootPath == qPath(root))
                return &entry;
        return nullptr;
    }
    // Registers the shoot through the service, as an opening would, and checks that the service
    // reported no error. Calls made one after the other decide the order of entries that some
    // tests index into.
    void remember(const fs::path &root, const std::string &id)
    {
        await(state.storageManager().rememberProject(root, QString::fromStdString(id)));
        ASSERT_FALSE(state.storageManager().error()) << state.storageManager().error()->toStdString();
    }

    // Declared first because the members below are built from it in this order. Destruction runs
    // the other way, so the folder outlives the state whose registry lies inside it.
    TempDir home{"quillmere-storage-manager"};
    // Resolved, as the registry stores paths.
    fs::path tree = resolvingSymlinksInPath(home / "tree");
    AppState state{registry()};
    // A reference into state, which owns the service; both last for the whole test.
    StorageManagerService &service = state.storageManager();
};

// ---- Finding projects --------------------------------------------------------------

TEST_F(StorageManagerTest, FindsProjectsNestedOnesTooButNotThroughLinksOrHiddenFolders)
{
    // Six shoots are created in this test and three are to be found. The linked one, the one below
    // .archive and the one inside .Quillmere must stay out.
    const std::string a = makeProject(tree / "Weddings/Anna");
    const std::string nested = makeProject(tree / "Weddings/Anna/Second shooter");
    const std::string c = makeProject(tree / "2024/May/Portraits");
    const std::string outside = makeProject(home / "elsewhere/Linked");
    // The link leads to a real shoot outside the tree, so a search that followed links would
    // report a fourth project.
    fs::create_directory_symlink(home / "elsewhere/Linked", tree / "2024/Linked");
    makeProject(tree / ".archive/Hidden");
    // A working folder is never a shoot, even one that looks like it.
    makeProject(tree / "Weddings/Anna/.Quillmere/inner");

    await(service.findProjects(tree));

    EXPECT_EQ(service.message(), QStringLiteral("Found 3 projects. No files were deleted."));
    EXPECT_FALSE(service.isWorking());
    // Keyed by path, so the comparison does not depend on the order in which the search met the
    // folders. Comparing the ids as well shows that each one came from the right catalogue.
    std::map<QString, QString> found;
    for (const StoredProject &entry : stored())
        found[entry.rootPath] = entry.projectID;
    const std::map<QString, QString> expected = {
        {qPath(tree / "Weddings/Anna"), QString::fromStdString(a)},
        {qPath(tree / "Weddings/Anna/Second shooter"), QString::fromStdString(nested)},
        {qPath(tree / "2024/May/Portraits"), QString::fromStdString(c)},
    };
    EXPECT_EQ(found, expected);
    // The refresh that ends the search lists and measures them.
    ASSERT_EQ(service.items().size(), 3u);
    for (const ProjectStorageItem &item : service.items()) {
        EXPECT_FALSE(item.issue) << item.issue->toStdString();
        // Two files of 1000 bytes each. Anna's size includes neither the nested shoot's previews
        // nor those of the shoot inside her working folder.
        EXPECT_EQ(item.bytes, 2000);
    }
    EXPECT_FALSE(service.error());

    // A project folder chosen itself is found; the wording stays plural.
    await(service.findProjects(tree / "Weddings/Anna/Second shooter"));
    EXPECT_EQ(service.message(), QStringLiteral("Found 1 projects. No files were deleted."));
    // Searching a folder that is already registered adds no second entry for it.
    EXPECT_EQ(stored().size(), 3u);
}

TEST_F(StorageManagerTest, SearchRemarksAndRefusals)
{
    makeProject(tree / "Good");
    const std::string twice = makeProject(tree / "Twice");
    {
        // The braces close this connection before the search opens the same catalogue.
        SQLite::Database db((tree / "Twice/.Quillmere/project.sqlite").string(), SQLite::OPEN_READWRITE);
        // Copies the project row under another id, which leaves two projects in one catalogue. Its
        // identity is then ambiguous, so the search names the folder among the unsearched
        // locations and counts only Good.
        db.exec("INSERT INTO projects SELECT 'second', root_path, created_at, updated_at, app_version, "
                "preview_full_long_edge, preview_compare_long_edge, preview_native_long_edge, preview_quality "
                "FROM projects");
    }
    await(service.findProjects(tree));
    EXPECT_EQ(service.message(),
              QStringLiteral("Found 1 projects. No files were deleted. Some locations were not "
                             "searched: Twice: ")
                  + changedText);

    // A file, and nothing at all, are no folders to search.
    writeFile(tree / "file.txt", "x");
    await(service.findProjects(tree / "file.txt"));
    EXPECT_EQ(service.message(), QStringLiteral("Search stopped: ") + unavailableText);
    await(service.findProjects(tree / "missing"));
    ASSERT_TRUE(service.message());
    // Only the beginning is compared, because more text may follow the error name. The assertion
    // above keeps the dereference valid.
    EXPECT_TRUE(service.message()->startsWith(QStringLiteral("Search stopped: No such file or directory (ENOENT)")))
        << service.message()->toStdString();
    // A search that stops reports it through message(); error() stays empty for the missing folder
    // as well.
    EXPECT_FALSE(service.error());
}

TEST_F(StorageManagerTest, AStoppedSearchKeepsWhatTheRootHeld)
{
    makeProject(tree);
    makeProject(tree / "Below");
    CancelToken stopped;
    // Cancelled before the scan begins, which a search started through the service could not
    // arrange. The root is examined all the same and its project kept, while Below is not reached.
    stopped.cancel();
    auto found = StorageManagerService::scanForProjects(tree, stopped);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->projects.size(), 1u);
    EXPECT_EQ(found->projects[0].rootPath, qPath(tree));
    EXPECT_EQ(found->issues, std::vector<QString>{QStringLiteral("Search cancelled.")});
}

TEST_F(StorageManagerTest, IssuesAreCappedInNumberAndInCharactersAsSeen)
{
    ProjectDiscoveryResult result;
    // "e" with a combining accent is one character of two code points.
    QString accented;
    for (int i = 0; i < 1200; ++i)
        accented += QStringLiteral("e\u0301");
    StorageManagerService::appendIssue(accented, result);
    ASSERT_EQ(result.issues.size(), 1u);
    // QString::size() counts UTF-16 units. The input is 1200 characters of two units each, 2400 in
    // all, and the limit of 1000 visible characters leaves 2000 units. Cutting between a letter
    // and its accent would fail the check on the ending.
    EXPECT_EQ(result.issues[0].size(), 2000);
    EXPECT_TRUE(result.issues[0].endsWith(QStringLiteral("e\u0301")));
    // One character below the limit, so the text must come through at its full length.
    StorageManagerService::appendIssue(QString(999, QLatin1Char('a')), result);
    EXPECT_EQ(result.issues[1].size(), 999);
    // Two issues are present already and the list holds 20, which leaves 18 places. The numbers 0
    // to 17 fill them, and 18 to 29 are dropped rather than pushing out earlier ones.
    for (int i = 0; i < 30; ++i)
        StorageManagerService::appendIssue(QString::number(i), result);
    ASSERT_EQ(result.issues.size(), 20u);
    EXPECT_EQ(result.issues.back(), QStringLiteral("17"));
}

// ---- Listing -------------------------------------------------------------------------

TEST_F(StorageManagerTest, ListsNewestFirstAndKeepsUnavailableRowsWithTheirLastSize)
{
    const std::string id = makeProject(tree / "Here");
    remember(tree / "Here", id);
    StoredProject here = stored().at(0);
    // Entries of folders that are gone: one with a size stored before.
    StoredProject gone = here;
    // The entry is a copy, so it needs an id of its own to count as a separate project.
    gone.id = QUuid::createUuid();
    gone.rootPath = qPath(tree / "Gone");
    gone.previewBytes = 4242;
    gone.lastOpenedAt = here.lastOpenedAt + 100;
    StoredProject older = gone;
    older.id = QUuid::createUuid();
    older.rootPath = qPath(tree / "Older");
    // With no stored size to fall back on, this row must show no bytes at all rather than 0.
    older.previewBytes.reset();
    older.lastOpenedAt = here.lastOpenedAt - 100;
    StoredProject sameTime = gone;
    sameTime.id = QUuid::createUuid();
    sameTime.rootPath = qPath(tree / "Same time");
    ASSERT_TRUE(registry().withLockedDocument(
        true, [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
            // Deliberately not in order of opening, so the expected order can only come from the
            // service's sorting.
            document.projects = {older, gone, here, sameTime};
            return {};
        }));

    await(service.refresh());

    ASSERT_EQ(service.items().size(), 4u);
    std::vector<QString> order;
    for (const ProjectStorageItem &item : service.items())
        order.push_back(item.project.rootPath);
    // Relative to here, the opening times are +100, +100, 0 and -100. Gone and Same time tie, and
    // Gone comes first both in the registry and by path, so this check does not tell which of the
    // two settles a tie.
    EXPECT_EQ(order, (std::vector<QString>{gone.rootPath, sameTime.rootPath, here.rootPath, older.rootPath}));
    EXPECT_EQ(service.items()[0].bytes, 4242);
    ASSERT_TRUE(service.items()[0].issue);
    EXPECT_FALSE(service.items()[3].bytes);
    EXPECT_TRUE(service.items()[3].issue);
    EXPECT_EQ(service.items()[2].bytes, 2000);
    EXPECT_FALSE(service.items()[2].issue);
    EXPECT_FALSE(service.isRefreshing());
    // The measurement was recorded, and only for the one measured.
    EXPECT_EQ(storedAt(tree / "Here")->previewBytes, 2000);
    EXPECT_TRUE(storedAt(tree / "Here")->checkedAt);
    // Gone was copied from an entry that had not been measured, so a value here would mean that
    // the refresh had recorded a measurement it could not make.
    EXPECT_FALSE(storedAt(tree / "Gone")->checkedAt);
}

TEST_F(StorageManagerTest, AnUnreadableRegistryIsTheErrorAndTheRowsStay)
{
    const std::string id = makeProject(tree / "Here");
    remember(tree / "Here", id);
    await(service.refresh());
    ASSERT_EQ(service.items().size(), 1u);
    // The first refresh has filled the list from a good file. Breaking the file now shows that a
    // failed read sets the error and leaves the earlier row in place instead of emptying the list.
    writeFile(home / "data/projects.json", "{ not json");
    await(service.refresh());
    EXPECT_EQ(service.error(),
              QStringLiteral("The saved project list could not be read or saved safely. It has not "
                             "been replaced."));
    EXPECT_EQ(service.items().size(), 1u);
}

// ---- Clearing ------------------------------------------------------------------------

TEST_F(StorageManagerTest, ClearingThreeWithTheSecondCatalogueGone)
{
    // The shoots are remembered in this order and the registry keeps it, so indexes 0, 1 and 2 of
    // the stored entries below stand for One, Two and Three.
    const fs::path roots[] = {tree / "One", tree / "Two", tree / "Three"};
    for (const fs::path &root : roots)
        remember(root, makeProject(root));
    const std::vector<StoredProject> request = stored();
    ASSERT_EQ(request.size(), 3u);
    // Only the catalogue goes. The folder, its previews and the photograph remain, which lets the
    // test show that a shoot without a catalogue loses nothing, and that its failure does not keep
    // Three from being cleared.
    fs::remove(roots[1] / ".Quillmere/project.sqlite");
    const std::string photo = readFile(roots[1] / "IMG_0001.jpg");

    await(service.clearPreviews(request, state.storageManagerHost()));

    EXPECT_EQ(service.message(),
              QStringLiteral("Cleared 2 projects. 1 pending. Ratings, originals and XMP sidecars were kept."));
    const std::vector<StoredProject> after = stored();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_FALSE(after[0].pendingCleanup);
    // A cleared shoot has a known size of 0, which is different from a size that was never
    // measured.
    EXPECT_EQ(after[0].previewBytes, 0);
    EXPECT_TRUE(after[1].pendingCleanup);
    EXPECT_EQ(after[1].lastCleanupError, unavailableText);
    EXPECT_FALSE(after[2].pendingCleanup);
    EXPECT_FALSE(after[2].lastCleanupError);
    EXPECT_EQ(previewFileCount(roots[0]), 0);
    EXPECT_EQ(previewFileCount(roots[1]), 2);
    EXPECT_EQ(previewFileCount(roots[2]), 0);
    EXPECT_EQ(readFile(roots[1] / "IMG_0001.jpg"), photo);
    // The cleared ones can be opened again: catalogue and lock are back.
    EXPECT_TRUE(fs::exists(roots[0] / ".Quillmere/project.sqlite"));
    // previewFileCount() also gives 0 when the folder is missing, so its existence is checked on
    // its own.
    EXPECT_TRUE(fs::is_directory(roots[0] / ".Quillmere/previews/full"));
    EXPECT_FALSE(service.isWorking());
    EXPECT_FALSE(state.isManagingStorage());
    ASSERT_EQ(service.items().size(), 3u);
}

// Holds a shoot open in another process, the way another instance would.
class OtherInstance {
public:
    // Returns once the child has reported that it holds the shoot, or has ended without doing so.
    // Callers must therefore check holding() before they rely on the shoot being open.
    explicit OtherInstance(const fs::path &root)
    {
        // Close-on-exec keeps the write end out of the child. If the child inherited a copy,
        // closing ours in release() would not bring its input to an end.
        EXPECT_EQ(::pipe2(m_input, O_CLOEXEC), 0);
        // runChild() returns only when the child has ended, so it needs a thread of its own. The
        // thread starts in the constructor's body, when the mutex and the flags it uses exist,
        // although they are declared after it.
        m_thread = std::thread([this, root] {
            ChildResult result = runChild({.argv = {QUILLMERE_OPEN_SHOOT_PROBE, root.string(), "--hold"},
                                           .environment = workerEnvironment(),
                                           .stdinFd = m_input[0],
                                           .timeoutSeconds = 120,
                                           .onStderrLine = [this](const std::string &line) {
                                               if (line == "holding") {
                                                   std::lock_guard guard(m_lock);
                                                   m_holding = true;
                                                   m_changed.notify_all();
                                               }
                                           }});
            std::lock_guard guard(m_lock);
            m_result = std::move(result);
            m_ended = true;
            m_changed.notify_all();
        });
        std::unique_lock guard(m_lock);
        // Waiting for m_holding alone would hang for good if the probe failed to start or to open
        // the shoot. With m_ended as the second way out, the test can go on and print outcome().
        m_changed.wait(guard, [this] { return m_holding || m_ended; });
    }
    ~OtherInstance()
    {
        // The input has to end before the join, or the join would wait for the child's time limit
        // of 120 seconds. The read end is closed last, because the thread passes it to the child.
        release();
        m_thread.join();
        ::close(m_input[0]);
    }
    bool holding()
    {
        std::lock_guard guard(m_lock);
        // False again once the child has ended, even if it held the shoot before.
        return m_holding && !m_ended;
    }
    // How the other process ended, once it has.
    std::string outcome()
    {
        std::lock_guard guard(m_lock);
        return m_ended ? "exit " + std::to_string(m_result.exitStatus) + ": " + m_result.out + m_result.err : "";
    }
    // May be called more than once. The descriptor is set to -1 after closing, so the destructor
    // does not close a number that may by then belong to another file.
    void release()
    {
        if (m_input[1] >= 0) {
            ::close(m_input[1]);
            m_input[1] = -1;
        }
    }

private:
    int m_input[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_ended = false;
    // Written under m_lock before m_ended is set, so it is complete for anyone who sees m_ended as
    // true.
    ChildResult m_result;
};

TEST_F(StorageManagerTest, AShootOpenInAnotherProcessStaysPending)
{
    remember(tree / "Busy", makeProject(tree / "Busy"));
    {
        // Lives only inside these braces. Its destructor waits for the child to end, so the retry
        // below meets a shoot that no other process has open.
        OtherInstance other(tree / "Busy");
        ASSERT_TRUE(other.holding()) << other.outcome();
        await(service.clearPreviews(stored(), state.storageManagerHost()));
    }
    EXPECT_EQ(service.message(),
              QStringLiteral("Cleared 0 projects. 1 pending. Ratings, originals and XMP sidecars were kept."));
    const std::vector<StoredProject> after = stored();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].pendingCleanup);
    EXPECT_EQ(after[0].lastCleanupError, busyText);
    EXPECT_EQ(previewFileCount(tree / "Busy"), 2);

    // Once the other instance has closed it, "Retry pending" clears it.
    await(service.clearPreviews(after, state.storageManagerHost()));
    EXPECT_EQ(service.message(),
              QStringLiteral("Cleared 1 projects. 0 pending. Ratings, originals and XMP sidecars were kept."));
    EXPECT_FALSE(stored().at(0).pendingCleanup);
    EXPECT_EQ(previewFileCount(tree / "Busy"), 0);
}

TEST_F(StorageManagerTest, ARequestThatNoLongerMatchesTheRegistryClearsNothing)
{
    remember(tree / "One", makeProject(tree / "One"));
    std::vector<StoredProject> request = stored();
    // Makes the request differ from the registry in the folder's identity alone; path and ids
    // still match. The run stops before it marks the entry as pending or touches a preview.
    request[0].folderID += 1;
    await(service.clearPreviews(request, state.storageManagerHost()));
    EXPECT_EQ(service.message(), QStringLiteral("Cleanup stopped: ") + changedText);
    EXPECT_FALSE(stored().at(0).pendingCleanup);
    EXPECT_EQ(previewFileCount(tree / "One"), 2);
    EXPECT_FALSE(state.isManagingStorage());
}

TEST_F(StorageManagerTest, NothingStartsUnlessIdle)
{
    remember(tree / "One", makeProject(tree / "One"));
    ScanProgress scanning;
    scanning.isRunning = true;
    // A running scan means the application is not idle. The refused call must still return a
    // future that finishes, or await() would time out, and it leaves no message behind.
    state.setScanProgress(scanning);
    await(service.clearPreviews(stored(), state.storageManagerHost()));
    EXPECT_FALSE(service.message());
    EXPECT_EQ(previewFileCount(tree / "One"), 2);
    EXPECT_FALSE(stored().at(0).pendingCleanup);
}

TEST_F(StorageManagerTest, TheOpenShootIsClearedThroughItsCatalogueAndStaysOpen)
{
    CleanupShoot shoot;
    const fs::path root = resolvingSymlinksInPath(shoot.root);
    // Path, project and database together make this the open shoot of the application state. The
    // other shoot, Closed, is only registered, so one run has to clear both kinds.
    state.setRootPath(root);
    state.setProject(shoot.project);
    state.setDatabase(shoot.database);
    remember(root, shoot.project.id);
    remember(tree / "Closed", makeProject(tree / "Closed"));
    // Taken before the run, so that ratings and originals can be compared with their state
    // afterwards.
    const auto ratings = shoot.ratingRows();
    const auto originals = shoot.originals();
    const quint64 revision = state.previewCatalogueRevision();

    // What the run looks like from outside while it ends: a search asked
    // for during its last refresh is refused, not half-started.
    std::vector<bool> managing;
    QObject::connect(&state, &AppState::isManagingStorageChanged,
                     [&] { managing.push_back(state.isManagingStorage()); });
    std::vector<bool> working;
    QObject::connect(&service, &StorageManagerService::isWorkingChanged,
                     [&] { working.push_back(service.isWorking()); });
    bool searchTried = false;
    QObject::connect(&service, &StorageManagerService::isRefreshingChanged, [&] {
        // Refreshing while storage is still being managed is true only during the refresh that
        // ends the run. The flag is set before the call, so a signal raised from within it cannot
        // start a second attempt.
        if (service.isRefreshing() && state.isManagingStorage() && !searchTried) {
            searchTried = true;
            (void)service.findProjects(tree);
        }
    });

    await(service.clearPreviews(stored(), state.storageManagerHost()));

    // Without this check the next one would prove nothing, as working would also read true, false
    // if the search had never been tried.
    EXPECT_TRUE(searchTried);
    // Raised once and lowered once: no search ran in between.
    EXPECT_EQ(working, (std::vector<bool>{true, false}));
    EXPECT_EQ(service.message(),
              QStringLiteral("Cleared 2 projects. 0 pending. Ratings, originals and XMP sidecars were kept."));
    EXPECT_EQ(managing, (std::vector<bool>{true, false}));
    EXPECT_EQ(state.workflowStep(), WorkflowStep::cleanup);
    EXPECT_EQ(state.database(), shoot.database);
    // The run must leave the same database object in the state and its writer open, since the
    // shoot stays in use.
    EXPECT_FALSE(shoot.database->dbWriter().isClosed());
    EXPECT_GT(state.previewCatalogueRevision(), revision);
    EXPECT_EQ(shoot.ratingRows(), ratings);
    EXPECT_EQ(shoot.originals(), originals);
    EXPECT_TRUE(shoot.filesIn("full").empty());
    EXPECT_TRUE(shoot.filesIn("focus-crops").empty());
    EXPECT_EQ(previewFileCount(tree / "Closed"), 0);
    EXPECT_FALSE(service.isWorking());
    // The Clean Up page's sizes were measured again, without previews.
    EXPECT_EQ(state.cleanupService().sizes().fullPreviews, 0);
    EXPECT_GT(state.cleanupService().sizes().database, 0);
}

// ---- Locating ------------------------------------------------------------------------

TEST_F(StorageManagerTest, AMovedShootIsLocatedAndKeepsItsRatings)
{
    fs::path moved;
    std::vector<std::string> ratings;
    QUuid entryID;
    {
        CleanupShoot shoot;
        ratings = shoot.ratingRows();
        ASSERT_FALSE(ratings.empty());
        // Closed before the folder moves, as it would be when the application had quit.
        ASSERT_TRUE(shoot.database->close());
        const fs::path root = resolvingSymlinksInPath(shoot.root);
        remember(root, shoot.project.id);
        entryID = stored().at(0).id;
        // Moved between two runs of the application.
        moved = resolvingSymlinksInPath(home / "moved shoot");
        // A rename copies nothing and works only within one file system, so the shoot's folder and
        // home must lie on the same one.
        fs::rename(root, moved);
        fs::create_directories(root); // for the fixture's own clean-up
    }

    CatalogueWorkGate laterGate;
    // A second service with its own gate on the same registry file plays the next run of the
    // application. It knows nothing but what was saved.
    StorageManagerService later(registry(), laterGate);
    await(later.refresh());
    ASSERT_EQ(later.items().size(), 1u);
    ASSERT_TRUE(later.items()[0].issue);

    // Another project's folder is refused and changes nothing.
    makeProject(tree / "Other");
    // Other is a valid shoot with a different project id, so only the check of identity can refuse
    // it.
    await(later.locateProject(later.items()[0].project, tree / "Other"));
    EXPECT_EQ(later.message(), changedText);
    EXPECT_NE(stored().at(0).rootPath, qPath(moved));

    await(later.locateProject(later.items()[0].project, moved));
    EXPECT_EQ(later.message(), QStringLiteral("Project location updated. Retry pending cleanup when ready."));
    const std::vector<StoredProject> after = stored();
    ASSERT_EQ(after.size(), 1u);
    // Locating changes the existing entry instead of adding a new one, so its id stays the same.
    EXPECT_EQ(after[0].id, entryID);
    EXPECT_EQ(after[0].rootPath, qPath(moved));
    ASSERT_EQ(later.items().size(), 1u);
    EXPECT_FALSE(later.items()[0].issue) << later.items()[0].issue->toStdString();
    EXPECT_GT(later.items()[0].bytes.value_or(0), 0);

    // Opened at its new place as the start page would, its ratings are there.
    CancelToken cancel;
    auto reopened = ProjectService::open(moved, after[0], {}, cancel);
    ASSERT_TRUE(reopened.has_value()) << errorMessage(reopened.error()).toStdString();
    std::vector<std::string> now;
    auto read = reopened->database->dbWriter().read([&](CatalogueConnection &db) {
        SQLite::Statement query(db.sqlite(), "SELECT * FROM ratings ORDER BY image_id");
        while (query.executeStep()) {
            // Each row becomes text such as name=value; for each column, with NULL written out so
            // that it differs from an empty string. The form has to match ratingRows(), whose
            // lines it is compared with.
            std::string line;
            for (int i = 0; i < query.getColumnCount(); ++i)
                line += std::string(query.getColumnName(i)) + "="
                    + (query.isColumnNull(i) ? std::string("NULL") : query.getColumn(i).getString()) + ";";
            now.push_back(line);
        }
    });
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(now, ratings);
    EXPECT_TRUE(reopened->database->close());
    fs::remove_all(moved);
}

TEST_F(StorageManagerTest, LocatingOntoAFolderFoundSeparatelyLeavesOneEntry)
{
    const std::string id = makeProject(tree / "Shoot");
    remember(tree / "Shoot", id);
    StoredProject original = stored().at(0);
    // The pending mark is set by hand so that the test can see whether it survives the merging of
    // two entries.
    original.pendingCleanup = true;
    ASSERT_TRUE(registry().withLockedDocument(
        true, [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
            document.projects = {original};
            return {};
        }));
    fs::rename(tree / "Shoot", tree / "Renamed");
    await(service.findProjects(tree));
    // The search knows only the new path and adds an entry for it beside the old one. Both carry
    // the same project id, which is the situation the next step has to resolve.
    ASSERT_EQ(stored().size(), 2u);

    await(service.locateProject(original, tree / "Renamed"));
    const std::vector<StoredProject> after = stored();
    ASSERT_EQ(after.size(), 1u);
    // The entry being located wins: it keeps its id and its pending mark, takes over the new path,
    // and the entry added by the search disappears.
    EXPECT_EQ(after[0].id, original.id);
    EXPECT_EQ(after[0].rootPath, qPath(tree / "Renamed"));
    EXPECT_TRUE(after[0].pendingCleanup);
}

// ---- Gates -----------------------------------------------------------------------------

TEST_F(StorageManagerTest, ARefreshWhileWorkingDoesNothing)
{
    remember(tree / "One", makeProject(tree / "One"));
    bool refreshedWhileWorking = false;
    QObject::connect(&service, &StorageManagerService::isWorkingChanged, [&] {
        // The signal also comes when the work ends, and that one is ignored. At the start, a
        // refused refresh must hand back a finished future and leave isRefreshing() false.
        if (service.isWorking()) {
            QFuture<void> refused = service.refresh();
            refreshedWhileWorking = refused.isFinished() && !service.isRefreshing();
        }
    });
    await(service.findProjects(tree));
    EXPECT_TRUE(refreshedWhileWorking);
}

} // namespace
} // namespace quillmere
