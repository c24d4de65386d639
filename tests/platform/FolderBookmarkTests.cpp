/*
 * Checks that a bookmark made from a folder can later tell whether that same folder still stands
 * at an expected path. Creating one gives the bookmark's bytes or a PosixError. Checking takes
 * those bytes, or none, with the expected path, and fails in one of two ways: a request to select
 * the folder again, or a PosixError when the bookmark can't be resolved at all.
 */
#include "platform/FolderBookmark.h"

#include "fixtures/TempDir.h"
#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::testing::TempDir;

namespace {

const std::string reselectText = "Folder permission needs renewing. Use Open a shoot… to select it again, or Storage "
                                 "Manager → Locate. Your ratings and files have not been changed.";

// The alternative is tested first because std::get throws when the variant holds the other one.
bool isReselect(const FolderBookmark::CheckError &error)
{
    return std::holds_alternative<FolderBookmark::Failure>(error)
        && std::get<FolderBookmark::Failure>(error) == FolderBookmark::Failure::reselect();
}

} // namespace

TEST(FolderBookmarkCheckTest, BookmarkOfTheSameFolderPasses)
{
    TempDir tmp;
    const fs::path shoot = tmp / "shoot";
    fs::create_directories(shoot);
    auto bookmark = FolderBookmark::create(shoot);
    ASSERT_TRUE(bookmark) << bookmark.error().message().toStdString();

    auto checked = FolderBookmark::check(*bookmark, resolvingSymlinksInPath(shoot));
    EXPECT_TRUE(checked) << errorMessage(checked.error()).toStdString();
}

TEST(FolderBookmarkCheckTest, BookmarkThroughALinkIsComparedWithItsResolvedPath)
{
    TempDir tmp;
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    auto bookmark = FolderBookmark::create(tmp / "link");
    ASSERT_TRUE(bookmark);
    EXPECT_TRUE(FolderBookmark::check(*bookmark, resolvingSymlinksInPath(tmp / "real")));
    // The bookmark resolves to the real folder and the expected path is compared as given, so a
    // path that still contains a link is a mismatch. Callers have to resolve it first.
    auto mismatch = FolderBookmark::check(*bookmark, tmp / "link");
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(isReselect(mismatch.error()));
}

TEST(FolderBookmarkCheckTest, AbsentStaleOrElsewhereBookmarksAskToReselect)
{
    TempDir tmp;
    const fs::path shoot = tmp / "shoot";
    fs::create_directories(shoot);
    const fs::path expected = resolvingSymlinksInPath(shoot);

    auto absent = FolderBookmark::check(std::nullopt, expected);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(isReselect(absent.error()));
    EXPECT_EQ(errorMessage(absent.error()).toStdString(), reselectText);

    auto bookmark = FolderBookmark::create(shoot);
    ASSERT_TRUE(bookmark);
    auto elsewhere = FolderBookmark::check(*bookmark, resolvingSymlinksInPath(tmp.path()) / "other");
    ASSERT_FALSE(elsewhere);
    EXPECT_TRUE(isReselect(elsewhere.error()));

    // Another folder now stands at the path: the reference is stale.
    fs::create_directories(tmp / "replacement");
    // Both folders exist before the swap, so the replacement can't have been given the first one's
    // inode number. The path still resolves, but to a folder the bookmark was not made from.
    fs::rename(shoot, tmp / "moved-away");
    fs::rename(tmp / "replacement", shoot);
    auto stale = FolderBookmark::check(*bookmark, expected);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(isReselect(stale.error()));
}

TEST(FolderBookmarkCheckTest, UnresolvableBookmarksFailWithTheSystemError)
{
    TempDir tmp;
    const fs::path shoot = tmp / "shoot";
    fs::create_directories(shoot);
    auto bookmark = FolderBookmark::create(shoot);
    ASSERT_TRUE(bookmark);
    fs::remove(shoot);

    // With nothing left at the path the system's ENOENT comes through, unlike the replaced folder
    // above, which asks to reselect.
    auto gone = FolderBookmark::check(*bookmark, shoot);
    ASSERT_FALSE(gone);
    ASSERT_TRUE(std::holds_alternative<PosixError>(gone.error()));
    EXPECT_EQ(std::get<PosixError>(gone.error()).code, ENOENT);

    // An empty array is a damaged bookmark and gives EINVAL, whereas nullopt means there is no
    // bookmark and asks to reselect. The last two entries have the right first line but a
    // non-numeric field or a relative path.
    for (const QByteArray damaged :
         {QByteArray(), QByteArray("garbage"), QByteArray("QMFB1\n1\nx\n/a"), QByteArray("QMFB1\n1\n2\nrelative")}) {
        auto result = FolderBookmark::check(damaged, shoot);
        ASSERT_FALSE(result);
        ASSERT_TRUE(std::holds_alternative<PosixError>(result.error()));
        EXPECT_EQ(std::get<PosixError>(result.error()).code, EINVAL);
    }
}

TEST(FolderBookmarkTest, OnlyFoldersCanBeReferenced)
{
    TempDir tmp;
    quillmere::testing::writeFile(tmp / "file", "x");
    auto file = FolderBookmark::create(tmp / "file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code, ENOTDIR);
    auto missing = FolderBookmark::create(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}
