/*
 * Creates a file under a name that must not exist yet, without ever replacing what is there. The
 * contents first go to a temporary file in the same folder, which is written, synchronized and
 * closed before the target name is touched. The name is then claimed by an exclusive rename, else
 * by a hard link, else by creating the target directly and reading it back. Only a lack of support
 * moves on to the next way; other failures end the attempt. The steps work relative to one folder
 * descriptor, so they stay in the same folder even if its path changes meanwhile.
 */
#include "files/ExclusiveFileWriter.h"

#include "platform/StatCompare.h"

#include "platform/FileDescriptor.h"

#include <QUuid>

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quillmere::ExclusiveFileWriter {

namespace {

constexpr qsizetype readBackPiece = 65536;
constexpr long exfatSuperMagic = 0x2011BAB0;

// Where an operation cannot be done on this file system, the next way is tried.
bool renameNotSupported(int code)
{
    // renameat2 answers EINVAL where the file system cannot honour RENAME_NOREPLACE.
    return code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS || code == EINVAL;
}

bool linkNotSupported(int code)
{
    // linkat answers EPERM on file systems without hard links (vfat, exfat).
    return code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS || code == EPERM;
}

// Known to have no hard links: only then is the link attempt skipped.
bool volumeLacksHardLinks(int folder)
{
    struct statfs info {};
    // If the file system cannot be queried, the link is still tried and its own error decides.
    if (::fstatfs(folder, &info) != 0)
        return false;
    return info.f_type == MSDOS_SUPER_MAGIC || static_cast<long>(info.f_type) == exfatSuperMagic;
}

// Writes everything, then synchronizes; empty contents skip the loop but are still synchronized. A
// short write continues from where it stopped, and a call interrupted by a signal is repeated.
[[nodiscard]] std::expected<void, PosixError> fullWrite(int fd, QByteArrayView contents,
                                                        const std::function<ssize_t(int, const void *, size_t)> &write,
                                                        const std::function<int(int)> &synchronize,
                                                        const std::filesystem::path &path)
{
    qsizetype done = 0;
    while (done < contents.size()) {
        const size_t remaining = static_cast<size_t>(contents.size() - done);
        const ssize_t n = write(fd, contents.data() + done, remaining);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(PosixError::current(path));
        }
        // Zero bytes would loop forever, and a count above what was asked would push the offset
        // past the end, so both become an I/O error.
        if (n == 0 || static_cast<size_t>(n) > remaining)
            return std::unexpected(PosixError::fromErrno(EIO, path));
        done += n;
    }
    for (;;) {
        if (synchronize(fd) == 0)
            return {};
        if (errno != EINTR)
            return std::unexpected(PosixError::current(path));
    }
}

// Confirms that the name now leads to the file written through fd and that
// it holds exactly the contents, unchanged while it was read back.
std::expected<void, PosixError> verify(int fd, int folder, const char *name, QByteArrayView contents,
                                       const std::filesystem::path &path)
{
    // ESTALE stands for every mismatch, whether of identity, size, time or bytes; failed system
    // calls keep their own error.
    const auto stale = [&] { return std::unexpected(PosixError::fromErrno(ESTALE, path)); };
    const auto length = static_cast<off_t>(contents.size());
    struct stat a {};
    struct stat b {};
    // One look goes through the descriptor and one through the name, without following a symbolic
    // link. Equal device and inode numbers show that both are the same file.
    if (::fstat(fd, &a) != 0 || ::fstatat(folder, name, &b, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(PosixError::current(path));
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino || !S_ISREG(b.st_mode) || a.st_size != length
        || b.st_size != length)
        return stale();

    QByteArray piece(readBackPiece, Qt::Uninitialized);
    qsizetype offset = 0;
    while (offset < contents.size()) {
        // Reads in pieces to bound the memory: 150000 bytes take requests of 65536, 65536 and
        // 18928 when each is filled. A shorter read only moves the offset by what arrived.
        const qsizetype wanted = std::min(readBackPiece, contents.size() - offset);
        const ssize_t n = ::pread(fd, piece.data(), static_cast<size_t>(wanted), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(PosixError::current(path));
        }
        // The end came before the expected length, so the file shrank after the size check.
        if (n == 0)
            return std::unexpected(PosixError::fromErrno(EIO, path));
        if (std::memcmp(piece.constData(), contents.data() + offset, static_cast<size_t>(n)) != 0)
            return stale();
        offset += n;
    }

    // The second look catches a name that was moved to another file, or a size or modification
    // time that changed, during the reading.
    struct stat c {};
    struct stat d {};
    if (::fstat(fd, &c) != 0 || ::fstatat(folder, name, &d, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(PosixError::current(path));
    if (d.st_dev != a.st_dev || d.st_ino != a.st_ino || !S_ISREG(d.st_mode) || d.st_size != length
        || c.st_size != length || !sameModificationTime(c, a))
        return stale();
    return {};
}

} // namespace

// Each function follows the system call convention of a negative result with the reason in errno,
// which createAt and fullWrite read; replacements must do the same.
Operations Operations::defaults()
{
    return Operations{
        [](int folder, const char *source, const char *destination) {
            // The flag makes the rename fail with EEXIST when the destination is taken, where a
            // plain rename would replace it.
            return ::renameat2(folder, source, folder, destination, RENAME_NOREPLACE);
        },
        [](int folder, const char *source, const char *destination) {
            return ::linkat(folder, source, folder, destination, 0);
        },
        [](int fd, const void *bytes, size_t count) { return ::write(fd, bytes, count); },
        [](int fd) { return ::fsync(fd); },
    };
}

QString IncompleteCreation::message() const
{
    const std::string name = target.filename().native();
    return QStringLiteral("Could not finish creating ") + QString::fromUtf8(name.data(), qsizetype(name.size()))
        + QStringLiteral(": ") + reason + QStringLiteral(". ")
        + QStringLiteral("The target may be incomplete and has been left untouched. ")
        + QStringLiteral("A complete recovery copy is at ") + displayPath(recovery)
        + QStringLiteral(". Ratings remain pending; inspect the files before retrying.");
}

std::expected<void, Error> create(QByteArrayView contents, const std::filesystem::path &target, const Operations &given)
{
    const std::filesystem::path folderPath = target.parent_path();
    const std::string name = target.filename().native();
    // A bare file name such as "a.txt" has an empty parent path and is refused rather than
    // resolved against the working directory.
    if (name.empty() || name == "." || name == ".." || folderPath.empty())
        return std::unexpected(PosixError::fromErrno(EINVAL, target));

    // A folder path whose last component is a symbolic link is refused.
    FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return std::unexpected(PosixError::current(folderPath));
    return createAt(contents, folder.get(), name, target, given);
}

// The descriptor is borrowed and stays open. The target path serves only for messages and the
// recovery path, so its parent should be the folder that the descriptor refers to.
std::expected<void, Error> createAt(QByteArrayView contents, int folderFd, const std::string &name,
                                    const std::filesystem::path &target, const Operations &given)
{
    // An operation left unset is the system's own, never a call into nothing.
    Operations operations = given;
    const Operations system = Operations::defaults();
    if (!operations.renameExclusive)
        operations.renameExclusive = system.renameExclusive;
    if (!operations.link)
        operations.link = system.link;
    if (!operations.write)
        operations.write = system.write;
    if (!operations.synchronize)
        operations.synchronize = system.synchronize;

    // A slash would let the name lead out of the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::unexpected(PosixError::fromErrno(EINVAL, target));
    const std::filesystem::path folderPath = target.parent_path();

    // The temporary file shares the target's folder because neither rename nor hard link can cross
    // file systems.
    const std::string temporaryName =
        ".quillmere-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".tmp";
    const std::filesystem::path recovery = folderPath / temporaryName;

    FileDescriptor temporary(
        ::openat(folderFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!temporary)
        return std::unexpected(PosixError::current(recovery));

    // From here on the temporary name goes away on every exit but an
    // incomplete direct creation, whose complete copy the user needs.
    bool keepTemporary = false;
    // Holds references, so a later change of keepTemporary is seen when it runs. After a
    // successful rename the old name is gone and the unlink does nothing; after a link it leaves
    // the target as the file's only name.
    struct TemporaryRemover {
        int folder;
        const std::string &name;
        const bool &keep;
        ~TemporaryRemover()
        {
            if (!keep)
                ::unlinkat(folder, name.c_str(), 0);
        }
    } remover{folderFd, temporaryName, keepTemporary};

    const auto systemWrite = [](int fd, const void *bytes, size_t count) { return ::write(fd, bytes, count); };
    const auto systemSync = [](int fd) { return ::fsync(fd); };
    // The temporary copy uses the system's own calls; the given write and synchronize apply only
    // to direct creation.
    if (auto written = fullWrite(temporary.get(), contents, systemWrite, systemSync, recovery); !written)
        return std::unexpected(written.error());
    // Closing can still report a failed write, so it is checked before the name is claimed.
    // Releasing first keeps the destructor from closing the descriptor twice.
    if (::close(temporary.release()) != 0)
        return std::unexpected(PosixError::current(recovery));

    if (operations.renameExclusive(folderFd, temporaryName.c_str(), name.c_str()) == 0)
        return {};
    // An existing target gives EEXIST, which does not count as unsupported, so the attempt ends
    // here with the target unchanged.
    if (const PosixError renameError = PosixError::current(target); !renameNotSupported(renameError.code))
        return std::unexpected(renameError);

    if (!volumeLacksHardLinks(folderFd)) {
        if (operations.link(folderFd, temporaryName.c_str(), name.c_str()) == 0)
            return {};
        if (const PosixError linkError = PosixError::current(target); !linkNotSupported(linkError.code))
            return std::unexpected(linkError);
    }

    // Opened for reading too, as verify reads back through the same descriptor. O_EXCL still
    // refuses an existing name, but from here on the target is visible while incomplete.
    FileDescriptor direct(::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!direct)
        return std::unexpected(PosixError::current(target));

    auto finished = fullWrite(direct.get(), contents, operations.write, operations.synchronize, target);
    if (finished)
        finished = verify(direct.get(), folderFd, name.c_str(), contents, target);
    if (finished && ::close(direct.release()) != 0)
        finished = std::unexpected(PosixError::current(target));
    // The target is not removed after a failure. The temporary file stays as the complete copy,
    // and the error carries both paths and the reason.
    if (!finished) {
        keepTemporary = true;
        return std::unexpected(IncompleteCreation{target, recovery, finished.error().message()});
    }
    return {};
}

} // namespace quillmere::ExclusiveFileWriter
