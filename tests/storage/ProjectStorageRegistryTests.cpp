/*
 * Tests the saved project list: the file and its lock on disk, the changes made to the list in
 * memory, and the stored project's check against a real folder. Access to the file goes through
 * withLockedDocument, which takes the lock, reads the document, hands it to a body and, when asked
 * and the body succeeds, saves it. The changes are static functions on a Document, so their tests
 * need no file. Errors are a variant of storage and system errors, and a refused access must leave
 * the bytes on disk as they were.
 */
#include "storage/ProjectStorageRegistry.h"

#include "platform/ErrorVariant.h"
#include "platform/FolderBookmark.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Document = ProjectStorageRegistry::Document;

// Written out in full, so a change to the wording shown to people makes a test fail.
const QString registryInvalidText =
    QStringLiteral("The saved project list could not be read or saved safely. It has not been replaced.");

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// The same number gives the same project, path and folder number but a new id each time: entry(1)
// is always project-1 at "/shoots/day 1" with folder number 1001. Tests use this to make a second
// record of one folder.
StoredProject entry(int n, double openedAt = 700'000'000.5)
{
    StoredProject p;
    p.id = QUuid::createUuid();
    p.projectID = QStringLiteral("project-%1").arg(n);
    p.rootPath = QStringLiteral("/shoots/day %1").arg(n);
    p.folderID = 1000 + static_cast<std::uint64_t>(n);
    p.lastOpenedAt = openedAt;
    return p;
}

// Checks which kind of error is held before reading it, since std::get throws on the other kind.
bool isStorage(const ProjectRegistryError &error, const StorageManagerError &expected)
{
    return std::holds_alternative<StorageManagerError>(error) && std::get<StorageManagerError>(error) == expected;
}

// Whether someone is blocked waiting for a flock on `file`: the kernel lists
// each waiter in /proc/locks, marked "->", with the file's device and inode.
bool someoneWaitsForTheLockOn(const fs::path &file)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return false;
    // The spaces at both ends keep one inode from matching part of a longer one. Device 8:1 with
    // inode 5678 gives " 08:01:5678 ", which does not match a line for inode 56789.
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    std::ifstream locks("/proc/locks");
    // The space added to each line lets the pattern match even when the file's id is the last
    // thing on it.
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && (line + ' ').find(id) != std::string::npos)
            return true;
    return false;
}

class RegistryTest : public ::testing::Test {
protected:
    // The members build on one another in this order: the folder path needs the temporary
    // directory, the file and lock paths need the folder, and the registry needs the file. The
    // data folder itself is not created here.
    TempDir dir{"registry"};
    fs::path folder = dir / "data" / "Quillmere";
    fs::path file = folder / "projects.json";
    fs::path lock = folder / "projects.json.lock";
    ProjectStorageRegistry registry{q(file)};

    // Adds one project as the application would: upsert under the lock, with true asking for the
    // changed document to be saved.
    std::expected<void, ProjectRegistryError> add(const StoredProject &p)
    {
        return registry.withLockedDocument(
            true,
            [&](Document &d) -> std::expected<void, ProjectRegistryError> {
                ProjectStorageRegistry::upsert(d, p);
                return {};
            });
    }
};

TEST_F(RegistryTest, MissingFileReadsEmptyAndTheFirstWriteCreatesIt)
{
    auto all = registry.allProjects();
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->empty());
    // Reading alone creates the folder and the lock file, because the lock has to be taken first,
    // but it does not create the list.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_regular_file(lock));
    EXPECT_FALSE(fs::exists(file));
    // Only the owner may read or write the lock file.
    EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    StoredProject p = entry(1);
    p.id = QUuid(QStringLiteral("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"));
    // The length is given because the bytes start with a zero, at which a plain C string would
    // end. The first three bytes, 00 ff and a space, become "AP8g" in the expected Base64.
    p.folderBookmark = QByteArray("\x00\xff bookmark", 11);
    ASSERT_TRUE(add(p).has_value());
    // The whole file is compared, so key order, escaped slashes, the upper-case id and the leaving
    // out of unset optional fields are all part of the format.
    EXPECT_EQ(testing::readFile(file),
              R"({"version":1,"projects":[{"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","projectID":"project-1",)"
              R"("rootPath":"\/shoots\/day 1","folderID":1001,"lastOpenedAt":700000000.5,"pendingCleanup":false,)"
              R"("folderBookmark":"AP8gYm9va21hcms="}]})");
    // Two entries are expected in the folder, the list and its lock.
    EXPECT_EQ(registry.allProjects().value(), std::vector<StoredProject>{p});
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(RegistryTest, EveryFieldSurvivesTheFile)
{
    StoredProject p = entry(2, 123.456789012345);
    p.volumeID = QStringLiteral("5E2A-91C3");
    // The largest 64-bit number. A double cannot hold it exactly, so it comes back unchanged only
    // if it never passes through one.
    p.folderID = 18'446'744'073'709'551'615ULL;
    p.previewBytes = -42;
    p.checkedAt = 0.25;
    p.pendingCleanup = true;
    p.lastCleanupError = QStringLiteral("Disk \"full\" / é ✓");
    p.folderBookmark = QByteArray(300, '\x7f');
    p.rootPath = QStringLiteral("/Volumes/Café/2024 ✓/");
    ASSERT_TRUE(add(p).has_value());
    ASSERT_TRUE(add(entry(3)).has_value());
    const auto all = registry.allProjects();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 2u);
    // The second add must neither disturb the first record nor put itself before it.
    EXPECT_EQ(all->front(), p);
}

TEST_F(RegistryTest, DamagedRegistryIsRefusedAndLeftAlone)
{
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const std::string good = R"({"id":")" + id
        + R"(","projectID":"p","rootPath":"\/a","folderID":1,)"
          R"("lastOpenedAt":1,"pendingCleanup":false})";
    // Each case breaks one rule: the file's overall shape, its version, an id used twice, a field
    // that is absent or of the wrong type, a negative folder number, bad Base64, text after the
    // end, or bytes that are not UTF-8. An empty file counts as damaged, while an absent one reads
    // as an empty list.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"({"projects":[]})",
        R"({"version":1})",
        R"({"version":2,"projects":[]})",
        R"({"version":"1","projects":[]})",
        R"({"version":1,"projects":{}})",
        R"({"version":1,"projects":[)" + good + "," + good + "]}",
        R"({"version":1,"projects":[{"id":")" + id
            + R"(","projectID":"p","rootPath":"\/a","folderID":1,"lastOpenedAt":1}]})",
        R"({"version":1,"projects":[{"id":"not-a-uuid","projectID":"p","rootPath":"\/a","folderID":1,"lastOpenedAt":1,"pendingCleanup":false}]})",
        R"({"version":1,"projects":[{"id":")" + id
            + R"(","projectID":"p","rootPath":"\/a","folderID":-1,"lastOpenedAt":1,"pendingCleanup":false}]})",
        R"({"version":1,"projects":[{"id":")" + id
            + R"(","projectID":"p","rootPath":"\/a","folderID":1,"lastOpenedAt":1,"pendingCleanup":0}]})",
        R"({"version":1,"projects":[{"id":")" + id
            + R"(","projectID":"p","rootPath":"\/a","folderID":1,"lastOpenedAt":1,"pendingCleanup":false,"folderBookmark":"***"}]})",
        R"({"version":1,"projects":[{"id":")" + id
            + R"(","projectID":"p","rootPath":"\/a","folderID":1,"lastOpenedAt":1,"pendingCleanup":false,"volumeID":7}]})",
        R"({"version":1,"projects":[)" + good + "]} trailing",
        "{\"version\":1,\"projects\":[{\"id\":\"" + id
            + "\",\"projectID\":\"\xff\",\"rootPath\":\"\\/"
              "a\",\"folderID\":1,\"lastOpenedAt\":1,\"pendingCleanup\":false}]}",
    };
    for (const std::string &bytes : cases) {
        SCOPED_TRACE(bytes);
        testing::writeFile(file, bytes);
        auto read = registry.allProjects();
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(isStorage(read.error(), StorageManagerError::registryInvalid()));
        EXPECT_EQ(errorMessage(read.error()), registryInvalidText);
        // A write must be refused as well; going ahead would replace a damaged list that someone
        // might still recover. The bytes are compared to make sure.
        EXPECT_FALSE(add(entry(1)).has_value());
        EXPECT_EQ(testing::readFile(file), bytes);
    }

    // Unknown keys are ignored, optional keys may be null, and lower-case ids are read.
    std::string lenient = good;
    // Inserted at index 1, right after the opening brace, so the extra keys become part of the
    // same object.
    lenient.insert(1, R"("extra":[1,2],"volumeID":null,"checkedAt":null,)");
    testing::writeFile(file, R"({"version":1,"note":"x","projects":[)" + lenient + "]}");
    auto read = registry.allProjects();
    ASSERT_TRUE(read.has_value()) << errorMessage(read.error()).toStdString();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().idText().toStdString(), id);
    EXPECT_FALSE(read->front().volumeID.has_value());
}

TEST_F(RegistryTest, SizeLimitOnReadAndWrite)
{
    std::string bytes = R"({"version":1,"projects":[]})";
    // Trailing blanks are allowed in JSON, so the 27-byte document can be padded to exactly the
    // limit and still be valid. One more blank, below, goes over it.
    bytes.append(static_cast<std::size_t>(ProjectStorageRegistry::maxFileBytes) - bytes.size(), ' ');
    testing::writeFile(file, bytes);
    ASSERT_TRUE(registry.allProjects().has_value());

    testing::writeFile(file, bytes + " ");
    auto read = registry.allProjects();
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(isStorage(read.error(), StorageManagerError::registryInvalid()));

    // A change whose file would be too large is refused and the old file stays.
    fs::remove(file);
    ASSERT_TRUE(add(entry(1)).has_value());
    const std::string before = testing::readFile(file);
    StoredProject huge = entry(2);
    // The path alone is as long as the whole file may be, so the document is too large whatever
    // the limit's value is.
    huge.rootPath = QString(ProjectStorageRegistry::maxFileBytes, QLatin1Char('a'));
    const auto write = add(huge);
    ASSERT_FALSE(write.has_value());
    EXPECT_TRUE(isStorage(write.error(), StorageManagerError::registryInvalid()));
    EXPECT_EQ(testing::readFile(file), before);
}

TEST_F(RegistryTest, SymbolicLinksAreNeverFollowed)
{
    fs::create_directories(folder);
    const fs::path elsewhere = dir / "elsewhere.json";
    testing::writeFile(elsewhere, R"({"version":1,"projects":[]})");

    // Both the list and its lock are tried, each with a link to a valid list and with one to
    // nothing. The valid target shows that the link itself is refused, not the contents behind it.
    for (const fs::path &link : {file, lock}) {
        for (const fs::path &target : {elsewhere, dir / "dangling"}) {
            SCOPED_TRACE(link.string() + " -> " + target.string());
            fs::create_symlink(target, link);
            auto read = registry.allProjects();
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(isStorage(read.error(), StorageManagerError::registryInvalid()));
            EXPECT_FALSE(add(entry(1)).has_value());
            // The link must still be a link, so the attempted write did not put a file in its
            // place. The dangling target must not appear either, as creating a file through the
            // link would make it.
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_FALSE(fs::exists(dir / "dangling"));
            fs::remove(link);
        }
    }
    EXPECT_EQ(testing::readFile(elsewhere), R"({"version":1,"projects":[]})");

    // Something other than a file in its place is refused too, without hanging.
    fs::create_directories(file);
    EXPECT_FALSE(registry.allProjects().has_value());
    fs::remove(file);
    // Opening a named pipe to read normally blocks until someone opens it to write, and nobody
    // does here. A registry that opened it in the ordinary way would hang this test.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto read = registry.allProjects();
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(isStorage(read.error(), StorageManagerError::registryInvalid()));
}

TEST_F(RegistryTest, FileSystemErrorsArePassedOn)
{
    // A plain file stands where a folder is needed, so the folder cannot be made. The system's own
    // error comes through instead of the text about an invalid list; only a non-zero code is asked
    // for.
    testing::writeFile(dir / "data", "a file where the folder should be");
    auto read = registry.allProjects();
    ASSERT_FALSE(read.has_value());
    ASSERT_TRUE(std::holds_alternative<PosixError>(read.error()));
    EXPECT_NE(std::get<PosixError>(read.error()).code, 0);
}

TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing)
{
    constexpr int perProcess = 40;
    // Makes the folder and the lock file before the fork, so the children compete over changes to
    // the list and not over creating these.
    ASSERT_TRUE(registry.allProjects().has_value());
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // Each child makes its own registry, which shares no state with the parent's object.
            ProjectStorageRegistry own(q(file));
            int failures = 0;
            for (int i = 0; i < perProcess; ++i)
                if (!own.withLockedDocument(true, [&](Document &d) -> std::expected<void, ProjectRegistryError> {
                        // Child 0 writes numbers 0 to 39 and child 1 writes 1000 to 1039, so no
                        // record refreshes another and 80 must remain. If reading and saving were
                        // not under one lock, a child could save over the other's latest record.
                        ProjectStorageRegistry::upsert(d, entry(c * 1000 + i));
                        return {};
                    }))
                    ++failures;
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto all = registry.allProjects();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 2u * perProcess);
    std::set<QString> projects;
    for (const auto &p : *all)
        projects.insert(p.projectID);
    // Counting distinct projects as well rules out 80 records that include repeats.
    EXPECT_EQ(projects.size(), 2u * perProcess);
}

TEST_F(RegistryTest, AccessWaitsForTheLockHolder)
{
    ASSERT_TRUE(registry.allProjects().has_value());
    // A flock belongs to the opened file, not to the process, so a lock taken through this
    // descriptor blocks the registry even within the same process.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::atomic<bool> done = false;
    std::thread reader([&] {
        EXPECT_TRUE(add(entry(1)).has_value());
        done = true;
    });
    // The reader is queued behind the holder, not done without it.
    bool waiting = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends when the kernel lists a waiter, when the thread finishes although the lock is held, or
    // after 20 seconds. Only the first passes the checks below.
    while (!done && !(waiting = someoneWaitsForTheLockOn(lock)) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    EXPECT_TRUE(waiting);
    // The lock is released only after this check, so the change could not have been saved while it
    // was held.
    EXPECT_FALSE(done.load());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    reader.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(registry.allProjects()->size(), 1u);
}

TEST_F(RegistryTest, BodyValueAndFailure)
{
    ASSERT_TRUE(add(entry(1)).has_value());
    const std::string before = testing::readFile(file);
    // The body's value is handed back to the caller: one project plus 41 gives 42. With false
    // nothing is to be saved.
    auto value = registry.withLockedDocument(false, [](Document &d) -> std::expected<int, ProjectRegistryError> {
        return static_cast<int>(d.projects.size()) + 41;
    });
    EXPECT_EQ(value.value(), 42);

    // The body empties the list and then fails. Although saving was asked for, the emptied
    // document must be dropped and the file keep its bytes.
    auto failed = registry.withLockedDocument(true, [](Document &d) -> std::expected<int, ProjectRegistryError> {
        d.projects.clear();
        return std::unexpected(StorageManagerError::projectChanged());
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(isStorage(failed.error(), StorageManagerError::projectChanged()));
    EXPECT_EQ(testing::readFile(file), before);
}

// --- Queries and mutations --------------------------------------------------

TEST(RegistryDocument, RecentProjects)
{
    TempDir dir("registry-recent");
    ProjectStorageRegistry registry(q(dir / "projects.json"));
    // These two records share one folder, so only the one opened later, at 200, may appear among
    // the recent projects.
    StoredProject older = entry(1, 100);
    StoredProject newer = entry(1, 200);
    newer.projectID = QStringLiteral("other"); // same folder, another catalogue
    StoredProject tieA = entry(2, 150);
    StoredProject tieB = entry(3, 150);
    // Both were opened at 150, so the id decides. As ids, "aaaaaaaa" comes before "BBBBBBBB";
    // compared as text with regard to case the order would be the other way round.
    tieA.id = QUuid(QStringLiteral("{BBBBBBBB-0000-4000-8000-000000000000}"));
    tieB.id = QUuid(QStringLiteral("{aaaaaaaa-0000-4000-8000-000000000000}"));
    ASSERT_TRUE(registry.withLockedDocument(true, [&](Document &d) -> std::expected<void, ProjectRegistryError> {
        d.projects = {older, tieA, newer, tieB};
        // The fillers are opened at 10.000 to 10.149, later ones more recently. The newest is
        // project-249, which takes the fourth place after the records at 200 and 150.
        for (int i = 0; i < 150; ++i)
            d.projects.push_back(entry(100 + i, 10 + i * 0.001));
        return {};
    }));

    auto recent = registry.recentProjects(4);
    ASSERT_TRUE(recent.has_value());
    ASSERT_EQ(recent->size(), 4u);
    EXPECT_EQ((*recent)[0], newer);
    EXPECT_EQ((*recent)[1], tieB);
    EXPECT_EQ((*recent)[2], tieA);
    EXPECT_EQ((*recent)[3].projectID, QStringLiteral("project-249"));
    EXPECT_TRUE(registry.recentProjects(0)->empty());
    EXPECT_TRUE(registry.recentProjects(-3)->empty());
    // There are 153 different folders to show, yet a request for 1,000 gets 100, the most the
    // query gives. Zero and negative limits give an empty list.
    EXPECT_EQ(registry.recentProjects(1000)->size(), 100u);
}

TEST(RegistryDocument, UpsertRefreshesTheSameFolderOnly)
{
    Document d;
    StoredProject first = entry(1, 10);
    first.previewBytes = 99;
    first.pendingCleanup = true;
    first.folderBookmark = QByteArray("old");
    ProjectStorageRegistry::upsert(d, first);

    // The same project and folder under a new id. The record already listed is refreshed: it takes
    // the new opening time but keeps its own id, size and pending cleanup, and also its bookmark,
    // since the new one brings none.
    StoredProject again = entry(1, 20); // new id, no bookmark
    ProjectStorageRegistry::upsert(d, again);
    ASSERT_EQ(d.projects.size(), 1u);
    EXPECT_EQ(d.projects[0].id, first.id);
    EXPECT_EQ(d.projects[0].lastOpenedAt, 20);
    EXPECT_EQ(d.projects[0].folderBookmark, QByteArray("old"));
    EXPECT_EQ(d.projects[0].previewBytes, 99);
    EXPECT_TRUE(d.projects[0].pendingCleanup);

    again.folderBookmark = QByteArray("new");
    ProjectStorageRegistry::upsert(d, again);
    EXPECT_EQ(d.projects[0].folderBookmark, QByteArray("new"));

    // Same path and project but folder number 5 instead of 1001, so this is taken for another
    // folder and gets its own record beside the old one.
    StoredProject replaced = entry(1, 30);
    replaced.folderID = 5; // a new folder of the same name
    ProjectStorageRegistry::upsert(d, replaced);
    ASSERT_EQ(d.projects.size(), 2u);
    EXPECT_EQ(d.projects[1], replaced);
}

TEST(RegistryDocument, MarkPendingCleanupIsAllOrNothing)
{
    Document d;
    StoredProject a = entry(1);
    StoredProject b = entry(2);
    a.lastCleanupError = QStringLiteral("old failure");
    d.projects = {a, b};

    StoredProject forgotten = entry(3);
    // The first record is listed and the second is not. The listed one must stay unmarked, so all
    // of them have to be checked before any is changed.
    auto marked = ProjectStorageRegistry::markPendingCleanup(d, {a, forgotten});
    ASSERT_FALSE(marked.has_value());
    EXPECT_TRUE(isStorage(marked.error(), StorageManagerError::projectChanged()));
    EXPECT_FALSE(d.projects[0].pendingCleanup);

    // A copy with the listed record's id but another path is refused: the id alone does not show
    // that it is still the same folder.
    StoredProject moved = b;
    moved.rootPath = QStringLiteral("/elsewhere");
    EXPECT_FALSE(ProjectStorageRegistry::markPendingCleanup(d, {moved}).has_value());
    Document empty;
    EXPECT_FALSE(ProjectStorageRegistry::markPendingCleanup(empty, {a}).has_value());

    ASSERT_TRUE(ProjectStorageRegistry::markPendingCleanup(d, {a}).has_value());
    EXPECT_TRUE(d.projects[0].pendingCleanup);
    // Marking a project for a new cleanup also clears the error of the last one, and the record
    // that was not named stays as it was.
    EXPECT_FALSE(d.projects[0].lastCleanupError.has_value());
    EXPECT_FALSE(d.projects[1].pendingCleanup);
}

TEST(RegistryDocument, RecordMeasurementAndCleanupError)
{
    Document d;
    StoredProject a = entry(1);
    a.pendingCleanup = true;
    a.lastCleanupError = QStringLiteral("failed");
    d.projects = {a};

    // The id matches but the folder number does not, so the measurement belongs to some other
    // folder and the record must stay exactly as it was.
    StoredProject relocated = a;
    relocated.folderID = 77;
    ProjectStorageRegistry::recordMeasurement(d, relocated, 10, true);
    EXPECT_EQ(d.projects[0], a);

    const ReferenceTime before = referenceTimeNow();
    // With false the size and time are recorded and the cleanup stays pending; with true, below,
    // the pending mark and the old error are both cleared.
    ProjectStorageRegistry::recordMeasurement(d, a, 10, false);
    EXPECT_EQ(d.projects[0].previewBytes, 10);
    EXPECT_GE(d.projects[0].checkedAt.value(), before);
    EXPECT_LT(d.projects[0].checkedAt.value(), before + 60);
    EXPECT_TRUE(d.projects[0].pendingCleanup);
    ProjectStorageRegistry::recordMeasurement(d, a, 0, true);
    EXPECT_FALSE(d.projects[0].pendingCleanup);
    EXPECT_FALSE(d.projects[0].lastCleanupError.has_value());

    // 2,000 characters as a reader counts them: an accented letter made of
    // two code points is one character.
    const QString accented = QStringLiteral("e\u0301");
    QString message;
    // 2,001 letters of two code units each make 4,002 units. Cut to 2,000 letters, that leaves
    // 4,000, so no accent is parted from its letter.
    for (int i = 0; i < 2001; ++i)
        message += accented;
    ProjectStorageRegistry::recordCleanupError(d, a.id, message);
    EXPECT_EQ(d.projects[0].lastCleanupError->size(), 4000);
    ProjectStorageRegistry::recordCleanupError(d, a.id, QStringLiteral("short"));
    EXPECT_EQ(d.projects[0].lastCleanupError, QStringLiteral("short"));
    // An error for an id that is not listed changes nothing and adds no record.
    ProjectStorageRegistry::recordCleanupError(d, QUuid::createUuid(), QStringLiteral("nobody"));
    EXPECT_EQ(d.projects[0].lastCleanupError, QStringLiteral("short"));
}

TEST(RegistryDocument, RelocateAndForget)
{
    Document d;
    StoredProject listed = entry(1);
    // A second record of the same project, already listed at the place the first will move to and
    // waiting for cleanup. Moving the first there has to merge the two.
    StoredProject pendingThere = entry(1);
    pendingThere.rootPath = QStringLiteral("/new/place");
    pendingThere.pendingCleanup = true;
    StoredProject other = entry(2);
    d.projects = {listed, other, pendingThere};

    StoredProject located = entry(1, 999);
    located.rootPath = QStringLiteral("/new/place");
    located.folderID = 4242;

    // Moving a record to a folder that holds another project is refused, as is moving an id that
    // is not listed; both leave the three records in place.
    StoredProject wrongProject = located;
    wrongProject.projectID = QStringLiteral("another");
    EXPECT_FALSE(ProjectStorageRegistry::relocate(d, listed.id, wrongProject).has_value());
    EXPECT_FALSE(ProjectStorageRegistry::relocate(d, QUuid::createUuid(), located).has_value());
    ASSERT_EQ(d.projects.size(), 3u);

    ASSERT_TRUE(ProjectStorageRegistry::relocate(d, listed.id, located).has_value());
    ASSERT_EQ(d.projects.size(), 2u);
    // Three records become two. The merged one stands last, with the moved record's id, the new
    // folder's details and the pending mark taken over from the record that was already there, so
    // the waiting cleanup is not lost.
    EXPECT_EQ(d.projects[0], other);
    StoredProject expected = located;
    expected.id = listed.id;
    expected.pendingCleanup = true;
    EXPECT_EQ(d.projects[1], expected);

    // Path and project must both match for a record to be dropped, so the wrong project at the
    // right path removes nothing.
    ProjectStorageRegistry::forget(d, QStringLiteral("/new/place"), QStringLiteral("nope"));
    EXPECT_EQ(d.projects.size(), 2u);
    ProjectStorageRegistry::forget(d, QStringLiteral("/new/place"), located.projectID);
    EXPECT_EQ(d.projects, std::vector<StoredProject>{other});
}

// --- Stored projects on disk -------------------------------------------------

TEST(StoredProjectDisk, InitReadsTheFolderIdentity)
{
    TempDir dir("stored-project");
    const fs::path shoot = dir / "shoot";
    fs::create_directories(shoot);
    fs::create_directory_symlink(shoot, dir / "link");

    // Named through a link, with a dot and a trailing slash, to show that the saved path is the
    // real folder's path while the bookmark keeps the link.
    const auto made = StoredProject::init(QStringLiteral("p1"), q(dir / "link" / "." / ""), true);
    ASSERT_TRUE(made.has_value()) << errorMessage(made.error()).toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(shoot.c_str(), &st), 0);
    EXPECT_EQ(made->rootPath, q(fs::canonical(shoot)));
    // The folder number is the inode of the real folder, not that of the link.
    EXPECT_EQ(made->folderID, st.st_ino);
    EXPECT_EQ(made->projectID, QStringLiteral("p1"));
    EXPECT_FALSE(made->id.isNull());
    EXPECT_FALSE(made->pendingCleanup);
    EXPECT_NEAR(made->lastOpenedAt, referenceTimeNow(), 60);
    ASSERT_TRUE(made->folderBookmark.has_value());
    // The bookmark is of the folder as the caller named it.
    const auto resolved = FolderBookmark::resolve(*made->folderBookmark);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->path, dir / "link");
    EXPECT_TRUE(made->verify().has_value());

    // With false as the last argument no bookmark is made.
    EXPECT_FALSE(StoredProject::init(QStringLiteral("p1"), q(shoot), false)->folderBookmark.has_value());

    testing::writeFile(dir / "file", "x");
    // A plain file and a path with nothing there are refused in the same way, as unavailable.
    for (const fs::path &bad : {dir / "file", dir / "missing"}) {
        const auto refused = StoredProject::init(QStringLiteral("p1"), q(bad), true);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(isStorage(refused.error(), StorageManagerError::unavailable()));
    }
}

TEST(StoredProjectDisk, VerifyComparesPathAndIdentity)
{
    TempDir dir("stored-verify");
    // Verification accepts only the folder's real path, and the temporary directory may itself lie
    // behind a link, so it is resolved before use.
    const fs::path shoot = fs::canonical(dir.path()) / "shoot";
    fs::create_directories(shoot);
    fs::create_directory_symlink(shoot, fs::canonical(dir.path()) / "link");
    const StoredProject stored = StoredProject::init(QStringLiteral("p1"), q(shoot), false).value();
    ASSERT_TRUE(stored.verify().has_value());

    // Paths that are not the folder's canonical name, whether by a link, a trailing slash, a dot,
    // a relative form or a step up. They are refused as they stand rather than tidied up first.
    for (const QString &path :
         {q(fs::canonical(dir.path()) / "link"), q(shoot) + QStringLiteral("/"), q(shoot) + QStringLiteral("/."),
          QStringLiteral("relative/shoot"), q(shoot / "sub" / "..")}) {
        SCOPED_TRACE(path.toStdString());
        StoredProject p = stored;
        p.rootPath = path;
        const auto checked = p.verify();
        ASSERT_FALSE(checked.has_value());
        EXPECT_TRUE(isStorage(checked.error(), StorageManagerError::projectChanged()));
    }

    StoredProject otherVolume = stored;
    otherVolume.volumeID = QStringLiteral("not-this-volume");
    EXPECT_TRUE(isStorage(otherVolume.verify().error(), StorageManagerError::projectChanged()));

    // Another folder under the same name (the old one still exists, so its
    // file number cannot be reused).
    fs::rename(shoot, fs::canonical(dir.path()) / "moved");
    fs::create_directories(shoot);
    EXPECT_TRUE(isStorage(stored.verify().error(), StorageManagerError::projectChanged()));

    // A folder that is gone is reported as unavailable, not as changed, so people are told to
    // reconnect the drive or locate the project.
    fs::remove(shoot);
    const auto missing = stored.verify();
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(isStorage(missing.error(), StorageManagerError::unavailable()));
    EXPECT_EQ(errorMessage(missing.error()),
              QStringLiteral("Folder or catalogue unavailable. Reconnect the drive or locate the moved project."));
}

TEST(StoredProjectTime, ReferenceDateIs2001)
{
    EXPECT_EQ(dateTimeFromReferenceTime(0), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    // From the start of 2001 to 6 May 2024 are 8,526 days, or 736,646,400 seconds; 07:08:09.5 adds
    // 25,689.5.
    EXPECT_DOUBLE_EQ(referenceTimeFromDateTime(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 500), Qt::UTC)),
                     736'672'089.5);
}

TEST(RegistryLocation, SharedRegistryLivesInTheDataFolder)
{
    // The lock's name is the list's full name with ".lock" added, so registries made for the same
    // path meet at the same lock.
    EXPECT_TRUE(ProjectStorageRegistry::defaultFilePath().endsWith(QStringLiteral("/Quillmere/projects.json")));
    EXPECT_EQ(ProjectStorageRegistry(QStringLiteral("/x/projects.json")).lockFilePath(),
              QStringLiteral("/x/projects.json.lock"));
}

} // namespace
} // namespace quillmere
