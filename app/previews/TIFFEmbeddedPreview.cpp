#include "previews/TIFFEmbeddedPreview.h"

#include "platform/FileIO.h"

#include "files/CancelToken.h"
#include "imaging/ImageDecoding.h"
#include "imaging/ImageLimits.h"
#include "imaging/ImageSource.h"
#include "imaging/JPEGCodec.h"
#include "imaging/JPEGMarkers.h"
#include "imaging/TIFFReader.h"
#include "platform/FileDescriptor.h"
#include "platform/WorkPool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <vector>

namespace quillmere::TIFFEmbeddedPreview {

namespace {

constexpr std::uint16_t tagJPEGInterchangeFormat = 513;
constexpr std::uint16_t tagJPEGInterchangeFormatLength = 514;

struct InvalidTIFF {};

struct Candidate {
    std::uint64_t offset = 0;
    std::int64_t length = 0;
    std::optional<int> orientation;
};

// The open file and the reader of its TIFF structure. The descriptor is the
// one opened beneath the shoot's root without following links and checked to
// be a regular file; every read goes through it, so the file cannot be
// swapped between the check and the reads.
struct OpenFile {
    FileDescriptor fd;
    tiff::Reader reader;

    [[nodiscard]] static std::expected<OpenFile, InvalidTIFF> open(const ShootRoot &root,
                                                                   const std::filesystem::path &path)
    {
        auto opened = root.openFile(path, O_RDONLY | O_NONBLOCK);
        if (!opened)
            return std::unexpected(InvalidTIFF{});
        FileDescriptor fd = std::move(*opened);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
            return std::unexpected(InvalidTIFF{});
        auto reader = tiff::Reader::fromFile(fd.get(), static_cast<std::uint64_t>(st.st_size), maxReadBytes);
        if (!reader || reader->mark() != tiff::classicMark)
            return std::unexpected(InvalidTIFF{});
        return OpenFile{std::move(fd), std::move(*reader)};
    }
};

bool rangeInsideFile(std::uint64_t offset, std::uint64_t length, std::uint64_t size)
{
    return offset <= size && size - offset >= length;
}

std::vector<Candidate> candidates(const tiff::Reader &reader, const CancellationTest &isCancelled)
{
    std::vector<Candidate> found;
    std::optional<int> firstIFDOrientation;
    const tiff::WalkLimits limits{maxVisitedIFDs, maxQueuedIFDs, maxEntriesPerIFD, maxSubIFDValues};
    const bool whole = tiff::walkDirectories(reader, limits, isCancelled, [&](const tiff::Directory &directory) {
        std::optional<int> orientation;
        std::optional<std::uint32_t> jpegOffset;
        std::optional<std::uint32_t> jpegLength;
        for (const tiff::Entry &entry : directory.entries) {
            if (entry.tag != tiff::tagOrientation && entry.tag != tagJPEGInterchangeFormat
                && entry.tag != tagJPEGInterchangeFormatLength)
                continue;
            if (entry.type != tiff::typeShort && entry.type != tiff::typeLong && entry.type != tiff::typeIFD)
                continue;
            if (entry.count != 1)
                continue;
            const int width = entry.type == tiff::typeShort ? 2 : 4;
            const std::uint32_t first = tiff::readInteger(entry.valueField, 0, width, reader.littleEndian());
            switch (entry.tag) {
            case tiff::tagOrientation:
                if (first >= 1 && first <= 8)
                    orientation = static_cast<int>(first);
                break;
            case tagJPEGInterchangeFormat: jpegOffset = first; break;
            case tagJPEGInterchangeFormatLength: jpegLength = first; break;
            }
        }
        if (directory.offset == reader.firstDirectory())
            firstIFDOrientation = orientation;
        if (jpegOffset && jpegLength && *jpegLength >= minJPEGLength && *jpegLength <= maxReadBytes
            && rangeInsideFile(*jpegOffset, *jpegLength, reader.size())) {
            found.push_back(
                {*jpegOffset, static_cast<std::int64_t>(*jpegLength), orientation ? orientation : firstIFDOrientation});
        }
    });
    if (!whole)
        return {};
    return found;
}

} // namespace

std::optional<QImage> decodeJPEG(std::span<const std::uint8_t> bytes, int maxPixelSize, std::optional<int> orientation)
{
    if (maxPixelSize <= 0 || bytes.size() < std::size_t(minJPEGLength) || bytes.size() > maxReadBytes)
        return std::nullopt;
    if (!jpeg::isFramed(bytes))
        return std::nullopt;
    const auto header = jpeg::readHeader(bytes);
    if (!header || !ImageLimits::withinPixelLimits(header->width, header->height))
        return std::nullopt;
    const int size = ImageDecoding::clampedPixelSize(maxPixelSize, header->width, header->height);
    if (size <= 0)
        return std::nullopt;
    // The codec refuses a stream with any warning, so a decoded picture is complete.
    std::optional<QImage> thumbnail = jpeg::decodeInPieces(bytes, size, workPieces(2));
    if (!thumbnail || thumbnail->isNull() || !ImageLimits::withinPixelLimits(thumbnail->width(), thumbnail->height()))
        return std::nullopt;
    int chosen = 0;
    if (orientation && *orientation >= 1 && *orientation <= 8)
        chosen = *orientation;
    else if (auto own = jpeg::exifOrientation(bytes))
        chosen = *own;
    if (chosen <= 1)
        return thumbnail;
    QImage upright = applyEXIFOrientation(*thumbnail, chosen);
    if (upright.isNull())
        return std::nullopt;
    return upright;
}

std::optional<QImage> largestImage(const ShootRoot &root, const std::filesystem::path &file, int maxPixelSize,
                                   std::optional<int> orientation, const CancellationTest &isCancelled)
{
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    if (maxPixelSize <= 0 || cancelled())
        return std::nullopt;
    auto opened = OpenFile::open(root, file);
    if (!opened)
        return std::nullopt;
    const tiff::Reader &reader = opened->reader;

    std::vector<Candidate> found = candidates(reader, isCancelled);
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate &a, const Candidate &b) { return a.length > b.length; });

    std::uint64_t budget = candidateReadBudget;
    std::optional<QImage> best;
    for (const Candidate &candidate : found) {
        if (cancelled())
            return std::nullopt;
        const auto length = static_cast<std::uint64_t>(candidate.length);
        if (budget < length)
            continue;
        budget -= length;
        auto bytes = reader.read(candidate.offset, length);
        if (!bytes)
            continue;
        auto image = decodeJPEG(*bytes, maxPixelSize, candidate.orientation ? candidate.orientation : orientation);
        if (image && (!best || qint64(image->width()) * image->height() > qint64(best->width()) * best->height()))
            best = std::move(image);
    }
    if (cancelled())
        return std::nullopt;
    return best;
}

std::optional<QImage> largestImage(const ShootRoot &root, const std::filesystem::path &file, int maxPixelSize,
                                   std::optional<int> orientation, const CancelToken &cancelToken)
{
    return largestImage(root, file, maxPixelSize, orientation, [&cancelToken] { return cancelToken.isCancelled(); });
}

} // namespace quillmere::TIFFEmbeddedPreview
