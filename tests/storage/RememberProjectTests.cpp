/*
 * Exercises remembering an opened project from the service call through to the registry entry it
 * leaves behind. Each test waits for the returned future before it reads the registry back, so the
 * checks see the finished result. Success is judged by the stored entries, failure by the
 * service's error and an empty registry.
 */
#include "storage/StorageManagerService.h"

#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "platform/PathConversion.h"

#include <QCoreApplication>
#include <QFile>

#include <thread>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;

void await(QFuture<void> future)
{
    ASSERT_TRUE(quillmere::testing::waitForFuture(future, 10000));
}

class RememberProjectTest : public ::testing::Test {
protected:
    void SetUp() override { quillmere::testing::coreApplication(); }

    // A failed read fails the test through the expectation and yields an empty list, so it cannot
    // pass for a registry that is really empty.
    std::vector<StoredProject> stored()
    {
        ProjectStorageRegistry registry = service.registry();
        auto all = registry.allProjects();
        EXPECT_TRUE(all.has_value());
        return all.value_or(std::vector<StoredProject>{});
    }

    // Declaration order matters: the service is built from the folder's path and the gate, and is
    // destroyed before both.
    quillmere::testing::TempDir home{"quillmere-remember"};
    CatalogueWorkGate gate;
    StorageManagerService service{ProjectStorageRegistry(qPath(home / "projects.json")), gate};
};

TEST_F(RememberProjectTest, RecordsTheResolvedFolderOnceAndRefreshesItOnTheNextOpening)
{
    fs::create_directories(home / "shoot");
    fs::create_directory_symlink(home / "shoot", home / "link");

    await(service.rememberProject(home / "link", QStringLiteral("P1")));
    auto first = stored();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].projectID, QStringLiteral("P1"));
    // The entry holds the link's target, which is why opening the folder directly below finds the
    // same entry.
    EXPECT_EQ(first[0].rootPath, qPath(fs::canonical(home / "shoot")));
    EXPECT_TRUE(first[0].folderBookmark.has_value());
    EXPECT_FALSE(first[0].previewBytes.has_value());
    EXPECT_FALSE(first[0].pendingCleanup);

    // The next opening happens once the clock has moved past the first.
    while (referenceTimeNow() <= first[0].lastOpenedAt)
        std::this_thread::yield();
    await(service.rememberProject(home / "shoot", QStringLiteral("P1")));
    auto second = stored();
    ASSERT_EQ(second.size(), 1u);
    // An unchanged id shows that the entry was updated, not replaced by a new one.
    EXPECT_EQ(second[0].id, first[0].id);
    EXPECT_GT(second[0].lastOpenedAt, first[0].lastOpenedAt);
    EXPECT_FALSE(service.error());

    // Another project in the same folder is another entry.
    await(service.rememberProject(home / "shoot", QStringLiteral("P2")));
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(RememberProjectTest, AFailureOnlySetsTheError)
{
    // This folder is never created; the future must still finish, with the failure reported
    // through error().
    await(service.rememberProject(home / "gone", QStringLiteral("P1")));
    ASSERT_TRUE(service.error());
    EXPECT_EQ(*service.error(),
              QStringLiteral("Could not remember this project: Folder or catalogue unavailable. "
                             "Reconnect the drive or locate the moved project."));
    EXPECT_TRUE(stored().empty());
}

} // namespace
} // namespace quillmere
