/*
 * Offers the scanner's entry points and matches photographs with their XMP sidecars. Both scan
 * overloads end in ScanWalk, which does the walking. For sidecars, sidecarIndex lists the folders
 * of the given photographs and groups what it finds by folder and name stem, and sidecarPath
 * consults that index when a direct look on disk finds nothing. Paths are standardised before keys
 * are built, so different spellings of a folder can meet.
 */
#include "scanning/FileScanner.h"
#include "scanning/ScanWalk.h"

#include "files/CancelToken.h"
#include "files/NoFollowWalk.h"
#include "files/ProjectPaths.h"
#include "platform/ErrorVariant.h"
#include "platform/FileDescriptor.h"
#include "platform/PathForms.h"
#include "scanning/ScanNames.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

namespace quillmere {

QString FileScannerError::message() const
{
    switch (code) {
    case Code::rootDoesNotExist: return QStringLiteral("Folder does not exist: ") + displayPath(root);
    case Code::notADirectory: return QStringLiteral("Not a folder: ") + displayPath(root);
    case Code::rootIsSymbolicLink: return QStringLiteral("Folder is a symbolic link: ") + displayPath(root);
    case Code::cancelled: return QStringLiteral("Scan was cancelled");
    }
    return {};
}

bool ScanResult::sawEverything() const
{
    // Only walk issues count: issues of another kind leave the answer true, as does an empty list.
    return std::none_of(
        issues.begin(), issues.end(), [](const ScanIssue &issue) { return issue.kind == ScanIssue::Kind::walk; });
}

std::vector<DiscoveredFile> ScanResult::jpegFiles() const
{
    std::vector<DiscoveredFile> jpegs;
    for (const auto &file : files)
        if (supportedJPEGExtensions().contains(file.fileExtension.toLower()))
            jpegs.push_back(file);
    return jpegs;
}

std::expected<ScanResult, FileScannerError> FileScanner::scan(const std::filesystem::path &root,
                                                              const QSet<QString> &excludedCompanionPaths,
                                                              const Progress &progress, const CancelToken &cancelToken)
{
    // The token is captured by reference and asked again at each check, so a cancellation during
    // the scan is noticed.
    return scan(
        root, excludedCompanionPaths, progress, [&cancelToken] { return cancelToken.isCancelled(); });
}

// Uses the same keyFor and stemOf as sidecarIndex, so a photograph and a sidecar in one folder can
// share a key.
std::string FileScanner::pairingKey(const std::filesystem::path &file)
{
    const std::filesystem::path standard = standardizedPath(file);
    return keyFor(standard.parent_path().native(), stemOf(standard.filename().native()));
}

std::expected<ScanResult, FileScannerError> FileScanner::scan(const std::filesystem::path &root,
                                                              const QSet<QString> &excludedCompanionPaths,
                                                              const Progress &progress, const CancelCheck &isCancelled)
{
    // The explicit return type makes the lambda hand out the caller's set by reference; without
    // it, each call would copy the set.
    return ScanWalk::scan(
        root, [&excludedCompanionPaths]() -> const QSet<QString> & { return excludedCompanionPaths; }, progress,
        isCancelled);
}

std::optional<std::filesystem::path> FileScanner::indexedSidecar(const std::filesystem::path &source,
                                                                 const SidecarIndex &index)
{
    const std::filesystem::path standard = standardizedPath(source);
    return sidecarIn(standard.parent_path().native(), standard.filename().native(), index);
}

SidecarIndex FileScanner::sidecarIndex(const std::vector<std::filesystem::path> &sources)
{
    SidecarIndex index;
    std::unordered_set<std::string> seen;
    for (const auto &source : sources) {
        const std::string folder = standardizedPath(source).parent_path().native();
        // Ten photographs in one folder cause one listing. The folder is noted before it is
        // opened, so one that fails is not tried again.
        if (!seen.insert(folder).second)
            continue;
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        auto listed = ListedFolder::list(fd, folder);
        if (!listed)
            continue;
        for (const FolderEntry &entry : listed->entries()) {
            // Hidden names are passed over, such as "._IMG_1.xmp", and so are names that are not
            // valid UTF-8.
            if (entry.name.front() == '.' || !isValidUTF8(entry.name)
                || extensionOf(entry.name) != QLatin1String("xmp"))
                continue;
            // Several sidecars can fall under one key, so each is appended and none replaces
            // another.
            index[keyFor(folder, stemOf(entry.name))].emplace_back(joinPath(folder, entry.name));
        }
    }
    return index;
}

std::filesystem::path FileScanner::sidecarPath(const std::filesystem::path &source, const SidecarIndex &index)
{
    const std::filesystem::path standard = standardizedPath(source);
    const auto names = wantedSidecarNames(standard.filename().native());
    for (const auto &name : names) {
        const std::filesystem::path candidate = standard.parent_path() / name;
        struct stat st {};
        // The disk is asked before the index, so a sidecar written after the index was built is
        // still found. lstat looks at the entry itself, so a link counts even when its target is
        // gone.
        if (::lstat(candidate.c_str(), &st) == 0)
            return candidate;
    }
    if (auto found = indexedSidecar(standard, index))
        return *found;
    // With no sidecar found, the first wanted name is returned, so a caller cannot take the result
    // as proof that the file exists.
    return standard.parent_path() / names.front();
}

} // namespace quillmere
