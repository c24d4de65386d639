/*
 * Reads the plug-in package into memory, derives its identifier from the contents and compares
 * installed copies with it. load and verifyInstalledCopy both go through readFiles, so source and
 * copy meet the same demands: exactly the expected names, regular non-empty files within the size
 * limit, and no change during the read. Since the identifier is a digest of names and bytes, a
 * changed package gets a folder of its own beside the older copy.
 */
#include "handoff/LightroomPluginPackage.h"

#include "catalogue/Digest.h"
#include "files/NoFollowDirectory.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"
#include "platform/Sha256.h"
#include "platform/StatCompare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quillmere {

namespace LightroomPluginPackage {

namespace {

Failure failure(const char *text)
{
    return Failure{QString::fromUtf8(text)};
}

Failure invalidResource(const char *name)
{
    return Failure{QStringLiteral("The plug-in contains an invalid, empty or oversized resource: %1.")
                       .arg(QString::fromUtf8(name))};
}

std::set<std::string> expectedNames()
{
    return {fileNames.begin(), fileNames.end()};
}

} // namespace

std::string packageID(const Contents &contents)
{
    Sha256 hash;
    const auto feed = [&](bool withQt) {
        hash.begin(withQt);
        // The order of fileNames is part of the identifier: reordering the array would give the
        // same package another folder.
        for (const char *name : fileNames) {
            const auto found = contents.find(name);
            const QByteArray bytes = found == contents.end() ? QByteArray() : found->second;
            // Lengths before the name and the bytes keep the boundaries unambiguous: a file a.lua
            // of 3 bytes is fed as 5:a.lua:3: followed by its bytes.
            hash.add(QByteArray::number(qsizetype(std::strlen(name))) + ':' + name + ':'
                     + QByteArray::number(bytes.size()) + ':');
            hash.add(bytes);
        }
        return hash.finish();
    };
    // libcrypto can fail part way; the same stream goes through Qt then.
    std::optional<QByteArray> digest = feed(false);
    if (!digest)
        digest = feed(true);
    return digestHex(digest.value_or(QByteArray())).toStdString();
}

std::expected<std::set<std::string>, Error> listEntries(int dir)
{
    auto names =
        listDirectoryNames(dir, entryNameLimit, [](const char *name) { return std::strcmp(name, ".DS_Store") == 0; });
    if (!names) {
        if (names.error().code == EFBIG)
            return std::unexpected(failure(modifiedCopyMessage));
        return std::unexpected(names.error());
    }
    return std::set<std::string>(names->begin(), names->end());
}

std::expected<Contents, Error> readFiles(int dir)
{
    auto names = listEntries(dir);
    if (!names)
        return std::unexpected(names.error());
    if (*names != expectedNames())
        return std::unexpected(failure(unexpectedFilesMessage));
    Contents contents;
    for (const char *name : fileNames) {
        // O_NONBLOCK keeps the open from waiting on a FIFO under this name; the S_ISREG test then
        // rejects it.
        FileDescriptor fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return std::unexpected(PosixError::current(name));
        struct stat first {};
        if (::fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_size < 1
            || first.st_size > fileByteLimit)
            return std::unexpected(invalidResource(name));
        // One byte above the limit, so that a file which grew past it after fstat reads longer
        // than first.st_size and fails below.
        QByteArray bytes(qsizetype(fileByteLimit) + 1, Qt::Uninitialized);
        auto read = readFull(fd.get(), bytes.data(), std::size_t(bytes.size()));
        if (!read)
            return std::unexpected(PosixError::fromErrno(read.error(), name));
        struct stat second {};
        // The count read must equal the size before and after, with the modification time unmoved.
        // A file of 900 bytes cut to 800 before the read fails against the first size.
        if (::fstat(fd.get(), &second) != 0 || qint64(*read) != qint64(first.st_size)
            || qint64(*read) != qint64(second.st_size) || !sameModificationTime(first, second))
            return std::unexpected(failure(changedMessage));
        if (const int failed = fd.close(); failed != 0)
            return std::unexpected(PosixError::fromErrno(failed, name));
        // Drops the tail of the buffer, which was never initialised and would spoil the digest and
        // the comparison.
        bytes.truncate(qsizetype(*read));
        contents.emplace(name, std::move(bytes));
    }
    return contents;
}

std::expected<Loaded, Error> load(const std::optional<std::filesystem::path> &source)
{
    if (!source)
        return std::unexpected(failure(missingPackageMessage));
    auto contents = withNoFollowDirectory(*source, {}, false, false,
                                          [](int dir) -> std::expected<Contents, Error> { return readFiles(dir); });
    if (!contents)
        return std::unexpected(contents.error());
    // Computed before the contents are moved away in the next statement.
    std::string id = packageID(*contents);
    return Loaded{std::move(*contents), std::move(id)};
}

std::expected<void, Error> verifyInstalledCopy(const Contents &expected, int dir)
{
    auto names = listEntries(dir);
    if (!names)
        return std::unexpected(names.error());
    // An extra entry beside the plug-in folder counts as a modification, even when the plug-in
    // itself matches.
    if (*names != std::set<std::string>{folderName})
        return std::unexpected(failure(modifiedCopyMessage));
    FileDescriptor plugin(::openat(dir, folderName, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!plugin)
        return std::unexpected(PosixError::current(folderName));
    auto contents = readFiles(plugin.get());
    if (!contents)
        return std::unexpected(contents.error());
    if (*contents != expected)
        return std::unexpected(failure(modifiedCopyMessage));
    return {};
}

QString description(const Error &error)
{
    // Each alternative of Error must offer message(), or this visit does not compile.
    return std::visit([](const auto &e) { return e.message(); }, error);
}

} // namespace LightroomPluginPackage

} // namespace quillmere
