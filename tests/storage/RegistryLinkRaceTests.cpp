#include "storage/ProjectStorageRegistry.h"

#include "platform/ErrorVariant.h"

#include "fixtures/LinkFlipper.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::LinkFlipper;
using testing::TempDir;
using Document = ProjectStorageRegistry::Document;
using Clock = std::chrono::steady_clock;

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

StoredProject project(const QString &projectID)
{
    StoredProject p;
    p.id = QUuid::createUuid();
    p.projectID = projectID;
    p.rootPath = QStringLiteral("/shoots/") + projectID;
    p.folderID = 7;
    p.lastOpenedAt = 700'000'000.5;
    return p;
}

std::string documentBytes(const StoredProject &p)
{
    Document document;
    document.projects = {p};
    return ProjectStorageRegistry::encode(document).toStdString();
}

bool holds(const Document &document, const StoredProject &p)
{
    return std::any_of(
        document.projects.begin(), document.projects.end(),
        [&](const StoredProject &stored) { return stored.id == p.id; });
}

bool isRegistryInvalid(const ProjectRegistryError &error)
{
    return std::holds_alternative<StorageManagerError>(error)
        && std::get<StorageManagerError>(error) == StorageManagerError::registryInvalid();
}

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

// Whether thread `task` of this process is blocked in flock on a descriptor
// of `file`. While a thread waits in a system call, its syscall file gives
// the call's number and then its arguments in hex.
bool waitsForTheLockOf(pid_t task, const fs::path &file)
{
    std::ifstream in("/proc/self/task/" + std::to_string(task) + "/syscall");
    long number = -1;
    long descriptor = -1;
    in >> number >> std::hex >> descriptor;
    if (!in || number != SYS_flock)
        return false;
    struct stat held {};
    struct stat named {};
    return ::stat(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), &held) == 0
        && ::stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

struct LinkTarget {
    const char *name;
    bool exists;
};

void PrintTo(const LinkTarget &target, std::ostream *out)
{
    *out << target.name;
}

// A registry under a fresh folder, and outside it either a file holding a
// valid registry of its own (which must never be read, changed or locked) or
// a name that must never come into being.
class RegistryLinkTest : public ::testing::TestWithParam<LinkTarget> {
protected:
    void SetUp() override
    {
        fs::create_directories(folder);
        if (GetParam().exists)
            testing::writeFile(target, outsideBytes);
    }

    void expectOutsideUntouched() const
    {
        if (GetParam().exists) {
            EXPECT_EQ(testing::readFile(target), outsideBytes);
            EXPECT_FALSE(lockedByAnyone(target));
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
    }

    TempDir dir{"registry"};
    fs::path folder = dir / "data" / "Quillmere";
    fs::path file = folder / "projects.json";
    fs::path lock = folder / "projects.json.lock";
    fs::path target = dir / GetParam().name;
    ProjectStorageRegistry registry{q(file)};
    StoredProject real = project(QStringLiteral("real"));
    StoredProject outside = project(QStringLiteral("outside"));
    std::string outsideBytes = documentBytes(outside);
};

} // namespace

// An access that has checked the names waits for the lock; a link renamed over
// projects.json exactly then must be refused by the open of the file itself.
TEST_P(RegistryLinkTest, LinkSwappedInWhileTheAccessWaitsForTheLockIsNeverRead)
{
    if (!std::ifstream("/proc/self/task/" + std::to_string(::gettid()) + "/syscall"))
        GTEST_SKIP() << "SKIPPED, the race is not exercised: /proc/self/task/*/syscall cannot be read here, so "
                        "there is no telling when the access waits for the lock";
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        fs::remove(file);
        testing::writeFile(file, documentBytes(real));
        ASSERT_TRUE(registry.allProjects().has_value());

        const int holder = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        bool bodyRan = false;
        std::atomic<pid_t> accessing{0};
        std::expected<void, ProjectRegistryError> outcome;
        std::thread access([&] {
            accessing = ::gettid();
            outcome = registry.withLockedDocument(write, [&](Document &d) -> std::expected<void, ProjectRegistryError> {
                bodyRan = true;
                ProjectStorageRegistry::upsert(d, project(QStringLiteral("added")));
                return {};
            });
        });

        // The access cannot get past the lock while it is held here, so it
        // is seen waiting, its names checked, unless something is broken.
        const auto backstop = Clock::now() + std::chrono::minutes(1);
        bool waiting = false;
        while (!(waiting = accessing != 0 && waitsForTheLockOf(accessing, lock)) && Clock::now() < backstop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (waiting) {
            const fs::path prepared = file.native() + ".link";
            fs::create_symlink(target, prepared);
            fs::rename(prepared, file);
        }
        ::flock(holder, LOCK_UN);
        ::close(holder);
        access.join();
        ASSERT_TRUE(waiting) << "the access was never seen waiting for the registry's lock, so no link was "
                                "swapped in and the race was not exercised";

        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(isRegistryInvalid(outcome.error())) << errorMessage(outcome.error()).toStdString();
        EXPECT_FALSE(bodyRan) << "the body was given a document read through the link";
        EXPECT_TRUE(fs::is_symlink(file)) << "nothing is written after a refused read";
        expectOutsideUntouched();
    }
}

// Each name in turn flips between a regular file and a link while the
// registry is accessed over and over; every access either works on the real
// files or is refused as invalid. While the lock file flips, projects.json is
// absent: its read then costs next to nothing, so many more accesses fit, and
// the lock file's window between check and open is the narrower one.
TEST_P(RegistryLinkTest, LinksFlippedInDuringManyAccessesAreNeverFollowed)
{
    struct Round {
        fs::path name;
        std::string bytes;
        int attempts; // at least
        int writeEvery;
    };
    const Round rounds[] = {
        {file, documentBytes(real), 5000, 50},
        {lock, "", 20000, 0},
    };
    const auto backstop = Clock::now() + std::chrono::minutes(3);
    StoredProject added = project(QStringLiteral("added"));

    for (const Round &round : rounds) {
        SCOPED_TRACE(round.name.filename().string() + " flips");
        const bool fileFlips = round.name == file;
        fs::remove(file);
        if (fileFlips)
            testing::writeFile(file, documentBytes(real));
        int succeeded = 0;
        int refused = 0;
        std::string fault;
        {
            LinkFlipper flipper(round.name, target, round.bytes);
            // Past the planned attempts only while one of the two outcomes is still missing.
            const auto goOn = [&](int i) {
                return i < round.attempts || ((succeeded == 0 || refused == 0) && i < 10 * round.attempts);
            };
            for (int i = 0; goOn(i) && fault.empty() && Clock::now() < backstop; ++i) {
                const bool write = round.writeEvery > 0 && i % round.writeEvery == 0;
                auto outcome =
                    registry.withLockedDocument(write, [&](Document &d) -> std::expected<void, ProjectRegistryError> {
                        if (GetParam().exists && lockedByAnyone(target))
                            fault = "the registry lock was taken on the file outside, through the link";
                        else if (!GetParam().exists && fs::exists(fs::symlink_status(target)))
                            fault = "the link's target was created outside the registry folder";
                        else if (holds(d, outside))
                            fault = "the file outside was read through the link";
                        else if (fileFlips && !holds(d, real))
                            fault = "the document read was not the registry's file";
                        if (write) {
                            // The same folder each time, so the file keeps its size.
                            added.lastOpenedAt = i;
                            ProjectStorageRegistry::upsert(d, added);
                        }
                        return {};
                    });
                if (outcome)
                    ++succeeded;
                else if (isRegistryInvalid(outcome.error()))
                    ++refused;
                else
                    fault = "unexpected refusal: " + errorMessage(outcome.error()).toStdString();
            }
            flipper.stop();
            ASSERT_EQ(flipper.failure(), "");
        }
        EXPECT_EQ(fault, "");
        expectOutsideUntouched();
        if (fault.empty()) {
            EXPECT_GT(succeeded, 0) << "no access met the real file";
            EXPECT_GT(refused, 0) << "no access met a link";
        }
        // The lock file must be a regular file again for the next round.
        fs::remove(round.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, RegistryLinkTest,
                         ::testing::Values(LinkTarget{"outside.json", true}, LinkTarget{"not-there.json", false}),
                         [](const auto &info) { return std::string(info.param.exists ? "ExistingFile" : "Dangling"); });

} // namespace quillmere
