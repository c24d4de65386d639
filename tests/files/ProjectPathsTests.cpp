/*
 * Checks the rules that keep file access inside a project folder. requireInsideRoot compares
 * standardised and resolved paths, rejectSymlinkedComponents finds links below the root, and
 * pathGuard has to answer as the two do in turn. On these rest the tests for relative paths from
 * the catalogue, for the database files with their companions, and for creating the working
 * folder. A link leading out gives pathOutsideProject, and one that stays inside gives
 * unsafeStoragePath; several tests build both forms to tell the checks apart. System failures
 * arrive as PosixError in a variant.
 */
#include "files/ProjectPaths.h"

#include "fixtures/TempDir.h"
#include "fixtures/TestShoot.h"
#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::TestShoot;
using quillmere::testing::writeFile;

namespace {

using Code = ProjectServiceError::Code;

// Takes the error out of a result that should be a refusal. An unexpected success is recorded as a
// test failure and gives a default error, so the caller's comparisons still run instead of reading
// an error that is not there.
template <class T>
ProjectServiceError refusal(const std::expected<T, ProjectServiceError> &result)
{
    EXPECT_FALSE(result.has_value());
    return result ? ProjectServiceError{} : result.error();
}

// The same for results whose error may also be a system error. Such an error fails the test with
// its text and is replaced by a default one, as std::get on the wrong alternative would throw.
template <class T>
ProjectServiceError refusal(const std::expected<T, ProjectPaths::PathError> &result)
{
    EXPECT_FALSE(result.has_value());
    if (result)
        return {};
    EXPECT_TRUE(std::holds_alternative<ProjectServiceError>(result.error()))
        << errorMessage(result.error()).toStdString();
    return std::holds_alternative<ProjectServiceError>(result.error()) ? std::get<ProjectServiceError>(result.error())
                                                                       : ProjectServiceError{};
}

} // namespace

TEST(ProjectServiceErrorTest, DescriptionsAreTheUserFacingSentences)
{
    // The path goes in with a trailing slash and is shown without it.
    EXPECT_EQ(ProjectServiceError::pathOutsideProject("/a/b/").message().toStdString(),
              "Refused to access a path outside the selected project: /a/b");
    EXPECT_EQ(ProjectServiceError::unsafeStoragePath("/s/.Quillmere").message().toStdString(),
              "Refused unsafe Quillmere storage path: /s/.Quillmere");
    // A working folder that is a link: the sentence goes on to say what to do.
    const std::string remedy = " is a symbolic link, which Quillmere does not follow: replace it with a real folder, "
                               "such as the one it links to, or remove it so Quillmere creates an empty one.";
    // When the link is the refused path itself the sentence continues with "It". In the next case
    // the link lies above the refused path, so the folder has to be named.
    auto linked = ProjectServiceError::unsafeStoragePath("/s/.Quillmere/logs");
    linked.linkedFolder = "/s/.Quillmere/logs";
    EXPECT_EQ(linked.message().toStdString(), "Refused unsafe Quillmere storage path: /s/.Quillmere/logs. It" + remedy);
    auto below = ProjectServiceError::pathOutsideProject("/s/.Quillmere/project.sqlite");
    below.linkedFolder = "/s/.Quillmere";
    EXPECT_EQ(below.message().toStdString(),
              "Refused to access a path outside the selected project: /s/.Quillmere/project.sqlite. The folder "
              "/s/.Quillmere"
                  + remedy);
    EXPECT_EQ(ProjectServiceError::invalidRelativePath("a/../b").message().toStdString(),
              "The Quillmere catalogue contains an unsafe relative image path: a/../b");
    EXPECT_EQ(ProjectServiceError::invalidImageIdentifier("x.ARW").message().toStdString(),
              "The Quillmere catalogue contains an invalid image identifier for: x.ARW");
    EXPECT_EQ(ProjectServiceError::recentProjectChanged().message().toStdString(),
              "This location no longer matches the saved shoot. Use Storage Manager → Locate for a moved project, "
              "or Open a shoot… to choose the exact folder. No replacement project was created.");
    EXPECT_EQ(ProjectServiceError::multipleProjects().message().toStdString(),
              "The Quillmere catalogue contains more than one project record and cannot be opened safely.");
}

TEST(RequireInsideRootTest, ContainmentByStandardisedAndResolvedPaths)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    fs::create_directories(tmp / "shoot2");
    fs::create_directories(root / "a");
    fs::create_directories(tmp / "outside");
    // Two links within the root: "escape" leads out of it, "inner" to a folder inside. By their
    // text alone, paths below either look contained; only resolving them makes the difference.
    fs::create_directory_symlink(tmp / "outside", root / "escape");
    fs::create_directory_symlink(root / "a", root / "inner");

    // The root does not count as inside itself, with or without a trailing slash. The folder
    // "shoot2" and the root with "2" added share the root's text as a prefix, so the comparison
    // must go by whole components. The ".." cases are judged after standardising: "a/../x" stays
    // inside, "a/../../x" ends beside the root. Missing parts are no obstacle, but a link above
    // them still counts, as "escape/not-yet" shows.
    struct Case {
        fs::path candidate;
        bool inside;
    } cases[] = {
        {root, false},
        {root.native() + "/", false},
        {root / "x.ARW", true},
        {root / "a" / "b.ARW", true},
        {root / "missing" / "deeper" / "file.jpg", true},
        {root.native() + "/a/../../x", false},
        {root.native() + "/a/../x", true},
        {tmp / "shoot2" / "x", false},
        {root.native() + "2", false},
        {root / "escape" / "x.ARW", false},
        {root / "escape" / "not-yet" / "x.ARW", false},
        {root / "inner" / "x.ARW", true},
        {"relative/x", false},
    };
    for (const auto &c : cases) {
        auto result = ProjectPaths::requireInsideRoot(c.candidate, root);
        EXPECT_EQ(result.has_value(), c.inside) << c.candidate;
        if (!result) {
            EXPECT_EQ(result.error().code, Code::pathOutsideProject);
            // For messages the path must be the one the caller used, neither standardised nor
            // resolved.
            EXPECT_EQ(result.error().path, c.candidate) << "the payload is the candidate as passed";
        }
    }
}

TEST(RequireInsideRootTest, FileSystemRootAcceptsEveryOtherPath)
{
    // With "/" as the root, every other absolute path lies below it, whether it exists or not. The
    // root rule holds here as well: "/" is not inside itself.
    EXPECT_TRUE(ProjectPaths::requireInsideRoot("/etc/hostname", "/"));
    EXPECT_TRUE(ProjectPaths::requireInsideRoot("/no/such/place", "/"));
    EXPECT_FALSE(ProjectPaths::requireInsideRoot("/", "/"));
}

TEST(RequireInsideRootTest, PathsAreComparedAsBytesNotAsUnicode)
{
    TempDir tmp;
    // "café" written precomposed and decomposed are two different folders here.
    const fs::path composed = tmp / "caf\xc3\xa9";
    // The accent here is a separate character after a plain "e", in bytes 65 cc 81, where the
    // other name has c3 a9. Both look alike on screen.
    const fs::path decomposed = tmp / "cafe\xcc\x81";
    fs::create_directories(composed);
    fs::create_directories(decomposed);
    writeFile(decomposed / "x.jpg", "x");

    EXPECT_TRUE(ProjectPaths::requireInsideRoot(composed / "x.jpg", composed));
    // The file really exists, but below the other folder. Normalising the names before comparing
    // would let it through.
    auto refused = ProjectPaths::requireInsideRoot(decomposed / "x.jpg", composed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::pathOutsideProject);
}

TEST(RequireInsideRootTest, RootReachedThroughALinkIsResolvedOnBothSides)
{
    TempDir tmp;
    const fs::path real = TestShoot(tmp / "shoot").root();
    writeFile(real / "a" / "x.ARW", "raw");
    fs::create_directory_symlink(real, tmp / "via-link");
    // The root is handed over by its link's name. Resolving the candidate but not the root would
    // make everything in the shoot look outside.
    const fs::path root = tmp / "via-link";

    EXPECT_TRUE(ProjectPaths::requireInsideRoot(root / "a" / "x.ARW", root));
    // The file does not exist yet, so only its existing parent can be resolved, and that must
    // still match the resolved root.
    EXPECT_TRUE(ProjectPaths::requireInsideRoot(root / "a" / "new.jpg", root));
    // The root's own link lies above the checked components and is never reported.
    EXPECT_TRUE(ProjectPaths::rejectSymlinkedComponents(root, root / "a" / "x.ARW"));
}

TEST(RequireInsideRootTest, DanglingLinkAsLastComponentIsRefusedByTheGuard)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    // Both targets are missing, so the links cannot be resolved like those to existing files. One
    // points out of the shoot and the other to a place inside it, which decides which of the two
    // checks refuses.
    fs::create_symlink(tmp / "nowhere" / "x", root / "dangling-out");
    fs::create_symlink(root / "nowhere", root / "dangling-in");

    auto outside = ProjectPaths::pathGuard(root / "dangling-out", root);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code, Code::pathOutsideProject);

    // The target would lie inside, so the containment check has no objection; the refusal comes
    // from the link check and names the link.
    auto inside = ProjectPaths::pathGuard(root / "dangling-in", root);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().code, Code::unsafeStoragePath);
    EXPECT_EQ(inside.error().path, root / "dangling-in");
}

// The guard takes a short way for plain paths; whatever way it takes, its
// answer must be that of the two checks it stands for, run one after the other.
TEST(PathGuardTest, AnswersExactlyAsTheTwoChecksInTurn)
{
    // Builds the expected answer from the two checks themselves. The link check runs only if the
    // containment check passed, so when both would refuse, the first one's error counts. The
    // ASSERT leaves just this lambda; the remaining candidates are still compared.
    const auto agree = [](const fs::path &candidate, const fs::path &root) {
        std::expected<void, ProjectServiceError> expected = ProjectPaths::requireInsideRoot(candidate, root);
        if (expected)
            expected = ProjectPaths::rejectSymlinkedComponents(root, candidate);
        const auto guarded = ProjectPaths::pathGuard(candidate, root);
        ASSERT_EQ(guarded.has_value(), expected.has_value()) << candidate << " in " << root;
        if (!guarded) {
            EXPECT_EQ(guarded.error().code, expected.error().code) << candidate;
            EXPECT_EQ(guarded.error().path, expected.error().path) << candidate;
        }
    };
    TempDir tmp;
    const fs::path real = TestShoot(tmp / "shoot").root();
    writeFile(real / "a" / "x.ARW", "raw");
    writeFile(real / "b" / "y.jpg", "jpg");
    writeFile(tmp / "outside" / "z.jpg", "jpg");
    fs::create_directory_symlink(real / "b", real / "link-in");
    fs::create_directory_symlink(tmp / "outside", real / "link-out");
    fs::create_symlink(real / "a" / "x.ARW", real / "a" / "file-link");
    fs::create_symlink(tmp / "nowhere", real / "dangling");
    // A second name for the same shoot. The loop below runs every candidate with the real root and
    // with this one, whose own link is no reason to refuse.
    fs::create_directory_symlink(real, tmp / "via-link");

    for (const fs::path &root : {real, tmp / "via-link"}) {
        // Picked to leave the plain path in different ways: missing parts, a component below a
        // regular file, dot components, links to inside, outside and nowhere, and a name of 300
        // bytes, over the usual limit of 255. The root, its parent and a file outside cover the
        // containment check.
        const std::vector<fs::path> candidates{
            root / "a" / "x.ARW",
            root / "a" / "new.jpg",
            root / "missing" / "deeper" / "new.jpg",
            root / "a" / "x.ARW" / "below-a-file",
            root / "a" / "." / "x.ARW",
            root / "a" / ".." / "b" / "y.jpg",
            root / ".." / "outside" / "z.jpg",
            root / "link-in" / "y.jpg",
            root / "link-out" / "z.jpg",
            root / "a" / "file-link",
            root / "dangling",
            root / std::string(300, 'n') / "y",
            root,
            root.parent_path(),
            tmp / "outside" / "z.jpg",
        };
        for (const fs::path &candidate : candidates)
            agree(candidate, root);
    }
    // The file system's root as the shoot.
    agree(real / "a" / "x.ARW", "/");
    // Seen from "/" the link leads nowhere outside, so containment cannot refuse it and the answer
    // depends on the link check.
    agree(real / "link-in" / "y.jpg", "/");
    agree("/", "/");
}

TEST(RejectSymlinkedComponentsTest, ALinkAtAnyComponentIsReportedWithItsPrefix)
{
    const std::vector<std::string> chain{"a", "b", "c", "d", "photo.ARW"};
    // Puts the link at each of the five positions in turn, with a new shoot each time. With linked
    // = 1, "a" is a real folder, "a/b" is a link to "real/b", and "c/d/photo.ARW" follows below
    // it.
    for (std::size_t linked = 0; linked < chain.size(); ++linked) {
        TempDir tmp;
        const fs::path root = TestShoot(tmp / "shoot").root();
        fs::path real = root / "real";
        fs::path candidate = root;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            candidate /= chain[i];
            if (i == linked) {
                // The link points to another place inside the shoot, so only
                // the link check can catch it.
                const fs::path target = real / chain[i];
                // At the last position the link stands for the photo itself and needs a file as
                // its target; at the others it needs a folder.
                if (i + 1 == chain.size()) {
                    writeFile(target, "raw");
                    fs::create_symlink(target, candidate);
                } else {
                    fs::create_directories(target);
                    fs::create_directory_symlink(target, candidate);
                }
                // Remembered before the path grows further, because the error is to name the link
                // and not the whole candidate.
                const fs::path linkPath = candidate;
                // The rest is created through the link, so it really lands below "real". The
                // complete candidate thus exists, and a missing part cannot be the reason for the
                // answer.
                for (std::size_t j = i + 1; j < chain.size(); ++j) {
                    candidate /= chain[j];
                    if (j + 1 == chain.size())
                        writeFile(candidate, "raw");
                    else
                        fs::create_directories(candidate);
                }
                // Confirms that the containment check lets this path through, so the refusal that
                // follows is the link check's own.
                EXPECT_TRUE(ProjectPaths::requireInsideRoot(candidate, root)) << candidate;
                auto refused = ProjectPaths::rejectSymlinkedComponents(root, candidate);
                ASSERT_FALSE(refused) << candidate;
                EXPECT_EQ(refused.error().code, Code::unsafeStoragePath);
                EXPECT_EQ(refused.error().path, linkPath);
                break;
            }
            if (i + 1 == chain.size())
                writeFile(candidate, "raw");
            else
                fs::create_directories(candidate);
        }
    }
}

TEST(RejectSymlinkedComponentsTest, MissingPartsPassAndPlainPathsPass)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    writeFile(root / "a" / "x.ARW", "raw");
    EXPECT_TRUE(ProjectPaths::rejectSymlinkedComponents(root, root / "a" / "x.ARW"));
    EXPECT_TRUE(ProjectPaths::rejectSymlinkedComponents(root, root / "a" / "missing" / "y"));
    // The name is one byte over the usual limit of 255, so nothing can exist under it. It counts
    // as missing and not as an error.
    EXPECT_TRUE(ProjectPaths::rejectSymlinkedComponents(root, root / std::string(256, 'n') / "y"));
    // Without any link, a path that is not below the root is still refused, as it has no
    // components to check.
    EXPECT_FALSE(ProjectPaths::rejectSymlinkedComponents(root, tmp / "elsewhere"));
}

TEST(ResolveRelativePathTest, UnsafeRelativePathsAreRefused)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    // Refused are the empty text, an absolute path, empty components from doubled or trailing
    // slashes, the components "." and "..", and a NUL. "a/../b" would stay inside the root and is
    // refused all the same: the text has to be in plain form, not just lead to a good place.
    const QString refused[] = {"",      "/a",   "a/", "a//b",   "./a",
                               "a/./b", "a/..", "..", "a/../b", QString("a") + QChar(u'\0') + "b"};
    for (const auto &text : refused) {
        auto result = ProjectPaths::resolveRelativePath(text, root);
        ASSERT_FALSE(result) << text.toStdString();
        EXPECT_EQ(result.error().code, Code::invalidRelativePath);
        // The error hands back the text exactly as it was given, the NUL included, so the message
        // can show which entry is meant.
        EXPECT_EQ(result.error().relativePath, text);
    }
}

TEST(ResolveRelativePathTest, PlainRelativePathsResolveBelowTheRoot)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    // Dots are refused only where they make up a whole component. ".hidden" and "...b" are
    // ordinary names, and so is one with a space. None of these files exists, which resolving does
    // not require.
    for (const QString text : {"x.ARW", "a/.hidden", "a/...b", "day 1/IMG_0001.CR3"}) {
        auto result = ProjectPaths::resolveRelativePath(text, root);
        ASSERT_TRUE(result) << text.toStdString();
        EXPECT_EQ(*result, root / text.toStdString());
    }
    // A root with a trailing slash must not leave a doubled slash in the result.
    auto trailingSlashRoot = ProjectPaths::resolveRelativePath("a/x.jpg", root.native() + "/");
    ASSERT_TRUE(trailingSlashRoot);
    EXPECT_EQ(*trailingSlashRoot, root / "a" / "x.jpg");
}

TEST(ResolveRelativePathTest, ALinkLeadingOutOfTheShootIsOutside)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    fs::create_directories(tmp / "outside");
    fs::create_directory_symlink(tmp / "outside", root / "link");
    // The text has a valid form, so the refusal comes from where it leads, and the code is a
    // different one from that of the malformed texts. The path reported is the one through the
    // link, not the place it resolves to.
    auto result = ProjectPaths::resolveRelativePath("link/x.ARW", root);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::pathOutsideProject);
    EXPECT_EQ(result.error().path, root / "link" / "x.ARW");
}

TEST(CheckDatabaseFilesTest, AbsentAndPlainFilesPass)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    const fs::path catalogue = ProjectPaths::cataloguePath(root);
    EXPECT_TRUE(ProjectPaths::checkDatabaseFiles(catalogue, root)) << "nothing exists yet";
    writeFile(catalogue, "db");
    // One companion is present while the others are absent; each is checked on its own and none
    // has to exist.
    writeFile(catalogue.native() + "-wal", "wal");
    EXPECT_TRUE(ProjectPaths::checkDatabaseFiles(catalogue, root));
}

TEST(CheckDatabaseFilesTest, LinkedOrOddCatalogueFilesAreRefused)
{
    // Ways in which a database file can be something other than a regular file with a single name.
    // The suffix in each case says whether the catalogue or one of its companions is affected; the
    // rest of the set stays in order.
    enum class Kind { hardLink, symlink, danglingSymlink, folder };
    struct Case {
        std::string suffix;
        Kind kind;
    } cases[] = {
        {"", Kind::hardLink},    {"-wal", Kind::hardLink}, {"", Kind::symlink},
        {"-wal", Kind::symlink}, {"-shm", Kind::folder},   {"-journal", Kind::danglingSymlink},
        {"-wal", Kind::folder},
    };
    for (const auto &c : cases) {
        TempDir tmp;
        const fs::path root = TestShoot(tmp / "shoot").root();
        const fs::path catalogue = ProjectPaths::cataloguePath(root);
        writeFile(catalogue, "db");
        const fs::path file = catalogue.native() + c.suffix;
        switch (c.kind) {
        case Kind::hardLink:
            // The empty suffix means the catalogue, which was written above. A companion has to be
            // created before it can be given a second name.
            if (!c.suffix.empty())
                writeFile(file, "companion");
            // The second name lies outside the shoot. Writing to the file would change it there
            // too, although its path inside looks right.
            fs::create_hard_link(file, tmp / "second-name");
            break;
        case Kind::symlink:
            // The link needs the catalogue's name, and creating a link fails if the name is taken.
            if (c.suffix.empty())
                fs::remove(catalogue);
            // The target stays inside the shoot, so containment is satisfied and the expected code
            // is unsafeStoragePath, the same as for the other kinds.
            writeFile(root / "elsewhere.db", "db");
            fs::create_symlink(root / "elsewhere.db", file);
            break;
        case Kind::danglingSymlink: fs::create_symlink(root / "not-there", file); break;
        case Kind::folder: fs::create_directories(file); break;
        }
        auto refused = refusal(ProjectPaths::checkDatabaseFiles(catalogue, root));
        EXPECT_EQ(refused.code, Code::unsafeStoragePath) << c.suffix;
        // The companion's own path is reported, not the catalogue's, even though only the
        // catalogue was passed in.
        EXPECT_EQ(refused.path, file) << c.suffix;
        // Removing a catalogue file to have it made anew would lose the
        // catalogue: the working-folder advice is not given for one.
        EXPECT_TRUE(refused.linkedFolder.empty()) << c.suffix;
    }
}

TEST(CheckDatabaseFilesTest, CatalogueOutsideTheRootOrLinkedOutIsRefused)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    auto refused = refusal(ProjectPaths::checkDatabaseFiles(tmp / "project.sqlite", root));
    EXPECT_EQ(refused.code, Code::pathOutsideProject);

    const fs::path catalogue = ProjectPaths::cataloguePath(root);
    writeFile(catalogue, "db");
    // Unlike the links in the test above, this one points out of the shoot, which changes the code
    // to pathOutsideProject. The target does not exist, and the last check makes sure that it was
    // not created.
    fs::create_symlink(tmp / "outside-wal", catalogue.native() + "-wal");
    refused = refusal(ProjectPaths::checkDatabaseFiles(catalogue, root));
    EXPECT_EQ(refused.code, Code::pathOutsideProject);
    EXPECT_EQ(refused.path, catalogue.native() + "-wal");
    EXPECT_TRUE(refused.linkedFolder.empty());
    EXPECT_FALSE(fs::exists(tmp / "outside-wal"));
}

TEST(PrepareWorkingFolderTest, CreatesTheLayoutAndAcceptsItAgain)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    ASSERT_TRUE(ProjectPaths::prepareWorkingFolder(root));
    // symlink_status does not follow links, so a link to a folder would fail here.
    for (auto rel : {".Quillmere", ".Quillmere/previews", ".Quillmere/previews/full", ".Quillmere/previews/compare",
                     ".Quillmere/previews/focus-crops", ".Quillmere/previews/native", ".Quillmere/logs",
                     ".Quillmere/backups", ".Quillmere/backups/xmp-before-sync"})
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / rel))) << rel;
    EXPECT_FALSE(fs::exists(root / ".Quillmere" / "previews" / "ai"));
    // Folders that already exist are accepted, which lets a project be opened again and again.
    EXPECT_TRUE(ProjectPaths::prepareWorkingFolder(root));
}

TEST(PrepareWorkingFolderTest, LinkAtTheWorkingFolderIsRefusedBeforeAnythingIsCreated)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    // The target is outside the shoot here and inside it in the second half. Both are refused
    // before the layout is built, with different codes.
    fs::create_directories(tmp / "target");
    fs::create_directory_symlink(tmp / "target", root / ".Quillmere");
    auto refused = refusal(ProjectPaths::prepareWorkingFolder(root));
    EXPECT_EQ(refused.code, Code::pathOutsideProject) << "the link leads out of the shoot";

    TempDir tmp2;
    const fs::path root2 = TestShoot(tmp2 / "shoot").root();
    fs::create_directories(root2 / "inside");
    fs::create_directory_symlink(root2 / "inside", root2 / ".Quillmere");
    refused = refusal(ProjectPaths::prepareWorkingFolder(root2));
    EXPECT_EQ(refused.code, Code::unsafeStoragePath);
    EXPECT_EQ(refused.path, root2 / ".Quillmere");
    // Following the link would have put the previews, logs and backups folders in here.
    EXPECT_TRUE(fs::is_empty(root2 / "inside"));
}

TEST(PrepareWorkingFolderTest, LinkDeeperInTheLayoutIsRefused)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    fs::create_directories(root / ".Quillmere" / "previews");
    fs::create_directories(root / "elsewhere");
    // The two levels above are real folders, so checking the working folder alone would not be
    // enough; the link is found when its own level is reached.
    fs::create_directory_symlink(root / "elsewhere", root / ".Quillmere" / "previews" / "full");
    auto refused = refusal(ProjectPaths::prepareWorkingFolder(root));
    EXPECT_EQ(refused.code, Code::unsafeStoragePath);
    EXPECT_EQ(refused.path, root / ".Quillmere" / "previews" / "full");
    // Set for a folder of the layout, in contrast to the database files: the message can then
    // advise replacing the link, as an empty folder may take its place.
    EXPECT_EQ(refused.linkedFolder, root / ".Quillmere" / "previews" / "full");
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST(PrepareWorkingFolderTest, FileInTheWayFailsWithTheSystemError)
{
    TempDir tmp;
    const fs::path root = TestShoot(tmp / "shoot").root();
    // A regular file holds the name of a folder in the layout. No rule about paths is broken, so
    // the error is the system's ENOTDIR with the path that caused it. The folders made before it
    // are not taken back.
    writeFile(root / ".Quillmere" / "logs", "not a folder");
    auto result = ProjectPaths::prepareWorkingFolder(root);
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<PosixError>(result.error()));
    EXPECT_EQ(std::get<PosixError>(result.error()).code, ENOTDIR);
    EXPECT_EQ(std::get<PosixError>(result.error()).path, root / ".Quillmere" / "logs");
    // What came before the failure stays.
    EXPECT_TRUE(fs::is_directory(root / ".Quillmere" / "previews" / "native"));
}

TEST(PrepareWorkingFolderTest, MissingShootFolderIsNotCreated)
{
    TempDir tmp;
    // Only the working folder is created, never the shoot itself. Making it would turn a mistyped
    // path or a drive that is not connected into an empty project.
    auto result = ProjectPaths::prepareWorkingFolder(tmp / "gone");
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<PosixError>(result.error()));
    EXPECT_EQ(std::get<PosixError>(result.error()).code, ENOENT);
    EXPECT_FALSE(fs::exists(tmp / "gone"));
}
