#include "previews/TIFFEmbeddedPreview.h"

#include "platform/FileIO.h"

#include "files/CancelToken.h"
#include "imaging/ImageDecoding.h"
#include "imaging/ImageLimits.h"
#include "imaging/ImageSource.h"
#include "imaging/JPEGCodec.h"
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <expected>
#include <set>
#include <vector>

namespace quillmere::TIFFEmbeddedPreview {

namespace {

constexpr std::uint16_t tagOrientation = 274;
constexpr std::uint16_t tagSubIFDs = 330;
constexpr std::uint16_t tagJPEGInterchangeFormat = 513;
constexpr std::uint16_t tagJPEGInterchangeFormatLength = 514;

constexpr std::uint16_t typeShort = 3;
constexpr std::uint16_t typeLong = 4;
constexpr std::uint16_t typeIFD = 13;

struct InvalidTIFF {};

struct Candidate {
    std::uint64_t offset = 0;
    std::int64_t length = 0;
    std::optional<int> orientation;
};

// The open file and what its header said. The descriptor is the one opened
// beneath the shoot's root without following links and checked to be a
// regular file; every read goes through it, so the file cannot be swapped
// between the check and the reads.
class Reader {
public:
    [[nodiscard]] static std::expected<Reader, InvalidTIFF> open(const ShootRoot &root,
                                                                 const std::filesystem::path &path)
    {
        auto opened = root.openFile(path, O_RDONLY | O_NONBLOCK);
        if (!opened)
            return std::unexpected(InvalidTIFF{});
        FileDescriptor fd = std::move(*opened);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
            return std::unexpected(InvalidTIFF{});
        Reader reader(std::move(fd), static_cast<std::uint64_t>(st.st_size));
        auto header = reader.read(0, 8);
        if (!header)
            return std::unexpected(InvalidTIFF{});
        const auto &h = *header;
        if (h[0] == 0x49 && h[1] == 0x49 && h[2] == 0x2A && h[3] == 0x00)
            reader.m_littleEndian = true;
        else if (h[0] == 0x4D && h[1] == 0x4D && h[2] == 0x00 && h[3] == 0x2A)
            reader.m_littleEndian = false;
        else
            return std::unexpected(InvalidTIFF{});
        reader.m_firstIFD = readInteger(h, 4, 4, reader.m_littleEndian);
        return reader;
    }

    // Exactly `count` bytes at `offset`, inside the file and within the cap.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, InvalidTIFF> read(std::uint64_t offset,
                                                                             std::uint64_t count) const
    {
        if (count > maxReadBytes || offset > m_size || m_size - offset < count || count == 0)
            return std::unexpected(InvalidTIFF{});
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        const auto got = preadFull(m_fd.get(), bytes.data(), bytes.size(), offset);
        if (!got || *got != bytes.size())
            return std::unexpected(InvalidTIFF{});
        return bytes;
    }

    std::uint64_t size() const { return m_size; }
    bool littleEndian() const { return m_littleEndian; }
    std::uint32_t firstIFD() const { return m_firstIFD; }

private:
    Reader(FileDescriptor fd, std::uint64_t size) : m_fd(std::move(fd)), m_size(size) {}

    FileDescriptor m_fd;
    std::uint64_t m_size = 0;
    bool m_littleEndian = true;
    std::uint32_t m_firstIFD = 0;
};

bool rangeInsideFile(std::uint64_t offset, std::uint64_t length, std::uint64_t size)
{
    return offset <= size && size - offset >= length;
}

std::vector<Candidate> candidates(const Reader &reader, const CancellationTest &isCancelled)
{
    std::deque<std::uint32_t> queue{reader.firstIFD()};
    std::set<std::uint32_t> visited;
    std::vector<Candidate> found;
    std::optional<int> firstIFDOrientation;
    const bool le = reader.littleEndian();

    while (!queue.empty()) {
        if (visited.size() >= static_cast<std::size_t>(maxVisitedIFDs))
            break;
        if (isCancelled && isCancelled())
            return {};
        const std::uint32_t offset = queue.front();
        queue.pop_front();
        if (offset < 8 || visited.contains(offset))
            continue;
        visited.insert(offset);

        auto countBytes = reader.read(offset, 2);
        if (!countBytes)
            continue;
        const std::uint32_t entryCount = readInteger(*countBytes, 0, 2, le);
        if (entryCount > maxEntriesPerIFD)
            continue;
        auto entries = reader.read(std::uint64_t(offset) + 2, std::uint64_t(entryCount) * 12 + 4);
        if (!entries)
            continue;

        std::optional<int> orientation;
        std::optional<std::uint32_t> jpegOffset;
        std::optional<std::uint32_t> jpegLength;
        for (std::uint32_t i = 0; i < entryCount; ++i) {
            const std::size_t at = std::size_t(i) * 12;
            const std::uint32_t tag = readInteger(*entries, at, 2, le);
            const std::uint32_t type = readInteger(*entries, at + 2, 2, le);
            const std::uint32_t count = readInteger(*entries, at + 4, 4, le);
            if (tag != tagOrientation && tag != tagSubIFDs && tag != tagJPEGInterchangeFormat
                && tag != tagJPEGInterchangeFormatLength)
                continue;
            int width = 0;
            if (type == typeShort)
                width = 2;
            else if (type == typeLong || type == typeIFD)
                width = 4;
            if (width == 0 || count == 0)
                continue;
            if (tag == tagSubIFDs ? count > maxSubIFDValues : count != 1)
                continue;
            const std::uint64_t total = std::uint64_t(count) * std::uint64_t(width);
            std::vector<std::uint8_t> values;
            if (total <= 4) {
                values.assign(entries->begin() + static_cast<std::ptrdiff_t>(at + 8),
                              entries->begin() + static_cast<std::ptrdiff_t>(at + 8 + total));
            } else {
                auto outOfLine = reader.read(readInteger(*entries, at + 8, 4, le), total);
                if (!outOfLine)
                    continue;
                values = std::move(*outOfLine);
            }
            const std::uint32_t first = readInteger(values, 0, width, le);
            switch (tag) {
            case tagOrientation:
                if (first >= 1 && first <= 8)
                    orientation = static_cast<int>(first);
                break;
            case tagJPEGInterchangeFormat: jpegOffset = first; break;
            case tagJPEGInterchangeFormatLength: jpegLength = first; break;
            case tagSubIFDs:
                for (std::uint32_t v = 0; v < count; ++v) {
                    if (queue.size() < static_cast<std::size_t>(maxQueuedIFDs))
                        queue.push_back(readInteger(values, std::size_t(v) * width, width, le));
                }
                break;
            }
        }
        if (offset == reader.firstIFD())
            firstIFDOrientation = orientation;
        if (jpegOffset && jpegLength && *jpegLength >= minJPEGLength && *jpegLength <= maxReadBytes
            && rangeInsideFile(*jpegOffset, *jpegLength, reader.size())) {
            found.push_back(
                {*jpegOffset, static_cast<std::int64_t>(*jpegLength), orientation ? orientation : firstIFDOrientation});
        }
        const std::uint32_t next = readInteger(*entries, std::size_t(entryCount) * 12, 4, le);
        if (next != 0 && queue.size() < static_cast<std::size_t>(maxQueuedIFDs))
            queue.push_back(next);
    }
    return found;
}

// The Orientation of IFD0 of the JPEG's own EXIF block (APP1 "Exif\0\0"),
// when it is 1 to 8. Only the segments before the scan are looked at.
std::optional<int> jpegOwnOrientation(std::span<const std::uint8_t> bytes)
{
    std::size_t pos = 2;
    while (pos + 4 <= bytes.size()) {
        if (bytes[pos] != 0xFF)
            return std::nullopt;
        const std::uint8_t marker = bytes[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            return std::nullopt;
        const std::size_t length = (std::size_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
        if (length < 2 || pos + 2 + length > bytes.size())
            return std::nullopt;
        const std::span<const std::uint8_t> segment = bytes.subspan(pos + 4, length - 2);
        static constexpr std::uint8_t exifTag[] = {'E', 'x', 'i', 'f', 0, 0};
        if (marker == 0xE1 && segment.size() >= 14 && std::equal(exifTag, exifTag + 6, segment.begin())) {
            const std::span<const std::uint8_t> tiff = segment.subspan(6);
            bool le;
            if (tiff[0] == 0x49 && tiff[1] == 0x49)
                le = true;
            else if (tiff[0] == 0x4D && tiff[1] == 0x4D)
                le = false;
            else
                return std::nullopt;
            const std::uint64_t ifd = readInteger(tiff, 4, 4, le);
            if (ifd + 2 > tiff.size())
                return std::nullopt;
            const std::uint32_t count = readInteger(tiff, static_cast<std::size_t>(ifd), 2, le);
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint64_t at = ifd + 2 + std::uint64_t(i) * 12;
                if (at + 12 > tiff.size())
                    return std::nullopt;
                if (readInteger(tiff, at, 2, le) == tagOrientation && readInteger(tiff, at + 2, 2, le) == typeShort) {
                    const std::uint32_t v = readInteger(tiff, at + 8, 2, le);
                    return (v >= 1 && v <= 8) ? std::optional<int>(int(v)) : std::nullopt;
                }
            }
            return std::nullopt;
        }
        pos += 2 + length;
    }
    return std::nullopt;
}

} // namespace

std::uint32_t readInteger(std::span<const std::uint8_t> data, std::size_t position, int width, bool littleEndian)
{
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        const std::uint32_t byte = position + i < data.size() ? data[position + i] : 0;
        const int shift = littleEndian ? 8 * i : 8 * (width - 1 - i);
        value |= byte << shift;
    }
    return value;
}

std::optional<QImage> decodeJPEG(std::span<const std::uint8_t> bytes, int maxPixelSize, std::optional<int> orientation)
{
    if (maxPixelSize <= 0 || bytes.size() < std::size_t(minJPEGLength) || bytes.size() > maxReadBytes)
        return std::nullopt;
    if (bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[bytes.size() - 2] != 0xFF || bytes[bytes.size() - 1] != 0xD9)
        return std::nullopt;
    const auto header = jpeg::readHeader(bytes);
    if (!header || !ImageProcessor::withinPixelLimits(header->width, header->height))
        return std::nullopt;
    const int size = ImageProcessor::clampedPixelSize(maxPixelSize, header->width, header->height);
    if (size <= 0)
        return std::nullopt;
    // The codec refuses a stream with any warning, so a decoded picture is complete.
    std::optional<QImage> thumbnail = jpeg::decode(bytes, size);
    if (!thumbnail || thumbnail->isNull()
        || !ImageProcessor::withinPixelLimits(thumbnail->width(), thumbnail->height()))
        return std::nullopt;
    int chosen = 0;
    if (orientation && *orientation >= 1 && *orientation <= 8)
        chosen = *orientation;
    else if (auto own = jpegOwnOrientation(bytes))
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
    auto reader = Reader::open(root, file);
    if (!reader)
        return std::nullopt;

    std::vector<Candidate> found = candidates(*reader, isCancelled);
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
        auto bytes = reader->read(candidate.offset, length);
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
