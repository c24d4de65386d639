/*
 * Extracts the focus point from a Sony ARW file and rewrites it as ExifTool-style tags. Both
 * public readers check the extension, open the file in their own way and pass the descriptor to
 * readOpenFile. That function reconciles the two stored copies, fills in a missing pixel size and
 * rejects values out of range, so a returned reading has already passed the limits.
 * sonyTagDictionary relies on this and only formats.
 */
#include "focus/SonyFocusReader.h"

#include "files/ShootRoot.h"
#include "imaging/TIFFSonyFocus.h"
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace quillmere {

namespace {

bool hasARWExtension(const std::filesystem::path &file)
{
    std::string extension = file.extension().native();
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".arw";
}

std::optional<SonyFocusLocation> readOpenFile(int fd)
{
    const auto entries = tiff::readSonyFocusEntries(fd);
    if (!entries)
        return std::nullopt;
    // Signed 64-bit numbers let the difference between the copies go negative and match the type
    // of the result's fields.
    const auto widened = [](const std::array<std::uint16_t, 4> &shorts) {
        return std::array<std::int64_t, 4>{shorts[0], shorts[1], shorts[2], shorts[3]};
    };
    const auto first = entries->focusLocation.transform(widened);
    const auto second = entries->focusLocationCopy.transform(widened);
    std::array<std::int64_t, 4> location{};
    if (first && second) {
        // The copies may differ by up to 2 in each number: 3000 against 3002 passes and the first
        // copy is used, 3000 against 3003 rejects the whole reading.
        for (std::size_t i = 0; i < 4; ++i)
            if (std::abs((*first)[i] - (*second)[i]) > 2)
                return std::nullopt;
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
    // Without a pixel size of its own the file is taken to be as large as the reference frame,
    // each side separately.
    reading.imageWidth =
        entries->pixelWidth.transform([](std::uint32_t v) { return std::int64_t(v); }).value_or(reading.referenceWidth);
    reading.imageHeight = entries->pixelHeight.transform([](std::uint32_t v) { return std::int64_t(v); })
                              .value_or(reading.referenceHeight);

    if (const auto &frame = entries->focusFrameSize) {
        const std::array<std::int64_t, 3> numbers = {(*frame)[0], (*frame)[1], (*frame)[2]};
        // An implausible frame size is dropped on its own; the focus point is still returned
        // without it.
        if (numbers[2] != 0 && numbers[0] > 0 && numbers[1] > 0 && numbers[0] <= reading.referenceWidth
            && numbers[1] <= reading.referenceHeight)
            reading.frameSize = numbers;
    }

    // x and y need no lower limit because they came from unsigned shorts. They may equal the
    // reference size, so a point on the right or bottom edge is accepted.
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
    // O_NOFOLLOW refuses a link only at the last component, and O_CLOEXEC keeps the descriptor out
    // of programs started meanwhile.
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
    // Four numbers in the order they were read, parted by single spaces, such as "6000 4000 3000
    // 2000" for a point at the centre.
    tags["MakerNotes:FocusLocation"] = std::to_string(reading.referenceWidth) + " "
        + std::to_string(reading.referenceHeight) + " " + std::to_string(reading.x) + " " + std::to_string(reading.y);
    if (reading.frameSize)
        tags["MakerNotes:FocusFrameSize"] = std::to_string((*reading.frameSize)[0]) + " "
            + std::to_string((*reading.frameSize)[1]) + " " + std::to_string((*reading.frameSize)[2]);
    return capExifValues(std::move(tags));
}

} // namespace quillmere
