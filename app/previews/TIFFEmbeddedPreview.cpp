/*
 * Pulls the best embedded JPEG out of a TIFF-structured file and returns it upright. The file is
 * opened beneath the shoot's root, its directories are walked for JPEG locations, and the
 * candidates are read and decoded longest first within a shared byte budget. Each passes through
 * decodeJPEG, which checks framing and dimensions before spending work on pixels. A candidate that
 * fails is passed over, while cancellation gives up the whole call, including a picture already
 * decoded.
 */
#include "previews/TIFFEmbeddedPreview.h"

#include "platform/FileIO.h"

#include "files/CancelToken.h"
#include "imaging/ImageDecoding.h"
#include "imaging/ImageLimits.h"
#include "imaging/ImageSource.h"
#include "imaging/JPEGCodec.h"
#include "imaging/JPEGMarkers.h"
#include "imaging/TIFFEmbeddedJPEGs.h"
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

struct InvalidTIFF {};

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
        // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; such a file is then
        // turned down by the regular-file check below.
        auto opened = root.openFile(path, O_RDONLY | O_NONBLOCK);
        if (!opened)
            return std::unexpected(InvalidTIFF{});
        FileDescriptor fd = std::move(*opened);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
            return std::unexpected(InvalidTIFF{});
        auto reader = tiff::Reader::fromFile(fd.get(), static_cast<std::uint64_t>(st.st_size), maxReadBytes);
        // Only the classic TIFF mark is accepted; a reader that reports another mark ends as "no
        // image".
        if (!reader || reader->mark() != tiff::classicMark)
            return std::unexpected(InvalidTIFF{});
        return OpenFile{std::move(fd), std::move(*reader)};
    }
};

} // namespace

std::optional<QImage> decodeJPEG(std::span<const std::uint8_t> bytes, int maxPixelSize, std::optional<int> orientation)
{
    if (maxPixelSize <= 0 || bytes.size() < std::size_t(minJPEGLength) || bytes.size() > maxReadBytes)
        return std::nullopt;
    if (!jpeg::isFramed(bytes))
        return std::nullopt;
    // The dimensions come from the header alone, so a short stream that declares an enormous
    // picture is turned away before pixels are decoded.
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
    // A caller's value outside 1 to 8 counts as absent: with 9, the JPEG's own EXIF orientation is
    // used. With neither, this stays 0, and like 1 that means no turning.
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
    // Calling an empty std::function throws, so the default argument is tested first and means
    // "never cancelled".
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    if (maxPixelSize <= 0 || cancelled())
        return std::nullopt;
    auto opened = OpenFile::open(root, file);
    if (!opened)
        return std::nullopt;
    const tiff::Reader &reader = opened->reader;

    const tiff::EmbeddedJPEGLimits limits{{maxVisitedIFDs, maxQueuedIFDs, maxEntriesPerIFD, maxSubIFDValues},
                                          static_cast<std::uint32_t>(minJPEGLength),
                                          static_cast<std::uint32_t>(maxReadBytes)};
    std::vector<tiff::EmbeddedJPEG> found = tiff::embeddedJPEGs(reader, limits, isCancelled);
    // Longest first, so the budget goes to the biggest streams; the stable sort leaves equal
    // lengths in the order the walk found them.
    std::stable_sort(found.begin(), found.end(),
                     [](const tiff::EmbeddedJPEG &a, const tiff::EmbeddedJPEG &b) { return a.length > b.length; });

    std::uint64_t budget = candidateReadBudget;
    std::optional<QImage> best;
    for (const tiff::EmbeddedJPEG &candidate : found) {
        if (cancelled())
            return std::nullopt;
        const std::uint64_t length = candidate.length;
        // An oversized candidate is skipped without ending the loop, since a shorter one may still
        // fit. After two of 30,000,000 bytes, 7,108,864 remain: one of 10,000,000 is skipped, but
        // a following one of 5,000,000 is read.
        if (budget < length)
            continue;
        // Charged before the read, so a failed read or decode uses up budget too.
        budget -= length;
        auto bytes = reader.read(candidate.offset, length);
        if (!bytes)
            continue;
        auto image = decodeJPEG(*bytes, maxPixelSize, candidate.orientation ? candidate.orientation : orientation);
        // Compares decoded pixels, not byte lengths. On a tie the earlier, longer stream stays,
        // and the 64-bit product keeps the multiplication from overflowing.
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
    return largestImage(
        root, file, maxPixelSize, orientation, [&cancelToken] { return cancelToken.isCancelled(); });
}

} // namespace quillmere::TIFFEmbeddedPreview
