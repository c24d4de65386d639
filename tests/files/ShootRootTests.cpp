/*
 * Checks that opening, querying, renaming and removing files through a ShootRoot stays inside the
 * folder it was opened on, whatever links or odd paths are put in the way. Each test builds a
 * temporary tree with a shoot folder and a neighbouring outside folder, opens the root, then works
 * by path through it. File contents tell the two sides apart, so an operation that strayed shows
 * up as changed or missing outside data. The suite runs once per resolution mode, and both modes
 * must give the same results and error codes. The last tests exchange folders for links while the
 * root is held open, the final one from a second thread.
 */
#include "files/ShootRoot.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class ShootRootTest : public ::testing::TestWithParam<ShootRoot::Resolution> {
protected:
    void SetUp() override
    {
        // The mode is a static setting shared by the whole process, so it is set before a test
        // opens its root and put back to automatic in TearDown; otherwise it would carry over into
        // later tests.
        ShootRoot::setResolutionForTesting(GetParam());
        writeFile(shoot() / "a.jpg", "inside");
        writeFile(shoot() / "sub" / "b.jpg", "inside-b");
        writeFile(outside() / "victim.jpg", "outside");
        // The top level of the shoot has neither victim.jpg nor b.jpg, so removing either name
        // directly below the root can only succeed by reaching this folder.
        writeFile(outside() / "b.jpg", "outside-b");
    }
    void TearDown() override { ShootRoot::setResolutionForTesting(ShootRoot::Resolution::automatic); }

    fs::path shoot() const { return m_dir / "shoot"; }
    fs::path outside() const { return m_dir / "outside"; }

    ShootRoot openRoot() const
    {
        auto root = ShootRoot::open(shoot());
        EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().message().toStdString());
        return std::move(*root);
    }

    // Reads at most 256 bytes from offset 0 with pread, which leaves the descriptor's own position
    // alone. A failed read gives an empty string, which matches none of the fixture's contents.
    static std::string readAll(const FileDescriptor &fd)
    {
        std::string out(256, '\0');
        const ssize_t n = ::pread(fd.get(), out.data(), out.size(), 0);
        out.resize(n < 0 ? 0 : std::size_t(n));
        return out;
    }

    // googletest builds a new fixture object for each test, so no test sees the links or files
    // another one made.
    TempDir m_dir;
};

TEST_P(ShootRootTest, OpensPlainFilesBelowTheRootByRelativeOrAbsolutePath)
{
    const ShootRoot root = openRoot();
    for (const fs::path &file : {fs::path("a.jpg"), shoot() / "a.jpg"}) {
        auto fd = root.openFile(file, O_RDONLY);
        ASSERT_TRUE(fd.has_value()) << file;
        EXPECT_EQ(readAll(*fd), "inside");
    }
    auto nested = root.openFile("sub/b.jpg", O_RDONLY);
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(readAll(*nested), "inside-b");
}

// The expected code names the reason: EXDEV for a path that leaves the root, EINVAL for a
// malformed one, ELOOP for a link on the way. The sibling path shoot-x/a.jpg names no existing
// file, yet must give EXDEV rather than ENOENT, so a bare string prefix comparison with the root
// would not do.
TEST_P(ShootRootTest, RefusesPathsThatLeaveTheRootOrAreMalformed)
{
    const ShootRoot root = openRoot();
    fs::create_directory_symlink(outside(), shoot() / "linked");
    fs::create_symlink(outside() / "victim.jpg", shoot() / "victim.jpg");
    const struct {
        fs::path file;
        int code;
    } cases[] = {
        {"../outside/victim.jpg", EXDEV},
        {"sub/../../outside/victim.jpg", EXDEV},
        {outside() / "victim.jpg", EXDEV},
        // A sibling whose name starts with the root's is not below it.
        {fs::path(shoot().native() + "-x/a.jpg"), EXDEV},
        {"sub//b.jpg", EINVAL},
        {"./a.jpg", EINVAL},
        {"sub/", EINVAL},
        {"victim.jpg", ELOOP},
        {"linked/victim.jpg", ELOOP},
    };
    for (const auto &c : cases) {
        auto fd = root.openFile(c.file, O_RDONLY);
        ASSERT_FALSE(fd.has_value()) << c.file;
        EXPECT_EQ(fd.error().code, c.code) << c.file << ": " << fd.error().message().toStdString();
        // A link inside the shoot may itself be removed; what it points at never is.
        if (c.file != "victim.jpg")
            EXPECT_FALSE(root.removeFile(c.file).has_value()) << c.file;
    }
    EXPECT_EQ(readFile(outside() / "victim.jpg"), "outside");

    // A folder asked for by a link's name is refused as a link, not as a file.
    auto folder = root.openFile("linked", O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(folder.has_value());
    // A plain Linux open with O_NOFOLLOW and O_DIRECTORY reports ENOTDIR for a link as well, so
    // this pins down that callers can still tell a link from the ordinary file below.
    EXPECT_EQ(folder.error().code, ELOOP);
    auto file = root.openFile("a.jpg", O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().code, ENOTDIR);
}

// A link that stays inside the shoot is refused as firmly as one that leaves
// it: the path is refused for having a link on its way, not for where the
// link leads.
TEST_P(ShootRootTest, LinksThatStayInsideTheShootAreRefusedToo)
{
    const ShootRoot root = openRoot();
    fs::create_symlink("a.jpg", shoot() / "relative-alias.jpg");
    fs::create_symlink(shoot() / "a.jpg", shoot() / "absolute-alias.jpg");
    fs::create_directory_symlink("sub", shoot() / "sub-alias");
    // This link points at its own parent folder, so sub/self/b.jpg would lead back to sub/b.jpg if
    // links were followed.
    fs::create_directory_symlink(shoot() / "sub", shoot() / "sub" / "self");
    for (const fs::path file : {"relative-alias.jpg", "absolute-alias.jpg", "sub-alias/b.jpg", "sub/self/b.jpg"}) {
        auto fd = root.openFile(file, O_RDONLY);
        ASSERT_FALSE(fd.has_value()) << file << " was opened through a link";
        EXPECT_EQ(fd.error().code, ELOOP) << file << ": " << fd.error().message().toStdString();
    }
    // Only paths with a link in a folder position are used here, because a link in last position
    // may itself be removed.
    for (const fs::path file : {"sub-alias/b.jpg", "sub/self/b.jpg"}) {
        EXPECT_FALSE(root.openParent(file).has_value()) << file;
        EXPECT_FALSE(root.removeFile(file).has_value()) << file;
        // Had the link been followed, O_TRUNC would have emptied sub/b.jpg, which the content
        // check at the end would reveal.
        EXPECT_FALSE(root.openFile(file, O_WRONLY | O_CREAT | O_TRUNC, 0600).has_value()) << file;
    }
    auto folder = root.openFile("sub-alias", O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().code, ELOOP);
    EXPECT_EQ(readFile(shoot() / "a.jpg"), "inside");
    EXPECT_EQ(readFile(shoot() / "sub" / "b.jpg"), "inside-b");
}

TEST_P(ShootRootTest, StatusLooksBeneathTheRootWithoutFollowingALink)
{
    const ShootRoot root = openRoot();
    fs::create_directory_symlink(outside(), shoot() / "out");
    fs::create_symlink(outside() / "victim.jpg", shoot() / "alias.jpg");
    fs::create_directory(shoot() / "empty");
    struct Case {
        const char *file;
        int error; // 0: found
        bool regular;
    };
    // A link in last position is found and described as itself, so alias.jpg is not regular
    // although its target is. A link in a folder position gives ENOTDIR, where openFile gives
    // ELOOP for the same kind of path. The answer is the same for out/victim.jpg, which exists,
    // and out/none.jpg, which does not, so status reveals nothing about the outside.
    const Case cases[] = {
        {"a.jpg", 0, true},
        {"sub/b.jpg", 0, true},
        {"sub", 0, false},
        {"alias.jpg", 0, false}, // the link itself, not what it names
        {"out/victim.jpg", ENOTDIR, false},
        {"out/none.jpg", ENOTDIR, false}, // what lies outside decides nothing
        {"empty/none.jpg", ENOENT, false},
        {"gone/none.jpg", ENOENT, false},
        {"a.jpg/none.jpg", ENOTDIR, false},
        {"../outside/victim.jpg", EXDEV, false},
    };
    for (const Case &c : cases) {
        auto status = root.status(c.file);
        if (c.error == 0) {
            ASSERT_TRUE(status.has_value()) << c.file << ": " << status.error().message().toStdString();
            EXPECT_EQ(S_ISREG(status->st_mode), c.regular) << c.file;
        } else {
            ASSERT_FALSE(status.has_value()) << c.file;
            EXPECT_EQ(status.error().code, c.error) << c.file << ": " << status.error().message().toStdString();
        }
    }
}

TEST_P(ShootRootTest, RootThatIsALinkIsRefused)
{
    // The link leads to the real shoot folder, so the refusal rests on its being a link and not on
    // where it ends. The error carries the path that was asked for.
    fs::create_directory_symlink(shoot(), m_dir / "alias");
    auto root = ShootRoot::open(m_dir / "alias");
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().code, ELOOP);
    EXPECT_EQ(root.error().path, m_dir / "alias");
    EXPECT_FALSE(ShootRoot::open("relative/shoot").has_value());
}

TEST_P(ShootRootTest, CreatesRenamesAndRemovesThroughTheHeldFolder)
{
    const ShootRoot root = openRoot();
    {
        auto created = root.openFile("sub/new.tmp", O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_TRUE(created.has_value());
        ASSERT_EQ(::write(created->get(), "n", 1), 1);
    }
    // Source and destination lie in different folders, so both paths have to be resolved below the
    // root.
    ASSERT_TRUE(root.rename("sub/new.tmp", "new.jpg").has_value());
    EXPECT_EQ(readFile(shoot() / "new.jpg"), "n");
    EXPECT_FALSE(fs::exists(shoot() / "sub" / "new.tmp"));
    ASSERT_TRUE(root.removeFile(shoot() / "new.jpg").has_value());
    EXPECT_FALSE(fs::exists(shoot() / "new.jpg"));

    const auto refused = root.rename("a.jpg", "../outside/a.jpg");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EXDEV);
    // A refused rename must leave its source in place.
    EXPECT_TRUE(fs::exists(shoot() / "a.jpg"));

    auto parent = root.openParent("sub/b.jpg");
    ASSERT_TRUE(parent.has_value());
    EXPECT_EQ(parent->name, "b.jpg");
    // The parent comes back as an open folder plus the last name, so a caller can act on the file
    // relative to that descriptor without resolving the path again.
    EXPECT_EQ(::faccessat(parent->folder.get(), "b.jpg", F_OK, 0), 0);
}

// The shoot folder exchanged for a link after it was opened: work goes on in
// the folder that was opened, and the link's target is never reached.
TEST_P(ShootRootTest, RootExchangedForALinkKeepsWorkInTheOpenedFolder)
{
    const ShootRoot root = openRoot();
    fs::create_directory_symlink(outside(), m_dir / "swap");
    // RENAME_EXCHANGE swaps both names in one step: afterwards shoot is the link to outside, and
    // swap is the real folder that root still holds.
    ASSERT_EQ(::renameat2(AT_FDCWD, shoot().c_str(), AT_FDCWD, (m_dir / "swap").c_str(), RENAME_EXCHANGE), 0);

    EXPECT_FALSE(root.removeFile("victim.jpg").has_value());
    EXPECT_FALSE(root.removeFile("b.jpg").has_value());
    auto created = root.openFile("made.jpg", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(fs::exists(m_dir / "swap" / "made.jpg"));
    EXPECT_FALSE(fs::exists(outside() / "made.jpg"));
    EXPECT_EQ(readFile(outside() / "victim.jpg"), "outside");
    EXPECT_EQ(readFile(outside() / "b.jpg"), "outside-b");
}

// A sub-folder exchanged back and forth with a link to a folder outside while
// files below it are removed: some removals fail, none reaches outside.
TEST_P(ShootRootTest, RacingSubFolderExchangeNeverReachesOutside)
{
    constexpr int fileCount = 200;
    // Both sides get the same 200 names with different contents, so a removal that went through
    // the link would find a file to delete and be noticed at the end.
    for (int i = 0; i < fileCount; ++i) {
        writeFile(shoot() / "sub" / ("v" + std::to_string(i)), "in");
        writeFile(outside() / ("v" + std::to_string(i)), "out");
    }
    fs::create_directory_symlink(outside(), shoot() / "sub-link");
    const ShootRoot root = openRoot();

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string a = (shoot() / "sub").native();
        const std::string b = (shoot() / "sub-link").native();
        while (!stop.load())
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1);
    });
    // The race starts only once the swapper runs: on a loaded machine the
    // removals could otherwise all finish before it is scheduled.
    while (swaps.load() == 0)
        std::this_thread::yield();
    // Keep racing until every file inside is gone, through whichever name
    // holds the real folder at the moment.
    int remaining = fileCount;
    std::vector<bool> removed(fileCount, false);
    // Each index comes up once every 200 rounds, so 100000 rounds give a file up to 500 turns
    // before the loop gives up.
    for (int round = 0; round < 100000 && remaining > 0; ++round) {
        const int i = round % fileCount;
        if (removed[i])
            continue;
        // One name is the real folder and the other the link, but they may change places between
        // the two tries. Both can therefore fail, and the file is tried again on a later pass.
        for (const char *folder : {"sub/", "sub-link/"}) {
            if (root.removeFile(folder + ("v" + std::to_string(i)))) {
                removed[i] = true;
                --remaining;
                break;
            }
        }
    }
    // The flag must be set before the join, since the swapper loops until it sees it. No ASSERT
    // stands between starting the thread and joining it: its early return would destroy a joinable
    // thread and end the process.
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(remaining, 0);
    for (int i = 0; i < fileCount; ++i)
        ASSERT_EQ(readFile(outside() / ("v" + std::to_string(i))), "out") << i;
}

INSTANTIATE_TEST_SUITE_P(Resolutions, ShootRootTest,
                         ::testing::Values(ShootRoot::Resolution::automatic, ShootRoot::Resolution::componentWalk),
                         [](const auto &info) {
                             return info.param == ShootRoot::Resolution::automatic ? "Automatic" : "ComponentWalk";
                         });

} // namespace
} // namespace quillmere
