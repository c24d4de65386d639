/*
 * Checks a depth-first folder walk that reports to a visitor and does not pass through symbolic
 * links. A Recorder supplies the visitor's callbacks and turns them into lines of text, so a whole
 * walk, its order included, is compared with one list of strings. For each entry the test's own
 * function answers with a Step: go on, descend or stop. The trees are built in temporary folders,
 * some with links leading to a second folder outside, and one test changes the tree while the walk
 * is under way.
 */
#include "files/NoFollowWalk.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;
using Step = NoFollowWalk::Step;

// What a walk told its visitor, as lines: "enter rel", "visit rel/name",
// "leave rel", "failed path errno".
struct Recorder {
    std::vector<std::string> lines;
    // Prefix that shown() removes from paths. Left empty, it matches every path and removes
    // nothing, so full paths are recorded.
    std::string root;

    std::string shown(const std::string &path) const
    {
        return path.starts_with(root) ? path.substr(root.size()) : path;
    }

    // The callbacks hold a pointer to this Recorder, so it has to stay in place until the walk has
    // ended. The visit function is copied into the callback and may be a temporary.
    NoFollowWalk::Visitor visitor(std::function<Step(const NoFollowWalk::Entry &)> visit)
    {
        return {
            .visit =
                [this, visit](const NoFollowWalk::Entry &entry) {
                    lines.push_back("visit " + shown(entry.path()));
                    return visit(entry);
                },
            .entered = [this](const ListedFolder &folder) { lines.push_back("enter /" + folder.relative()); },
            .left = [this](const ListedFolder &folder) { lines.push_back("leave /" + folder.relative()); },
            .failed =
                [this](const std::string &path, int errnoValue) {
                    lines.push_back("failed " + shown(path) + " " + std::to_string(errnoValue));
                    // With false the walk carries on after a failure: the swap test expects the
                    // next sibling to be visited after "failed /a".
                    return false;
                },
        };
    }
};

TEST(NoFollowWalkTest, WalksDepthFirstInNameOrderAndNeverEntersALink)
{
    TempDir dir("walk-order");
    TempDir outside("walk-outside");
    writeFile(outside / "secret", "x");
    writeFile(dir / "b" / "2", "b2");
    writeFile(dir / "a" / "z", "az");
    writeFile(dir / "a" / "y" / "1", "ay1");
    fs::create_directory_symlink(outside.path(), dir / "link");

    // Told to enter everything: statuses say what is a folder, so the link is
    // not even tried.
    Recorder byStatus{.root = dir.path().native()};
    // The second argument turns on looking up statuses. Every answer is descend, even for the
    // plain files, and still no failure line may appear.
    NoFollowWalk(byStatus.visitor([](const NoFollowWalk::Entry &) { return Step::descend; }), true).run(dir.path());
    // A folder is visited by its parent first, then entered, and left once its contents are done.
    // Names are in order within a folder, so "/a/y" is finished completely before "/a/z" is
    // visited.
    const std::vector<std::string> walked{"enter /",      "visit /a",   "enter /a",   "visit /a/y",  "enter /a/y",
                                          "visit /a/y/1", "leave /a/y", "visit /a/z", "leave /a",    "visit /b",
                                          "enter /b",     "visit /b/2", "leave /b",   "visit /link", "leave /"};
    EXPECT_EQ(byStatus.lines, walked);

    // Without statuses the visitor's word is taken (here: anything that is
    // not a plain file), and the link fails to open as a folder instead of
    // leading outside.
    Recorder byWord{.root = dir.path().native()};
    NoFollowWalk(byWord.visitor([](const NoFollowWalk::Entry &entry) {
        return entry.entry.type == DT_REG ? Step::next : Step::descend;
    })).run(dir.path());
    std::vector<std::string> tried = walked;
    // The link sorts last in the root, so its failure belongs right after "visit /link" and before
    // the closing "leave /", which is the last element.
    tried.insert(tried.end() - 1, "failed /link " + std::to_string(ENOTDIR));
    EXPECT_EQ(byWord.lines, tried);
}

TEST(NoFollowWalkTest, AFolderSwappedBetweenItsLookAndTheDescentIsNotEntered)
{
    TempDir dir("walk-swap");
    TempDir outside("walk-swap-outside");
    writeFile(outside / "secret", "x");
    writeFile(dir / "a" / "inside", "a");
    writeFile(dir / "elsewhere" / "moved", "m");

    struct Swap {
        const char *name;
        void (*apply)(const fs::path &dir, const fs::path &outside);
        // The expected errno tells the two swaps apart. Another real folder opens without trouble
        // and is caught by its identity, giving ESTALE; a link already fails to open as a folder,
        // giving ENOTDIR.
        int errnoValue;
    };
    for (const Swap &swap : {
             Swap{"another folder",
                  [](const fs::path &d, const fs::path &) {
                      // The original stays alive under another name, so its inode number cannot be
                      // reused by the folder that takes its place.
                      fs::rename(d / "a", d / "a-was");
                      fs::rename(d / "elsewhere", d / "a");
                  },
                  ESTALE},
             Swap{"a link",
                  [](const fs::path &d, const fs::path &o) {
                      fs::rename(d / "a", d / "a-was");
                      fs::create_directory_symlink(o, d / "a");
                  },
                  ENOTDIR},
         }) {
        SCOPED_TRACE(swap.name);
        // Each case works on its own copy, because the swap changes the tree for good.
        TempDir shoot("walk-swap-shoot");
        fs::copy(dir.path(), shoot.path(), fs::copy_options::recursive);
        Recorder recorder{.root = shoot.path().native()};
        NoFollowWalk(recorder.visitor([&](const NoFollowWalk::Entry &entry) {
            // The visitor runs after the entry's status was taken and before the walk descends,
            // which is exactly the gap the swap needs.
            if (entry.entry.name == "a")
                swap.apply(shoot.path(), outside.path());
            return entry.entry.name == "a" ? Step::descend : Step::next;
        }),
                     true)
            .run(shoot.path());
        // In the first case "elsewhere" has become "a" by the time its turn comes, yet it is still
        // visited, and "a-was" never is: the names were gathered before the first visit.
        const std::vector<std::string> expected{"enter /", "visit /a", "failed /a " + std::to_string(swap.errnoValue),
                                                "visit /elsewhere", "leave /"};
        EXPECT_EQ(recorder.lines, expected);
    }
}

TEST(NoFollowWalkTest, AStopLeavesEveryFolderItEnteredInnermostFirst)
{
    TempDir dir("walk-stop");
    writeFile(dir / "a" / "b" / "c" / "file", "x");
    writeFile(dir / "a" / "later", "x");
    writeFile(dir / "z", "x");
    Recorder recorder{.root = dir.path().native()};
    // Stops four levels down. "/a/later" and "/z" are still waiting at that moment and must not
    // turn up in the lines, while each folder entered still gets its leave line.
    NoFollowWalk(recorder.visitor([](const NoFollowWalk::Entry &entry) {
        return entry.entry.name == "file" ? Step::stop : Step::descend;
    }),
                 true)
        .run(dir.path());
    const std::vector<std::string> expected{"enter /",      "visit /a",     "enter /a",     "visit /a/b",
                                            "enter /a/b",   "visit /a/b/c", "enter /a/b/c", "visit /a/b/c/file",
                                            "leave /a/b/c", "leave /a/b",   "leave /a",     "leave /"};
    EXPECT_EQ(recorder.lines, expected);
}

TEST(NoFollowWalkTest, AFolderThatIsALinkOrNoFolderIsNotWalked)
{
    TempDir dir("walk-root");
    writeFile(dir / "real" / "file", "x");
    writeFile(dir / "plain", "x");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    for (const fs::path &root : {dir / "alias", dir / "plain", dir / "missing"}) {
        Recorder recorder;
        // A root that cannot be opened makes run() return false without calling the visitor, so
        // the caller learns of it from the result alone.
        EXPECT_FALSE(NoFollowWalk(recorder.visitor([](const NoFollowWalk::Entry &) { return Step::next; })).run(root))
            << root;
        EXPECT_TRUE(recorder.lines.empty()) << root;
    }

    // An open descriptor that is not a folder cannot be listed: it is a failure
    // of the walked folder itself.
    const int fd = ::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Recorder recorder;
    // Here the caller opened the descriptor and still closes it afterwards. The path given beside
    // it serves as the name in reports; "/given" does not have to exist. No enter line is
    // expected, since listing fails first.
    NoFollowWalk(recorder.visitor([](const NoFollowWalk::Entry &) { return Step::next; })).run(fd, "/given");
    ::close(fd);
    EXPECT_EQ(recorder.lines, std::vector<std::string>{"failed /given " + std::to_string(ENOTDIR)});
}

} // namespace
} // namespace quillmere
