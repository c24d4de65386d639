// The program as installed: `cmake --install` into a fresh prefix, then the
// installed program started from there, as a desktop would start it.

#include "fixtures/ChildProcess.h"
#include "fixtures/TempDir.h"

#include "quillmere/rawkit/RAWRenderer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;

// A missing path makes stat fail and gives false, so callers can also use this to ask whether an
// optional tool is present. Symbolic links are followed, and just the owner's execute bit is
// looked at.
bool isExecutableFile(const fs::path &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Runs one command through runChild with a limit of 300 seconds and returns its result without
// judging it; callers check exited before they rely on exitStatus.
ChildResult run(std::vector<std::string> argv, std::vector<std::string> environment = workerEnvironment())
{
    ChildOptions options;
    options.argv = std::move(argv);
    options.environment = std::move(environment);
    options.timeoutSeconds = 300;
    return runChild(options);
}

// The environment of a desktop session that has never run the program: its
// own home and folders, a session bus where one can be started.
std::vector<std::string> sessionEnvironment(const fs::path &home)
{
    // Starts from the worker environment and points the home and XDG folders below the given home,
    // which keeps settings and caches of the account running the tests out of the way.
    std::vector<std::string> env = workerEnvironment();
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    // Names the folder but does not create it: callers must make "run" first and restrict it to
    // its owner.
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    // Qt's offscreen platform needs no display server, so windows can be "shown" on a headless
    // machine.
    env.push_back("QT_QPA_PLATFORM=offscreen");
    return env;
}

// Turns {"app", "--quit-when-shown"} into {"/usr/bin/dbus-run-session", "--", "app",
// "--quit-when-shown"}. The "--" ends the wrapper's own options, so the flag reaches the program.
// Without the tool the command is returned unchanged.
std::vector<std::string> underSessionBus(std::vector<std::string> argv)
{
    if (isExecutableFile("/usr/bin/dbus-run-session"))
        argv.insert(argv.begin(), {"/usr/bin/dbus-run-session", "--"});
    return argv;
}

// Installs once for the whole suite, since the tests just read the result. The prefix and the
// install result are static so that they outlive the fixture object made for each test.
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The folder must exist before the next statement, which passes its path to the install
        // command.
        prefixDir = new TempDir("quillmere-prefix");
        installed = new ChildResult(
            run({QUILLMERE_CMAKE_COMMAND, "--install", QUILLMERE_BUILD_DIR, "--prefix", prefixDir->path().string()}));
    }
    static void TearDownTestSuite()
    {
        delete installed;
        delete prefixDir;
    }
    // A failed install stops each test here with the installer's error output, before it looks for
    // files that were not installed.
    void SetUp() override { ASSERT_TRUE(installed->exited && installed->exitStatus == 0) << installed->err; }

    static const fs::path &prefix() { return prefixDir->path(); }

    static TempDir *prefixDir;
    static ChildResult *installed;
};
TempDir *Installed::prefixDir = nullptr;
ChildResult *Installed::installed = nullptr;

TEST_F(Installed, LaysOutBinLibAndShareWithADesktopEntryAndTheIcon)
{
    EXPECT_TRUE(isExecutableFile(prefix() / "bin/Quillmere"));
    EXPECT_TRUE(isExecutableFile(prefix() / "bin/QuillmereRAWWorker"));
    EXPECT_TRUE(fs::exists(prefix() / "lib/libQuillmereRAWKit.so.0"));
    for (const char *resource : {"share/quillmere/icons/AppIcon.svg", "share/quillmere/icons/folder.svg",
                                 "share/quillmere/notices/Qt-LICENSE.txt"})
        EXPECT_TRUE(fs::is_regular_file(prefix() / resource)) << resource;
    EXPECT_TRUE(fs::is_directory(prefix() / "share/quillmere/rawkit"));
    // Compares contents, so the themed icon must be the source icon unchanged under its installed
    // name.
    EXPECT_EQ(readFile(prefix() / "share/icons/hicolor/scalable/apps/quillmere.svg"),
              readFile(fs::path(QUILLMERE_SOURCE_DIR) / "resources/icons/AppIcon.svg"));

    // The entry names the program and the icon by the names installed, under
    // the name the program gives itself as its desktop file.
    const std::string entry = readFile(prefix() / "share/applications/quillmere.desktop");
    // rfind with position 0 can match at the very start or not at all, so this is a "starts with"
    // check.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    // The newlines on both sides force whole-line matches: "Exec=Quillmere --flag" would not pass
    // for "Exec=Quillmere".
    for (const char *line : {"\nType=Application\n", "\nName=Quillmere\n", "\nExec=Quillmere\n", "\nIcon=quillmere\n",
                             "\nTerminal=false\n"})
        EXPECT_NE(entry.find(line), std::string::npos) << line;
    if (isExecutableFile("/usr/bin/desktop-file-validate")) {
        const ChildResult valid =
            run({"/usr/bin/desktop-file-validate", (prefix() / "share/applications/quillmere.desktop").string()});
        EXPECT_TRUE(valid.exited && valid.exitStatus == 0) << valid.out << valid.err;
    }
}

TEST_F(Installed, TheProgramFindsItsLibraryAndWorkerBesideItselfAndStartsAndQuits)
{
    // The RAW library comes from the prefix, not from the build tree.
    const ChildResult linked = run({"/usr/bin/ldd", (prefix() / "bin/Quillmere").string()});
    ASSERT_TRUE(linked.exited && linked.exitStatus == 0) << linked.err;
    const std::string name = "libQuillmereRAWKit.so.0 => ";
    const std::size_t at = linked.out.find(name);
    ASSERT_NE(at, std::string::npos) << linked.out;
    const std::size_t from = at + name.size();
    // ldd prints "name => path (address)". From "libQuillmereRAWKit.so.0 => /p/lib/x.so (0x1)"
    // this takes the text between the arrow and " (", which is "/p/lib/x.so".
    const fs::path resolved = linked.out.substr(from, linked.out.find(" (", from) - from);
    // Both sides are canonicalised because the loader may report a path with ".." or symbolic
    // links in it that names the same file.
    EXPECT_EQ(fs::weakly_canonical(resolved), fs::weakly_canonical(prefix() / "lib/libQuillmereRAWKit.so.0"))
        << linked.out;
    EXPECT_EQ(rawkit::RAWRenderer::bundledWorker(prefix() / "bin/Quillmere"), prefix() / "bin/QuillmereRAWWorker");

    TempDir home("quillmere-home");
    fs::create_directories(home / "run");
    // The XDG runtime folder must be accessible to its owner alone.
    fs::permissions(home / "run", fs::perms::owner_all);
    const ChildResult started = run(underSessionBus({(prefix() / "bin/Quillmere").string(), "--quit-when-shown"}),
                                    sessionEnvironment(home.path()));
    EXPECT_TRUE(started.exited) << "signal " << started.signal << (started.timedOut ? " (timed out)" : "") << "\n"
                                << started.err;
    EXPECT_EQ(started.exitStatus, 0) << started.err;
    // Checked apart from the status, so a leak report in the error output fails the test even if
    // the exit status is 0.
    EXPECT_EQ(started.err.find("LeakSanitizer"), std::string::npos) << started.err;
}

// The program as built, started and quit the same way: a clean quit is
// status 0, with no sanitizer report about the system libraries' caches.
TEST(BuiltProgram, StartsShowsItsWindowAndQuitsWithStatusZero)
{
    // This test does not use the Installed fixture, so it can run without an install. A fresh home
    // makes it a first start here too.
    TempDir home("quillmere-home");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const ChildResult started =
        run(underSessionBus({QUILLMERE_BIN_DIR "/Quillmere", "--quit-when-shown"}), sessionEnvironment(home.path()));
    EXPECT_TRUE(started.exited) << "signal " << started.signal << "\n" << started.err;
    EXPECT_EQ(started.exitStatus, 0) << started.err;
}

} // namespace
} // namespace quillmere
