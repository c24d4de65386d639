/*
 * Checks the lock that keeps a project from being used by two holders at once.
 * ProjectAccessLock::create opens session.lock in the project's working folder and takes an flock
 * on it; release() or the end of the holding process gives it up, and the file stays. The working
 * folder has to be prepared first, which makePreparedShoot does. Errors come back as a variant,
 * and the tests check which kind is held: a busy project, an unsafe path or a plain system error.
 * Some cases fork, either to hold the lock from another process or to confine a system call filter
 * to a child.
 */
#include "files/ProjectAccessLock.h"

#include "files/ProjectPaths.h"
#include "fixtures/TempDir.h"
#include "platform/ErrorVariant.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::writeFile;

namespace {

// Written out here instead of taken from the error class, so a change to the wording shown to
// users makes a test fail.
const std::string busyText = "This project is open in another Quillmere instance. Close it there, then retry.";

// Creates the project folder and its working folder. ProjectAccessLock::create does not make the
// latter and would fail with ENOENT without it.
fs::path makePreparedShoot(const TempDir &tmp)
{
    const fs::path root = tmp / "shoot";
    fs::create_directories(root);
    EXPECT_TRUE(ProjectPaths::prepareWorkingFolder(root));
    return root;
}

// Includes the descriptor the iterator itself has open, so use it only for comparing two counts.
int openDescriptorCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Runs body in a child process and returns its exit status; the child never
// returns into the test framework.
template <class Body>
int inChild(Body body)
{
    // The child leaves through _exit, so neither destructors nor exit handlers of the copied test
    // program run in it. The body's result becomes the exit status, which keeps only the low eight
    // bits.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status; 255 keeps that apart from the small numbers
    // the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Makes every flock call of this process fail with code, as a file system
// without lock support would.
bool failFlockWith(int code)
{
    // The filter loads the system call number and compares it with flock. On a match it goes on to
    // the next instruction, which returns the errno; otherwise it skips one instruction and lands
    // on the one that allows the call.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(code) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is counted in instructions, here four, not in bytes.
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // Without the no-new-privileges flag an unprivileged process may not install a filter. Neither
    // step can be undone, so this belongs in a child process; in the test process it would break
    // the lock tests that follow.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

} // namespace

TEST(StorageManagerErrorTest, TextsAreTheUserFacingSentences)
{
    EXPECT_EQ(StorageManagerError::unavailable().message().toStdString(),
              "Folder or catalogue unavailable. Reconnect the drive or locate the moved project.");
    EXPECT_EQ(StorageManagerError::projectChanged().message().toStdString(),
              "This location no longer matches the saved project. Locate the correct folder before clearing "
              "previews.");
    EXPECT_EQ(StorageManagerError::projectBusy().message().toStdString(), busyText);
    EXPECT_EQ(StorageManagerError::registryInvalid().message().toStdString(),
              "The saved project list could not be read or saved safely. It has not been replaced.");
    EXPECT_EQ(StorageManagerError::scanLimit().message().toStdString(),
              "Search stopped at its safety limit. Search a smaller folder to find more projects.");
    EXPECT_EQ(StorageManagerError::appBusy().message().toStdString(),
              "Finish the current storage cleanup before opening another project.");
    // The errors can serve as keys in hashed containers; two different ones should not share a
    // hash.
    EXPECT_NE(std::hash<StorageManagerError>()(StorageManagerError::unavailable()),
              std::hash<StorageManagerError>()(StorageManagerError::appBusy()));
}

TEST(ProjectAccessLockTest, CreatesAnEmptyPrivateLockFileAndKeepsIt)
{
    TempDir tmp;
    const fs::path root = makePreparedShoot(tmp);
    // With the umask at 0 nothing is masked away, so the 0600 found below must be the mode the
    // lock file was created with.
    const mode_t previous = ::umask(0);
    auto lock = ProjectAccessLock::create(root);
    ::umask(previous);
    ASSERT_TRUE(lock) << errorMessage(lock.error()).toStdString();
    EXPECT_TRUE((*lock)->isHeld());

    const fs::path lockFile = root / ".Quillmere" / "session.lock";
    struct stat st {};
    // lstat looks at the name itself, so a link to a regular file would not pass as one.
    ASSERT_EQ(::lstat(lockFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits as well, so those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    (*lock)->release();
    EXPECT_FALSE((*lock)->isHeld());
    EXPECT_TRUE(fs::exists(lockFile)) << "released locks leave the file in place";
}

TEST(ProjectAccessLockTest, SecondHolderInTheSameProcessIsRefusedAndTheFirstKeepsIt)
{
    TempDir tmp;
    const fs::path root = makePreparedShoot(tmp);
    auto first = ProjectAccessLock::create(root);
    ASSERT_TRUE(first);

    const int before = openDescriptorCount();
    // An flock belongs to the open file, not to the process. A second open in the same process
    // therefore conflicts just as one from another process would.
    auto second = ProjectAccessLock::create(root);
    ASSERT_FALSE(second);
    ASSERT_TRUE(std::holds_alternative<StorageManagerError>(second.error()));
    EXPECT_EQ(std::get<StorageManagerError>(second.error()), StorageManagerError::projectBusy());
    EXPECT_EQ(errorMessage(second.error()).toStdString(), busyText);
    EXPECT_EQ(openDescriptorCount(), before) << "the refused attempt closes its descriptor";
    EXPECT_TRUE((*first)->isHeld());

    // Once released (twice: an explicit close, then destruction), the shoot can be opened again.
    (*first)->release();
    (*first)->release();
    // Destroys a lock that is already released. This must not close a descriptor number that may
    // since have been given to something else.
    first->reset();
    EXPECT_TRUE(ProjectAccessLock::create(root));
}

TEST(ProjectAccessLockTest, HolderInAnotherProcessIsRefused)
{
    TempDir tmp;
    const fs::path root = makePreparedShoot(tmp);
    // Two pipes keep the processes in step: through "ready" the child says whether it holds the
    // lock, and through "finish" the parent tells it to exit.
    int ready[2];
    int finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(finish[1]);
        // Taken after the fork, so the open file is the child's own. One opened before would be
        // shared by both processes, and the lock with it.
        auto held = ProjectAccessLock::create(root);
        const char status = held ? 'y' : 'n';
        (void)::write(ready[1], &status, 1);
        // Blocks the child, and so keeps the lock held, until the parent writes its byte. The read
        // also ends if the last writing end is closed.
        char done;
        (void)::read(finish[0], &done, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(finish[0]);
    char status = 0;
    // Waiting for this byte ensures that the parent's own attempt comes after the child's.
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 'y');

    auto refused = ProjectAccessLock::create(root);
    // EXPECT instead of ASSERT, so that an unexpected success still reaches the lines that let the
    // child finish and collect it.
    EXPECT_FALSE(refused);
    if (!refused) {
        ASSERT_TRUE(std::holds_alternative<StorageManagerError>(refused.error()));
        EXPECT_EQ(std::get<StorageManagerError>(refused.error()), StorageManagerError::projectBusy());
    }

    (void)::write(finish[1], "x", 1);
    int exitStatus = 0;
    ::waitpid(pid, &exitStatus, 0);
    ::close(ready[0]);
    ::close(finish[1]);
    // The child never called release(). Since waitpid has returned, its descriptors are closed and
    // the kernel has dropped the lock.
    EXPECT_TRUE(ProjectAccessLock::create(root)) << "the lock goes with the process that held it";
}

TEST(ProjectAccessLockTest, LockTheFileSystemCannotTakeIsReportedAsThatError)
{
    TempDir tmp;
    const fs::path root = makePreparedShoot(tmp);
    // 0: the system error ENOLCK was reported; 1: reported as busy; 2: anything else; 3: no seccomp.
    const int outcome = inChild([&] {
        // The working folder was prepared before the fork, so the filter affects nothing but the
        // attempt to lock.
        if (!failFlockWith(ENOLCK))
            return 3;
        auto lock = ProjectAccessLock::create(root);
        if (lock)
            return 2;
        if (std::holds_alternative<StorageManagerError>(lock.error()))
            return 1;
        const auto *posix = std::get_if<PosixError>(&lock.error());
        // The error has to name the lock file and keep the system's code, and its text must not
        // tell the user to close another instance that does not exist.
        return posix && posix->code == ENOLCK && posix->path == root / ".Quillmere" / "session.lock"
                && errorMessage(lock.error()).toStdString() != busyText
            ? 0
            : 2;
    });
    if (outcome == 3)
        GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_EQ(outcome, 0) << "1 means the failure was blamed on another instance";
}

TEST(ProjectAccessLockTest, LinkAtTheLockFileIsRefusedBeforeAnythingIsOpened)
{
    TempDir tmp;
    const fs::path root = makePreparedShoot(tmp);
    const fs::path target = root / "victim";
    // The target does not exist. Opening the link with creation allowed would make a file named
    // "victim".
    fs::create_symlink(target, root / ".Quillmere" / "session.lock");
    auto refused = ProjectAccessLock::create(root);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<ProjectServiceError>(refused.error()));
    const auto &error = std::get<ProjectServiceError>(refused.error());
    EXPECT_EQ(error.code, ProjectServiceError::Code::unsafeStoragePath);
    EXPECT_EQ(error.path, root / ".Quillmere" / "session.lock");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link's target was not created";
}

TEST(ProjectAccessLockTest, HardLinkedLockFileIsRefusedAfterOpeningAndClosed)
{
    TempDir tmp;
    const fs::path root = makePreparedShoot(tmp);
    const fs::path lockFile = root / ".Quillmere" / "session.lock";
    writeFile(lockFile, "");
    // The file now has two names and is otherwise as it should be: regular, empty and inside the
    // project. No check of the path can reveal the second name; the link count of the file can.
    fs::create_hard_link(lockFile, tmp / "second-name");
    const int before = openDescriptorCount();
    auto refused = ProjectAccessLock::create(root);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<ProjectServiceError>(refused.error()));
    EXPECT_EQ(std::get<ProjectServiceError>(refused.error()).code, ProjectServiceError::Code::unsafeStoragePath);
    EXPECT_EQ(std::get<ProjectServiceError>(refused.error()).path, lockFile);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ProjectAccessLockTest, FolderInPlaceOfTheLockFileIsRefused)
{
    TempDir tmp;
    const fs::path root = makePreparedShoot(tmp);
    fs::create_directories(root / ".Quillmere" / "session.lock");
    auto refused = ProjectAccessLock::create(root);
    ASSERT_FALSE(refused);
    // open(O_RDWR) of a folder fails with EISDIR before any status check.
    ASSERT_TRUE(std::holds_alternative<PosixError>(refused.error())) << errorMessage(refused.error()).toStdString();
    EXPECT_EQ(std::get<PosixError>(refused.error()).code, EISDIR);
}

TEST(ProjectAccessLockTest, MissingWorkingFolderFailsWithENOENT)
{
    TempDir tmp;
    // A project folder without its working folder. The last check makes sure that the failed
    // attempt did not create one.
    fs::create_directories(tmp / "shoot");
    auto refused = ProjectAccessLock::create(tmp / "shoot");
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<PosixError>(refused.error()));
    EXPECT_EQ(std::get<PosixError>(refused.error()).code, ENOENT);
    EXPECT_FALSE(fs::exists(tmp / "shoot" / ".Quillmere"));
}

TEST(ProjectAccessLockTest, ReleaseFromManyThreadsUnlocksOnce)
{
    TempDir tmp;
    const fs::path root = makePreparedShoot(tmp);
    auto lock = ProjectAccessLock::create(root);
    ASSERT_TRUE(lock);
    // Counted while the lock is held, so a single close brings it down by one. Were two threads to
    // close the same number, the second could hit a descriptor opened elsewhere in between.
    const int before = openDescriptorCount();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { (*lock)->release(); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(openDescriptorCount(), before - 1) << "exactly one descriptor was closed";
    EXPECT_FALSE((*lock)->isHeld());
}
