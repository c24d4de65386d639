/*
 * Finds the XMP sidecar that goes with an image, reads it within a size limit, and creates or
 * replaces it and its backup on disk. Paths are resolved through a ShootRoot, and most steps then
 * work on an open descriptor of the folder, not on a path that could change underneath. Reads and
 * writes share the same checks: a regular file, no symbolic link, no more than sidecarSizeLimit
 * bytes. A replacement goes through a synchronized temporary file and is refused when the sidecar
 * no longer holds the bytes the caller read. replaceSidecar makes no backup itself, so a caller
 * that wants the old contents kept must store them first.
 */
#include "sync/XMPSyncService.h"

#include "sync/XMPSidecarNames.h"

#include "files/NoFollowWalk.h"
#include "platform/ErrorVariant.h"
#include "platform/FileIO.h"
#include "platform/PathForms.h"

#include <QDateTime>
#include <QStringConverter>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

namespace quillmere {

namespace {

bool isValidUTF8(const std::string &bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // Only whether it decodes matters, not the text.
    (void)decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    return !decoder.hasError();
}

// The order is the preference sidecarPath follows: for IMG.CR2 with the stem IMG it is IMG.xmp,
// IMG.CR2.xmp, IMG.XMP, IMG.CR2.XMP. The first name is also the one given to a sidecar that does
// not exist yet, so reordering changes where new files go.
std::array<std::string, 4> wantedSidecarNames(const std::string &name)
{
    const std::string base(sidecarStemOf(name));
    return {base + ".xmp", name + ".xmp", base + ".XMP", name + ".XMP"};
}

// Build and lookup must both form keys here, from a standardized folder path; a folder spelled
// another way would miss its entries.
std::string indexKey(const std::string &folder, std::string_view stem)
{
    std::string key = folder;
    key += '|';
    key += stem;
    return key;
}

// Returns 0 or the errno value, so callers need not read errno after later calls have changed it.
// A signal that interrupts the call only repeats it.
int fsyncRetrying(int fd)
{
    for (;;) {
        if (::fsync(fd) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

XMPError notRegular(const std::filesystem::path &path)
{
    return XMPError::writeFailed(displayPath(path), QStringLiteral("XMP path is not a regular file"));
}

XMPError tooLarge(const std::filesystem::path &path)
{
    return XMPError::fileTooLarge(displayPath(path), XMPSyncService::sidecarSizeLimit);
}

} // namespace

QString describe(const XMPSyncError &error)
{
    return errorMessage(error);
}

// ---- Sidecar index ---------------------------------------------------------

XMPSidecarIndex XMPSidecarIndex::build(const ShootRoot &root, const std::vector<std::filesystem::path> &sources)
{
    XMPSidecarIndex index;
    // Many sources share a folder; each folder is listed once, however many images it holds.
    std::set<std::string> seen;
    for (const auto &source : sources) {
        const std::string folder = standardizedPath(source).parent_path().native();
        if (!seen.insert(folder).second)
            continue;
        // A folder outside the root, or one that cannot be opened or listed, is passed over
        // without an error. The index then holds nothing for it, and sidecarPath falls back on its
        // own look at the disk or on the default name.
        auto relative = root.relativePath(folder);
        if (!relative)
            continue;
        auto fd = root.openFile(*relative, O_RDONLY | O_DIRECTORY);
        if (!fd)
            continue;
        // release() hands the descriptor over to the listing, so fd must not be used after this.
        auto listed = ListedFolder::list(fd->release(), folder);
        if (!listed)
            continue;
        // Hidden names are left out, which also keeps the dot-prefixed temporary files of
        // replaceSidecar out of the index.
        for (const FolderEntry &entry : listed->entries()) {
            if (entry.name.empty() || entry.name.front() == '.' || !isValidUTF8(entry.name)
                || !hasXMPExtension(entry.name))
                continue;
            // One stem can collect several names, such as IMG.xmp and IMG.XMP, kept in the order
            // of the listing.
            index.m_names[indexKey(folder, sidecarStemOf(entry.name))].push_back(entry.name);
        }
    }
    return index;
}

// Answers in four steps: a wanted name on disk now, a wanted name in the index, whatever sidecar
// the index has under either key, and last the default name. The path returned therefore need not
// exist; callers must cope with a missing file.
std::filesystem::path XMPSidecarIndex::sidecarPath(const ShootRoot &root, const std::filesystem::path &source) const
{
    const std::filesystem::path standard = standardizedPath(source);
    const std::filesystem::path folder = standard.parent_path();
    const std::string name = standard.filename().native();
    const auto names = wantedSidecarNames(name);
    // The disk is asked before the index, so a sidecar created since build() is still found. Links
    // are not followed, so a link under a wanted name counts as found here and is refused later,
    // when it is read.
    if (auto parent = root.openParent(standard)) {
        for (const auto &wanted : names) {
            struct stat st {};
            if (::fstatat(parent->folder.get(), wanted.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                return folder / wanted;
        }
    }
    // A sidecar may be filed under the image's stem or under its full name: IMG.xmp is looked up
    // as IMG, IMG.CR2.xmp as IMG.CR2. A null entry means the index has nothing for that key.
    std::array<const std::vector<std::string> *, 2> lists{};
    std::size_t n = 0;
    for (const std::string &key : {indexKey(folder.native(), sidecarStemOf(name)), indexKey(folder.native(), name)}) {
        const auto found = m_names.find(key);
        lists[n++] = found == m_names.end() ? nullptr : &found->second;
    }
    // Names are the outer loop so that their preference decides, not which list holds them.
    for (const auto &wanted : names) {
        for (const auto *list : lists)
            if (list && std::find(list->begin(), list->end(), wanted) != list->end())
                return folder / wanted;
    }
    // Reached when only another spelling exists, such as IMG.Xmp. Taking it avoids starting a
    // second sidecar beside it.
    for (const auto *list : lists)
        if (list && !list->empty())
            return folder / list->front();
    return folder / names.front();
}

// ---- Shared locations ------------------------------------------------------

std::set<std::string> XMPSyncService::sharedSidecarKeys(const std::vector<ImageRecord> &images)
{
    // Maps each possible sidecar location to the ids of the images that could use it. The function
    // returns those image ids, not the locations. IMG.CR2 and IMG.NEF both claim IMG.xmp, so both
    // ids come back; one image claiming the same place twice still counts once, because the ids
    // form a set.
    std::map<std::string, std::set<std::string>> claims;
    for (const ImageRecord &image : images) {
        const std::string extension = QString::fromStdString(image.fileExtension).toLower().toStdString();
        // JPEGs claim no location, so a raw file and a JPEG of the same name are not reported as
        // sharing.
        if (extension == "jpg" || extension == "jpeg")
            continue;
        const std::filesystem::path source(image.sourcePath);
        std::filesystem::path replaced = source;
        replaced.replace_extension(".xmp");
        std::filesystem::path appended = source;
        appended += ".xmp";
        for (const auto &candidate : {replaced, appended}) {
            const QString text = QString::fromStdString(standardizedPath(candidate).native());
            // Composed form and lower case make spellings that differ only in case or in accent
            // encoding meet in one key, as they would on a file system that ignores case.
            claims[text.normalized(QString::NormalizationForm_C).toLower().toStdString()].insert(image.id);
        }
    }
    std::set<std::string> shared;
    for (const auto &[key, ids] : claims)
        if (ids.size() >= 2)
            shared.insert(ids.begin(), ids.end());
    return shared;
}

// ---- Reading and checking --------------------------------------------------

namespace {

// The bytes of a file already open, checked to be a regular file within the
// size limit; path names it in errors.
std::expected<QByteArray, XMPSyncError> readOpened(int fd, const std::filesystem::path &path)
{
    struct stat st {};
    // Checks the open descriptor, not the name, so the file examined is the file read.
    if (::fstat(fd, &st) != 0)
        return std::unexpected(PosixError::current(path));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(notRegular(path));
    if (st.st_size > XMPSyncService::sidecarSizeLimit)
        return std::unexpected(tooLarge(path));

    QByteArray bytes;
    bytes.reserve(qsizetype(std::min<qint64>(st.st_size, XMPSyncService::sidecarSizeLimit)));
    // The size from fstat is only a first answer, since the file can grow while it is read. The
    // loop therefore counts for itself and asks for at most one byte past the limit: with a limit
    // of 10 and 10 bytes read, it asks for 1 more. End of file then means the size is fine; a byte
    // makes the total 11 and the next pass refuses it.
    qint64 total = 0;
    char chunk[XMPSyncService::readChunk];
    for (;;) {
        if (total > XMPSyncService::sidecarSizeLimit)
            return std::unexpected(tooLarge(path));
        const qint64 wanted = std::min<qint64>(XMPSyncService::readChunk, XMPSyncService::sidecarSizeLimit + 1 - total);
        const ssize_t n = ::read(fd, chunk, std::size_t(wanted));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(PosixError::current(path));
        }
        if (n == 0)
            break;
        bytes.append(chunk, qsizetype(n));
        total += n;
    }
    return bytes;
}

// The same for a name in a folder held open.
std::expected<QByteArray, XMPSyncError> readAt(int folder, const std::string &name, const std::filesystem::path &path)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe, which readOpened then refuses as not
    // regular. O_NOFOLLOW turns a link into ELOOP, reported as the same kind of error.
    FileDescriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP)
            return std::unexpected(notRegular(path));
        return std::unexpected(PosixError::current(path));
    }
    return readOpened(fd.get(), path);
}

// Replacing by rename needs write permission on the folder, not on the file, so the system would
// let a read-only sidecar be replaced. These checks are what makes its permissions count.
std::expected<void, XMPSyncError> requireRegularAt(int folder, const std::string &name,
                                                   const std::filesystem::path &path)
{
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(PosixError::current(path));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(notRegular(path));
    // No write bit at all refuses even where the process could write anyway
    // (as root): the owner marked the file as not to be changed.
    if ((st.st_mode & 0222) == 0)
        return std::unexpected(XMPError::readOnly(displayPath(path)));
    // Asks for the effective user, and does not follow a link. Only the three codes that mean
    // write access is denied refuse here; another failure of the check itself does not block the
    // write.
    if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0
        && (errno == EACCES || errno == EROFS || errno == EPERM))
        return std::unexpected(XMPError::readOnly(displayPath(path)));
    return {};
}

// Like fsyncRetrying, but for an operation the caller may have supplied. It must follow the system
// convention: 0 on success, otherwise errno set.
int retried(const std::function<int(int)> &call, int fd)
{
    for (;;) {
        if (call(fd) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// Must stay in step with isTemporaryFileName, which accepts only this prefix, an upper-case UUID
// with hyphens and this suffix; otherwise left files would no longer be recognised and removed.
std::string newTemporaryName()
{
    return ".quillmere-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".tmp";
}

// Device and inode together identify a file whatever name it has, which is needed once an exchange
// has moved names around.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

std::expected<QByteArray, XMPSyncError> XMPSyncService::readSidecar(const ShootRoot &root,
                                                                    const std::filesystem::path &sidecar)
{
    // One descriptor for the look and the read: a link swapped in between
    // can never hand over another file's bytes.
    auto fd = root.openFile(sidecar, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (fd.error().code == ELOOP)
            return std::unexpected(notRegular(sidecar));
        return std::unexpected(fd.error());
    }
    return readOpened(fd->get(), sidecar);
}

// A look at the name at this moment only; it holds nothing open. replaceSidecar makes the same
// check again on its own folder descriptor.
std::expected<void, XMPSyncError> XMPSyncService::requireRegularFile(const ShootRoot &root,
                                                                     const std::filesystem::path &sidecar)
{
    auto parent = root.openParent(sidecar);
    if (!parent)
        return std::unexpected(parent.error());
    return requireRegularAt(parent->folder.get(), parent->name, sidecar);
}

// ---- Writing ---------------------------------------------------------------

SidecarReplaceOperations SidecarReplaceOperations::defaults()
{
    // Both names are resolved against the same folder descriptor, so a rename cannot leave that
    // folder. The step callback is left empty, and replaceSidecar tests it before each call.
    return SidecarReplaceOperations{
        [](int folder, const char *from, const char *to, unsigned flags) {
            return ::renameat2(folder, from, folder, to, flags);
        },
        [](int fd) { return ::fsync(fd); },
        {},
    };
}

// Replaces the sidecar only if it still holds expected, byte for byte. The order is: check and
// compare, write a temporary file beside it, synchronize it, compare again, exchange the two
// names, check what came out, synchronize the folder. Until the exchange the sidecar is untouched,
// so an earlier failure costs only the temporary file. changedExternally tells the caller to read
// again before another attempt.
std::expected<void, XMPSyncError>
XMPSyncService::replaceSidecar(const ShootRoot &root, const std::filesystem::path &sidecar, const QByteArray &expected,
                               const QByteArray &replacement, const SidecarReplaceOperations &given)
{
    // An operation left unset is the system's own.
    SidecarReplaceOperations operations = given;
    const SidecarReplaceOperations system = SidecarReplaceOperations::defaults();
    if (!operations.rename)
        operations.rename = system.rename;
    if (!operations.synchronize)
        operations.synchronize = system.synchronize;
    const auto reached = [&](SidecarReplaceStep step) {
        if (operations.reached)
            operations.reached(step);
    };

    if (expected.size() > sidecarSizeLimit || replacement.size() > sidecarSizeLimit)
        return std::unexpected(tooLarge(sidecar));
    // One descriptor of the folder from the first look to the replacement, so
    // that no folder renamed or swapped meanwhile can redirect a step.
    auto parent = root.openParent(sidecar);
    if (!parent)
        return std::unexpected(parent.error());
    const int folder = parent->folder.get();
    const std::string &name = parent->name;
    const auto changed = [&]() { return std::unexpected(XMPError::changedExternally(displayPath(sidecar))); };
    const auto stillAsRead = [&]() -> std::expected<void, XMPSyncError> {
        auto current = readAt(folder, name, sidecar);
        if (!current)
            return std::unexpected(current.error());
        if (*current != expected)
            return changed();
        return {};
    };

    if (auto regular = requireRegularAt(folder, name, sidecar); !regular)
        return regular;
    if (auto same = stillAsRead(); !same)
        return same;
    // Repeated after the read, so that a file swapped or made read-only while its bytes were being
    // compared is noticed before anything is written.
    if (auto regular = requireRegularAt(folder, name, sidecar); !regular)
        return regular;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(PosixError::current(sidecar));
    reached(SidecarReplaceStep::compared);

    // The temporary file lies in the sidecar's own folder, because a rename works only within one
    // file system. O_EXCL refuses a name already taken, and mode 0600 keeps the contents private
    // until the sidecar's own permissions are set.
    const std::string temporaryName = newTemporaryName();
    const std::filesystem::path temporaryPath = sidecar.parent_path() / temporaryName;
    FileDescriptor temporary(
        ::openat(folder, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temporary)
        return std::unexpected(PosixError::current(temporaryPath));
    const auto removeTemporary = [&]() { ::unlinkat(folder, temporaryName.c_str(), 0); };
    // The code is passed by value because closing and unlinking may overwrite errno before the
    // error is built.
    const auto fail = [&](int code) -> std::expected<void, XMPSyncError> {
        temporary.reset();
        removeTemporary();
        return std::unexpected(PosixError::fromErrno(code, temporaryPath));
    };
    // The replacement keeps the permissions the sidecar had.
    if (::fchmod(temporary.get(), st.st_mode & 07777) != 0)
        return fail(errno);
    if (const int written = writeAll(temporary.get(), replacement.constData(), std::size_t(replacement.size()));
        written != 0)
        return fail(written);
    reached(SidecarReplaceStep::written);
    // The bytes must be on disk before the name points at them; otherwise a crash could leave the
    // sidecar's name on an empty or partial file.
    if (const int synced = retried(operations.synchronize, temporary.get()); synced != 0)
        return fail(synced);
    reached(SidecarReplaceStep::synchronized);
    // Remembers which file is ours while it is still open, for the comparison after a reversed
    // exchange.
    struct stat ours {};
    if (::fstat(temporary.get(), &ours) != 0)
        return fail(errno);
    // Closing can still report a write error, so its result is checked before the file may take
    // the sidecar's place.
    if (const int closed = temporary.close(); closed != 0)
        return fail(closed);

    // The new contents are durable: look again, and replace at once.
    if (auto same = stillAsRead(); !same) {
        removeTemporary();
        return same;
    }
    reached(SidecarReplaceStep::replacing);
    // Exchanging instead of overwriting keeps the displaced file under the temporary name, so a
    // write that slipped in after the last comparison can be seen and undone.
    if (operations.rename(folder, temporaryName.c_str(), name.c_str(), RENAME_EXCHANGE) == 0) {
        // The exchange took out whatever the sidecar was at that moment. When
        // that is not what was read, another program wrote it after the last
        // look: its file goes back under the name and the write is refused.
        auto out = readAt(folder, temporaryName, temporaryPath);
        if (!out || *out != expected) {
            // Puts the other program's file back. If this fails, the temporary file is not
            // removed, because that name now holds the other program's contents, not ours.
            if (operations.rename(folder, temporaryName.c_str(), name.c_str(), RENAME_EXCHANGE) != 0)
                return std::unexpected(PosixError::current(sidecar));
            // After the second exchange the temporary name should hold our file. If its inode is a
            // different one, a third file arrived between the two exchanges: the sidecar's name
            // now has the older outside version and the temporary name the newer, which the plain
            // rename moves back into place.
            struct stat back {};
            if (::fstatat(folder, temporaryName.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 && !sameFile(back, ours)) {
                // Someone put a newer file under the name while ours was
                // there; that one is the latest of theirs.
                if (operations.rename(folder, temporaryName.c_str(), name.c_str(), 0) != 0)
                    return std::unexpected(PosixError::current(sidecar));
            } else {
                removeTemporary();
            }
            return changed();
        }
        // The old sidecar, which its backup keeps.
        removeTemporary();
    } else {
        // Saved at once, since the unlink below may change errno. EINVAL and ENOSYS mean that the
        // exchange is not supported and lead to the plain rename; any other code ends the attempt.
        const int code = errno;
        if (code != EINVAL && code != ENOSYS) {
            removeTemporary();
            // Both names must exist for an exchange: the sidecar went away.
            if (code == ENOENT)
                return changed();
            return std::unexpected(PosixError::fromErrno(code, sidecar));
        }
        // The file system cannot exchange; the look just made is the last.
        if (operations.rename(folder, temporaryName.c_str(), name.c_str(), 0) != 0) {
            const int failed = errno;
            removeTemporary();
            return std::unexpected(PosixError::fromErrno(failed, sidecar));
        }
    }
    // Makes the change of names itself durable. By now the new sidecar is already in place, so an
    // error from here does not mean that the old contents are still there.
    if (const int synced = retried(operations.synchronize, folder); synced != 0)
        return std::unexpected(PosixError::fromErrno(synced, sidecar.parent_path()));
    return {};
}

// Strict on purpose of deletion: removeLeftTemporaryFiles unlinks what this accepts. The name must
// have exactly 11 + 36 + 4 = 51 bytes, with hyphens at positions 8, 13, 18 and 23 of the UUID and
// upper-case hexadecimal digits elsewhere.
bool XMPSyncService::isTemporaryFileName(std::string_view name)
{
    constexpr std::string_view prefix = ".quillmere-";
    constexpr std::string_view suffix = ".tmp";
    if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view uuid = name.substr(prefix.size(), 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// Clears what an interrupted replacement left behind. It looks at neither age nor owner, so it
// must not run while a replacement is under way in one of these folders: it would remove that file
// too. Folders that cannot be opened or listed are skipped, and failed removals are not reported.
void XMPSyncService::removeLeftTemporaryFiles(const ShootRoot &root, const std::vector<std::filesystem::path> &folders)
{
    std::set<std::string> seen;
    for (const auto &folder : folders) {
        auto relative = root.relativePath(folder);
        if (!relative || !seen.insert(relative->native()).second)
            continue;
        auto fd = root.openFile(*relative, O_RDONLY | O_DIRECTORY);
        if (!fd)
            continue;
        auto listed = ListedFolder::list(fd->release(), folder.native());
        if (!listed)
            continue;
        for (const FolderEntry &entry : listed->entries()) {
            if (!isTemporaryFileName(entry.name))
                continue;
            // The name alone is not enough: a folder or link that happens to match the pattern
            // stays.
            struct stat st {};
            if (::fstatat(listed->fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                ::unlinkat(listed->fd(), entry.name.c_str(), 0);
        }
    }
}

namespace {

// Shared by sidecars and backups. existingIsChange decides how a failure is reported when
// something already stands at the target: for a sidecar the caller expected none, so it is an
// outside change; for a backup the system's error is passed on.
std::expected<void, XMPSyncError> createIn(const ShootRoot &root, const QByteArray &contents,
                                           const std::filesystem::path &target,
                                           const ExclusiveFileWriter::Operations &operations, bool existingIsChange)
{
    if (contents.size() > XMPSyncService::sidecarSizeLimit)
        return std::unexpected(tooLarge(target));
    auto parent = root.openParent(target);
    if (!parent)
        return std::unexpected(parent.error());
    auto created =
        ExclusiveFileWriter::createAt(QByteArrayView(contents), parent->folder.get(), parent->name, target, operations);
    if (!created) {
        // Handled before the look at the target, which could otherwise report an incomplete
        // creation as another program's change.
        if (auto *incomplete = std::get_if<ExclusiveFileWriter::IncompleteCreation>(&created.error()))
            return std::unexpected(*incomplete);
        struct stat st {};
        if (existingIsChange && ::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return std::unexpected(XMPError::changedExternally(displayPath(target)));
        return std::unexpected(std::get<PosixError>(created.error()));
    }
    // A new name survives a crash only once its folder is synchronized too. On an error here the
    // file already exists.
    if (const int synced = fsyncRetrying(parent->folder.get()); synced != 0)
        return std::unexpected(PosixError::fromErrno(synced, target.parent_path()));
    return {};
}

} // namespace

std::expected<void, XMPSyncError> XMPSyncService::createSidecar(const ShootRoot &root, const QByteArray &contents,
                                                                const std::filesystem::path &sidecar,
                                                                const ExclusiveFileWriter::Operations &operations)
{
    return createIn(root, contents, sidecar, operations, true);
}

std::expected<void, XMPSyncError> XMPSyncService::createBackup(const ShootRoot &root, const QByteArray &contents,
                                                               const std::filesystem::path &backup,
                                                               const ExclusiveFileWriter::Operations &operations)
{
    return createIn(root, contents, backup, operations, false);
}

// Covers both ways a refusal arises: the permission check made before a replacement, and a system
// call that was denied. Other kinds of error give false.
bool XMPSyncService::isReadOnlyFailure(const XMPSyncError &error)
{
    if (const auto *xmp = std::get_if<XMPError>(&error))
        return xmp->code() == XMPError::Code::readOnly;
    if (const auto *posix = std::get_if<PosixError>(&error))
        return posix->code == EPERM || posix->code == EACCES || posix->code == EROFS;
    return false;
}

// ---- Backup names ----------------------------------------------------------

std::string XMPSyncService::sanitizedSidecarName(const std::string &name)
{
    QString text = QString::fromUtf8(name.data(), qsizetype(name.size()));
    if (text.toLower().endsWith(QLatin1String(".xmp")))
        text.chop(4);
    std::string result;
    for (const char32_t scalar : text.toUcs4()) {
        // Tested before adding, so up to 96 characters are kept; with the extension the result has
        // at most 100 bytes.
        if (result.size() > 95)
            break;
        const bool allowed = (scalar >= 'A' && scalar <= 'Z') || (scalar >= 'a' && scalar <= 'z')
            || (scalar >= '0' && scalar <= '9') || scalar == '.' || scalar == '_' || scalar == '-';
        result += allowed ? char(scalar) : '_';
    }
    if (result.empty())
        result = "sidecar";
    return result + ".xmp";
}

// Joins three parts with underscores. Neither the timestamp nor the identifier may contain one,
// which lets uniqueBackupPath split the name again at the first two. The longest result is 40 + 1
// + 64 + 1 + 100 = 206 bytes, which leaves room for a counter within the usual 255-byte limit for
// a file name.
std::expected<std::string, XMPError> XMPSyncService::backupFileName(const std::string &timestamp,
                                                                    const std::string &identifier,
                                                                    const std::string &sidecarName)
{
    const auto onlyOf = [](const std::string &text, std::size_t maxBytes, bool allowDot) {
        if (text.empty() || text.size() > maxBytes)
            return false;
        return std::all_of(text.begin(), text.end(), [allowDot](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                || (allowDot && c == '.');
        });
    };
    if (!onlyOf(identifier, 64, false) || !onlyOf(timestamp, 40, true))
        return std::unexpected(XMPError::invalidBackupIdentifier());
    return timestamp + "_" + identifier + "_" + sanitizedSidecarName(sidecarName);
}

// Returns a name that was free when looked at, but reserves nothing; the file still has to be
// created exclusively.
std::filesystem::path XMPSyncService::uniqueBackupPath(const ShootRoot &root, const std::string &backupName,
                                                       const std::filesystem::path &backupFolder)
{
    if (!XMPSyncService::itemExists(root, backupFolder / backupName))
        return backupFolder / backupName;
    std::vector<std::string> parts;
    {
        std::string_view rest(backupName);
        // Splits at the first two underscores only, so those in the sidecar's name stay in the
        // last part: T_ID_a_b.xmp gives T, ID and a_b.xmp.
        for (int i = 0; i < 2; ++i) {
            const auto underscore = rest.find('_');
            if (underscore == std::string_view::npos)
                break;
            parts.emplace_back(rest.substr(0, underscore));
            rest.remove_prefix(underscore + 1);
        }
        parts.emplace_back(rest);
    }
    const auto dot = backupName.rfind('.');
    const std::string stem = dot == std::string::npos ? backupName : backupName.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : backupName.substr(dot + 1);
    // The counter starts at 2 and joins the timestamp, so the identifier and sidecar name stay
    // readable at their places: T_ID_a.xmp becomes T-2_ID_a.xmp, then T-3_ID_a.xmp. A name without
    // three parts takes it before the extension, as in x-2.xmp.
    for (std::uint64_t n = 2;; ++n) {
        const std::string counter = std::to_string(n);
        const std::string candidate = parts.size() == 3
            ? parts[0] + "-" + counter + "_" + parts[1] + "_" + parts[2]
            : stem + "-" + counter + (extension.empty() ? std::string() : "." + extension);
        if (!XMPSyncService::itemExists(root, backupFolder / candidate))
            return backupFolder / candidate;
    }
}

// Only forms the path; the folder is not created here.
std::filesystem::path XMPSyncService::backupFolderPath(const std::filesystem::path &root)
{
    return root / ".Quillmere" / "backups" / "xmp-before-sync";
}

// UTC with hyphens in place of colons, 20 characters, which fits what backupFileName accepts.
// Fractions are rounded down, so backups within one second share a timestamp and need the
// identifier or the counter to tell them apart.
std::string XMPSyncService::backupTimestamp(Timestamp time)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd'T'HH-mm-ss'Z'"))
        .toStdString();
}

} // namespace quillmere
