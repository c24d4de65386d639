#include "focus/SonyFocusReader.h"

#include "files/ShootRoot.h"
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

namespace quillmere {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t maxReadLength = 8192;
constexpr std::uint32_t maxDirectoryEntries = 512;
constexpr std::uint32_t maxMakerNoteBytes = 1'048'576;
constexpr std::uint16_t tagMake = 0x010F;
constexpr std::uint16_t tagExifPointer = 0x8769;
constexpr std::uint16_t tagMakerNote = 0x927C;
constexpr std::uint16_t tagPixelWidth = 0xA002;
constexpr std::uint16_t tagPixelHeight = 0xA003;
constexpr std::uint16_t tagFocusLocation = 0x2027;
constexpr std::uint16_t tagFocusLocationCopy = 0x204A;
constexpr std::uint16_t tagFocusFrameSize = 0x2037;

struct TIFFEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint32_t valueOffset = 0;
    std::array<std::uint8_t, 4> inlineBytes{};
};

std::uint16_t u16(const std::uint8_t *p, bool bigEndian)
{
    return bigEndian ? static_cast<std::uint16_t>((p[0] << 8) | p[1]) : static_cast<std::uint16_t>((p[1] << 8) | p[0]);
}

std::uint32_t u32(const std::uint8_t *p, bool bigEndian)
{
    return bigEndian ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]
                     : (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

// Exactly length bytes at offset, read at that offset without moving a
// shared position; none past the end, over 8 KiB, or on a short read.
std::optional<Bytes> readFileRange(std::int64_t offset, std::int64_t length, int fd, std::int64_t size)
{
    if (offset < 0 || length < 0 || length > maxReadLength || offset > size - length)
        return std::nullopt;
    Bytes bytes(static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::optional<std::uint32_t> readTIFFUInt32(const Bytes &bytes, std::int64_t position, bool bigEndian)
{
    if (position < 0 || static_cast<std::int64_t>(bytes.size()) - position < 4)
        return std::nullopt;
    return u32(bytes.data() + position, bigEndian);
}

struct Bounds {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
};

std::optional<std::vector<TIFFEntry>> readTIFFDirectory(std::int64_t offset, bool bigEndian,
                                                        std::optional<Bounds> bounds, int fd, std::int64_t size)
{
    if (offset < 0 || size < 2 || offset > size - 2)
        return std::nullopt;
    auto countBytes = readFileRange(offset, 2, fd, size);
    if (!countBytes)
        return std::nullopt;
    const std::uint32_t n = u16(countBytes->data(), bigEndian);
    if (n < 1 || n > maxDirectoryEntries)
        return std::nullopt;
    auto entryBytes = readFileRange(offset + 2, 12 * static_cast<std::int64_t>(n), fd, size);
    if (!entryBytes)
        return std::nullopt;
    if (bounds && (offset < bounds->lower || offset + 2 + 12 * static_cast<std::int64_t>(n) > bounds->upper))
        return std::nullopt;
    std::vector<TIFFEntry> entries;
    entries.reserve(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint8_t *p = entryBytes->data() + 12 * k;
        TIFFEntry entry;
        entry.tag = u16(p, bigEndian);
        entry.type = u16(p + 2, bigEndian);
        entry.count = u32(p + 4, bigEndian);
        entry.valueOffset = *readTIFFUInt32(*entryBytes, 12 * k + 8, bigEndian);
        std::copy(p + 8, p + 12, entry.inlineBytes.begin());
        entries.push_back(entry);
    }
    return entries;
}

// The entry of the tag when exactly one entry has it.
std::optional<TIFFEntry> uniqueTIFFEntry(std::uint16_t tag, const std::vector<TIFFEntry> &entries)
{
    std::optional<TIFFEntry> found;
    for (const TIFFEntry &entry : entries) {
        if (entry.tag != tag)
            continue;
        if (found)
            return std::nullopt;
        found = entry;
    }
    return found;
}

std::optional<std::int64_t> tiffIntegerValue(const TIFFEntry &entry, bool bigEndian)
{
    if (entry.count != 1)
        return std::nullopt;
    if (entry.type == 4)
        return u32(entry.inlineBytes.data(), bigEndian);
    if (entry.type == 3)
        return u16(entry.inlineBytes.data(), bigEndian);
    return std::nullopt;
}

std::optional<std::array<std::int64_t, 4>> focusLocationOf(const std::optional<TIFFEntry> &entry, std::int64_t a,
                                                           std::int64_t c, bool bigEndian, int fd, std::int64_t size)
{
    if (!entry || entry->type != 3 || entry->count != 4)
        return std::nullopt;
    const std::int64_t o = entry->valueOffset;
    if (o < a || o > a + c - 8)
        return std::nullopt;
    auto bytes = readFileRange(o, 8, fd, size);
    if (!bytes)
        return std::nullopt;
    return std::array<std::int64_t, 4>{u16(bytes->data(), bigEndian), u16(bytes->data() + 2, bigEndian),
                                       u16(bytes->data() + 4, bigEndian), u16(bytes->data() + 6, bigEndian)};
}

bool hasARWExtension(const std::filesystem::path &file)
{
    std::string extension = file.extension().native();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".arw";
}

std::optional<SonyFocusLocation> readOpenFile(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8)
        return std::nullopt;
    const std::int64_t size = st.st_size;

    auto header = readFileRange(0, 8, fd, size);
    if (!header)
        return std::nullopt;
    bool bigEndian = false;
    if ((*header)[0] == 'I' && (*header)[1] == 'I')
        bigEndian = false;
    else if ((*header)[0] == 'M' && (*header)[1] == 'M')
        bigEndian = true;
    else
        return std::nullopt;
    if (u16(header->data() + 2, bigEndian) != 42)
        return std::nullopt;
    const std::int64_t ifd0Offset = u32(header->data() + 4, bigEndian);

    auto ifd0 = readTIFFDirectory(ifd0Offset, bigEndian, std::nullopt, fd, size);
    if (!ifd0)
        return std::nullopt;

    // The make: 7-bit text before the first zero byte, trimmed, "SONY" in any case.
    auto make = uniqueTIFFEntry(tagMake, *ifd0);
    if (!make || make->type != 2 || make->count < 1 || make->count > 64)
        return std::nullopt;
    Bytes makeBytes;
    if (make->count <= 4) {
        makeBytes.assign(make->inlineBytes.begin(), make->inlineBytes.begin() + make->count);
    } else {
        auto read = readFileRange(make->valueOffset, make->count, fd, size);
        if (!read)
            return std::nullopt;
        makeBytes = std::move(*read);
    }
    std::string makeText;
    for (std::uint8_t byte : makeBytes) {
        if (byte == 0)
            break;
        if (byte > 127)
            return std::nullopt;
        makeText += static_cast<char>(std::toupper(byte));
    }
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!makeText.empty() && isSpace(makeText.back()))
        makeText.pop_back();
    std::size_t lead = 0;
    while (lead < makeText.size() && isSpace(makeText[lead]))
        ++lead;
    if (makeText.substr(lead) != "SONY")
        return std::nullopt;

    auto exifPointer = uniqueTIFFEntry(tagExifPointer, *ifd0);
    if (!exifPointer)
        return std::nullopt;
    auto exifOffset = tiffIntegerValue(*exifPointer, bigEndian);
    if (!exifOffset)
        return std::nullopt;
    auto exif = readTIFFDirectory(*exifOffset, bigEndian, std::nullopt, fd, size);
    if (!exif)
        return std::nullopt;

    auto makerNote = uniqueTIFFEntry(tagMakerNote, *exif);
    if (!makerNote || makerNote->type != 7 || makerNote->count <= 4 || makerNote->count > maxMakerNoteBytes)
        return std::nullopt;
    const std::int64_t a = makerNote->valueOffset;
    const std::int64_t c = makerNote->count;
    if (a < 8 || a + c > size)
        return std::nullopt;
    auto notes = readTIFFDirectory(a, bigEndian, Bounds{a, a + c}, fd, size);
    if (!notes)
        return std::nullopt;

    const auto first = focusLocationOf(uniqueTIFFEntry(tagFocusLocation, *notes), a, c, bigEndian, fd, size);
    const auto second = focusLocationOf(uniqueTIFFEntry(tagFocusLocationCopy, *notes), a, c, bigEndian, fd, size);
    std::array<std::int64_t, 4> location{};
    if (first && second) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (std::abs((*first)[i] - (*second)[i]) > 2)
                return std::nullopt;
        }
        location = *first;
    } else if (first) {
        location = *first;
    } else if (second) {
        location = *second;
    } else {
        return std::nullopt;
    }

    SonyFocusLocation reading;
    reading.referenceWidth = location[0];
    reading.referenceHeight = location[1];
    reading.x = location[2];
    reading.y = location[3];
    const auto pixelWidth = uniqueTIFFEntry(tagPixelWidth, *exif);
    const auto pixelHeight = uniqueTIFFEntry(tagPixelHeight, *exif);
    reading.imageWidth =
        (pixelWidth ? tiffIntegerValue(*pixelWidth, bigEndian) : std::nullopt).value_or(reading.referenceWidth);
    reading.imageHeight =
        (pixelHeight ? tiffIntegerValue(*pixelHeight, bigEndian) : std::nullopt).value_or(reading.referenceHeight);

    if (auto frame = uniqueTIFFEntry(tagFocusFrameSize, *notes);
        frame && ((frame->type == 7 && frame->count == 6) || (frame->type == 3 && frame->count == 3))) {
        const std::int64_t f = frame->valueOffset;
        if (f >= a && f <= a + c - 6) {
            if (auto bytes = readFileRange(f, 6, fd, size)) {
                const std::array<std::int64_t, 3> numbers = {u16(bytes->data(), bigEndian),
                                                             u16(bytes->data() + 2, bigEndian),
                                                             u16(bytes->data() + 4, bigEndian)};
                if (numbers[2] != 0 && numbers[0] > 0 && numbers[1] > 0 && numbers[0] <= reading.referenceWidth
                    && numbers[1] <= reading.referenceHeight)
                    reading.frameSize = numbers;
            }
        }
    }

    if (reading.imageWidth < 1 || reading.imageWidth > 100'000 || reading.imageHeight < 1
        || reading.imageHeight > 100'000 || reading.referenceWidth < 1 || reading.referenceWidth > 65'535
        || reading.referenceHeight < 1 || reading.referenceHeight > 65'535 || reading.x > reading.referenceWidth
        || reading.y > reading.referenceHeight)
        return std::nullopt;
    return reading;
}

} // namespace

std::optional<SonyFocusLocation> readSonyFocusLocation(const std::filesystem::path &file)
{
    if (!hasARWExtension(file))
        return std::nullopt;
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return readOpenFile(fd.get());
}

std::optional<SonyFocusLocation> readSonyFocusLocation(const ShootRoot &root, const std::filesystem::path &file)
{
    if (!hasARWExtension(file))
        return std::nullopt;
    auto fd = root.openFile(file, O_RDONLY);
    if (!fd)
        return std::nullopt;
    return readOpenFile(fd->get());
}

TagDictionary sonyTagDictionary(const SonyFocusLocation &reading, const ImageRecord &image)
{
    TagDictionary tags;
    tags["EXIF:ExifImageWidth"] = std::to_string(reading.imageWidth);
    tags["EXIF:ExifImageHeight"] = std::to_string(reading.imageHeight);
    tags["EXIF:Make"] = "SONY";
    tags["EXIF:Model"] = image.cameraModel.value_or(std::string());
    tags["MakerNotes:FocusLocation"] = std::to_string(reading.referenceWidth) + " "
        + std::to_string(reading.referenceHeight) + " " + std::to_string(reading.x) + " " + std::to_string(reading.y);
    if (reading.frameSize)
        tags["MakerNotes:FocusFrameSize"] = std::to_string((*reading.frameSize)[0]) + " "
            + std::to_string((*reading.frameSize)[1]) + " " + std::to_string((*reading.frameSize)[2]);
    return capExifValues(std::move(tags));
}

} // namespace quillmere
