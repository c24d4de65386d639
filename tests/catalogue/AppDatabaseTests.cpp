/*
 * Tests opening, closing, reading and writing a catalogue against real files in temporary folders,
 * with SQLite's own errors provoked rather than imitated. A test opens the catalogue, passes
 * closures to its writer, which runs them on a thread of its own, and checks the answer together
 * with what is left in the file or held by the project lock. The lock is shared between test and
 * catalogue, so a test can still ask about it after a close. Closing comes before reopening, and
 * work sent after a close must come back as an error.
 */
#include "CatalogueTestSupport.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/RatingWrites.h"
#include "files/ProjectAccessLock.h"

#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// A temporary shoot folder and the place of its catalogue. The catalogue's path is built from the
// root, so the root must stay declared first. Nothing is created at that path until a test opens
// or writes it.
struct ProjectFolder {
    TempDir root{"quillmere-shoot"};
    std::filesystem::path catalogue = root / ".Quillmere" / "project.sqlite";

    // Makes the working folder first, then takes the lock on the shoot folder. Null means the lock
    // was refused, so callers assert on the result before using it.
    std::shared_ptr<ProjectAccessLock> takeLock()
    {
        std::filesystem::create_directories(root / ".Quillmere");
        auto lock = ProjectAccessLock::create(root.path());
        if (!lock)
            return nullptr;
        return std::shared_ptr<ProjectAccessLock>(std::move(*lock));
    }
};

// Reports a failed open with its message and then returns null, since a helper that returns a
// value cannot end the test. Callers still need their own assertion before using the pointer.
// Without a lease the catalogue opens with none.
std::shared_ptr<AppDatabase> openOrFail(const std::filesystem::path &file,
                                        std::shared_ptr<ProjectAccessLock> lease = {})
{
    auto db = AppDatabase::open(file, std::move(lease));
    if (!db)
        ADD_FAILURE() << db.error().message().toStdString();
    return db.value_or(nullptr);
}

} // namespace

TEST(AppDatabaseOpen, CreatesMissingFoldersAndTheFullSchemaThenKeepsTheLease)
{
    ProjectFolder project;
    auto lease = project.takeLock();
    ASSERT_TRUE(lease);
    // Neither parent folder exists yet, and the path lies outside the working folder that taking
    // the lock has made, so the open itself has to create both levels.
    const auto nested = project.root / "deeper" / "still" / "project.sqlite";
    auto db = openOrFail(nested, lease);
    ASSERT_TRUE(db);
    EXPECT_TRUE(std::filesystem::is_regular_file(nested));
    // Compares pointers: the catalogue must hand back the very lock it was given, not another one
    // for the same folder.
    EXPECT_EQ(db->projectLease(), lease);
    auto ids = db->dbWriter().read([](CatalogueConnection &c) { return CatalogueMigrator::appliedIdentifiers(c); });
    ASSERT_TRUE(ids.has_value());
    // The number of migrations in the full schema; adding one means raising this count.
    EXPECT_EQ(ids->size(), 7u);
    // SQLite keeps foreign key enforcement per connection rather than in the file, so it is asked
    // for on the writer's own connection.
    auto fk = db->dbWriter().read([](CatalogueConnection &c) { return c.fetchInteger("PRAGMA foreign_keys"); });
    ASSERT_TRUE(fk.has_value());
    EXPECT_EQ(*fk, std::optional<std::int64_t>{1});

    // Reopening an up-to-date catalogue applies nothing and still succeeds.
    ASSERT_TRUE(db->close().has_value());
    EXPECT_TRUE(openOrFail(nested));
}

TEST(AppDatabaseOpen, RefusesAFileThatIsNotADatabaseAndLeavesTheLeaseToTheCaller)
{
    ProjectFolder project;
    auto lease = project.takeLock();
    ASSERT_TRUE(lease);
    // The file must hold bytes with a wrong header: SQLite takes an empty file for a new database
    // and would not refuse it.
    writeFile(project.catalogue, std::string(4096, 'x'));
    const std::string before = readFile(project.catalogue);
    auto db = AppDatabase::open(project.catalogue, lease);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().code, AppDatabaseError::Code::database);
    EXPECT_EQ(db.error().primarySQLiteCode(), SQLITE_NOTADB);
    // A count of one means the failed open kept no copy of the lease, so the test is again its
    // only owner and the lock is still held.
    EXPECT_EQ(lease.use_count(), 1);
    EXPECT_TRUE(lease->isHeld());
    EXPECT_EQ(readFile(project.catalogue), before);
}

TEST(AppDatabaseOpen, FolderThatCannotBeCreatedIsAFileSystemError)
{
    ProjectFolder project;
    writeFile(project.root / "blocker", "not a folder");
    // The parent of the catalogue is a regular file, so no folder can exist there and the open
    // fails before SQLite has a file to work on.
    auto db = AppDatabase::open(project.root / "blocker" / "project.sqlite", nullptr);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().code, AppDatabaseError::Code::fileSystem);
    // The error names the folder that could not be prepared, not the catalogue file inside it.
    EXPECT_EQ(db.error().path, (project.root / "blocker").string());
}

TEST(AppDatabaseClose, ReleasesLockOnceAndLaterUseFails)
{
    ProjectFolder project;
    auto lease = project.takeLock();
    ASSERT_TRUE(lease);
    auto db = openOrFail(project.catalogue, lease);
    ASSERT_TRUE(db);
    // A second opener is refused while the catalogue holds the lock.
    EXPECT_FALSE(ProjectAccessLock::create(project.root.path()).has_value());

    ASSERT_TRUE(db->close().has_value());
    // The lock is given up by the close itself, not by the last reference going away: both the
    // test and the catalogue still point to the lease here.
    EXPECT_FALSE(lease->isHeld());
    EXPECT_EQ(db->projectLease(), lease);
    auto again = ProjectAccessLock::create(project.root.path());
    EXPECT_TRUE(again.has_value());

    // Closing again succeeds and does nothing to report, so callers need not track whether a
    // catalogue is already closed.
    EXPECT_TRUE(db->close().has_value());
    auto read = db->fetchProject();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, AppDatabaseError::Code::database);
    // The rating goes through a future, and a closed catalogue must still finish it with an error,
    // or this wait would not end.
    auto write = db->setRating("x", 3).result();
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().code, AppDatabaseError::Code::database);
}

TEST(AppDatabaseClose, ConnectionThatRefusesToCloseKeepsLock)
{
    ProjectFolder project;
    auto lease = project.takeLock();
    auto db = openOrFail(project.catalogue, lease);
    ASSERT_TRUE(db);
    // Declared after the catalogue so that, if an assertion leaves the test early, the statement
    // is destroyed before the connection it belongs to.
    std::unique_ptr<SQLite::Statement> leaked;
    ASSERT_TRUE(db->dbWriter().write(
        [&](CatalogueConnection &c) { leaked = std::make_unique<SQLite::Statement>(c.sqlite(), "SELECT 1"); }));
    // SQLite will not close a connection that still has an unfinalized statement and answers
    // SQLITE_BUSY. The lock must then stay held, because the file is still open, and the
    // connection must stay usable for a later attempt.
    auto refused = db->close();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().primarySQLiteCode(), SQLITE_BUSY);
    EXPECT_TRUE(lease->isHeld());
    EXPECT_TRUE(db->fetchProject().has_value());

    // The statement is finalized inside a writer closure, on the thread that uses the connection;
    // after that the same close goes through.
    ASSERT_TRUE(db->dbWriter().write([&](CatalogueConnection &) { leaked.reset(); }));
    ASSERT_TRUE(db->close().has_value());
    EXPECT_FALSE(lease->isHeld());
}

TEST(AppDatabaseProject, FetchProjectAnswersNoneOneOrRefusesTwo)
{
    ProjectFolder project;
    auto db = openOrFail(project.catalogue);
    ASSERT_TRUE(db);
    auto none = db->fetchProject();
    ASSERT_TRUE(none.has_value());
    // Two layers: the outer result says the read worked, the inner optional says there is no
    // project. An empty catalogue is not an error.
    EXPECT_FALSE(none->has_value());

    const ProjectRecord first = sampleProject("P-1");
    ASSERT_TRUE(db->dbWriter().write([&](CatalogueConnection &c) { return RecordStore::insert(c, first); }));
    auto one = db->fetchProject();
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, std::optional<ProjectRecord>{first});

    ASSERT_TRUE(
        db->dbWriter().write([](CatalogueConnection &c) { return RecordStore::insert(c, sampleProject("P-2")); }));
    auto two = db->fetchProject();
    ASSERT_FALSE(two.has_value());
    // Two rows are refused rather than one being picked, since nothing says which project the
    // catalogue belongs to.
    EXPECT_EQ(two.error(), AppDatabaseError::ambiguousProjects());
    EXPECT_EQ(two.error().message().toStdString(),
              "This catalogue contains more than one project record and cannot be opened safely.");
}

TEST(AppDatabaseWriter, AWriteThatFailsPartWayLeavesTheFileByteForByte)
{
    ProjectFolder project;
    auto db = openOrFail(project.catalogue);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->dbWriter().write([](CatalogueConnection &c) -> std::expected<void, AppDatabaseError> {
        if (auto r = RecordStore::insert(c, sampleProject()); !r)
            return r;
        return RecordStore::insert(c, sampleImage("keep", "keep.ARW"));
    }));
    // The committed state with one project and one image. Each failure below is compared with
    // these bytes, so each round also starts from the same file.
    const std::string before = readFile(project.catalogue);
    // A tiny page cache makes the transaction write pages into the file
    // before the failure strikes, so the rollback has real work to undo.
    ASSERT_TRUE(
        db->dbWriter().withoutTransaction([](CatalogueConnection &c) { c.sqlite().exec("PRAGMA cache_size = 8"); }));

    // Three ways out of a closure by exception: the catalogue's own error, an unrelated standard
    // exception, and the one SQLiteCpp throws for a bad statement. The writer has to turn each
    // into a returned error and roll back.
    const std::vector<std::function<void(CatalogueConnection &)>> failures = {
        [](CatalogueConnection &) { throw AppDatabaseError::databaseError(SQLITE_IOERR, "injected failure"); },
        [](CatalogueConnection &) { throw std::runtime_error("injected failure"); },
        [](CatalogueConnection &c) { c.sqlite().exec("INSERT INTO no_such_table VALUES (1)"); },
    };
    for (const auto &fail : failures) {
        auto result = db->dbWriter().write([&](CatalogueConnection &c) -> std::expected<void, AppDatabaseError> {
            // The messages alone come to 2000 × 200 = 400,000 bytes, while eight pages of SQLite's
            // default 4096 bytes hold 32,768, so pages spill to the file before the commit.
            for (int i = 0; i < 2000; ++i) {
                auto image = sampleImage("bulk-" + std::to_string(i), "bulk/" + std::to_string(i) + ".ARW");
                image.errorMessage = std::string(200, 'e');
                if (auto r = RecordStore::insert(c, image); !r)
                    return r;
            }
            // Changes a row that was already committed, so the rollback must restore old page
            // contents and not merely cut off the added pages.
            if (auto r = execSQL(c, "UPDATE images SET status = 'failed' WHERE id = 'keep'"); !r)
                return r;
            // Proves the spill took place: without growth here, the comparison after the rollback
            // would pass even if nothing had ever reached the file.
            EXPECT_GT(std::filesystem::file_size(project.catalogue), before.size());
            fail(c);
            return {};
        });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(readFile(project.catalogue), before);
    }
    // Failing by returning an error rolls back the same way.
    auto returned = db->dbWriter().write([](CatalogueConnection &c) -> std::expected<void, AppDatabaseError> {
        if (auto r = execSQL(c, "DELETE FROM images"); !r)
            return r;
        return std::unexpected(AppDatabaseError::recordNotFound("images", "x"));
    });
    ASSERT_FALSE(returned.has_value());
    EXPECT_EQ(readFile(project.catalogue), before);
    // Asks through the same connection as well, so its cached pages must agree with the restored
    // file. A failed read becomes an empty optional and also fails the comparison.
    auto count =
        db->dbWriter().read([](CatalogueConnection &c) { return c.fetchInteger("SELECT count(*) FROM images"); });
    EXPECT_EQ(count.value_or(std::nullopt), std::optional<std::int64_t>{1});
}

TEST(AppDatabaseWriter, ReadsAreReadOnlyAndWritesWorkAfterwards)
{
    ProjectFolder project;
    auto db = openOrFail(project.catalogue);
    ASSERT_TRUE(db);
    auto refused = db->dbWriter().read([](CatalogueConnection &c) {
        return execSQL(c,
                       "INSERT INTO projects (id, root_path, created_at, updated_at) "
                       "VALUES ('p', '/r', 't', 't')");
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().primarySQLiteCode(), SQLITE_READONLY);
    // The read-only state must end with the read, since reads and writes share one connection.
    ASSERT_TRUE(db->dbWriter().write([](CatalogueConnection &c) { return RecordStore::insert(c, sampleProject()); }));
    EXPECT_TRUE(db->fetchProject().value_or(std::nullopt).has_value());
}

TEST(AppDatabaseWriter, OneThreadRunsEveryClosureInOrderAndRefusesReentry)
{
    ProjectFolder project;
    auto db = openOrFail(project.catalogue);
    ASSERT_TRUE(db);
    DatabaseWriter &writer = db->dbWriter();
    // These vectors need no lock: the closures run one after another on the writer's thread, and
    // the test looks at them only after waiting for all the futures.
    std::vector<std::thread::id> threads;
    std::vector<int> order;
    std::vector<QFuture<std::expected<void, AppDatabaseError>>> futures;
    for (int i = 0; i < 20; ++i) {
        // The index is captured by value because the closure may run after the loop has moved on.
        futures.push_back(writer.writeAsync([&, i](CatalogueConnection &) {
            threads.push_back(std::this_thread::get_id());
            order.push_back(i);
        }));
    }
    for (auto &f : futures)
        EXPECT_TRUE(f.result().has_value());
    EXPECT_EQ(order.size(), 20u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [&](auto id) { return id == threads.front(); }));
    EXPECT_NE(threads.front(), std::this_thread::get_id());

    // A closure waiting for another closure on its own thread would wait forever, so the inner
    // call is refused at once. Its error is returned by the outer closure and becomes the outer
    // result.
    auto nested = writer.write([&](CatalogueConnection &) { return writer.read([](CatalogueConnection &) {}); });
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().code, AppDatabaseError::Code::reentrantAccess);
    auto value = writer.read([](CatalogueConnection &) { return 42; });
    EXPECT_EQ(value, (std::expected<int, AppDatabaseError>{42}));
}

// The thread that runs the writer's INSERT, as the kernel names it, once
// that statement has begun.
struct InsertThread {
    // Zero until a matching statement has been traced. Atomic because the writer's thread stores
    // it while the lock holder's thread polls it.
    std::atomic<pid_t> id{0};

    // The trace callback's shape is fixed by SQLite: for a statement event the last argument is
    // its SQL text, and the context is the object given at registration.
    static int onStatement(unsigned, void *context, void *, void *sql)
    {
        // A write takes the write lock as it begins; the insert follows.
        const std::string_view statement(static_cast<const char *>(sql));
        // The kernel's thread number is needed here, since the standard library's thread id cannot
        // be used to find the thread under /proc.
        if (statement.starts_with("BEGIN IMMEDIATE") || statement.starts_with("INSERT"))
            static_cast<InsertThread *>(context)->id.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        return 0;
    }

    // Asleep in a system call: inside a statement that is only SQLite's
    // busy handler waiting before it tries the lock again.
    bool isSleeping() const
    {
        const pid_t tid = id.load();
        if (tid == 0)
            return false;
        // The first field is the number of the system call the thread is blocked in. For a running
        // thread it is a word instead, the extraction fails, and the number left behind matches
        // neither sleep call.
        std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        syscall >> number;
        return number == SYS_nanosleep || number == SYS_clock_nanosleep;
    }
};

TEST(AppDatabaseWriter, WaitsOutAnotherConnectionsLockInsteadOfFailing)
{
    ProjectFolder project;
    auto db = openOrFail(project.catalogue);
    ASSERT_TRUE(db);
    InsertThread insert;
    // Registered through the writer so that the hook sits on its own connection, which is the one
    // that will meet the lock.
    ASSERT_TRUE(db->dbWriter().read([&](CatalogueConnection &c) {
        sqlite3_trace_v2(c.sqlite().getHandle(), SQLITE_TRACE_STMT, &InsertThread::onStatement, &insert);
    }));
    SQLite::Database other(project.catalogue.string(), SQLite::OPEN_READWRITE);
    // Takes the write lock at once, without changing anything, so the writer's next transaction
    // finds the file busy.
    other.exec("BEGIN IMMEDIATE");
    std::atomic<bool> sawItWait = false;
    // Needs its own thread because the test's thread blocks in the write below until this one
    // commits.
    std::thread holder([&] {
        // The lock goes once the writer has met it and is waiting it out.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        // The last sample is kept in the flag, so it is true only if the loop ended on seeing the
        // sleep. After four seconds the lock is released anyway, and the test fails on the flag
        // instead of hanging.
        while (!(sawItWait = insert.isSleeping()) && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        other.exec("COMMIT");
    });
    auto written = db->dbWriter().write([](CatalogueConnection &c) { return RecordStore::insert(c, sampleProject()); });
    holder.join();
    EXPECT_TRUE(written.has_value()) << written.error().message().toStdString();
    EXPECT_TRUE(sawItWait) << "the write never had to wait";
    // The callback points at a local that is destroyed before the catalogue, so it is removed
    // while both still exist.
    ASSERT_TRUE(db->dbWriter().read(
        [](CatalogueConnection &c) { sqlite3_trace_v2(c.sqlite().getHandle(), 0, nullptr, nullptr); }));
}

// What the photographer reads when the catalogue fails: each failure met
// for real, with the operation, the offending value and SQLite's own words
// in their places.
TEST(AppDatabaseErrorText, RealFailuresSayWhatFailedWhereAndWhy)
{
    TempDir dir("quillmere-catalogue-errors");
    writeFile(dir / "not-a-folder", "x");
    const std::filesystem::path blocked = dir / "not-a-folder" / ".Quillmere";

    // Damaged in two separate ways: the missing table fails a query by name, and the unreadable
    // date fails only when an image row is decoded.
    WriterFixture broken;
    broken.addProjectWithImages(1);
    broken.exec("DROP TABLE ratings");
    broken.exec("UPDATE images SET created_at = 'yesterday'");

    ProjectFolder closedProject;
    auto closed = openOrFail(closedProject.catalogue);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(closed->close().has_value());

    struct Case {
        std::string name;
        std::expected<void, AppDatabaseError> outcome;
        QString message;
    };
    // Drops the value and keeps the error, so results of different types fit in one table of
    // cases.
    const auto failed = [](auto result) -> std::expected<void, AppDatabaseError> {
        if (result)
            return {};
        return std::unexpected(result.error());
    };
    // The operations run while this table is built. The numbers in the texts are SQLite's result
    // codes, 1 for SQLITE_ERROR and 21 for SQLITE_MISUSE, and the folder case takes its reason
    // from the system's text for ENOTDIR, as its parent is a file.
    const Case cases[] = {
        {"a statement of a named operation", failed(broken.writer->read([](CatalogueConnection &db) {
             return RatingWrites::ratingFunnel(db, sampleProjectID);
         })),
         QStringLiteral("The catalogue reported an error while counting the rating funnel: no such table: ratings "
                        "(SQLite code 1).")},
        {"a connection that is closed", failed(closed->dbWriter().read([](CatalogueConnection &) {})),
         QStringLiteral("The catalogue reported an error: the catalogue connection is closed (SQLite code 21).")},
        {"a row that cannot be read", failed(broken.writer->read([](CatalogueConnection &db) {
             return RecordStore::fetchOne<ImageRecord>(db, DatabaseValue(WriterFixture::imageID(0)));
         })),
         QStringLiteral("A catalogue row could not be read (images.created_at: expected a date-time text).")},
        {"an update of a row that is not there", failed(broken.writer->write([](CatalogueConnection &db) {
             return RecordStore::update(db, sampleProject("NO-SUCH-PROJECT"));
         })),
         QStringLiteral("The catalogue has no row in projects with key NO-SUCH-PROJECT.")},
        {"a catalogue folder that cannot be made", failed(AppDatabase::open(blocked / "project.sqlite", nullptr)),
         QStringLiteral("Could not prepare the catalogue folder %1: %2.")
             .arg(QString::fromStdString(blocked.string()), QString::fromLocal8Bit(std::strerror(ENOTDIR)))},
    };
    for (const Case &c : cases) {
        ASSERT_FALSE(c.outcome.has_value()) << c.name;
        EXPECT_EQ(c.outcome.error().message().toStdString(), c.message.toStdString()) << c.name;
    }
}
