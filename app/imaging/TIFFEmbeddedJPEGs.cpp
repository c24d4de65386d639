/*
 * Gathers the byte ranges of JPEGs that a TIFF's directories point to, without reading the JPEGs.
 * The directory walk calls back for a directory, and the callback picks out orientation, offset
 * and length in whatever order the entries come. A range is kept once both halves are present and
 * pass the limits. The first directory's orientation is carried across callbacks as the fallback.
 */
#include "imaging/TIFFEmbeddedJPEGs.h"

namespace quillmere::tiff {

std::vector<EmbeddedJPEG> embeddedJPEGs(const Reader &reader, const EmbeddedJPEGLimits &limits,
                                        const std::function<bool()> &stop)
{
    std::vector<EmbeddedJPEG> found;
    std::optional<int> firstIFDOrientation;
    const bool whole = walkDirectories(reader, limits.walk, stop, [&](const Directory &directory) {
        std::optional<int> orientation;
        std::optional<std::uint32_t> jpegOffset;
        std::optional<std::uint32_t> jpegLength;
        for (const Entry &entry : directory.entries) {
            if (entry.tag != tagOrientation && entry.tag != tagJPEGInterchangeFormat
                && entry.tag != tagJPEGInterchangeFormatLength)
                continue;
            if (entry.type != typeShort && entry.type != typeLong && entry.type != typeIFD)
                continue;
            if (entry.count != 1)
                continue;
            // A SHORT fills the first two bytes of the field in either byte order. Read as four
            // bytes, a big-endian 00 06 00 00 would give 393216 instead of 6.
            const int width = entry.type == typeShort ? 2 : 4;
            const std::uint32_t first = readInteger(entry.valueField, 0, width, reader.littleEndian());
            switch (entry.tag) {
            case tagOrientation:
                if (first >= 1 && first <= 8)
                    orientation = static_cast<int>(first);
                break;
            case tagJPEGInterchangeFormat: jpegOffset = first; break;
            case tagJPEGInterchangeFormatLength: jpegLength = first; break;
            }
        }
        if (directory.offset == reader.firstDirectory())
            firstIFDOrientation = orientation;
        // A range that runs past the end of the file is refused, never read.
        if (jpegOffset && jpegLength && *jpegLength >= limits.minLength && *jpegLength <= limits.maxLength
            && *jpegOffset <= reader.size() && reader.size() - *jpegOffset >= *jpegLength)
            found.push_back({*jpegOffset, *jpegLength, orientation ? orientation : firstIFDOrientation});
    });
    // A stopped walk may have found some ranges already; they are dropped so that a partial list
    // is not taken for the full one.
    if (!whole)
        return {};
    return found;
}

} // namespace quillmere::tiff
