/*
 * Exercises opening folders by path without following symbolic links, against real folders, links
 * and files in a temporary directory. Most checks go through walk(), which hands a base path and
 * component names to withNoFollowDirectory with a body that does nothing, so its result shows only
 * whether the path could be opened or created. Failures are compared as errno values: EINVAL for
 * arguments refused up front, ENOENT, ENOTDIR or ELOOP from the file system, ESTALE for a
 * different folder and EFBIG for a listing that is too long. Descriptor counts taken before and
 * after show that nothing stays open.
 */
#include "files/NoFollowDirectory.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::writeFile;

namespace {

// Counts the entries of /proc/self/fd. The iterator's own descriptor is among them, so the number
// is one too high in each call; compare two counts, never read one alone.
int openDescriptorCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The body returns 0 whatever descriptor it gets, so an error from here comes from the walk
// itself. Note the order of the flags: createComponents comes first here, while
// withNoFollowDirectory takes createBase first.
std::expected<int, PosixError> walk(const fs::path &base, const QStringList &components, bool createComponents,
                                    bool createBase = false)
{
    return withNoFollowDirectory(
        base, components, createBase, createComponents, [](int) -> std::expected<int, PosixError> { return 0; });
}

// Linux answers a no-follow directory open of a link with ENOTDIR (ELOOP without O_DIRECTORY).
bool isNoFollowRefusal(int code)
{
    // Both codes are accepted so that the tests do not depend on which open flags are used.
    return code == ENOTDIR || code == ELOOP;
}

// Gives the names "0" to count - 1, so numbered(3) is "0", "1", "2". They are valid and distinct,
// which leaves their number as the one thing that can be refused.
QStringList numbered(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << QString::number(i);
    return names;
}

} // namespace

TEST(NoFollowDirectoryTest, CanonicalPathsAreStandardisedOnly)
{
    EXPECT_EQ(canonicalDirectoryPath("/tmp"), fs::path("/tmp"));
    // Standardising is done on the text: the trailing slash goes and "a/.." cancels out, while
    // names such as "/tmpfile", which merely begins like "/tmp", come back unchanged.
    EXPECT_EQ(canonicalDirectoryPath("/tmp/"), fs::path("/tmp"));
    EXPECT_EQ(canonicalDirectoryPath("/tmpfile"), fs::path("/tmpfile"));
    EXPECT_EQ(canonicalDirectoryPath("/var/a/../b"), fs::path("/var/b"));
    EXPECT_EQ(canonicalDirectoryPath("/etc/x"), fs::path("/etc/x"));
}

TEST(NoFollowDirectoryTest, OpensFoldersButNeverALink)
{
    TempDir tmp;
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    writeFile(tmp / "file", "x");

    auto opened = openDirectoryNoFollow(tmp / "real");
    ASSERT_TRUE(opened);
    ::close(*opened);

    auto link = openDirectoryNoFollow(tmp / "link");
    ASSERT_FALSE(link);
    EXPECT_TRUE(isNoFollowRefusal(link.error().code)) << link.error().code;
    auto file = openDirectoryNoFollow(tmp / "file");
    ASSERT_FALSE(file);
    // A plain file gives exactly ENOTDIR, because the refusal has nothing to do with links; only
    // the link case above allows two codes.
    EXPECT_EQ(file.error().code, ENOTDIR);
    auto missing = openDirectoryNoFollow(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(NoFollowDirectoryTest, SameDirectoryOnlyForTheSameFolder)
{
    TempDir tmp;
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    writeFile(tmp / "file", "x");
    const int a1 = ::open((tmp / "a").c_str(), O_RDONLY | O_DIRECTORY);
    // A second open of the same folder gives another descriptor number for the same inode, so the
    // comparison has to look at the folder behind the number.
    const int a2 = ::open((tmp / "a").c_str(), O_RDONLY | O_DIRECTORY);
    const int b = ::open((tmp / "b").c_str(), O_RDONLY | O_DIRECTORY);
    const int f = ::open((tmp / "file").c_str(), O_RDONLY);

    EXPECT_TRUE(requireSameDirectory(a1, a2));
    // The pair {f, f} is the same object twice and still refused, since it is not a folder. The -1
    // stands for a descriptor that was never opened; it too is reported as ESTALE, not as EBADF.
    for (auto [x, y] : {std::pair{a1, b}, std::pair{a1, f}, std::pair{f, f}, std::pair{a1, -1}}) {
        auto result = requireSameDirectory(x, y);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, ESTALE);
    }
    for (int fd : {a1, a2, b, f})
        ::close(fd);
}

TEST(NoFollowDirectoryTest, ThirtyTwoComponentsAreWalkedAndThirtyThreeRefusedUntouched)
{
    TempDir tmp;
    // 32 components is the largest accepted depth. The walk has to create each of them, as the
    // temporary folder starts empty.
    ASSERT_TRUE(walk(tmp.path(), numbered(32), true));
    fs::path deepest = tmp.path();
    for (const auto &name : numbered(32))
        deepest /= name.toStdString();
    EXPECT_TRUE(fs::is_directory(deepest));

    TempDir fresh;
    auto refused = walk(fresh.path(), numbered(33), true);
    ASSERT_FALSE(refused);
    // EINVAL marks a refused argument. Had the count been checked during the walk, the first 32
    // folders would already exist and the emptiness check below would fail.
    EXPECT_EQ(refused.error().code, EINVAL);
    EXPECT_TRUE(fs::is_empty(fresh.path())) << "nothing is created before the arguments pass";
}

TEST(NoFollowDirectoryTest, ComponentNamesAreChecked)
{
    TempDir tmp;
    // The limit is 255 bytes of UTF-8, not characters. U+00E9 takes two bytes, so 100 of them make
    // 200 bytes and pass, while the 128 in the refused list make 256 and do not.
    QString twoByte;
    for (int i = 0; i < 100; ++i)
        twoByte += QChar(0x00e9);
    const QString accepted[] = {QString(255, 'a'), twoByte, "...", ".hidden", "Lightroom Handoff"};
    for (const auto &name : accepted)
        EXPECT_TRUE(walk(tmp.path(), {name}, true)) << name.toStdString();

    // Refused are names over the byte limit, the empty name, the two dot names, a name with a
    // slash, which would be two components, and one with a NUL, where a C string would end early
    // at "a".
    const QString refused[] = {QString(256, 'a'),          "", ".", "..", "a/b", QString("a") + QChar(u'\0') + "b",
                               QString(128, QChar(0x00e9))};
    for (const auto &name : refused) {
        // The valid name comes first on purpose: a walk that checked names one at a time would
        // have created "fine" before it met the bad one.
        auto result = walk(tmp.path(), {"fine", name}, true);
        ASSERT_FALSE(result) << name.toStdString();
        EXPECT_EQ(result.error().code, EINVAL);
        EXPECT_FALSE(fs::exists(tmp / "fine")) << "checked before anything is created";
    }

    // The base has to be an absolute path. An empty and a relative one are refused even with no
    // components to walk.
    for (const fs::path &base : {fs::path(), fs::path("relative/base")}) {
        auto result = walk(base, {}, false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, EINVAL);
    }
}

TEST(NoFollowDirectoryTest, LinkedComponentIsNeverFollowedNorReplaced)
{
    TempDir tmp;
    fs::create_directories(tmp / "base");
    fs::create_directories(tmp / "target");
    fs::create_directory_symlink(tmp / "target", tmp / "base" / "link");
    // With creation allowed, a dangling link is the tempting case: its target is missing, but the
    // name is taken and must not be treated as a folder to be made.
    fs::create_symlink(tmp / "nowhere", tmp / "base" / "dangling");

    for (const QString name : {"link", "dangling"}) {
        auto result = walk(tmp / "base", {name, "child"}, true);
        ASSERT_FALSE(result) << name.toStdString();
        EXPECT_TRUE(isNoFollowRefusal(result.error().code)) << result.error().code;
    }
    // The child would have shown up here if the link had been followed, since "target" is a real
    // folder and creation was on.
    EXPECT_TRUE(fs::is_empty(tmp / "target"));
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
    EXPECT_TRUE(fs::is_symlink(tmp / "base" / "link"));

    // The base's own last element is protected too.
    fs::create_directory_symlink(tmp / "target", tmp / "linked-base");
    auto linkedBase = walk(tmp / "linked-base", {"x"}, true);
    ASSERT_FALSE(linkedBase);
    EXPECT_TRUE(isNoFollowRefusal(linkedBase.error().code)) << linkedBase.error().code;
    EXPECT_TRUE(fs::is_empty(tmp / "target"));
}

TEST(NoFollowDirectoryTest, MissingComponentsAreCreatedPrivateOrReported)
{
    TempDir tmp;
    // A fixed umask makes the result independent of the environment. Under 022 a folder asked for
    // with 0777 would end up as 0755, so finding 0700 shows that private permissions were
    // requested. The old mask is put back at once because it applies to the whole process.
    const mode_t mask = ::umask(022);
    auto created = walk(tmp.path(), {"Quillmere", "Lightroom Handoff", "v1"}, true);
    ::umask(mask);
    ASSERT_TRUE(created);
    for (const auto &p :
         {tmp / "Quillmere", tmp / "Quillmere" / "Lightroom Handoff", tmp / "Quillmere" / "Lightroom Handoff" / "v1"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }

    auto notCreated = walk(tmp.path(), {"absent"}, false);
    ASSERT_FALSE(notCreated);
    EXPECT_EQ(notCreated.error().code, ENOENT);
    EXPECT_FALSE(fs::exists(tmp / "absent"));

    writeFile(tmp / "plain-file", "x");
    // The file stands where a folder is needed for "x". Creation being allowed does not let the
    // walk replace it.
    auto fileInTheWay = walk(tmp.path(), {"plain-file", "x"}, true);
    ASSERT_FALSE(fileInTheWay);
    EXPECT_EQ(fileInTheWay.error().code, ENOTDIR);
}

TEST(NoFollowDirectoryTest, BaseIsCreatedOnlyWhenAsked)
{
    TempDir tmp;
    // Neither "a" nor "b" exists, so the call with createBase set below has to make two levels of
    // the base before it reaches "c".
    auto missing = walk(tmp / "a" / "b", {}, false, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_TRUE(walk(tmp / "a" / "b", {"c"}, true, true));
    EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "c"));
}

TEST(NoFollowDirectoryTest, BodyGetsTheLastFolderAndItsResultAndNoDescriptorLeaks)
{
    TempDir tmp;
    fs::create_directories(tmp / "a" / "b");
    writeFile(tmp / "a" / "b" / "package.txt", "contents");
    // Taken before the first walk and compared at the very end, so it covers a body that succeeds,
    // one that returns an error and a walk that fails half way.
    const int before = openDescriptorCount();

    auto read = withNoFollowDirectory(tmp.path(), {"a", "b"}, false, false,
                                      [](int fd) -> std::expected<std::string, PosixError> {
                                          // Opening relative to fd finds the file only if fd is
                                          // the last folder, "b"; neither the base nor "a" holds a
                                          // package.txt.
                                          const int file = ::openat(fd, "package.txt", O_RDONLY | O_CLOEXEC);
                                          if (file < 0)
                                              return std::unexpected(PosixError::current());
                                          char buffer[16] = {};
                                          const ssize_t n = ::read(file, buffer, sizeof buffer);
                                          ::close(file);
                                          return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
                                      });
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "contents");

    // The package reader's use: no components, the base itself.
    const int held = ::open((tmp / "a").c_str(), O_RDONLY | O_DIRECTORY);
    auto same =
        withNoFollowDirectory(tmp / "a", {}, false, false, [&](int fd) { return requireSameDirectory(fd, held); });
    EXPECT_TRUE(same);
    // The walk succeeds and the body fails, as "a/b" is not the held "a". The body's own error has
    // to come back unchanged.
    auto other = withNoFollowDirectory(tmp.path(), {"a", "b"}, false, false,
                                       [&](int fd) { return requireSameDirectory(fd, held); });
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, ESTALE);
    ::close(held);

    // "a" opens and "missing" does not, so the descriptors gathered up to that point must be
    // closed on the error path.
    auto failed = walk(tmp.path(), {"a", "missing", "deeper"}, false);
    EXPECT_FALSE(failed);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(NoFollowDirectoryTest, ListingStopsAtItsLimitSkipsWhatItIsToldAndLeavesTheDescriptor)
{
    TempDir dir;
    for (const char *name : {"a", "b", ".hidden", "c"})
        writeFile(dir.path() / name, "x");
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int before = openDescriptorCount();
    const auto skipDotted = [](const char *name) { return name[0] == '.'; };
    // stopAt is the count at which listing gives up, so a result always has fewer names. The
    // folder holds four: without skipping, 5 passes and 4 fails; with ".hidden" skipped three
    // remain, so 4 passes and 3 fails. Skipped names do not count.
    struct Case {
        std::size_t stopAt;
        bool skipping;
        std::optional<std::size_t> listed; // nullopt: EFBIG
    };
    // The cases share one descriptor. A listing that used up its read position would leave later
    // cases without names.
    for (const Case &c : {Case{4, true, 3}, Case{3, true, std::nullopt}, Case{5, false, 4},
                          Case{4, false, std::nullopt}, Case{1, true, std::nullopt}}) {
        auto names = c.skipping ? listDirectoryNames(fd, c.stopAt, skipDotted) : listDirectoryNames(fd, c.stopAt);
        if (!c.listed) {
            ASSERT_FALSE(names) << c.stopAt;
            EXPECT_EQ(names.error().code, EFBIG);
            continue;
        }
        ASSERT_TRUE(names) << c.stopAt;
        // A folder is read in no fixed order, so the names are sorted first. The dot sorts before
        // letters, which is why ".hidden" is put at the front of the expected list.
        std::sort(names->begin(), names->end());
        std::vector<std::string> expected = {"a", "b", "c"};
        if (!c.skipping)
            expected.insert(expected.begin(), ".hidden");
        EXPECT_EQ(*names, expected) << c.stopAt;
    }
    // Every listing closes what it opened; the caller's descriptor stays usable.
    EXPECT_EQ(openDescriptorCount(), before);
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    ::close(fd);
}
