/*
 * Checks that a sync run killed with SIGKILL leaves whole sidecars and an intact catalogue, and
 * that a later run completes the work. Each trial builds a shoot with the expected old and new
 * bytes worked out beforehand, closes the catalogue, lets a child process sync it, kills the child
 * by the lines it prints, then reopens the catalogue and compares files, backups and statuses. The
 * last test stops the child at a named point instead, so that the kill comes while a temporary
 * file exists. Parent and child share the shoot's folder and a pipe on the child's stderr.
 */
#include "metadata/XMPPacket.h"
#include "sync/SyncShoot.h"

#include "fixtures/Fixtures.h"

#include <SQLiteCpp/Statement.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

extern char **environ;

namespace quillmere {
namespace {

using testing::readFile;
using testing::SyncShoot;

constexpr int photographCount = 2000;
constexpr int trialCount = 20;

// Runs the sync child on root and kills it with SIGKILL once it has reported
// `steps` photographs (never, when steps is negative). True when it ran to
// its end by itself.
bool runChild(const std::filesystem::path &root, int steps)
{
    // O_CLOEXEC closes both pipe ends in the child at exec; the dup2 action makes a copy on stderr
    // without that flag, so stderr is the child's one way into the pipe.
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    const std::string program = (testing::binDir() / "sync_run_child").string();
    const std::string shoot = root.string();
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(shoot.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    // The parent's write end is closed right after this: while it stayed open, the read loop below
    // would not see end of file and would hang once the child was gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    EXPECT_EQ(spawned, 0) << program;
    // Without a child the function must stop here: pid may still be -1, and kill(-1) signals every
    // process the user may signal.
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return false;
    }
    int seen = 0;
    // Zero steps means a kill straight after the spawn; the loop could not do it, since seen is
    // already 1 at its first comparison.
    bool killed = steps == 0;
    if (killed)
        ::kill(pid, SIGKILL);
    // Holds what follows the last newline, because a read can end inside a line: "ste" stays here
    // until the "p" and the newline arrive.
    std::string pending;
    std::string all;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, std::size_t(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            all += line + "\n";
            // With steps at 3, the third "step" line brings seen to 3 and sends the kill. A
            // negative steps never equals seen. Nothing here makes the child wait, so it may be
            // past that photograph when the signal lands.
            if (line == "step" && ++seen == steps && !killed) {
                ::kill(pid, SIGKILL);
                killed = true;
            }
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal death counts as the expected one when this function sent the kill and the signal is
    // SIGKILL; a crash of the child's own fails one of the two checks.
    if (WIFSIGNALED(status)) {
        EXPECT_TRUE(killed) << all;
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        return false;
    }
    // A child that finishes before the signal reaches it lands here even with killed set, and
    // still has to have exited with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << all;
    return true;
}

struct Photograph {
    ImageRecord image;
    int value = 0;
    std::optional<std::string> oldBytes; // the sidecar before the run
    std::string newBytes;                // the sidecar the run writes
};

// A shoot of photographCount pending RAW photographs, every second one with a
// sidecar of its own to merge into.
std::vector<Photograph> makeShoot(SyncShoot &shoot)
{
    std::vector<Photograph> photographs(photographCount);
    std::vector<RatingRecord> ratings;
    for (int i = 0; i < photographCount; ++i) {
        Photograph &p = photographs[std::size_t(i)];
        const std::string name = "day" + std::to_string(i % 4) + "/IMG_" + std::to_string(1000 + i);
        testing::writeFile(shoot.path(name + ".CR2"), "raw " + std::to_string(i));
        // For i = 5 this gives 3, for i = 6 a reject. The value 1 never comes up, so it differs
        // from the rating 1 of the old sidecars and the checks can tell old bytes from new.
        p.value = i % 3 == 0 ? -1 : 2 + i % 4;
        if (i % 2 == 0) {
            p.oldBytes = XMPPacket::newSidecar(1).toStdString();
            // The label goes in before the first "/>" as one more attribute, and carries i so that
            // no two old sidecars are alike and a backup filed under the wrong photograph is
            // noticed.
            p.oldBytes->insert(p.oldBytes->find("/>"), " xmp:Label=\"Keep " + std::to_string(i) + "\"");
            testing::writeFile(shoot.path(name + ".xmp"), *p.oldBytes);
            p.newBytes = XMPPacket::settingRating(QString::fromStdString(*p.oldBytes), p.value)->toStdString();
        } else {
            p.newBytes = XMPPacket::newSidecar(p.value).toStdString();
        }
        p.image.relativePath = name + ".CR2";
    }
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        for (Photograph &p : photographs) {
            const std::string relative = p.image.relativePath;
            ImageRecord &image = p.image;
            image.projectId = shoot.project.id;
            image.id =
                pairHash(QString::fromStdString(shoot.project.id), QString::fromStdString(relative)).toStdString();
            image.sourcePath = shoot.path(relative).string();
            image.filename = shoot.path(relative).filename().string();
            image.fileExtension = "CR2";
            // Size, time and short hash come from the file just written, because a run refuses a
            // RAW that no longer matches its record.
            auto identity = readSourceIdentity(shoot.path(relative), shoot.root);
            if (!identity)
                return std::unexpected(AppDatabaseError::fileSystem(relative, EIO));
            image.fileSize = identity->size;
            image.modifiedAt = truncatedToMilliseconds(identity->modifiedAt);
            image.hashShort = identity->hashShort.toStdString();
            image.createdAt = image.updatedAt = catalogueNow();
            if (auto inserted = RecordStore::insert(db, image); !inserted)
                return inserted;
            RatingRecord rating;
            rating.imageID = image.id;
            // A reject is stored with 4 stars as well, so the expected -1 shows that the flag wins
            // over the stars.
            rating.rating = p.value < 0 ? 4 : p.value;
            rating.flag = p.value < 0 ? "reject" : "none";
            rating.syncStatus = "dirty";
            if (auto inserted = RecordStore::insert(db, rating); !inserted)
                return inserted;
        }
        return {};
    });
    return photographs;
}

// SQLite answers with the single row "ok" for a sound database and with a row per problem
// otherwise. The rows are joined, and a failed read gives "unreadable", so comparing with "ok"
// catches both.
std::string integrityCheck(SyncShoot &shoot)
{
    auto checked = shoot.database->dbWriter().read([](CatalogueConnection &db) {
        SQLite::Statement statement(db.sqlite(), "PRAGMA integrity_check");
        std::string result;
        while (statement.executeStep())
            result += statement.getColumn(0).getString();
        return result;
    });
    return checked.value_or("unreadable");
}

// The shoots live in memory where the machine has it: a kill leaves what the
// child wrote in the page cache either way, and every fsync of 20 runs over
// 2,000 photographs on a shared disk would make the test take an hour.
struct MemoryTemporaryFolder {
    // Empty when TMPDIR was not set, so that the destructor removes the variable instead of
    // leaving it as an empty string.
    std::optional<std::string> previous;
    MemoryTemporaryFolder()
    {
        if (const char *value = std::getenv("TMPDIR"))
            previous = value;
        if (::access("/dev/shm", W_OK) == 0)
            ::setenv("TMPDIR", "/dev/shm", 1);
    }
    ~MemoryTemporaryFolder()
    {
        if (previous)
            ::setenv("TMPDIR", previous->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
};

// One trial per test, so that ctest spreads the twenty over the cores; the
// program run whole still runs them one after another.
class XMPSyncKill : public ::testing::TestWithParam<int> {};

TEST_P(XMPSyncKill, EverySidecarIsWholeAfterASigkillAndASecondRunFinishes)
{
    // Made before the shoot, which is to be created under the new TMPDIR, and destroyed after it
    // because the shoot lives in the inner block.
    const MemoryTemporaryFolder inMemory;
    std::mt19937 random(std::random_device{}());
    {
        // Trial 0 kills at once, trials 1 to 3 after 0 to 7 photographs, the rest after 0 to 1999.
        // The seed differs from run to run, so the trace below names the count a failure belongs
        // to.
        const int trial = GetParam();
        // Early trials kill in the first photographs, where the run is set up.
        const int steps = trial == 0 ? 0 : trial < 4 ? int(random() % 8) : int(random() % photographCount);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed after " + std::to_string(steps));
        SyncShoot shoot;
        const std::vector<Photograph> photographs = makeShoot(shoot);
        // The child opens the catalogue itself.
        ASSERT_TRUE(shoot.database->close());
        shoot.database.reset();

        const bool finished = runChild(shoot.root, steps);

        auto reopened = AppDatabase::open(ProjectPaths::cataloguePath(shoot.root), nullptr);
        ASSERT_TRUE(reopened);
        shoot.database = *reopened;
        EXPECT_EQ(integrityCheck(shoot), "ok");

        std::map<std::string, std::vector<std::string>> backupsByImage;
        for (const auto &backup : shoot.backups()) {
            const std::string name = backup.filename();
            // The timestamp holds no underscore, so the first one ends it, and the 64 characters
            // after it are the image id.
            const auto first = name.find('_');
            backupsByImage[name.substr(first + 1, 64)].push_back(readFile(backup));
        }
        int written = 0;
        for (const Photograph &p : photographs) {
            const std::filesystem::path sidecar =
                shoot.path(p.image.relativePath.substr(0, p.image.relativePath.size() - 4) + ".xmp");
            const bool exists = std::filesystem::exists(sidecar);
            const std::string bytes = exists ? readFile(sidecar) : std::string();
            // A sidecar that was there before must still be there, wholly old or wholly new; a
            // missing or half-written one fails.
            if (p.oldBytes) {
                ASSERT_TRUE(exists) << sidecar;
                ASSERT_TRUE(bytes == *p.oldBytes || bytes == p.newBytes) << sidecar;
                if (bytes == p.newBytes) {
                    ++written;
                    // New bytes are accepted only if the old ones are already in a backup. The
                    // reverse, a backup without a replaced sidecar, passes, since a kill can fall
                    // between the two. An id without backups gives an empty list here, which fails
                    // the check.
                    const auto &backups = backupsByImage[p.image.id];
                    EXPECT_NE(std::find(backups.begin(), backups.end(), *p.oldBytes), backups.end()) << sidecar;
                }
            } else if (exists) {
                ASSERT_EQ(bytes, p.newBytes) << sidecar;
                ++written;
            }
        }
        if (!finished)
            EXPECT_LT(written, photographCount);

        // A second run finishes the job.
        const XMPSyncResult second = shoot.run();
        EXPECT_EQ(second.failed, 0) << (second.issues.empty() ? "" : second.issues[0].message.toStdString());
        for (const Photograph &p : photographs) {
            const std::filesystem::path sidecar =
                shoot.path(p.image.relativePath.substr(0, p.image.relativePath.size() - 4) + ".xmp");
            ASSERT_EQ(readFile(sidecar), p.newBytes) << sidecar;
        }
        auto pending = shoot.database->dbWriter().read([](CatalogueConnection &db) {
            return db.fetchInteger("SELECT COUNT(*) FROM ratings WHERE sync_status != 'synced'");
        });
        ASSERT_TRUE(pending);
        // The query counts failed rows as well as dirty ones. No row at all becomes -1, which
        // cannot pass for zero.
        EXPECT_EQ(pending->value_or(-1), 0);
        EXPECT_EQ(integrityCheck(shoot), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(Trials, XMPSyncKill, ::testing::Range(0, trialCount));

// The files below root named as our temporary files are, links not followed.
std::vector<std::filesystem::path> temporaryFilesBelow(const std::filesystem::path &root)
{
    std::vector<std::filesystem::path> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (XMPSyncService::isTemporaryFileName(entry.path().filename().native()))
            found.push_back(entry.path());
    return found;
}

// Starts the sync child on root with a stopping point, waits until it says it
// stopped there, checks a temporary file of the write is in one of `folders`,
// and kills it.
void killWhileATemporaryFileExists(const std::filesystem::path &root, const std::string &stopAt,
                                   const std::vector<std::filesystem::path> &folders)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    const std::string program = (testing::binDir() / "sync_run_child").string();
    const std::string shoot = root.string();
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(shoot.c_str()),
                    const_cast<char *>(stopAt.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ASSERT_EQ(spawned, 0) << program;

    std::string output;
    bool stopped = false;
    char buffer[4096];
    // The search covers all output so far, so a "stopped" line split over two reads is found. End
    // of file before it means the child ended early, which the assertion further down reports.
    while (!stopped) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buffer, std::size_t(n));
        stopped = output.find("stopped\n") != std::string::npos;
    }
    bool inFolder = false;
    for (const auto &temporary : temporaryFilesBelow(root))
        inFolder = inFolder || std::find(folders.begin(), folders.end(), temporary.parent_path()) != folders.end();
    ::kill(pid, SIGKILL);
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Asserted after the kill, the close and the wait, so a failure here leaves neither a process
    // nor a descriptor behind.
    ASSERT_TRUE(stopped) << output;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << output;
    EXPECT_TRUE(inFolder) << folders.front();
}

TEST(XMPSyncKillLeftovers, TheNextRunRemovesTheTemporaryFilesOfASyncKilledWhileWriting)
{
    struct Case {
        const char *stopAt;
        bool withSidecars;
        // Where the killed write has its temporary file: in the backup
        // folder, or beside the photographs.
        bool inBackups;
    };
    // With sidecars the killed write is that of a backup; without them there is nothing to back
    // up, so the same stopping point is met at the new sidecar. Replacing happens beside the
    // photograph whose sidecar gets new text.
    const std::vector<Case> cases = {
        {"publishing", true, true},
        {"publishing", false, false},
        {"replacing", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.stopAt) + (c.withSidecars ? ", sidecars" : ", no sidecars"));
        SyncShoot shoot;
        std::vector<ImageRecord> images;
        for (const std::string name : {"day1/A", "day1/B", "day2/C"}) {
            images.push_back(shoot.photo(name + ".CR2"));
            if (c.withSidecars)
                testing::writeFile(shoot.path(name + ".xmp"), XMPPacket::newSidecar(1).toStdString());
            shoot.rate(images.back(), 4);
        }
        ASSERT_TRUE(shoot.database->close());
        shoot.database.reset();

        ASSERT_TRUE(temporaryFilesBelow(shoot.root).empty());
        // Both day folders are allowed, since the test does not fix which photograph the child has
        // reached.
        const std::vector<std::filesystem::path> folders = c.inBackups
            ? std::vector<std::filesystem::path>{shoot.backupFolder()}
            : std::vector<std::filesystem::path>{shoot.path("day1"), shoot.path("day2")};
        killWhileATemporaryFileExists(shoot.root, c.stopAt, folders);
        // An ASSERT in the helper returns from the helper alone, so the test has to look for its
        // failure itself.
        if (::testing::Test::HasFailure())
            return;
        // Were the file already gone, the empty result after the second run would prove nothing.
        ASSERT_FALSE(temporaryFilesBelow(shoot.root).empty());

        auto reopened = AppDatabase::open(ProjectPaths::cataloguePath(shoot.root), nullptr);
        ASSERT_TRUE(reopened);
        shoot.database = *reopened;
        const XMPSyncResult second = shoot.run();
        EXPECT_EQ(second.failed, 0);
        EXPECT_EQ(temporaryFilesBelow(shoot.root), std::vector<std::filesystem::path>{});
        for (const std::string name : {"day1/A", "day1/B", "day2/C"}) {
            auto text = XMPPacket::decodeUTF8(QByteArray::fromStdString(readFile(shoot.path(name + ".xmp"))));
            ASSERT_TRUE(text);
            EXPECT_EQ(XMPPacket::readRating(*text).value(), 4) << name;
        }
    }
}

} // namespace
} // namespace quillmere
