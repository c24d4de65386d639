/*
 * Runs the project identity probe against real catalogues and checks that it gives the one project
 * id or a precise refusal, and leaves the folder as it was. Each test makes a shoot through the
 * real opening, closes it, and then alters what lies on disk: rows, links, bytes, a lock held by
 * another connection, or the working folder itself. The probe's error is a variant, so the tests
 * first tell a storage refusal from a database error and then look at its text or code.
 */
#include "storage/StorageManagerService.h"

#include "catalogue/AppDatabase.h"
#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"
#include "projects/ProjectService.h"

#include "fixtures/FolderRaces.h"
#include "fixtures/TempDir.h"

#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;
using Probe = std::expected<QString, StorageManagerService::IdentityError>;

// Turns either outcome into text, so a failed assertion can print it and a wrongly successful
// probe shows its id instead of an error.
std::string messageOf(const Probe &probe)
{
    return probe ? "(id " + probe->toStdString() + ")" : errorMessage(probe.error()).toStdString();
}

// A shoot with a real, migrated catalogue and its project row, closed again.
struct Shoot {
    TempDir dir{"probe"};
    // Links in the temporary path are resolved here, because the refusals compared below contain
    // the catalogue's full path and must match it letter for letter.
    fs::path root = resolvingSymlinksInPath(dir / "shoot");
    std::string projectID;

    Shoot()
    {
        fs::create_directories(root);
        CancelToken cancel;
        auto opened = ProjectService::open(root, std::nullopt, {}, cancel);
        EXPECT_TRUE(opened);
        projectID = opened->project.id;
        // The catalogue must be closed before a test touches it, so that neither an open
        // connection nor its lock plays a part in what the probe finds.
        EXPECT_TRUE(opened->database->close());
    }
    fs::path catalogue() const { return root / ".Quillmere/project.sqlite"; }
    // Opens a connection of its own for one change and closes it on return, so the probe meets a
    // catalogue that nobody is using.
    void sql(const std::string &statement) const
    {
        SQLite::Database db(catalogue().string(), SQLite::OPEN_READWRITE);
        db.exec(statement);
    }
};

// The contents together with the modification time, so that rewriting a file with the same bytes
// can be noticed too.
struct FileState {
    std::string bytes;
    struct timespec modified {};
};

FileState stateOf(const fs::path &file)
{
    struct stat st {};
    ::stat(file.c_str(), &st);
    return {testing::readFile(file), st.st_mtim};
}

TEST(ProjectIdentityProbeTest, ReadsTheSingleProjectIDWithoutChangingAnything)
{
    Shoot shoot;
    const FileState before = stateOf(shoot.catalogue());
    auto probe = StorageManagerService::readProjectIdentity(shoot.root);
    ASSERT_TRUE(probe) << messageOf(probe);
    EXPECT_EQ(probe->toStdString(), shoot.projectID);
    const FileState after = stateOf(shoot.catalogue());
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
    // SQLite puts these side files next to a database it works on. One left behind would mean that
    // the probe had written to the shoot's folder.
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        EXPECT_FALSE(fs::exists(shoot.catalogue().native() + suffix)) << suffix;

    // Given through a link, the folder is probed where it really is.
    fs::create_directory_symlink(shoot.root, shoot.dir / "alias");
    auto throughLink = StorageManagerService::readProjectIdentity(shoot.dir / "alias/./");
    ASSERT_TRUE(throughLink) << messageOf(throughLink);
    EXPECT_EQ(*throughLink, *probe);
}

TEST(ProjectIdentityProbeTest, NoCatalogueIsUnavailableAndNothingIsCreated)
{
    TempDir dir("probe-empty");
    auto probe = StorageManagerService::readProjectIdentity(dir.path());
    ASSERT_FALSE(probe);
    EXPECT_EQ(std::get<StorageManagerError>(probe.error()), StorageManagerError::unavailable());
    EXPECT_EQ(messageOf(probe), "Folder or catalogue unavailable. Reconnect the drive or locate the moved project.");
    // Looking for a catalogue must not make the working folder for one.
    EXPECT_FALSE(fs::exists(dir / ".Quillmere"));
}

TEST(ProjectIdentityProbeTest, RowsOtherThanOneNonEmptyIDMeanTheProjectChanged)
{
    // In turn: no row, two rows, and one row whose id is empty. The second copies the existing row
    // under another id, so only the number of rows is wrong.
    const char *cases[] = {
        "DELETE FROM projects",
        "INSERT INTO projects SELECT 'SECOND', root_path, created_at, updated_at, app_version, "
        "preview_full_long_edge, preview_compare_long_edge, preview_native_long_edge, preview_quality FROM projects",
        "UPDATE projects SET id = ''",
    };
    for (const char *sql : cases) {
        // A new shoot for each case, since the statement changes the catalogue for good.
        Shoot shoot;
        shoot.sql(sql);
        auto probe = StorageManagerService::readProjectIdentity(shoot.root);
        ASSERT_FALSE(probe) << sql;
        EXPECT_EQ(messageOf(probe),
                  "This location no longer matches the saved project. Locate the correct folder "
                  "before clearing previews.")
            << sql;
    }
}

TEST(ProjectIdentityProbeTest, UnsafeCatalogueFilesAreRefusedBeforeAnythingIsOpened)
{
    {
        Shoot shoot;
        // The link leads to a perfectly good catalogue, so the refusal can only be about the link.
        fs::rename(shoot.catalogue(), shoot.root / "elsewhere.sqlite");
        fs::create_symlink(shoot.root / "elsewhere.sqlite", shoot.catalogue());
        auto probe = StorageManagerService::readProjectIdentity(shoot.root);
        EXPECT_EQ(messageOf(probe), "Refused unsafe Quillmere storage path: " + shoot.catalogue().native());
    }
    {
        Shoot shoot;
        // A second name for the same file raises its link count to two, though the catalogue's own
        // path still looks like a plain file.
        fs::create_hard_link(shoot.catalogue(), shoot.root / "second-name.sqlite");
        auto probe = StorageManagerService::readProjectIdentity(shoot.root);
        EXPECT_EQ(messageOf(probe), "Refused unsafe Quillmere storage path: " + shoot.catalogue().native());
    }
    {
        Shoot shoot;
        writeFile(shoot.root / "journal-target", "");
        // SQLite finds the journal by its name beside the database, so a link there is refused as
        // well, and the message names the journal and not the catalogue.
        fs::create_symlink(shoot.root / "journal-target", shoot.catalogue().native() + "-journal");
        auto probe = StorageManagerService::readProjectIdentity(shoot.root);
        EXPECT_EQ(messageOf(probe),
                  "Refused unsafe Quillmere storage path: " + shoot.catalogue().native() + "-journal");
    }
}

TEST(ProjectIdentityProbeTest, ADamagedCatalogueGivesTheDatabaseError)
{
    Shoot shoot;
    // An ordinary file that gets past the checks on links but lacks SQLite's header, so the error
    // comes from SQLite, as "not a database".
    writeFile(shoot.catalogue(), std::string(4096, 'x'));
    auto probe = StorageManagerService::readProjectIdentity(shoot.root);
    ASSERT_FALSE(probe);
    const auto *db = std::get_if<AppDatabaseError>(&probe.error());
    ASSERT_NE(db, nullptr) << messageOf(probe);
    EXPECT_EQ(db->primarySQLiteCode(), SQLITE_NOTADB);
}

TEST(ProjectIdentityProbeTest, AWriterHoldingTheCatalogueMakesItGiveUpAfterASecond)
{
    Shoot shoot;
    SQLite::Database writer(shoot.catalogue().string(), SQLite::OPEN_READWRITE);
    // An exclusive transaction keeps other connections from reading while it lasts, and the writer
    // never gives way during the probe.
    writer.exec("BEGIN EXCLUSIVE");
    writer.exec("UPDATE projects SET app_version = 'held'");

    const auto start = std::chrono::steady_clock::now();
    auto probe = StorageManagerService::readProjectIdentity(shoot.root);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Rolled back before the assertions, so the lock is gone for the second probe below, whose
    // success shows that the lock was the cause.
    writer.exec("ROLLBACK");

    ASSERT_FALSE(probe);
    const auto *db = std::get_if<AppDatabaseError>(&probe.error());
    ASSERT_NE(db, nullptr) << messageOf(probe);
    EXPECT_EQ(db->primarySQLiteCode(), SQLITE_BUSY);
    // The lower limit shows that the probe kept trying for about a second instead of failing at
    // the first refusal; 0.9 leaves room for timing.
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 10.0); // bounded by the busy time-out, not waiting for the writer

    auto free = StorageManagerService::readProjectIdentity(shoot.root);
    EXPECT_TRUE(free) << messageOf(free);
}

// Another program exchanges the shoot's working folder for a link to a
// look-alike's between the checks and SQLite's open. The look-alike's
// catalogue is never read: every probe gives this shoot's id or a refusal.
TEST(ProjectIdentityProbeTest, AWorkingFolderExchangedForALinkNeverLetsTheLookAlikeBeRead)
{
    Shoot shoot;
    Shoot lookAlike;
    ASSERT_NE(shoot.projectID, lookAlike.projectID);
    const fs::path working = shoot.root / ".Quillmere";
    const fs::path link = shoot.root / ".Quillmere-swap";
    // The link is made beforehand under a second name, so the exchanger only has to swap two
    // existing names.
    fs::create_directory_symlink(lookAlike.root / ".Quillmere", link);

    // At least 1,500 probes are made. If by then only ids or only refusals have been seen, the
    // loop goes on to at most 15,000, and it ends early on a wrong id or after two minutes.
    constexpr int attempts = 1500; // at least
    const auto backstop = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int read = 0;
    int refused = 0;
    std::string fault;
    {
        // Scoped to this block so that the swapping has ended before the shoots are cleaned up.
        testing::NameExchanger exchanger(working, link);
        for (int i = 0; (i < attempts || ((read == 0 || refused == 0) && i < 10 * attempts)) && fault.empty()
             && std::chrono::steady_clock::now() < backstop;
             ++i) {
            auto probe = StorageManagerService::readProjectIdentity(shoot.root);
            if (!probe)
                ++refused;
            else if (probe->toStdString() == shoot.projectID)
                ++read;
            else
                fault = "read the catalogue of " + probe->toStdString();
        }
        exchanger.stop();
    }
    EXPECT_EQ(fault, "") << "the look-alike is " << lookAlike.projectID;
    // Both outcomes must have occurred, or the probes never met one side of the exchange.
    EXPECT_GT(read, 0) << "no probe met the working folder";
    EXPECT_GT(refused, 0) << "no probe met the link; the race proved nothing";
}

} // namespace
} // namespace quillmere
