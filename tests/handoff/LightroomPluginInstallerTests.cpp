// The plug-in installer on real folders: looking creates nothing, the
// installed layout and its modes, a modified copy reported and left as it
// was, links in the path, leftovers of a killed installation, versions side
// by side, and two real processes racing to publish the same package.

#include "files/NoFollowDirectory.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "handoff/HandoffTestSupport.h"
#include "handoff/LightroomPluginInstaller.h"
#include "handoff/PluginPackageSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;
namespace Package = LightroomPluginPackage;

// The fixed ending of every error sentence checked below. It starts with a space because it is
// appended straight after the reason.
const QString unchanged = QStringLiteral(" No Lightroom settings or photo ratings were changed.");

// Holds the modification time beside the bytes, so that rewriting a file with identical content
// still counts as a change.
struct FileState {
    QByteArray bytes;
    timespec modified{};
    // timespec has no comparison of its own, so seconds and nanoseconds are compared one by one.
    bool operator==(const FileState &other) const
    {
        return bytes == other.bytes && modified.tv_sec == other.modified.tv_sec
            && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// Every file below folder with its bytes and modification time.
std::map<std::string, FileState> snapshotOf(const fs::path &folder)
{
    // Keyed by relative path, with folders and links included. The folder passed in is not an
    // entry itself, so its own time is not part of the comparison.
    std::map<std::string, FileState> files;
    for (const std::string &name : treeOf(folder)) {
        struct stat st {};
        ::lstat((folder / name).c_str(), &st);
        FileState state;
        state.modified = st.st_mtim;
        // lstat does not follow links, so a link is not taken for a regular file. Folders and
        // links keep empty bytes and are compared by time, and a subfolder's time changes when an
        // entry in it is added or removed.
        if (S_ISREG(st.st_mode))
            state.bytes = QByteArray::fromStdString(readFile(folder / name));
        files[name] = state;
    }
    return files;
}

// Finds staging folders by their name prefix. The error code makes a plug-ins folder that does not
// exist give an empty list instead of an exception.
std::vector<std::string> stagingLeftovers(const fs::path &plugins)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(plugins, ec))
        if (entry.path().filename().native().starts_with(".install-"))
            found.push_back(entry.path().filename().native());
    return found;
}

// Gives each test its own package, a matching package ID and a support path that does not exist
// yet. Tests go through prepared for the observable object, or call the static run and install
// when they need the returned outcome.
class PluginInstallerTest : public ::testing::Test {
protected:
    PluginInstallerTest() { widgetApplication(); }

    // One preparation through the observable installer, to its end.
    std::unique_ptr<LightroomPluginInstaller> prepared(bool install, std::optional<fs::path> source = {})
    {
        // Without a source argument the fixture's package is used, so this helper cannot build an
        // installer that has no package.
        auto installer =
            std::make_unique<LightroomPluginInstaller>(source ? source : std::optional<fs::path>(package), support);
        EXPECT_TRUE(waitForFuture(installer->prepare(install)));
        EXPECT_FALSE(installer->isWorking());
        return installer;
    }

    // The folder is named after the package ID, which is computed from the contents; a changed
    // package therefore lands in a folder of its own.
    fs::path packageFolder() const { return LightroomPluginInstaller::pluginsFolder(support) / id; }

    // The order of these members matters: package is written from contents, id is computed from
    // them, and the paths hang off dir. Being first, dir is also destroyed last.
    TempDir dir{"quillmere-plugin-installer"};
    Package::Contents contents = samplePluginContents();
    fs::path package = writePluginPackage(dir / "app" / "Quillmere.lrplugin", contents);
    std::string id = Package::packageID(contents);
    fs::path support = dir / "support";
    fs::path plugins = LightroomPluginInstaller::pluginsFolder(support);
};

// Passing false means look only. The package ID is still worked out, from the source package, but
// there is no prepared path and no error.
TEST_F(PluginInstallerTest, LookingWithNothingInstalledWritesNothing)
{
    auto installer = prepared(false);
    EXPECT_EQ(installer->packageID(), id);
    EXPECT_FALSE(installer->preparedPath().has_value());
    EXPECT_FALSE(installer->error().has_value());
    // Not even the support folder may be created by looking.
    EXPECT_FALSE(fs::exists(support));

    // Application Support present, but no Quillmere folder in it: still nothing.
    fs::create_directories(support);
    installer = prepared(false);
    EXPECT_EQ(installer->packageID(), id);
    EXPECT_TRUE(treeOf(support).empty());
}

// Checks the published tree entry by entry, then that a second look and a second installation both
// settle on the same copy.
TEST_F(PluginInstallerTest, InstallLaysOutTheCopyPrivatelyAndLeavesNoStaging)
{
    auto installer = prepared(true);
    ASSERT_FALSE(installer->error().has_value()) << installer->error()->toStdString();
    const fs::path pluginPath = packageFolder() / "Quillmere.lrplugin";
    EXPECT_EQ(installer->preparedPath(), pluginPath);
    EXPECT_EQ(installer->packageID(), id);

    EXPECT_EQ(modeOf(support / "Quillmere"), 0700u);
    EXPECT_EQ(modeOf(plugins), 0700u);
    EXPECT_EQ(modeOf(packageFolder()), 0700u);
    EXPECT_EQ(modeOf(pluginPath), 0700u);
    // Built from the package's own list of names and sorted, because treeOf returns its names in
    // sorted order. An extra or missing entry fails the comparison.
    std::vector<std::string> expected = {id, id + "/Quillmere.lrplugin"};
    for (const char *name : Package::fileNames) {
        expected.push_back(id + "/Quillmere.lrplugin/" + name);
        EXPECT_EQ(modeOf(pluginPath / name), 0600u) << name;
        EXPECT_EQ(QByteArray::fromStdString(readFile(pluginPath / name)), contents.at(name)) << name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(treeOf(plugins), expected);
    EXPECT_TRUE(stagingLeftovers(plugins).empty());

    // Looking again finds it; installing again writes nothing and uses it.
    const auto before = snapshotOf(plugins);
    installer = prepared(false);
    EXPECT_EQ(installer->preparedPath(), pluginPath);
    // run is the direct form without the observable object and hands back the outcome itself.
    auto again = LightroomPluginInstaller::run(package, support, true);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->preparedPath, pluginPath);
    // The snapshot includes modification times, so even rewriting the files with the same bytes
    // would show here.
    EXPECT_EQ(snapshotOf(plugins), before);
}

TEST_F(PluginInstallerTest, ReusedOnlyWhenTheCopyWasAlreadyThere)
{
    // Calls install directly, since its result carries the reused flag that the tests through the
    // installer object do not look at.
    auto first = withNoFollowDirectory(
        support, {QStringLiteral("Quillmere"), QStringLiteral("Lightroom Plug-ins")}, true, true, [&](int fd) {
            return LightroomPluginInstaller::install(fd, contents, id, support, packageFolder(),
                                                     LightroomPluginInstaller::exclusiveRename());
        });
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->reused);
    // The first call has left the folders and the copy in place, so this one must report the
    // existing copy under the same path.
    auto second = withNoFollowDirectory(
        support, {QStringLiteral("Quillmere"), QStringLiteral("Lightroom Plug-ins")}, false, false, [&](int fd) {
            return LightroomPluginInstaller::install(fd, contents, id, support, packageFolder(),
                                                     LightroomPluginInstaller::exclusiveRename());
        });
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->reused);
    EXPECT_EQ(second->folder, first->folder);
}

TEST_F(PluginInstallerTest, AModifiedCopyIsReportedAndLeftUntouched)
{
    ASSERT_FALSE(prepared(true)->error().has_value());
    const fs::path edited = packageFolder() / "Quillmere.lrplugin" / "Ratings.lua";
    QByteArray bytes = QByteArray::fromStdString(readFile(edited));
    // Changes a single byte and keeps the length, so a comparison of names and sizes would not
    // notice. Choosing between X and Y guarantees that the new byte differs from the old.
    bytes[3] = bytes[3] == 'X' ? 'Y' : 'X';
    writeBytes(edited, bytes);
    const auto before = snapshotOf(plugins);

    const QString sentence =
        QStringLiteral("Setup could not finish: ") + QString::fromUtf8(Package::modifiedCopyMessage) + unchanged;
    // Looking and installing must give the same answer. In particular, installing does not repair
    // or replace the edited copy.
    for (bool install : {false, true}) {
        auto installer = prepared(install);
        EXPECT_EQ(installer->error(), sentence) << "install " << install;
        // After an error the ID is empty too, although the source package itself could be
        // identified.
        EXPECT_FALSE(installer->packageID().has_value());
        EXPECT_FALSE(installer->preparedPath().has_value());
        EXPECT_EQ(snapshotOf(plugins), before);
        EXPECT_TRUE(stagingLeftovers(plugins).empty());
    }
}

// A stray entry next to the plug-in folder is reported as a modified copy, while an added or
// missing file inside it gets the message about unexpected files.
TEST_F(PluginInstallerTest, CopiesWithEntriesAddedOrMissing)
{
    struct Case {
        const char *what;
        std::function<void(const fs::path &packageFolder)> change;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"an entry beside Quillmere.lrplugin", [](const fs::path &f) { writeBytes(f / "README", "x"); },
         Package::modifiedCopyMessage},
        {"an extra file inside", [](const fs::path &f) { writeBytes(f / "Quillmere.lrplugin" / "Extra.lua", "x"); },
         Package::unexpectedFilesMessage},
        {"a missing file inside", [](const fs::path &f) { fs::remove(f / "Quillmere.lrplugin" / "Info.lua"); },
         Package::unexpectedFilesMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts every case from a new installation, so that the change under test is the sole
        // difference.
        fs::remove_all(support);
        ASSERT_FALSE(prepared(true)->error().has_value());
        c.change(packageFolder());
        // Taken after the change, so it shows that the installer neither removed the extra entry
        // nor put the missing file back.
        const auto before = snapshotOf(plugins);
        for (bool install : {false, true}) {
            auto installer = prepared(install);
            EXPECT_EQ(installer->error(),
                      QStringLiteral("Setup could not finish: ") + QString::fromUtf8(c.message) + unchanged);
            EXPECT_EQ(snapshotOf(plugins), before);
        }
    }
}

// Puts a link or a plain file at each level of the path in turn, from the support folder's child
// down to the package folder.
TEST_F(PluginInstallerTest, LinksOrFilesInThePathAreRefusedAndNothingIsWrittenThroughThem)
{
    // Lies outside support and starts empty, so anything written through a link would turn up in
    // it.
    const fs::path target = dir / "target";
    fs::create_directories(target);
    struct Case {
        const char *what;
        std::function<void()> place;
    };
    const std::vector<Case> cases = {
        {"a link as Quillmere",
         [&] {
             fs::create_directories(support);
             fs::create_directory_symlink(target, support / "Quillmere");
         }},
        {"a link as Lightroom Plug-ins",
         [&] {
             fs::create_directories(support / "Quillmere");
             fs::create_directory_symlink(target, plugins);
         }},
        {"a link as the package folder",
         [&] {
             fs::create_directories(plugins);
             fs::create_directory_symlink(target, packageFolder());
         }},
        {"a file as Lightroom Plug-ins",
         [&] {
             fs::create_directories(support / "Quillmere");
             writeBytes(plugins, "not a folder");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes a link without following it, so target survives from case to case.
        fs::remove_all(support);
        c.place();
        for (bool install : {false, true}) {
            auto installer = prepared(install);
            ASSERT_TRUE(installer->error().has_value());
            // Only the frame of the sentence is fixed; the reason in the middle may differ from
            // case to case.
            EXPECT_TRUE(installer->error()->startsWith(QStringLiteral("Setup could not finish: ")));
            EXPECT_TRUE(installer->error()->endsWith(unchanged));
            EXPECT_FALSE(installer->preparedPath().has_value());
        }
        EXPECT_TRUE(treeOf(target).empty());
    }
}

// A leftover may belong to an installation that is still running, so it must neither block a new
// one nor be cleared away by it.
TEST_F(PluginInstallerTest, StagingLeftByAKilledInstallationIsIgnoredAndKept)
{
    // Carries the prefix that stagingLeftovers looks for.
    const std::string stale = ".install-0C2B6B2E-5F77-4C0E-9B4C-2F0A8E0D1A11";
    fs::create_directories(plugins / stale / "Quillmere.lrplugin");
    writeBytes(plugins / stale / "Quillmere.lrplugin" / "Get.lua", "half");
    auto installer = prepared(true);
    ASSERT_FALSE(installer->error().has_value()) << installer->error()->toStdString();
    // Exactly the old folder remains: the staging of this run is gone and the earlier one is still
    // there.
    EXPECT_EQ(stagingLeftovers(plugins), std::vector<std::string>{stale});
    EXPECT_EQ(readFile(plugins / stale / "Quillmere.lrplugin" / "Get.lua"), "half");
}

// Different contents give a different ID, so the two versions never share a folder.
TEST_F(PluginInstallerTest, ANewVersionInstallsBesideTheOld)
{
    ASSERT_FALSE(prepared(true)->error().has_value());
    const auto old = snapshotOf(packageFolder());
    const Package::Contents newer = samplePluginContents("2");
    const fs::path newPackage = writePluginPackage(dir / "app2" / "Quillmere.lrplugin", newer);
    const std::string newID = Package::packageID(newer);

    auto looking = prepared(false, newPackage);
    // The new ID is known, but the old version's copy does not count as prepared for it.
    EXPECT_EQ(looking->packageID(), newID);
    EXPECT_FALSE(looking->preparedPath().has_value());
    auto installed = prepared(true, newPackage);
    EXPECT_EQ(installed->preparedPath(), plugins / newID / "Quillmere.lrplugin");
    // The old copy is untouched in bytes and in times.
    EXPECT_EQ(snapshotOf(packageFolder()), old);
}

TEST_F(PluginInstallerTest, NoPackageInTheBuild)
{
    // Built by hand, because prepared would put the fixture's package in place of an empty source.
    auto installer = std::make_unique<LightroomPluginInstaller>(std::nullopt, support);
    ASSERT_TRUE(waitForFuture(installer->prepare(false)));
    EXPECT_EQ(installer->error(),
              QStringLiteral("Setup could not finish: ") + QString::fromUtf8(Package::missingPackageMessage)
                  + unchanged);
    EXPECT_FALSE(installer->packageID().has_value());
    EXPECT_FALSE(fs::exists(support));
}

// Counts the changed signal: one when work starts and one when it ends. A request made in between
// returns a finished future and emits nothing.
TEST_F(PluginInstallerTest, APreparationStartedWhileOneRunsChangesNothing)
{
    LightroomPluginInstaller installer(package, support);
    int changes = 0;
    QObject::connect(&installer, &LightroomPluginInstaller::changed, [&] { ++changes; });
    QFuture<void> running = installer.prepare(true);
    ASSERT_TRUE(installer.isWorking());
    EXPECT_EQ(changes, 1);
    QFuture<void> ignored = installer.prepare(false);
    EXPECT_TRUE(ignored.isFinished());
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(waitForFuture(running));
    // Still two in all, and the path below belongs to the installation, so the ignored look left
    // no trace in the result.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(installer.preparedPath(), packageFolder() / "Quillmere.lrplugin");
}

TEST_F(PluginInstallerTest, LosingTheRenameUsesTheWinnersCopyAndRemovesItsStaging)
{
    // The winner publishes while this installation is about to rename.
    const auto exclusive = LightroomPluginInstaller::exclusiveRename();
    // Lets the winner in at the first rename only, so a repeated attempt would not start another
    // installation.
    bool raced = false;
    const auto rename = [&](int folder, const char *from, const char *to) {
        if (!raced) {
            raced = true;
            // Runs a complete installation inside the loser's rename step. It is given no rename
            // of its own, so it does not come back into this lambda.
            auto winner = LightroomPluginInstaller::run(package, support, true);
            EXPECT_TRUE(winner.has_value());
        }
        // The destination now exists, so the real exclusive rename fails. The loser has to accept
        // the copy it finds there and still succeed.
        return exclusive(folder, from, to);
    };
    auto loser = LightroomPluginInstaller::run(package, support, true, rename);
    ASSERT_TRUE(loser.has_value()) << LightroomPluginInstaller::errorSentence(loser.error()).toStdString();
    EXPECT_TRUE(raced);
    EXPECT_EQ(loser->preparedPath, packageFolder() / "Quillmere.lrplugin");
    EXPECT_TRUE(stagingLeftovers(plugins).empty());
    EXPECT_EQ(treeOf(plugins).size(), 14u); // the package folder, its plug-in folder, twelve files
}

// Here the rename fails with nobody else having published, so the error has to reach the caller.
TEST_F(PluginInstallerTest, AFailedRenameRemovesTheStaging)
{
    const auto failing = [](int, const char *, const char *) {
        // Mimics the system call's convention of -1 with the reason in errno; the code must arrive
        // unchanged in the PosixError.
        errno = EXDEV;
        return -1;
    };
    auto outcome = LightroomPluginInstaller::run(package, support, true, failing);
    ASSERT_FALSE(outcome.has_value());
    ASSERT_TRUE(std::holds_alternative<PosixError>(outcome.error()));
    EXPECT_EQ(std::get<PosixError>(outcome.error()).code, EXDEV);
    // Empty means both that nothing was published and that the staging folder was taken away
    // again.
    EXPECT_TRUE(treeOf(plugins).empty());
}

// Two installer processes, run at once.
class RacingInstallers : public PluginInstallerTest {
protected:
    // Blocks until the child process ends, so each racer needs a thread of its own. With hold set,
    // the child is passed --hold and an input descriptor through which the test releases it.
    ChildResult runRacer(bool hold, int input)
    {
        ChildOptions options;
        options.argv = {std::string(QUILLMERE_BIN_DIR) + "/PluginInstallRacer", package.native(), support.native()};
        if (hold)
            options.argv.push_back("--hold");
        options.environment = workerEnvironment();
        options.stdinFd = input;
        options.timeoutSeconds = 120;
        // Counts the "staged" lines from the children. The lock is needed because two runChild
        // calls are active at once and share the counter.
        options.onStderrLine = [this](const std::string &line) {
            if (line != "staged")
                return;
            std::lock_guard lock(mutex);
            ++staged;
            stagedChanged.notify_all();
        };
        return runChild(options);
    }

    // The winner and the loser must look alike from outside: both exit with 0 and print the same
    // path.
    void expectOneCopy(const std::vector<ChildResult> &results)
    {
        for (const ChildResult &result : results) {
            EXPECT_TRUE(result.exited) << result.err;
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_EQ(result.out, (packageFolder() / "Quillmere.lrplugin").native() + "\n");
        }
        EXPECT_TRUE(stagingLeftovers(plugins).empty());
        // One package folder, one plug-in folder and twelve files. A second copy or a forgotten
        // staging folder would raise the number.
        EXPECT_EQ(treeOf(plugins).size(), 14u);
        auto installer = prepared(false);
        EXPECT_EQ(installer->preparedPath(), packageFolder() / "Quillmere.lrplugin");
    }

    // Guards staged, which the racer threads raise and the test thread waits on.
    std::mutex mutex;
    std::condition_variable stagedChanged;
    int staged = 0;
};

// Forces the close race: both processes finish staging, report it and wait, and are then released
// one right after the other.
TEST_F(RacingInstallers, BothReachTheRenameTogetherAndBothSucceedWithOneCopy)
{
    int first[2], second[2];
    // One pipe per child, so each gets its own release line. O_CLOEXEC keeps the pipe ends from
    // leaking into child programs that were not handed them.
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    std::vector<ChildResult> results(2);
    // The vector already has its two elements and each thread writes its own, so the results need
    // no lock.
    std::thread a([&] { results[0] = runRacer(true, first[0]); });
    std::thread b([&] { results[1] = runRacer(true, second[0]); });
    {
        // Both staging copies are complete before either renames.
        std::unique_lock lock(mutex);
        // The predicate covers reports that arrive before the wait begins as well as spurious
        // wake-ups.
        EXPECT_TRUE(stagedChanged.wait_for(lock, std::chrono::seconds(120), [&] { return staged == 2; }));
        EXPECT_EQ(stagingLeftovers(plugins).size(), 2u);
    }
    // One line to each child lets it go on to its rename.
    ASSERT_EQ(::write(first[1], "go\n", 3), 3);
    ASSERT_EQ(::write(second[1], "go\n", 3), 3);
    a.join();
    b.join();
    // Closed after the joins, because the children read from these pipes while they run.
    for (int fd : {first[0], first[1], second[0], second[1]})
        ::close(fd);
    expectOneCopy(results);
}

// The same race without the holding point: no input is handed over and the scheduler decides how
// the two overlap. One may even finish before the other starts, and the outcome must be the same.
TEST_F(RacingInstallers, FreeRunningInstallersLeaveOneCopy)
{
    std::vector<ChildResult> results(2);
    std::thread a([&] { results[0] = runRacer(false, -1); });
    std::thread b([&] { results[1] = runRacer(false, -1); });
    a.join();
    b.join();
    // Reading the results is sound here because both joins have completed.
    expectOneCopy(results);
}

} // namespace
} // namespace quillmere
