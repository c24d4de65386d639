// The plug-in package read from real folders: its identifier against a
// reference digest of the framing, the name and size limits, links in place
// of files or folders, and the package the build ships.

#include "files/NoFollowDirectory.h"
#include "fixtures/TempDir.h"
#include "handoff/LightroomPluginInstaller.h"
#include "handoff/LightroomPluginPackage.h"
#include "handoff/PluginPackageSupport.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;
namespace Package = LightroomPluginPackage;

// Computes the identifier separately from the package code, so that a change to either one shows.
// For each file it hashes the name's length in bytes, the name, the content's length and the
// content, with a colon after each of the first three. The lengths fix where each part ends, so
// bytes cannot pass from one file to the next unnoticed.
std::string referenceID(const Package::Contents &contents)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const auto &[name, bytes] : contents) { // std::map: ascending byte order
        hash.addData(QByteArray::number(qsizetype(name.size())) + ':' + QByteArray::fromStdString(name) + ':'
                     + QByteArray::number(bytes.size()) + ':');
        hash.addData(bytes);
    }
    return hash.result().toHex().toStdString();
}

QString messageOf(const Package::Error &error)
{
    return Package::description(error);
}

// The fixture only names the package folder; each test writes the package it needs before calling
// load().
class PluginPackageTest : public ::testing::Test {
protected:
    std::expected<Package::Loaded, Package::Error> load() { return Package::load(folder); }

    TempDir dir{"quillmere-plugin-package"};
    // Initialised from dir, so it must stay declared after it.
    fs::path folder = dir / "Quillmere.lrplugin";
};

TEST_F(PluginPackageTest, IdentifierIsTheDigestOfTheFraming)
{
    const Package::Contents contents = samplePluginContents();
    writePluginPackage(folder, contents);
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << messageOf(loaded.error()).toStdString();
    EXPECT_EQ(loaded->contents, contents);
    EXPECT_EQ(loaded->packageID, referenceID(contents));
    // SHA-256 gives 32 bytes, hence 64 hex digits.
    EXPECT_EQ(loaded->packageID.size(), 64u);

    // The framing of one file, spelt out.
    Package::Contents one = contents;
    one["Get.lua"] = QByteArray(900, 'x');
    // Repeats the digest with a literal prefix for Get.lua: 7 is the length of its name and 900
    // the size of its content. A mistake in how referenceID() turns numbers into text would show
    // up here.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const auto &[name, bytes] : one) {
        if (name == "Get.lua")
            hash.addData(QByteArray("7:Get.lua:900:"));
        else
            hash.addData(QByteArray::number(qsizetype(name.size())) + ':' + QByteArray::fromStdString(name) + ':'
                         + QByteArray::number(bytes.size()) + ':');
        hash.addData(bytes);
    }
    // packageID() works on the map alone, so this content need not be written to disk.
    EXPECT_EQ(Package::packageID(one), hash.result().toHex().toStdString());
}

TEST_F(PluginPackageTest, EveryChangeOfContentChangesTheIdentifier)
{
    const Package::Contents base = samplePluginContents();
    const std::string id = Package::packageID(base);

    Package::Contents edited = base;
    // Replaces one byte and keeps the length, so only the content can make the difference.
    edited["Undo.lua"][0] = '#';
    Package::Contents swapped = base;
    // Names and contents are the same as a set; the identifier must depend on which content
    // belongs to which name.
    std::swap(swapped["Get.lua"], swapped["Handoff.lua"]);
    // The last byte of one file moved to the start of the next.
    Package::Contents moved = base;
    // Read before chop() removes it. The contents of the two files joined together are unchanged
    // by the move, so it is the framing between them that sets the identifiers apart.
    const char last = moved["Get.lua"].back();
    moved["Get.lua"].chop(1);
    moved["Handoff.lua"].prepend(last);
    for (const Package::Contents &changed : {edited, swapped, moved})
        EXPECT_NE(Package::packageID(changed), id);
}

TEST_F(PluginPackageTest, NamesAndSizesOfTheFolder)
{
    // Each change is applied to a fresh, valid package; failure holds the exact message expected,
    // or nothing if the package must still load.
    struct Case {
        const char *what;
        std::function<void(const fs::path &)> change;
        std::optional<QString> failure; // none: loads
    };
    const QString unexpected = QString::fromUtf8(Package::unexpectedFilesMessage);
    const QString modified = QString::fromUtf8(Package::modifiedCopyMessage);
    // Twelve names are expected. One too many or too few gives the unexpected-files message, while
    // two too many gives the modified-copy message. The size limit is inclusive: 1,048,576 bytes
    // load and one more is refused.
    const std::vector<Case> cases = {
        {"thirteen names", [](const fs::path &f) { writeBytes(f / "Extra.lua", "x"); }, unexpected},
        {"fourteen names",
         [](const fs::path &f) {
             writeBytes(f / "Extra.lua", "x");
             writeBytes(f / "More.lua", "x");
         },
         modified},
        {"eleven names", [](const fs::path &f) { fs::remove(f / "Undo.lua"); }, unexpected},
        {"a folder in place of a file",
         [](const fs::path &f) {
             // The name stays, so the count is still twelve and the failure has to come from the
             // entry's kind, which is why the message names the file.
             fs::remove(f / "Undo.lua");
             fs::create_directory(f / "Undo.lua");
         },
         QStringLiteral("The plug-in contains an invalid, empty or oversized resource: Undo.lua.")},
        {"an empty Get.lua", [](const fs::path &f) { writeBytes(f / "Get.lua", {}); },
         QStringLiteral("The plug-in contains an invalid, empty or oversized resource: Get.lua.")},
        {"Get.lua of exactly 1 MiB", [](const fs::path &f) { writeBytes(f / "Get.lua", QByteArray(1'048'576, 'a')); },
         std::nullopt},
        {"Get.lua one byte over 1 MiB",
         [](const fs::path &f) { writeBytes(f / "Get.lua", QByteArray(1'048'577, 'a')); },
         QStringLiteral("The plug-in contains an invalid, empty or oversized resource: Get.lua.")},
        {"a .DS_Store beside twelve files", [](const fs::path &f) { writeBytes(f / ".DS_Store", "finder"); },
         std::nullopt},
        {"a .DS_Store beside thirteen names",
         [](const fs::path &f) {
             // Fourteen entries on disk, yet the message is the one for thirteen: .DS_Store is
             // left out of the count.
             writeBytes(f / ".DS_Store", "finder");
             writeBytes(f / "Extra.lua", "x");
         },
         unexpected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the former case added, such as Extra.lua, which writing the package again
        // would not remove.
        fs::remove_all(folder);
        writePluginPackage(folder, samplePluginContents());
        c.change(folder);
        auto loaded = load();
        if (c.failure) {
            ASSERT_FALSE(loaded.has_value());
            // Faults in the package's content are reported as Failure, as distinct from the
            // PosixError that the link test expects from the system.
            ASSERT_TRUE(std::holds_alternative<Package::Failure>(loaded.error()))
                << messageOf(loaded.error()).toStdString();
            EXPECT_EQ(messageOf(loaded.error()), *c.failure);
        } else {
            ASSERT_TRUE(loaded.has_value()) << messageOf(loaded.error()).toStdString();
        }
    }
}

TEST_F(PluginPackageTest, DSStoreDoesNotEnterTheIdentifier)
{
    const Package::Contents contents = samplePluginContents();
    writePluginPackage(folder, contents);
    writeBytes(folder / ".DS_Store", "finder state");
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value());
    // The reference is computed without .DS_Store, so equality shows that Finder's file has no
    // influence on the identifier.
    EXPECT_EQ(loaded->packageID, referenceID(contents));
    EXPECT_EQ(loaded->contents.size(), 12u);
}

TEST_F(PluginPackageTest, LinksAreNeverFollowed)
{
    writePluginPackage(folder, samplePluginContents());
    // The target is an ordinary, non-empty file, so the link itself is the only reason left for
    // refusing the package.
    const fs::path elsewhere = dir / "elsewhere.lua";
    writeBytes(elsewhere, "return {}\n");
    fs::remove(folder / "JSON.lua");
    fs::create_symlink(elsewhere, folder / "JSON.lua");
    auto loaded = load();
    ASSERT_FALSE(loaded.has_value());
    ASSERT_TRUE(std::holds_alternative<PosixError>(loaded.error()));
    // ELOOP is what opening a symbolic link with O_NOFOLLOW reports.
    EXPECT_EQ(std::get<PosixError>(loaded.error()).code, ELOOP);

    // The package folder itself behind a link.
    fs::remove(folder / "JSON.lua");
    // The link was removed first, so this puts a plain file in its place and makes the package
    // valid again for the second half.
    writeBytes(folder / "JSON.lua", "return {}\n");
    const fs::path linked = dir / "Linked.lrplugin";
    fs::create_directory_symlink(folder, linked);
    auto throughLink = Package::load(linked);
    ASSERT_FALSE(throughLink.has_value());
    // Only the kind of error is checked here, not its code.
    EXPECT_TRUE(std::holds_alternative<PosixError>(throughLink.error()));
    // The same folder loads by its real path, which shows that the link caused the refusal above.
    EXPECT_TRUE(Package::load(folder).has_value());
}

TEST_F(PluginPackageTest, NoPackageInTheBuild)
{
    // An empty optional stands for a build without a package and gives a message of its own, not a
    // system error.
    auto loaded = Package::load(std::nullopt);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(messageOf(loaded.error()), QString::fromUtf8(Package::missingPackageMessage));
}

TEST_F(PluginPackageTest, VerifyingACopyComparesEveryByteAndTheFolderNames)
{
    const Package::Contents contents = samplePluginContents();
    const fs::path copy = dir / "copy";
    writePluginPackage(copy / "Quillmere.lrplugin", contents);
    // Opens the folder anew on each call, so every check sees the files as they are at that
    // moment. The descriptor is that of the folder around Quillmere.lrplugin, not of the plug-in
    // folder itself.
    const auto verify = [&]() -> std::expected<void, Package::Error> {
        return withNoFollowDirectory(copy, {}, false, false, [&](int fd) -> std::expected<void, Package::Error> {
            return Package::verifyInstalledCopy(contents, fd);
        });
    };
    EXPECT_TRUE(verify().has_value());
    // Finder may leave its file at either level; neither one makes the copy count as modified.
    writeBytes(copy / ".DS_Store", "x");
    writeBytes(copy / "Quillmere.lrplugin" / ".DS_Store", "x");
    EXPECT_TRUE(verify().has_value());

    Package::Contents other = contents;
    // One byte changes and the size does not, so comparing names and sizes alone would miss it.
    other["Ratings.lua"][5] = 'Z';
    writeBytes(copy / "Quillmere.lrplugin" / "Ratings.lua", other["Ratings.lua"]);
    ASSERT_FALSE(verify().has_value());
    EXPECT_EQ(messageOf(verify().error()), QString::fromUtf8(Package::modifiedCopyMessage));
    // Puts the right content back, so that the stray file below is the only difference left.
    writeBytes(copy / "Quillmere.lrplugin" / "Ratings.lua", contents.at("Ratings.lua"));

    // Lies beside the plug-in folder, not in it: the outer folder's names are checked too.
    writeBytes(copy / "notes.txt", "mine");
    ASSERT_FALSE(verify().has_value());
    EXPECT_EQ(messageOf(verify().error()), QString::fromUtf8(Package::modifiedCopyMessage));
}

TEST(ShippedPluginPackage, HoldsTheTwelveFilesAndLoads)
{
    // Built from the binary folder in the same way as in the plug-in's Lua tests, so both look at
    // the same package.
    const fs::path shipped = fs::path(QUILLMERE_BIN_DIR) / ".." / "share" / "quillmere" / "Quillmere.lrplugin";
    auto loaded = Package::load(shipped);
    ASSERT_TRUE(loaded.has_value()) << Package::description(loaded.error()).toStdString();
    EXPECT_EQ(loaded->packageID, referenceID(loaded->contents));
    // The build tree holds what the sources hold.
    const fs::path sources = fs::path(QUILLMERE_SOURCE_DIR) / "resources" / "Quillmere.lrplugin";
    // Equal identifiers mean equal names and bytes in all files, so a build folder left behind by
    // a change to the sources fails here.
    auto fromSources = Package::load(sources);
    ASSERT_TRUE(fromSources.has_value()) << Package::description(fromSources.error()).toStdString();
    EXPECT_EQ(fromSources->packageID, loaded->packageID);
}

} // namespace
} // namespace quillmere
