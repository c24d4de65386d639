/*
 * Checks two ways of tidying a path: one rewrites the text without looking at the disk, the other
 * follows symbolic links as far as the path exists and keeps the rest as written. A last test
 * covers how errno values become error codes and messages.
 */
#include "platform/PathForms.h"
#include "platform/PosixError.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::testing::TempDir;

TEST(PathFormsTest, StandardisingWorksOnTheTextAlone)
{
    // A ".." removes the component before it and stops at the root, so "/a/../../x" becomes "/x".
    // A relative path keeps what can't be cancelled: "a/../../b" ends as "../b".
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/"},
        {"/a/b/", "/a/b"},
        {"//a///b//", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/../../x", "/x"},
        {"/..", "/"},
        {"/tmp", "/tmp"},
        {"/var/folders/x", "/var/folders/x"},
        {"a/../../b", "../b"},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(standardizedPath(input).native(), expected) << input;
}

TEST(PathFormsTest, ResolvingReplacesEveryLinkInTheExistingPart)
{
    TempDir tmp;
    const fs::path real = fs::path(tmp.path()) / "real";
    fs::create_directories(real / "sub");
    fs::create_directory_symlink(real, tmp / "absolute-link");
    fs::create_directory_symlink("real/sub", tmp / "relative-link");
    fs::create_directory_symlink("..", real / "sub" / "up-link");
    fs::create_directory_symlink(tmp / "absolute-link", tmp / "chain");
    fs::create_symlink(tmp / "gone" / "file", tmp / "dangling");
    fs::create_symlink("loop-b", tmp / "loop-a");
    fs::create_symlink("loop-a", tmp / "loop-b");

    // The temporary directory may itself lie behind a link, so the expected paths are built on its
    // resolved form.
    const fs::path base = resolvingSymlinksInPath(tmp.path());
    EXPECT_EQ(resolvingSymlinksInPath(tmp / "absolute-link" / "sub"), base / "real" / "sub");
    EXPECT_EQ(resolvingSymlinksInPath(tmp / "relative-link" / "missing" / "x"),
              base / "real" / "sub" / "missing" / "x");
    // A relative target counts from the folder that holds the link: relative-link leads to
    // real/sub, and one step up from there is real.
    EXPECT_EQ(resolvingSymlinksInPath(tmp / "relative-link" / "up-link"), base / "real");
    EXPECT_EQ(resolvingSymlinksInPath(tmp / "chain" / "sub"), base / "real" / "sub");
    EXPECT_EQ(resolvingSymlinksInPath(tmp / "dangling"), base / "gone" / "file");
    // A loop ends; the result is some path, never a hang.
    EXPECT_FALSE(resolvingSymlinksInPath(tmp / "loop-a").empty());
}

TEST(PosixErrorTest, UnknownCodesBecomeEIOAndMessagesNameTheCode)
{
    EXPECT_EQ(PosixError::fromErrno(ENOENT).code, ENOENT);
    EXPECT_EQ(PosixError::fromErrno(9999).code, EIO);
    EXPECT_EQ(PosixError::fromErrno(0).code, EIO);
    EXPECT_EQ(PosixError::fromErrno(ESTALE, "/a/b/").message().toStdString(), "Stale file handle (ESTALE): /a/b");
}
