#pragma once

#include "files/PreviewStorageTier.h"
#include "files/ProjectServiceError.h"
#include "platform/PosixError.h"

#include <QString>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere {

// The path checks that come before every file access below a shoot folder, and
// the layout of the hidden working folder; free functions, without state.
namespace ProjectPaths {

// A refusal of the checks, or a system file error passed on unchanged.
using PathError = std::variant<ProjectServiceError, PosixError>;

// Working-folder layout, relative to the shoot folder.
inline constexpr std::string_view workingFolderName = ".Quillmere";
inline constexpr std::string_view catalogueFileName = "project.sqlite";
inline constexpr std::string_view sessionLockFileName = "session.lock";
// The folders an opening creates, in the order it creates them.
inline constexpr std::array<std::string_view, 8> workingFolders = {
    ".Quillmere",
    ".Quillmere/previews",
    ".Quillmere/previews/full",
    ".Quillmere/previews/compare",
    ".Quillmere/previews/focus-crops",
    ".Quillmere/previews/native",
    ".Quillmere/logs",
    ".Quillmere/backups/xmp-before-sync",
};
// The folder of each preview tier, relative to the shoot folder: the
// previews folder and the tier's own name.
inline constexpr std::string_view previewsFolder = ".Quillmere/previews";
std::filesystem::path previewTierFolder(PreviewStorageTier tier);
// The same below root.
std::filesystem::path previewTierFolderPath(const std::filesystem::path &root, PreviewStorageTier tier);
// The tiers a preview run writes, in the order the working folder lists them.
inline constexpr std::array<PreviewStorageTier, 4> generatedPreviewTiers = {
    PreviewStorageTier::screen, PreviewStorageTier::compare, PreviewStorageTier::focus, PreviewStorageTier::native};
static_assert(workingFolders[2].ends_with(toString(PreviewStorageTier::screen))
              && workingFolders[3].ends_with(toString(PreviewStorageTier::compare))
              && workingFolders[4].ends_with(toString(PreviewStorageTier::focus))
              && workingFolders[5].ends_with(toString(PreviewStorageTier::native))
              && workingFolders[1] == previewsFolder);

// SQLite keeps these beside the catalogue, named by appending to its name.
inline constexpr std::array<std::string_view, 3> catalogueCompanionSuffixes = {"-wal", "-shm", "-journal"};

std::filesystem::path workingFolderPath(const std::filesystem::path &root);
std::filesystem::path cataloguePath(const std::filesystem::path &root);
std::filesystem::path sessionLockPath(const std::filesystem::path &root);

// Refuses a candidate that does not lie strictly below root, judged both on the
// paths as written and with the links of their existing parts resolved, so a
// link that leads out of the shoot is caught. Missing candidates are fine.
// Error: pathOutsideProject with the candidate as given.
[[nodiscard]] std::expected<void, ProjectServiceError> requireInsideRoot(const std::filesystem::path &candidate,
                                                                         const std::filesystem::path &root);

// Refuses a candidate reached through a symbolic link anywhere below root (its
// last component included, a dangling link too). Error: unsafeStoragePath with
// the first path that is a link.
[[nodiscard]] std::expected<void, ProjectServiceError>
rejectSymlinkedComponents(const std::filesystem::path &root, const std::filesystem::path &candidate);

// The path guard: requireInsideRoot, then rejectSymlinkedComponents.
[[nodiscard]] std::expected<void, ProjectServiceError> pathGuard(const std::filesystem::path &candidate,
                                                                 const std::filesystem::path &root);

// Turns a relative path read from the catalogue into the file below root, or
// refuses it (invalidRelativePath for an empty, absolute, ".", ".."-holding,
// empty-component or NUL-holding path, or one that does not map back to
// itself; pathOutsideProject with the joined path).
[[nodiscard]] std::expected<std::filesystem::path, ProjectServiceError>
resolveRelativePath(const QString &relativePath, const std::filesystem::path &root);

// For a catalogued relative path that resolveRelativePath refuses as outside
// the project: the first item on its way below root that is a symbolic link
// now (a card folder moved away and linked back, as people do), when the path
// is otherwise sound. Its photographs are unreachable, not unsafe: they count
// as missing, and the rest of the project stays usable. None for a path that
// is refused for any other reason.
std::optional<std::filesystem::path> linkOnTheWay(const QString &relativePath, const std::filesystem::path &root);

// "The folder “card1” is a symbolic link, ..." for the links found by
// linkOnTheWay, named relative to root in the order given; empty for none.
QString linkedFoldersSentence(const std::vector<std::filesystem::path> &links, const std::filesystem::path &root);

// The catalogue and its "-wal", "-shm" and "-journal" companions must each be
// absent or a plain regular file with a single link.
[[nodiscard]] std::expected<void, PathError> checkDatabaseFiles(const std::filesystem::path &catalogue,
                                                                const std::filesystem::path &root);

// Creates the working folder and its sub-folders (existing ones are kept), each
// required to be a real folder, never a link. The shoot folder itself must exist.
[[nodiscard]] std::expected<void, PathError> prepareWorkingFolder(const std::filesystem::path &root);

} // namespace ProjectPaths

} // namespace quillmere
