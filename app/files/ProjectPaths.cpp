#include "files/ProjectPaths.h"

#include "files/SourceFileIdentity.h"
#include "platform/FileDescriptor.h"
#include "platform/PathForms.h"

#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <string>

namespace quillmere::ProjectPaths {

namespace {

bool existsFollowingLinks(const std::filesystem::path &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isSymbolicLink(const std::filesystem::path &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> splitNonEmpty(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Creates the folder chain rel below root one level at a time, never following a
// link below root, so a link slipped in between the checks is not written through.
[[nodiscard]] std::expected<void, PosixError> createFolderChain(const std::filesystem::path &root, std::string_view rel)
{
    FileDescriptor current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current)
        return std::unexpected(PosixError::current(root));
    std::filesystem::path reached = root;
    for (const auto &part : splitNonEmpty(rel)) {
        reached /= part;
        if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(PosixError::current(reached));
        FileDescriptor next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return std::unexpected(PosixError::current(reached));
        current = std::move(next);
    }
    return {};
}

} // namespace

std::filesystem::path previewTierFolder(PreviewStorageTier tier)
{
    return std::filesystem::path(previewsFolder) / toString(tier);
}

std::filesystem::path previewTierFolderPath(const std::filesystem::path &root, PreviewStorageTier tier)
{
    return root / previewTierFolder(tier);
}

std::filesystem::path workingFolderPath(const std::filesystem::path &root)
{
    return root / workingFolderName;
}

std::filesystem::path cataloguePath(const std::filesystem::path &root)
{
    return workingFolderPath(root) / catalogueFileName;
}

std::filesystem::path sessionLockPath(const std::filesystem::path &root)
{
    return workingFolderPath(root) / sessionLockFileName;
}

std::expected<void, ProjectServiceError> requireInsideRoot(const std::filesystem::path &candidate,
                                                           const std::filesystem::path &root)
{
    const std::filesystem::path standardCandidate = standardizedPath(candidate);
    const std::filesystem::path standardRoot = standardizedPath(root);
    // The root is never inside itself, "/" included.
    if (!standardCandidate.native().starts_with(descendantPrefix(standardRoot)) || standardCandidate == standardRoot)
        return std::unexpected(ProjectServiceError::pathOutsideProject(candidate));

    const std::filesystem::path resolvedRoot = resolvingSymlinksInPath(standardRoot);

    // Resolve only the part that exists; a file about to be created is judged
    // by the folder it will be created in.
    std::filesystem::path cursor = standardCandidate;
    std::deque<std::string> missing;
    for (;;) {
        if (cursor == standardRoot || existsFollowingLinks(cursor) || isSymbolicLink(cursor))
            break;
        const std::filesystem::path parent = cursor.parent_path();
        if (parent == cursor)
            break;
        missing.push_front(cursor.filename().native());
        cursor = parent;
    }
    std::filesystem::path effective = resolvingSymlinksInPath(cursor);
    for (const auto &part : missing)
        effective /= part;
    effective = standardizedPath(effective);

    if (!effective.native().starts_with(descendantPrefix(resolvedRoot)))
        return std::unexpected(ProjectServiceError::pathOutsideProject(candidate));
    return {};
}

std::expected<void, ProjectServiceError> rejectSymlinkedComponents(const std::filesystem::path &root,
                                                                   const std::filesystem::path &candidate)
{
    const std::filesystem::path standardRoot = standardizedPath(root);
    const std::filesystem::path standardCandidate = standardizedPath(candidate);
    // Meant to follow requireInsideRoot; a candidate that is not below the root
    // cannot be checked against it and is refused rather than misread.
    if (standardCandidate != standardRoot && !standardCandidate.native().starts_with(descendantPrefix(standardRoot)))
        return std::unexpected(ProjectServiceError::unsafeStoragePath(candidate));

    const std::string_view below = std::string_view(standardCandidate.native()).substr(standardRoot.native().size());
    std::filesystem::path built = standardRoot;
    for (const auto &part : splitNonEmpty(below)) {
        built /= part;
        struct stat st {};
        if (::lstat(built.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                break; // nothing deeper can exist either
            continue;
        }
        if (S_ISLNK(st.st_mode))
            return std::unexpected(ProjectServiceError::unsafeStoragePath(built));
    }
    return {};
}

namespace {

// The usual case, a file below the root with no link among the components
// below it, needs one look at each of those components: with no link there,
// resolving the candidate gives the resolved root followed by the same names,
// so it lies inside the root. Resolving the root and the candidate in full
// costs a look at every component of both, for every file of a scan. Any
// other case (a link, a component that cannot be looked at, a candidate not
// below the root) is left to the full checks, which name the exact error.
bool plainlyInside(const std::filesystem::path &candidate, const std::filesystem::path &root)
{
    const std::filesystem::path standardRoot = standardizedPath(root);
    const std::filesystem::path standardCandidate = standardizedPath(candidate);
    if (standardCandidate == standardRoot || !standardCandidate.native().starts_with(descendantPrefix(standardRoot)))
        return false;
    const std::string &full = standardCandidate.native();
    // Where the separator after the root sits; "/" is its own separator.
    std::size_t end = standardRoot.native() == "/" ? 0 : standardRoot.native().size();
    std::string built;
    built.reserve(full.size());
    while (end < full.size()) {
        const std::size_t start = end + 1;
        end = full.find('/', start);
        if (end == std::string::npos)
            end = full.size();
        if (end == start)
            continue;
        built.assign(full, 0, end);
        struct stat st {};
        if (::lstat(built.c_str(), &st) != 0)
            return errno == ENOENT || errno == ENOTDIR; // nothing deeper exists to be a link
        if (S_ISLNK(st.st_mode))
            return false;
    }
    return true;
}

// Whether rel names a folder of the working-folder layout (".Quillmere/backups"
// included, which is made as the parent of one).
bool isLayoutFolder(std::string_view rel)
{
    for (auto folder : workingFolders)
        if (folder == rel || (folder.starts_with(rel) && folder[rel.size()] == '/'))
            return true;
    return false;
}

// The first folder of the working-folder layout on the way to candidate, or
// candidate itself, that is a symbolic link; empty when there is none.
std::filesystem::path linkedWorkingFolder(const std::filesystem::path &root, const std::filesystem::path &candidate)
{
    const std::filesystem::path standardRoot = standardizedPath(root);
    const std::filesystem::path standardCandidate = standardizedPath(candidate);
    if (!standardCandidate.native().starts_with(descendantPrefix(standardRoot)))
        return {};
    const std::string_view below = std::string_view(standardCandidate.native()).substr(standardRoot.native().size());
    std::string rel;
    for (const auto &part : splitNonEmpty(below)) {
        rel += rel.empty() ? part : "/" + part;
        if (!isLayoutFolder(rel))
            return {};
        if (isSymbolicLink(standardRoot / rel))
            return standardRoot / rel;
    }
    return {};
}

// A refusal on the way to a working folder or catalogue file names the
// working folder that is a link, so its message can tell the user what to fix.
ProjectServiceError naming(ProjectServiceError error, const std::filesystem::path &root,
                           const std::filesystem::path &candidate)
{
    error.linkedFolder = linkedWorkingFolder(root, candidate);
    return error;
}

} // namespace

std::expected<void, ProjectServiceError> pathGuard(const std::filesystem::path &candidate,
                                                   const std::filesystem::path &root)
{
    if (plainlyInside(candidate, root))
        return {};
    if (auto inside = requireInsideRoot(candidate, root); !inside)
        return inside;
    return rejectSymlinkedComponents(root, candidate);
}

std::expected<std::filesystem::path, ProjectServiceError> resolveRelativePath(const QString &relativePath,
                                                                              const std::filesystem::path &root)
{
    const auto refuse = [&] { return std::unexpected(ProjectServiceError::invalidRelativePath(relativePath)); };
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/')))
        return refuse();
    // A NUL would end the path early at the system call and name another file.
    if (relativePath.contains(QChar(u'\0')))
        return refuse();
    for (const auto &part : relativePath.split(QLatin1Char('/'), Qt::KeepEmptyParts))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return refuse();

    const std::string text = relativePath.toStdString();
    const std::filesystem::path joined = standardizedPath(root / text);
    if (auto inside = requireInsideRoot(joined, root); !inside)
        return std::unexpected(inside.error());
    if (rootRelativePath(joined.native(), root.native()) != text)
        return refuse();
    return joined;
}

std::optional<std::filesystem::path> linkOnTheWay(const QString &relativePath, const std::filesystem::path &root)
{
    auto resolved = resolveRelativePath(relativePath, root);
    if (resolved || resolved.error().code != ProjectServiceError::Code::pathOutsideProject)
        return std::nullopt;
    // The text passed every check of its own (those come first); only the
    // folder as it is now leads out. Judged on the joined path as written.
    const std::filesystem::path joined = standardizedPath(root / relativePath.toStdString());
    if (rootRelativePath(joined.native(), root.native()) != relativePath.toStdString())
        return std::nullopt;
    auto unlinked = rejectSymlinkedComponents(root, joined);
    if (unlinked || unlinked.error().code != ProjectServiceError::Code::unsafeStoragePath)
        return std::nullopt;
    const std::filesystem::path link = unlinked.error().path;
    if (link == standardizedPath(root) || !link.native().starts_with(descendantPrefix(standardizedPath(root))))
        return std::nullopt;
    return link;
}

QString linkedFoldersSentence(const std::vector<std::filesystem::path> &links, const std::filesystem::path &root)
{
    if (links.empty())
        return {};
    QStringList names;
    for (const std::filesystem::path &link : links)
        names << QStringLiteral("“%1”").arg(QFile::decodeName(
            QByteArray::fromStdString(rootRelativePath(link.native(), standardizedPath(root).native()))));
    const QString list = names.join(QStringLiteral(", "));
    return links.size() == 1
        ? QStringLiteral("%1 is a symbolic link, and Quillmere never follows a link out of the project folder, so the "
                         "photographs under it count as missing. Move the folder back into the project to use them.")
              .arg(list)
        : QStringLiteral("%1 are symbolic links, and Quillmere never follows a link out of the project folder, so the "
                         "photographs under them count as missing. Move the folders back into the project to use them.")
              .arg(list);
}

std::expected<void, PathError> checkDatabaseFiles(const std::filesystem::path &catalogue,
                                                  const std::filesystem::path &root)
{
    std::vector<std::filesystem::path> files{catalogue};
    for (auto suffix : catalogueCompanionSuffixes)
        files.emplace_back(catalogue.native() + std::string(suffix));

    for (const auto &file : files) {
        if (auto guarded = pathGuard(file, root); !guarded)
            return std::unexpected(naming(guarded.error(), root, file));
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            return std::unexpected(PosixError::current(file));
        }
        // A second link would let SQLite's writes show up under another name.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
            return std::unexpected(ProjectServiceError::unsafeStoragePath(file));
    }
    return {};
}

std::expected<void, PathError> prepareWorkingFolder(const std::filesystem::path &root)
{
    for (auto rel : workingFolders) {
        const std::filesystem::path folder = root / rel;
        if (auto guarded = pathGuard(folder, root); !guarded)
            return std::unexpected(naming(guarded.error(), root, folder));
        if (auto created = createFolderChain(root, rel); !created)
            return std::unexpected(created.error());
        if (auto guarded = pathGuard(folder, root); !guarded)
            return std::unexpected(naming(guarded.error(), root, folder));
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0)
            return std::unexpected(PosixError::current(folder));
        if (!S_ISDIR(st.st_mode))
            return std::unexpected(naming(ProjectServiceError::unsafeStoragePath(folder), root, folder));
    }
    return {};
}

} // namespace quillmere::ProjectPaths
