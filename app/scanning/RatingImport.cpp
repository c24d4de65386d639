#include "scanning/RatingImport.h"

#include "platform/FileIO.h"
#include "platform/StatCompare.h"

#include "files/CancelToken.h"
#include "imaging/Exiv2Descriptor.h"
#include "imaging/ImageSource.h"
#include "imaging/JPEGMarkers.h"
#include "imaging/TIFFReader.h"
#include "imaging/TIFFXMPPacket.h"
#include "metadata/XMPPacket.h"
#include "platform/ErrorVariant.h"
#include "platform/FileDescriptor.h"
#include "scanning/SampledIdentity.h"

#include <QByteArray>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

#include <exiv2/exiv2.hpp>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::RatingImport {

namespace {

template <class Narrow>
Error widened(Narrow &&error)
{
    return widenError<Error>(std::forward<Narrow>(error));
}

bool isCancelled(const CancelToken *cancel)
{
    return cancel && cancel->isCancelled();
}

FileReadError changedFile(const std::filesystem::path &path)
{
    return FileReadError{FileReadError::Code::fileReadUnknown, path};
}

// Up to `count` bytes from the start of the open file, fewer only at its end.
[[nodiscard]] std::expected<QByteArray, PosixError> readUpTo(int fd, qint64 count, const std::filesystem::path &path)
{
    QByteArray bytes;
    bytes.resize(count);
    const auto got = readFull(fd, bytes.data(), static_cast<std::size_t>(count));
    if (!got)
        return std::unexpected(PosixError::fromErrno(got.error(), path));
    bytes.resize(static_cast<qsizetype>(*got));
    return bytes;
}

[[nodiscard]] std::expected<std::optional<Value>, Error>
sidecarRating(const std::filesystem::path &sidecar, const ShootRoot &root, const std::function<void()> &afterRead)
{
    // The two looks compare their sampled bytes, which is what comparing
    // their fingerprints stands for.
    auto before = SampledIdentity::take(sidecar, root);
    if (!before)
        return std::unexpected(widened(before.error()));
    if (before->size > sidecarByteCap)
        return std::unexpected(XMPError::parseFailed(QStringLiteral("Rating sidecar exceeds 1 MB")));

    // The identity check refused links; opening beneath the root refuses one
    // put in place since, in any component.
    auto fd = root.openFile(sidecar, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return std::unexpected(PosixError::fromErrno(fd.error().code, sidecar));
    auto bytes = readUpTo(fd->get(), sidecarByteCap + 1, sidecar);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (bytes->size() > sidecarByteCap)
        return std::unexpected(XMPError::invalidUTF8());
    auto text = XMPPacket::decodeUTF8(*bytes);
    if (!text)
        return std::unexpected(text.error());
    auto rating = XMPPacket::readRating(*text);
    if (!rating)
        return std::unexpected(rating.error());

    if (afterRead)
        afterRead();
    auto after = SampledIdentity::take(sidecar, root);
    if (!after)
        return std::unexpected(widened(after.error()));
    if (*after != *before)
        return std::unexpected(changedFile(sidecar));
    return Value{rating->value_or(0), true};
}

constexpr std::uint16_t classicTIFF = tiff::classicMark;
constexpr std::uint16_t panasonicRAW = 0x55; // RW2: a TIFF layout with its own mark

using tiff::FirstDirectoryXMP;
using tiff::firstDirectoryXMP;

// The rating of the XMP packet a first directory points at, read the way the
// metadata reader reads such a packet (anything before its first "<" is
// dropped). A packet over the XMP size limit holds no rating worth importing.
std::optional<int> ratingInPacket(int fd, const FirstDirectoryXMP &where)
{
    const auto bytes = tiff::xmpPacketBytes(fd, where, static_cast<std::uint64_t>(XMPPacket::maxBodyBytes));
    if (!bytes)
        return std::nullopt;
    const std::string &packet = *bytes;
    const std::size_t start = packet.find('<');
    if (start == std::string::npos)
        return std::nullopt;
    try {
        Exiv2::XmpData xmp;
        if (Exiv2::XmpParser::decode(xmp, packet.substr(start)) != 0)
            return std::nullopt;
        const auto found = xmp.findKey(Exiv2::XmpKey("Xmp.xmp.Rating"));
        if (found == xmp.end())
            return std::nullopt;
        return parseRatingText(QString::fromStdString(found->toString()));
    } catch (...) {
        return std::nullopt;
    }
}

// A JPEG's segments up to its first scan, when they all lie in `head`: XMP
// is kept in APP1 segments, so a head whose only APP1 segments are EXIF
// blocks, and which has no Photoshop block either, holds none.
std::optional<bool> jpegHeadHoldsNoXMP(std::span<const std::uint8_t> head, bool wholeFile)
{
    constexpr std::uint8_t app1 = 0xE1;
    constexpr std::uint8_t app13 = 0xED;
    static constexpr std::uint8_t exifTag[] = {'E', 'x', 'i', 'f', 0, 0};
    const auto layout = jpeg::readMarkers(head);
    if (!layout) {
        if (layout.error() == jpeg::MarkerError::cutShort && !wholeFile)
            return std::nullopt; // more of the file may tell
        return false;
    }
    for (const jpeg::MarkerSegment &segment : layout->segments) {
        const std::span<const std::uint8_t> body = segment.body(head);
        if (segment.marker == app13
            || (segment.marker == app1 && (body.size() < 6 || !std::equal(exifTag, exifTag + 6, body.begin()))))
            return false;
    }
    return true;
}

bool isJPEGHead(std::span<const std::uint8_t> head)
{
    return head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8;
}

// Whether the open file settles, from its first bytes or its first TIFF
// directory, that it holds no embedded XMP.
bool fileHoldsNoXMP(int fd)
{
    thread_local std::vector<std::uint8_t> head;
    constexpr std::size_t firstLook = 16 * 1024;
    constexpr std::size_t longestLook = 1024 * 1024; // camera JPEGs keep far less in front of their scan
    for (std::size_t wanted = firstLook; wanted <= longestLook; wanted *= 4) {
        head.resize(wanted);
        const auto got = preadFull(fd, head.data(), wanted, 0);
        if (!got)
            return false;
        const auto bytes = std::span<const std::uint8_t>(head.data(), *got);
        if (!isJPEGHead(bytes)) {
            // The first directory mostly lies in the head; when not, it is read
            // where it is.
            const auto settles = [](const FirstDirectoryXMP &tiff) {
                return tiff.mark == classicTIFF && tiff.kind == FirstDirectoryXMP::Kind::none;
            };
            return settles(firstDirectoryXMP(bytes)) || settles(firstDirectoryXMP(fd));
        }
        if (const std::optional<bool> settled = jpegHeadHoldsNoXMP(bytes, *got < wanted))
            return *settled;
    }
    return false;
}

} // namespace

bool headHoldsNoXMP(std::span<const std::uint8_t> head, std::uint64_t fileSize)
{
    if (isJPEGHead(head))
        return jpegHeadHoldsNoXMP(head, head.size() >= fileSize).value_or(false);
    const FirstDirectoryXMP tiff = firstDirectoryXMP(head);
    return tiff.mark == classicTIFF && tiff.kind == FirstDirectoryXMP::Kind::none;
}

QString errorMessage(const Error &error)
{
    return quillmere::errorMessage(error);
}

std::optional<int> parseRatingText(const QString &text)
{
    static const QRegularExpression integer(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || !integer.match(trimmed).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok, 10);
    if (!ok || value < -1 || value > 5)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> parseXMPRating(const std::filesystem::path &path, const ShootRoot &root, const CancelToken *cancel)
{
    prepareExiv2();
    auto opened = root.openFile(path, O_RDONLY | O_NONBLOCK);
    if (!opened)
        return std::nullopt;
    const FileDescriptor fd = std::move(*opened);
    // A JPEG whose head shows no XMP segment, or a classic TIFF whose first
    // directory lists no packet, holds no XMP at all: the common case of a
    // photograph nobody rated is settled with a small read or two instead of
    // a full metadata parse, which reads the whole file.
    if (fileHoldsNoXMP(fd.get()))
        return std::nullopt;
    const FirstDirectoryXMP tiff = firstDirectoryXMP(fd.get());
    std::optional<int> rating;
    try {
        // Exiv2 reads the very file opened here, even if the path changes.
        auto image = openExiv2Image(fd.get(), path, cancel);
        if (image) {
            image->readMetadata();
            const Exiv2::XmpData &xmp = image->xmpData();
            const auto found = xmp.findKey(Exiv2::XmpKey("Xmp.xmp.Rating"));
            if (found != xmp.end())
                rating = parseRatingText(QString::fromStdString(found->toString()));
        }
    } catch (...) {
        // Unreadable or damaged metadata holds no rating worth importing.
    }
    if (isCancelled(cancel))
        return std::nullopt;
    // Exiv2 files the first directory of a Panasonic RAW file under a group of
    // its own and never decodes its packet, where other programs keep the
    // rating; that packet is read here.
    if (!rating && tiff.mark == panasonicRAW && tiff.kind == FirstDirectoryXMP::Kind::packet)
        rating = ratingInPacket(fd.get(), tiff);
    return rating;
}

std::expected<std::optional<int>, Error> embeddedRating(const std::filesystem::path &path, const ShootRoot &root,
                                                        const CancelToken *cancel)
{
    // A file that settles at a glance that it holds no XMP has no rating, and
    // a file without a rating is not looked at twice: a small read of it says
    // all. As below, only a regular file is opened, in the folder found
    // beneath the root. Anything else (a file that cannot be reached, not a
    // regular file, or holding XMP) takes the full course below, which
    // reports what it meets.
    if (auto parent = root.openParent(path)) {
        struct stat listed {};
        if (::fstatat(parent->folder.get(), parent->name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(listed.st_mode)) {
            const FileDescriptor fd(::openat(parent->folder.get(), parent->name.c_str(),
                                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            struct stat opened {};
            if (fd && ::fstat(fd.get(), &opened) == 0 && sameFile(opened, listed) && fileHoldsNoXMP(fd.get())) {
                if (isCancelled(cancel))
                    return std::unexpected(OperationCancelled{});
                return std::optional<int>{};
            }
        }
    }
    // Most files hold no rating and need no second look, so the looks keep
    // their sampled bytes and compare those; nothing here needs a digest.
    auto before = SampledIdentity::take(path, root);
    if (!before)
        return std::unexpected(widened(before.error()));
    const std::optional<int> rating = parseXMPRating(path, root, cancel);
    if (isCancelled(cancel))
        return std::unexpected(OperationCancelled{});
    if (!rating)
        return std::optional<int>{};
    auto after = SampledIdentity::take(path, root);
    if (!after)
        return std::unexpected(widened(after.error()));
    if (*after != *before)
        return std::unexpected(changedFile(path));
    return rating;
}

std::expected<std::optional<Value>, Error> existingRating(const DiscoveredFile &file, const ShootRoot &root,
                                                          const CancelToken *cancel,
                                                          const std::function<void()> &afterSidecarRead)
{
    if (isCancelled(cancel))
        return std::unexpected(OperationCancelled{});

    Value value;
    if (file.xmpSidecarPath) {
        // A sidecar decides alone, even when it holds no rating.
        auto found = sidecarRating(*file.xmpSidecarPath, root, afterSidecarRead);
        if (!found)
            return std::unexpected(found.error());
        value = **found;
    } else {
        // The photograph's own packet needs no looks of its own around it:
        // what the scan fingerprinted is looked at again below, and a
        // rating is kept only when that look still finds the same file.
        // Most photographs hold no rating, and then nothing is looked at.
        // The walk saw the photograph's first bytes; when they settled that
        // it holds no XMP, it is not opened again for it.
        std::optional<int> rating = file.headShowsNoXMP ? std::nullopt : parseXMPRating(file.sourcePath, root, cancel);
        if (isCancelled(cancel))
            return std::unexpected(OperationCancelled{});
        if (!rating && file.jpegCompanionPath) {
            auto companion = embeddedRating(*file.jpegCompanionPath, root, cancel);
            if (!companion)
                return std::unexpected(companion.error());
            rating = *companion;
        }
        if (!rating) {
            if (isCancelled(cancel))
                return std::unexpected(OperationCancelled{});
            return std::optional<Value>{};
        }
        value = Value{*rating, false};
    }

    if (isCancelled(cancel))
        return std::unexpected(OperationCancelled{});
    // The rating belongs to the file the scan fingerprinted, or to none.
    auto sampled = SampledIdentity::take(file.sourcePath, root);
    if (!sampled)
        return std::unexpected(widened(sampled.error()));
    const SourceFileIdentity now = sampled->identity();
    if (now.size != file.fileSize || now.modifiedAt != file.modifiedAt || now.hashShort != file.hashShort)
        return std::unexpected(changedFile(file.sourcePath));
    return value;
}

} // namespace quillmere::RatingImport
