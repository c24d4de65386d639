#include "files/ProjectAccessLock.h"

#include "files/ProjectPaths.h"
#include "fixtures/FolderRaces.h"
#include "fixtures/LinkFlipper.h"
#include "fixtures/TempDir.h"
#include "platform/ErrorVariant.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::testing::LinkFlipper;
using quillmere::testing::NameExchanger;
using quillmere::testing::TempDir;
using quillmere::testing::TreeWatch;

namespace {

// Whether someone holds an exclusive lock on file; a fresh open of it cannot
// take the lock then.
bool lockedByAnyone(const fs::path &file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

struct LinkTarget {
    const char *name;
    bool exists;
};

void PrintTo(const LinkTarget &target, std::ostream *out)
{
    *out << target.name;
}

class SessionLockLinkRace : public ::testing::TestWithParam<LinkTarget> {};

} // namespace

// The path check looks at session.lock before it is opened; a link renamed into
// its place in between must be refused by the open itself. The flips land
// between the two often enough that many attempts reach the open with a link.
TEST_P(SessionLockLinkRace, LinkSwappedInAfterThePathCheckIsNeverFollowed)
{
    constexpr int attempts = 5000; // at least
    const auto backstop = std::chrono::steady_clock::now() + std::chrono::minutes(3);

    TempDir tmp;
    const fs::path root = tmp / "shoot";
    fs::create_directories(root);
    ASSERT_TRUE(ProjectPaths::prepareWorkingFolder(root));
    const fs::path lockFile = ProjectPaths::sessionLockPath(root);
    // Outside the shoot: an existing file that must stay as it is and
    // unlocked, or a name that must never come into being.
    const fs::path target = tmp / GetParam().name;
    const std::string sentinelBytes = "outside the shoot; never to be opened through the lock's name\n";
    if (GetParam().exists)
        quillmere::testing::writeFile(target, sentinelBytes);

    int taken = 0;
    int refusedByTheCheck = 0;
    int refusedByTheOpen = 0;
    std::string fault;
    {
        LinkFlipper flipper(lockFile, target, "");
        // Past the planned attempts only while one of the outcomes is still missing.
        const auto goOn = [&](int i) {
            const bool missing = taken == 0 || refusedByTheCheck == 0 || refusedByTheOpen == 0;
            return i < attempts || (missing && i < 10 * attempts);
        };
        for (int i = 0; goOn(i) && fault.empty() && std::chrono::steady_clock::now() < backstop; ++i) {
            auto lock = ProjectAccessLock::create(root);
            if (lock) {
                ++taken;
                if (GetParam().exists && lockedByAnyone(target))
                    fault = "the lock was taken on the file outside, through the link";
                else if (!GetParam().exists && fs::exists(fs::symlink_status(target)))
                    fault = "the link's target was created outside the shoot";
                continue;
            }
            if (const auto *posix = std::get_if<PosixError>(&lock.error());
                posix && posix->code == ELOOP && posix->path == lockFile)
                ++refusedByTheOpen;
            else if (const auto *guard = std::get_if<ProjectServiceError>(&lock.error()); guard
                     && guard->path == lockFile
                     && (guard->code == ProjectServiceError::Code::unsafeStoragePath
                         || guard->code == ProjectServiceError::Code::pathOutsideProject))
                ++refusedByTheCheck;
            else
                fault = "unexpected refusal: " + errorMessage(lock.error()).toStdString();
        }
        flipper.stop();
        ASSERT_EQ(flipper.failure(), "");
    }

    EXPECT_EQ(fault, "");
    if (GetParam().exists) {
        EXPECT_EQ(quillmere::testing::readFile(target), sentinelBytes);
        EXPECT_FALSE(lockedByAnyone(target));
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    if (fault.empty()) {
        EXPECT_GT(taken, 0) << "no attempt met the regular file";
        EXPECT_GT(refusedByTheCheck, 0) << "no attempt met the link at the check";
        EXPECT_GT(refusedByTheOpen, 0) << "no link reached the open; the race proved nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, SessionLockLinkRace,
                         ::testing::Values(LinkTarget{"sentinel", true}, LinkTarget{"not-there", false}),
                         [](const auto &info) { return std::string(info.param.exists ? "ExistingFile" : "Dangling"); });

namespace {

class SessionLockShootExchange : public ::testing::TestWithParam<bool> {};

} // namespace

// Another program exchanges the whole shoot folder for a link to a look-alike
// with a working folder of its own, between the path check and the open. The
// look-alike's session.lock is never opened, locked or created: the lock file
// is reached only through the shoot folder as it was opened.
TEST_P(SessionLockShootExchange, LookAlikesLockIsNeverOpenedOrCreated)
{
    const bool lookAlikeHasLock = GetParam();
    constexpr int attempts = 3000; // at least
    const auto backstop = std::chrono::steady_clock::now() + std::chrono::minutes(3);

    TempDir tmp;
    const fs::path root = tmp / "shoot";
    const fs::path lookAlike = tmp / "look-alike";
    for (const fs::path &folder : {root, lookAlike}) {
        fs::create_directories(folder);
        ASSERT_TRUE(ProjectPaths::prepareWorkingFolder(folder));
    }
    const fs::path outsideLock = ProjectPaths::sessionLockPath(lookAlike);
    if (lookAlikeHasLock)
        quillmere::testing::writeFile(outsideLock, "");
    fs::create_directory_symlink(lookAlike, tmp / "shoot-link");

    int taken = 0;
    int refusedAtTheRoot = 0;
    std::string fault;
    TreeWatch watch(lookAlike);
    {
        NameExchanger exchanger(root, tmp / "shoot-link");
        const auto goOn = [&](int i) {
            const bool missing = taken == 0 || refusedAtTheRoot == 0;
            return i < attempts || (missing && i < 10 * attempts);
        };
        for (int i = 0; goOn(i) && fault.empty() && std::chrono::steady_clock::now() < backstop; ++i) {
            auto lock = ProjectAccessLock::create(root);
            if (lock) {
                ++taken;
                if (lookAlikeHasLock && lockedByAnyone(outsideLock))
                    fault = "the look-alike's lock was taken";
                continue;
            }
            // A link met by the shoot's open is ELOOP, or ENOTDIR when it was
            // exchanged back before the open could tell a link from a file.
            if (const auto *posix = std::get_if<PosixError>(&lock.error());
                posix && posix->path == root && (posix->code == ELOOP || posix->code == ENOTDIR)) {
                ++refusedAtTheRoot;
            } else if (std::holds_alternative<ProjectServiceError>(lock.error())) {
                // The path check in front met the link.
            } else {
                fault = "unexpected refusal: " + errorMessage(lock.error()).toStdString();
            }
        }
        exchanger.stop();
    }

    EXPECT_EQ(fault, "");
    // lockedByAnyone opened the look-alike's lock itself; only the events of
    // the lock's creation or of an open by the code under test matter here.
    std::vector<std::string> events = watch.take();
    std::erase_if(events, [&](const std::string &event) {
        return lookAlikeHasLock && event == ".Quillmere/session.lock: opened";
    });
    EXPECT_EQ(events, std::vector<std::string>{});
    EXPECT_EQ(fs::exists(outsideLock), lookAlikeHasLock) << "no lock file came into being in the look-alike";
    EXPECT_GT(taken, 0) << "no attempt met the shoot folder";
    EXPECT_GT(refusedAtTheRoot, 0) << "no attempt met the link; the race proved nothing";
}

INSTANTIATE_TEST_SUITE_P(LookAlike, SessionLockShootExchange, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "WithLock" : "WithoutLock"); });
