#include "focus/SonyFocusReader.h"

#include "files/ShootRoot.h"
#include "imaging/TIFFReader.h"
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

// A directory of at least one entry.
std::optional<tiff::Directory> readDirectory(const tiff::Reader &reader, std::int64_t offset)
{
    if (offset < 0)
        return std::nullopt;
    auto directory = reader.directory(static_cast<std::uint64_t>(offset), maxDirectoryEntries);
    if (!directory || directory->entries.empty())
        return std::nullopt;
    return std::move(*directory);
}

// The four numbers of a focus location that lies inside the maker notes
// [a, a + c).
std::optional<std::array<std::int64_t, 4>>
focusLocationOf(const tiff::Reader &reader, const std::optional<tiff::Entry> &entry, std::int64_t a, std::int64_t c)
{
    if (!entry || entry->type != tiff::typeShort || entry->count != 4)
        return std::nullopt;
    const std::int64_t o = reader.offsetOf(*entry);
    if (o < a || o > a + c - 8)
        return std::nullopt;
    auto bytes = reader.read(static_cast<std::uint64_t>(o), 8);
    if (!bytes)
        return std::nullopt;
    return std::array<std::int64_t, 4>{reader.u16(*bytes, 0), reader.u16(*bytes, 2), reader.u16(*bytes, 4),
                                       reader.u16(*bytes, 6)};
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

    const auto reader = tiff::Reader::fromFile(fd, static_cast<std::uint64_t>(size), maxReadLength);
    if (!reader || reader->mark() != tiff::classicMark)
        return std::nullopt;
    auto ifd0 = readDirectory(*reader, reader->firstDirectory());
    if (!ifd0)
        return std::nullopt;

    // The make: 7-bit text before the first zero byte, trimmed, "SONY" in any case.
    auto make = tiff::uniqueEntry(*ifd0, tagMake);
    if (!make || make->type != tiff::typeASCII || make->count < 1 || make->count > 64)
        return std::nullopt;
    auto read = reader->values(*make);
    if (!read)
        return std::nullopt;
    const Bytes makeBytes = std::move(*read);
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

    auto exifPointer = tiff::uniqueEntry(*ifd0, tagExifPointer);
    if (!exifPointer)
        return std::nullopt;
    auto exifOffset = reader->integer(*exifPointer);
    if (!exifOffset)
        return std::nullopt;
    auto exif = readDirectory(*reader, *exifOffset);
    if (!exif)
        return std::nullopt;

    auto makerNote = tiff::uniqueEntry(*exif, tagMakerNote);
    if (!makerNote || makerNote->type != tiff::typeUndefined || makerNote->count <= 4
        || makerNote->count > maxMakerNoteBytes)
        return std::nullopt;
    const std::int64_t a = reader->offsetOf(*makerNote);
    const std::int64_t c = makerNote->count;
    if (a < 8 || a + c > size)
        return std::nullopt;
    // The maker notes' directory must lie within their own bytes.
    auto notes = readDirectory(*reader, a);
    if (!notes || a + 2 + 12 * static_cast<std::int64_t>(notes->entries.size()) > a + c)
        return std::nullopt;

    const auto first = focusLocationOf(*reader, tiff::uniqueEntry(*notes, tagFocusLocation), a, c);
    const auto second = focusLocationOf(*reader, tiff::uniqueEntry(*notes, tagFocusLocationCopy), a, c);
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
    const auto pixelWidth = tiff::uniqueEntry(*exif, tagPixelWidth);
    const auto pixelHeight = tiff::uniqueEntry(*exif, tagPixelHeight);
    reading.imageWidth = (pixelWidth ? reader->integer(*pixelWidth) : std::nullopt)
                             .transform([](std::uint32_t v) { return std::int64_t(v); })
                             .value_or(reading.referenceWidth);
    reading.imageHeight = (pixelHeight ? reader->integer(*pixelHeight) : std::nullopt)
                              .transform([](std::uint32_t v) { return std::int64_t(v); })
                              .value_or(reading.referenceHeight);

    if (auto frame = tiff::uniqueEntry(*notes, tagFocusFrameSize); frame
        && ((frame->type == tiff::typeUndefined && frame->count == 6)
            || (frame->type == tiff::typeShort && frame->count == 3))) {
        const std::int64_t f = reader->offsetOf(*frame);
        if (f >= a && f <= a + c - 6) {
            if (auto bytes = reader->read(static_cast<std::uint64_t>(f), 6)) {
                const std::array<std::int64_t, 3> numbers = {reader->u16(*bytes, 0), reader->u16(*bytes, 2),
                                                             reader->u16(*bytes, 4)};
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
