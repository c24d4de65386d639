// The bounded decodes a preview run takes its pictures from: the files to
// try for one photograph, the decode of one of them, the JPEG embedded in a
// RAW file's TIFF structure as its fallback, and the RAW renderer's lines in
// the run log.

#include "previews/PreviewSourceDecoding.h"

#include "imaging/ImageDecoding.h"
#include "imaging/ImageLimits.h"
#include "platform/PathForms.h"
#include "previews/TIFFEmbeddedPreview.h"

namespace quillmere {

// The companion counts only if its standardized path differs from the source's, so one file
// reached by two spellings is tried once. A real companion comes first, since the caller may stop
// there and leave the RAW file unopened.
std::vector<PreviewSourceDecoding::DecodeCandidate>
PreviewSourceDecoding::decodeCandidates(const std::optional<std::filesystem::path> &companion,
                                        const std::filesystem::path &source, bool sourceIsJPEG)
{
    if (companion && standardizedPath(*companion) != standardizedPath(source))
        return {{*companion, QStringLiteral("jpeg_companion")}, {source, QStringLiteral("raw_fallback")}};
    return {{source, sourceIsJPEG ? QStringLiteral("jpeg_original") : QStringLiteral("raw")}};
}

std::optional<QImage> PreviewSourceDecoding::decodePreviewImage(bool sourceIsJPEG,
                                                                const std::optional<ImageSource> &imageSource,
                                                                int maxPixelSize, const ImageProducer &fallback)
{
    // A JPEG never reaches the fallback: it decodes from its own opened source or yields nothing.
    if (sourceIsJPEG) {
        if (!imageSource || maxPixelSize <= 0)
            return std::nullopt;
        const int limited = ImageDecoding::clampedMaxPixelSize(maxPixelSize, *imageSource);
        if (limited < 1)
            return std::nullopt;
        // Always from the full image data: a JPEG's EXIF thumbnail is never used.
        ImageSource::ThumbnailOptions options;
        options.fromImageAlways = true;
        options.fromImageIfAbsent = false;
        options.maxPixelSize = limited;
        options.withTransform = true;
        std::optional<QImage> thumbnail = imageSource->createThumbnail(0, options);
        // Having a picture is not enough. The pixel limits must hold, and both the source and its
        // first image must report complete, so a file that was only partly read is refused.
        if (!thumbnail || thumbnail->isNull()
            || !ImageLimits::withinPixelLimits(thumbnail->width(), thumbnail->height())
            || imageSource->status() != ImageSource::Status::complete
            || imageSource->statusAtIndex(0) != ImageSource::Status::complete)
            return std::nullopt;
        return thumbnail;
    }
    if (imageSource)
        return ImageDecoding::previewImage(*imageSource, maxPixelSize, fallback);
    // Without an opened source only the fallback is left; an empty function yields no picture
    // instead of being called.
    return fallback ? fallback() : std::nullopt;
}

PreviewSourceDecoding::ImageProducer
PreviewSourceDecoding::embeddedPreviewFallback(std::shared_ptr<std::optional<QImage>> slot, const ShootRoot &root,
                                               std::filesystem::path file, int maxPixelSize,
                                               std::optional<int> orientation, const CancelToken &cancelToken)
{
    // The root and the cancel token are captured by reference and must outlive the returned
    // producer; the slot, path and numbers are held by value.
    return [slot = std::move(slot), &root, file = std::move(file), maxPixelSize, orientation,
            &cancelToken]() -> std::optional<QImage> {
        // The slot is overwritten even when nothing was found, so it never keeps a picture from an
        // earlier call. Both copies of the QImage share one cache key, by which
        // selectPreviewSource recognises a picture that came from here.
        std::optional<QImage> image =
            TIFFEmbeddedPreview::largestImage(root, file, maxPixelSize, orientation, cancelToken);
        *slot = image;
        return image;
    };
}

PreviewRAWFallback::LogCallback PreviewSourceDecoding::logRAWStage(std::shared_ptr<PreviewRunLogger> logger,
                                                                   ImageRecord image)
{
    // The logger and the image record are owned by the callback, so it can run after the caller's
    // copies are gone. Without a logger the lines are dropped.
    return [logger = std::move(logger), image = std::move(image)](const QString &line) {
        if (!logger)
            return;
        logger->write(QStringLiteral("raw_preview_stage"), &image,
                      {.sourceKind = QStringLiteral("libraw"), .message = line});
    };
}

} // namespace quillmere
