#include "scanning/RatingImport.h"

#include "platform/FileIO.h"

#include "files/CancelToken.h"
#include "imaging/Exiv2Descriptor.h"
#include "imaging/ImageSource.h"
#include "imaging/TIFFReader.h"
#include "platform/ErrorVariant.h"
#include "platform/FileDescriptor.h"
#include "scanning/SampledIdentity.h"
#include "sync/XMPPacket.h"

#include <QByteArray>
#include <QRegularExpression>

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

// What the first directory of a TIFF-structured file says of its XMP packet
// (tag 700, the only place TIFF-based files keep embedded XMP).
struct FirstDirectoryXMP {
    enum class Kind { unread, none, packet };
    Kind kind = Kind::unread; // unread: not such a file, or a directory this look does not trust
    std::uint16_t mark = 0;   // the header's second field: 42 for a classic TIFF
    std::uint64_t offset = 0; // packet
    std::uint32_t length = 0; // packet
};

FirstDirectoryXMP firstDirectoryXMP(int fd)
{
    constexpr std::uint16_t xmpPacketTag = 700;
    constexpr std::uint16_t entryLimit = 256; // the metadata reader skips longer directories itself
    FirstDirectoryXMP found;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0)
        return found;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const auto reader = tiff::Reader::fromFile(fd, size, 12 * entryLimit + 4);
    if (!reader)
        return found;
    found.mark = reader->mark();
    const std::uint64_t offset = reader->firstDirectory();
    if (offset < 8)
        return found;
    const auto directory = reader->directory(offset, entryLimit);
    if (!directory || directory->entries.empty())
        return found;
    for (const tiff::Entry &entry : directory->entries) {
        if (entry.tag != xmpPacketTag)
            continue;
        // Bytes (1) or undefined (7), too long to sit in the entry itself,
        // lying within the file; anything else is not trusted here.
        const std::uint64_t at = reader->offsetOf(entry);
        if ((entry.type == tiff::typeByte || entry.type == tiff::typeUndefined) && entry.count > 4
            && at + entry.count <= size) {
            found.kind = FirstDirectoryXMP::Kind::packet;
            found.offset = at;
            found.length = entry.count;
        }
        return found;
    }
    found.kind = FirstDirectoryXMP::Kind::none;
    return found;
}

// The rating of the XMP packet a first directory points at, read the way the
// metadata reader reads such a packet (anything before its first "<" is
// dropped). A packet over the XMP size limit holds no rating worth importing.
std::optional<int> ratingInPacket(int fd, const FirstDirectoryXMP &where)
{
    if (where.length > static_cast<std::uint64_t>(XMPPacket::maxBodyBytes))
        return std::nullopt;
    std::string packet(where.length, '\0');
    if (const auto got = preadFull(fd, packet.data(), packet.size(), where.offset); !got || *got != packet.size())
        return std::nullopt;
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

} // namespace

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

std::optional<int> parseXMPRating(const std::filesystem::path &url, const ShootRoot &root, const CancelToken *cancel)
{
    prepareExiv2();
    auto opened = root.openFile(url, O_RDONLY | O_NONBLOCK);
    if (!opened)
        return std::nullopt;
    const FileDescriptor fd = std::move(*opened);
    // A classic TIFF whose first directory lists no packet holds no XMP at
    // all: the common case of a RAW file nobody rated is settled with two
    // small reads instead of a full metadata parse, which reads the whole file.
    const FirstDirectoryXMP tiff = firstDirectoryXMP(fd.get());
    if (tiff.mark == classicTIFF && tiff.kind == FirstDirectoryXMP::Kind::none)
        return std::nullopt;
    std::optional<int> rating;
    try {
        // Exiv2 reads the very file opened here, even if the path changes.
        auto image = openExiv2Image(fd.get(), url, cancel);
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

std::expected<std::optional<int>, Error> embeddedRating(const std::filesystem::path &url, const ShootRoot &root,
                                                        const CancelToken *cancel)
{
    // Most files hold no rating and need no second look, so the looks keep
    // their sampled bytes and compare those; nothing here needs a digest.
    auto before = SampledIdentity::take(url, root);
    if (!before)
        return std::unexpected(widened(before.error()));
    const std::optional<int> rating = parseXMPRating(url, root, cancel);
    if (isCancelled(cancel))
        return std::unexpected(OperationCancelled{});
    if (!rating)
        return std::optional<int>{};
    auto after = SampledIdentity::take(url, root);
    if (!after)
        return std::unexpected(widened(after.error()));
    if (*after != *before)
        return std::unexpected(changedFile(url));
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
        std::optional<int> rating = parseXMPRating(file.sourcePath, root, cancel);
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
