#pragma once

#include "platform/PosixError.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace quillmere {

// The companion plug-in shipped beside the program: the folder
// Quillmere.lrplugin of twelve named files. A package is known by its
// content alone (packageID hashes names, lengths and bytes), and every read
// is safe against links and against files that change while read.
namespace LightroomPluginPackage {

inline constexpr char folderName[] = "Quillmere.lrplugin";
// Ascending byte order: also the order of hashing, reading and writing.
inline constexpr std::array<const char *, 12> fileNames = {
    "ChooseHandoff.lua", "Get.lua",    "Handoff.lua", "HandoffIO.lua",  "Import.lua",   "Info.lua",
    "JSON.lua",          "Plugin.lua", "Ratings.lua", "SDKAdapter.lua", "Transfer.lua", "Undo.lua",
};
inline constexpr qint64 fileByteLimit = 1'048'576;
// A listing stops here: no folder of a package or copy is read further.
inline constexpr std::size_t entryNameLimit = 14;

inline constexpr char missingPackageMessage[] =
    "This build does not include the Lightroom companion. Quillmere and the XMP workflow still work without it. Use "
    "a build with the companion included, or follow the manual guide.";
inline constexpr char modifiedCopyMessage[] =
    "An existing plug-in copy is incomplete or has been modified. It has been left untouched. Use Show installation "
    "folder to inspect it; move that copy aside before retrying, or keep using your existing Lightroom installation.";
inline constexpr char unexpectedFilesMessage[] =
    "The plug-in package has missing or unexpected files. Nothing was replaced. Use an intact Quillmere build or "
    "inspect the existing installation folder.";
inline constexpr char changedMessage[] = "The plug-in changed during verification. Try again using an intact copy.";
inline constexpr char movedMessage[] =
    "The prepared plug-in moved before verification. Nothing was registered in Lightroom. Try setup again.";

// Every refusal of the package and the installer, in the words shown.
struct Failure {
    QString text;

    QString message() const { return text; }
    friend bool operator==(const Failure &, const Failure &) = default;
};

using Error = std::variant<Failure, PosixError>;

// File name to bytes, for the twelve files.
using Contents = std::map<std::string, QByteArray>;

struct Loaded {
    Contents contents;
    std::string packageID;
};

// An installation's outcome: the Quillmere.lrplugin folder, and whether a
// copy already there (or published meanwhile by another process) was used.
struct Result {
    std::filesystem::path folder;
    bool reused = false;
};

// Lower-case hex SHA-256 over "<name bytes>:<name>:<size>:" and the bytes of
// each file in list order.
std::string packageID(const Contents &contents);

// Reads the package folder at source (not through a link) and names it.
[[nodiscard]] std::expected<Loaded, Error> load(const std::optional<std::filesystem::path> &source);

// The twelve files of the package folder open at dir.
[[nodiscard]] std::expected<Contents, Error> readFiles(int dir);

// The entry names of the folder open at dir, without ".", ".." and
// ".DS_Store"; refused at the fourteenth name.
[[nodiscard]] std::expected<std::set<std::string>, Error> listEntries(int dir);

// Fails unless the package-ID folder open at dir holds exactly
// Quillmere.lrplugin with exactly the expected files, byte for byte.
[[nodiscard]] std::expected<void, Error> verifyInstalledCopy(const Contents &expected, int dir);

// The sentence of any error here.
QString description(const Error &error);

} // namespace LightroomPluginPackage

} // namespace quillmere
