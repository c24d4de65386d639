/*
 * Opens, checks and writes JPEG files; opening verified, verifying and writing come in two forms,
 * one for a plain path and one that works beneath a ShootRoot through descriptors. Opening goes
 * from cheap checks to dearer ones: file type and size, the last two bytes, then what the
 * ImageSource reports of type, status and dimensions. Verifying adds a decode to a source opened
 * that way. Writing encodes into a temporary beside the destination, syncs and closes it, then
 * renames it, and that order is what keeps half-written data out of the destination.
 */
#include "imaging/JPEGFiles.h"

#include "imaging/ImageDecoding.h"
#include "imaging/ImageFileIO.h"
#include "imaging/ImageLimits.h"
#include "imaging/JPEGCodec.h"
#include "platform/StageTrace.h"

#include <QUuid>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillmere {

namespace {

QString fileName(const std::filesystem::path &path)
{
    return QString::fromStdString(path.filename().string());
}

QString errnoText(int error)
{
    return QString::fromStdString(std::error_code(error, std::generic_category()).message());
}

} // namespace

ImageProcessorError ImageProcessorError::sourceUnavailable(std::filesystem::path path)
{
    return {Code::sourceUnavailable, std::move(path), {}};
}

ImageProcessorError ImageProcessorError::writeFailed(std::filesystem::path path, QString message)
{
    return {Code::writeFailed, std::move(path), std::move(message)};
}

ImageProcessorError ImageProcessorError::noImageAtIndex()
{
    return {Code::noImageAtIndex, {}, {}};
}

ImageProcessorError ImageProcessorError::thumbnailFailed()
{
    return {Code::thumbnailFailed, {}, {}};
}

QString ImageProcessorError::message() const
{
    // Names every Code and has no default, so a compiler that checks switches can point out a new
    // one left out here. The empty string below is reached only by a value outside the enum.
    switch (code) {
    case Code::sourceUnavailable: return QStringLiteral("Could not open: ") + fileName(path);
    case Code::writeFailed: return QStringLiteral("Failed to write ") + fileName(path) + QStringLiteral(": ") + detail;
    case Code::noImageAtIndex: return QStringLiteral("No image inside file");
    case Code::thumbnailFailed: return QStringLiteral("Could not create a preview from this photograph");
    }
    return {};
}

QString FolderCreationError::message() const
{
    return QStringLiteral("Could not create the folder ") + QString::fromStdString(path.string()) + QStringLiteral(": ")
        + QString::fromStdString(code.message());
}

QString message(const WriteJPEGError &error)
{
    // One generic lambda serves both alternatives, so a type added to the variant needs a
    // message() that returns a QString too.
    return std::visit([](const auto &e) { return e.message(); }, error);
}

namespace JPEGFiles {

namespace {

bool endsWithJPEGMarker(int fd, std::int64_t fileSize)
{
    // Keeps the offset below from going negative and turning into a huge unsigned number. For 1000
    // bytes the read starts at 998.
    if (fileSize < 2)
        return false;
    std::array<std::uint8_t, 2> tail{};
    if (!ImageFileIO::readExactly(fd, static_cast<std::uint64_t>(fileSize - 2), tail))
        return false;
    return tail[0] == 0xFF && tail[1] == 0xD9;
}

// The checks on an opened source that only its content can answer.
std::optional<ImageSource> completeJPEGWithinLimits(std::optional<ImageSource> source)
{
    if (!source || source->count() < 1)
        return std::nullopt;
    const auto type = source->typeIdentifier();
    if (!type || *type != imagetype::jpeg)
        return std::nullopt;
    // Both the source as a whole and its first image must be complete; either one falling short
    // refuses the file.
    if (source->status() != ImageSource::Status::complete || source->statusAtIndex(0) != ImageSource::Status::complete)
        return std::nullopt;
    const auto props = source->copyProperties(0);
    if (!props)
        return std::nullopt;
    auto w = props->topLevel.find(property::pixelWidth);
    auto h = props->topLevel.find(property::pixelHeight);
    if (w == props->topLevel.end() || h == props->topLevel.end() || w->second.kind != PropertyValue::Kind::number
        || h->second.kind != PropertyValue::Kind::number)
        return std::nullopt;
    const double width = w->second.number;
    const double height = h->second.number;
    // The finite test matters for NaN, which compares false with everything and would slip past
    // each range test. The area is multiplied as doubles, so 60000 x 60000 gives 3.6 billion where
    // a 32-bit int would overflow.
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0
        || width > ImageLimits::maxPixelSide || height > ImageLimits::maxPixelSide
        || width * height > ImageLimits::maxPixelArea)
        return std::nullopt;
    return source;
}

bool decodesWhole(const std::optional<ImageSource> &source)
{
    if (!source)
        return false;
    const int size = ImageDecoding::clampedMaxPixelSize(ImageLimits::verificationPixelSize, *source);
    if (size <= 0)
        return false;
    ImageSource::ThumbnailOptions options;
    options.fromImageAlways = true;
    options.fromImageIfAbsent = false;
    options.maxPixelSize = size;
    options.withTransform = true;
    // A full-data decode: every byte of the compressed stream must decode
    // without a single warning.
    auto thumbnail = source->createThumbnail(0, options);
    if (!thumbnail || thumbnail->isNull() || !ImageLimits::withinPixelLimits(thumbnail->width(), thumbnail->height()))
        return false;
    // Asked again after the decode: a source that was complete when opened must still say so once
    // its data has been read.
    return source->status() == ImageSource::Status::complete
        && source->statusAtIndex(0) == ImageSource::Status::complete;
}

// A regular file below root opened for reading beneath it, with its status.
std::optional<std::pair<FileDescriptor, struct stat>> openRegularBelow(const ShootRoot &root,
                                                                       const std::filesystem::path &file)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; with it the open returns and the
    // S_ISREG test refuses the FIFO. The status comes from the descriptor, so type and size are
    // those of the file actually opened.
    auto fd = root.openFile(file, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return std::pair{std::move(*fd), st};
}

// The source reads the very file reached beneath the root, even if the path
// has been swapped since.
std::optional<ImageSource> sourceOfDescriptor(FileDescriptor fd, const ShootRoot &root,
                                              const std::filesystem::path &file, const CancelToken *cancel)
{
    return ImageSource::fromOpenFile(std::move(fd), file.is_absolute() ? file : root.path() / file, cancel);
}

// Encodes the image at quality (1-100) into the fresh file behind fd, flushed
// and closed; false when any step fails.
bool encodeInto(FileDescriptor fd, const QImage &image, int quality)
{
    // Quality goes to a fraction and back: 120 is limited to 1.0 and gives 100, -5 gives 0.
    // Rounding is needed because 0.29 * 100.0 comes out just under 29 and a plain cast would make
    // it 28.
    const double fraction = std::clamp(static_cast<double>(quality) / 100.0, 0.0, 1.0);
    const auto encoded =
        traced("encode", [&] { return jpeg::encode(image, static_cast<int>(std::lround(fraction * 100.0))); });
    if (!encoded)
        return false;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(encoded->constData()),
                                              static_cast<std::size_t>(encoded->size()));
    const StageTrace writing("write and fsync", true);
    // The chain stops at the first failure. The result of close counts as well, since some file
    // systems report a delayed write error only there.
    return ImageFileIO::writeAll(fd.get(), bytes) == 0 && ::fsync(fd.get()) == 0 && fd.close() == 0;
}

} // namespace

// The size is the caller's and fixes where the two bytes are read, so it must be the file's
// current size.
bool hasJPEGEndMarker(const std::filesystem::path &path, std::int64_t fileSize)
{
    if (fileSize < 2)
        return false;
    FileDescriptor fd = ImageFileIO::openForReading(path, false);
    if (!fd.isOpen())
        return false;
    return endsWithJPEGMarker(fd.get(), fileSize);
}

std::optional<ImageSource> openVerifiedJPEG(const std::filesystem::path &path, const CancelToken *cancel)
{
    struct stat st {};
    // lstat describes a link itself and not its target, so a symbolic link fails the regular-file
    // test below.
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    if (!S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        return std::nullopt;
    if (st.st_size < 2)
        return std::nullopt;
    if (!hasJPEGEndMarker(path, st.st_size))
        return std::nullopt;
    // Opened without following links, so a link swapped in after the checks
    // above is refused too.
    return completeJPEGWithinLimits(ImageSource::create(path, /*noFollow=*/true, cancel));
}

std::optional<ImageSource> openVerifiedJPEG(const ShootRoot &root, const std::filesystem::path &file,
                                            const CancelToken *cancel)
{
    auto opened = openRegularBelow(root, file);
    if (!opened)
        return std::nullopt;
    // These are references into opened, so the move below takes the descriptor out of it; the tail
    // has to be read before that.
    auto &[fd, st] = *opened;
    if (st.st_size < 2 || !endsWithJPEGMarker(fd.get(), st.st_size))
        return std::nullopt;
    return completeJPEGWithinLimits(sourceOfDescriptor(std::move(fd), root, file, cancel));
}

std::optional<ImageSource> openSource(const ShootRoot &root, const std::filesystem::path &file,
                                      const CancelToken *cancel)
{
    auto opened = openRegularBelow(root, file);
    if (!opened)
        return std::nullopt;
    // Neither the end marker, the content type nor the pixel limits are looked at here, unlike in
    // openVerifiedJPEG.
    return sourceOfDescriptor(std::move(opened->first), root, file, cancel);
}

bool verifyJPEG(const std::filesystem::path &path)
{
    return decodesWhole(openVerifiedJPEG(path));
}

bool verifyJPEG(const ShootRoot &root, const std::filesystem::path &file)
{
    return decodesWhole(openVerifiedJPEG(root, file));
}

std::expected<void, WriteJPEGError> writeJPEG(const QImage &image, const std::filesystem::path &destination,
                                              int quality)
{
    const std::filesystem::path folder = destination.parent_path();
    // A bare name such as a.jpg has an empty parent: no folder is made and the temporary lands in
    // the current directory too.
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return std::unexpected(FolderCreationError{folder, ec});
    }
    // For a.jpg this gives .a.jpg.<UUID>.tmp. It sits in the destination's own folder because a
    // rename cannot cross file systems.
    const std::string tempName = "." + destination.filename().string() + "."
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".tmp";
    const std::filesystem::path temp = folder / tempName;

    auto fail = [&](QString message) -> std::expected<void, WriteJPEGError> {
        ::unlink(temp.c_str());
        return std::unexpected(ImageProcessorError::writeFailed(destination, std::move(message)));
    };

    int rawFd;
    do {
        // O_EXCL makes the open fail if the name is already taken, so the file written to is new.
        // The mode 0666 is narrowed by the process's umask.
        rawFd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (rawFd < 0 && errno == EINTR);
    // Returns without fail(): no temporary was created by this call, so there is none to remove.
    if (rawFd < 0)
        return std::unexpected(
            ImageProcessorError::writeFailed(destination, QStringLiteral("could not create destination")));
    FileDescriptor fd(rawFd);

    if (!encodeInto(std::move(fd), image, quality))
        return fail(QStringLiteral("finalize failed"));

    struct stat st {};
    // A symbolic link at the destination counts as existing, even a dangling one, and the rename
    // then replaces the link, not its target.
    const bool exists = ::lstat(destination.c_str(), &st) == 0;
    int rc;
    if (exists) {
        rc = ::rename(temp.c_str(), destination.c_str());
    } else {
        // Moving must not overwrite a file that appeared meanwhile.
        rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
        // EINVAL is the answer of a file system that does not support the flag; the plain rename
        // then takes over and replaces whatever is there. With EEXIST, when a file has appeared,
        // the write fails instead.
        if (rc != 0 && errno == EINVAL)
            rc = ::rename(temp.c_str(), destination.c_str());
    }
    // errno is turned into text before fail() runs, so the unlink inside it cannot change the
    // reported error.
    if (rc != 0)
        return fail(errnoText(errno));
    return {};
}

std::expected<void, WriteJPEGError> writeJPEG(const QImage &image, const ShootRoot &root,
                                              const std::filesystem::path &destination, int quality)
{
    // For failures before the temporary exists, so there is nothing to unlink.
    const auto cannotCreate = [&]() -> std::expected<void, WriteJPEGError> {
        return std::unexpected(
            ImageProcessorError::writeFailed(destination, QStringLiteral("could not create destination")));
    };
    auto relative = root.relativePath(destination);
    // An empty relative path has no file name to write to.
    if (!relative || relative->empty())
        return cannotCreate();
    const std::filesystem::path folder = relative->parent_path();
    // The errno value is wrapped in an error_code, so callers get the same FolderCreationError as
    // from the plain-path form.
    if (auto made = root.makeFolders(folder); !made)
        return std::unexpected(
            FolderCreationError{root.path() / folder, std::error_code(made.error().code, std::generic_category())});
    // Every step below acts on this one descriptor: the temporary cannot land
    // anywhere but in the folder the destination was found in.
    auto parent = root.openParent(*relative);
    if (!parent)
        return cannotCreate();
    // Borrowed from parent, which owns the descriptor and has to outlive every use of at and name
    // below.
    const int at = parent->folder.get();
    const std::string &name = parent->name;
    const std::string tempName =
        "." + name + "." + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".tmp";

    auto fail = [&](QString message) -> std::expected<void, WriteJPEGError> {
        ::unlinkat(at, tempName.c_str(), 0);
        return std::unexpected(ImageProcessorError::writeFailed(destination, std::move(message)));
    };

    int rawFd;
    do {
        rawFd = ::openat(at, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (rawFd < 0 && errno == EINTR);
    if (rawFd < 0)
        return cannotCreate();
    FileDescriptor fd(rawFd);

    if (!encodeInto(std::move(fd), image, quality))
        return fail(QStringLiteral("finalize failed"));

    struct stat st {};
    // The counterpart of lstat: the entry itself is examined, so a link at the destination is
    // replaced, not followed.
    const bool exists = ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    int rc;
    if (exists) {
        // With flags 0 this is an ordinary rename that replaces the existing entry in one step.
        rc = ::renameat2(at, tempName.c_str(), at, name.c_str(), 0);
    } else {
        // Moving must not overwrite a file that appeared meanwhile.
        rc = ::renameat2(at, tempName.c_str(), at, name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL)
            rc = ::renameat2(at, tempName.c_str(), at, name.c_str(), 0);
    }
    if (rc != 0)
        return fail(errnoText(errno));
    return {};
}

} // namespace JPEGFiles

} // namespace quillmere
