/*
 * Turns a requested long edge into pictures that stay within the pixel limits. A request is first
 * cut down against the size the source reports and then handed to the source's thumbnail maker,
 * and a result that is null or over the limits is dropped. A preview comes from the embedded
 * thumbnail, the caller's producer or a full decode, in that order, stopping at the first that is
 * big enough. Scaling an image already in memory follows the same size rule. Nothing is kept
 * between calls.
 */
#include "imaging/ImageDecoding.h"

#include "imaging/JPEGCodec.h"

#include <algorithm>
#include <cmath>

namespace quillmere::ImageDecoding {

namespace {

bool acceptable(const QImage &image)
{
    return !image.isNull() && ImageLimits::withinPixelLimits(image.width(), image.height());
}

// Folds a null QImage into an empty optional, so that later steps have a single test for "no
// picture".
std::optional<QImage> present(std::optional<QImage> image)
{
    if (image && image->isNull())
        return std::nullopt;
    return image;
}

long long longEdge(const QImage &image)
{
    return std::max(image.width(), image.height());
}

// Multiplied as doubles, because the product of two int sides can pass the int range.
double pixelCount(const QImage &image)
{
    return static_cast<double>(image.width()) * static_cast<double>(image.height());
}

// Null when the key is missing and also when its value is of another kind. The pointer reaches
// into `p` and is good only as long as `p` is.
const PropertyValue *number(const ImageProperties &p, const char *key)
{
    auto it = p.topLevel.find(key);
    if (it == p.topLevel.end() || it->second.kind != PropertyValue::Kind::number)
        return nullptr;
    return &it->second;
}

// The integer conversion of a reported size; values beyond int become the
// largest int so that the area test refuses them.
int sizeValue(double v)
{
    // NaN and the infinities become 0, which clampedPixelSize refuses.
    if (!std::isfinite(v))
        return 0;
    // The range is tested before the cast, since converting a double that does not fit an int is
    // undefined behaviour.
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int>(v);
}

} // namespace

int clampedPixelSize(int request, int width, int height)
{
    if (request <= 0 || width <= 0 || height <= 0)
        return 0;
    const double area = static_cast<double>(width) * static_cast<double>(height);
    if (!std::isfinite(area) || area <= 0)
        return 0;
    // The cap is not compared with the image's own edge and may be larger than it; resizedImage
    // takes that as the sign that nothing needs scaling.
    const int cap = std::min(request, ImageLimits::maxPixelSide);
    if (area <= ImageLimits::maxPixelArea)
        return cap;
    // Both sides shrink by one factor and the area by its square, hence the root. 12000 x 8000 is
    // 96 million pixels: sqrt(64/96) is about 0.8165, times 12000 gives 9797. Rounding down keeps
    // the area from going over.
    const double edge =
        std::floor(std::sqrt(ImageLimits::maxPixelArea / area) * static_cast<double>(std::max(width, height)));
    if (!std::isfinite(edge) || edge < 1)
        return 0;
    return static_cast<int>(std::min<double>(cap, edge));
}

int clampedMaxPixelSize(int request, const ImageSource &source)
{
    if (auto props = source.copyProperties(0)) {
        const PropertyValue *w = number(*props, property::pixelWidth);
        const PropertyValue *h = number(*props, property::pixelHeight);
        if (w && h)
            return clampedPixelSize(request, sizeValue(w->number), sizeValue(h->number));
    }
    // Reached when either side is missing or not a number. A request of 0 or less passes through
    // unchanged, so callers test for <= 0.
    return std::min(request, ImageLimits::sizelessMaxPixelSize);
}

std::optional<QImage> fullImageThumbnail(const ImageSource &source, int request)
{
    if (request <= 0)
        return std::nullopt;
    const int size = clampedMaxPixelSize(request, source);
    if (size <= 0)
        return std::nullopt;
    ImageSource::ThumbnailOptions options;
    options.fromImageAlways = true;
    options.fromImageIfAbsent = false;
    options.maxPixelSize = size;
    options.withTransform = true;
    auto image = present(source.createThumbnail(0, options));
    // The size asked for rests on what the source reports, so the picture that really came back is
    // measured as well.
    if (!image || !acceptable(*image))
        return std::nullopt;
    return image;
}

std::optional<QImage> pickPreviewCandidate(int clampedSize, std::optional<QImage> embedded,
                                           const ImageProducer &fallback, const ImageSource &source)
{
    embedded = present(std::move(embedded));
    // With a clamped size of 2000 the threshold is 1900: a picture with a long edge of 1900 is
    // used, one of 1899 is not.
    const double threshold = ImageLimits::embeddedPreviewThreshold * static_cast<double>(clampedSize);
    if (embedded && static_cast<double>(longEdge(*embedded)) >= threshold)
        return embedded;

    // The producer runs only once the embedded picture has proved too small. It may be empty, and
    // calling an empty std::function throws.
    std::optional<QImage> fromFallback = fallback ? present(fallback()) : std::nullopt;
    if (fromFallback && static_cast<double>(longEdge(*fromFallback)) >= threshold)
        return fromFallback;

    std::optional<QImage> decoded = fullImageThumbnail(source, clampedSize);

    // The biggest of what there is; on a tie the earlier one stays.
    std::optional<QImage> best;
    // Here area decides, not the long edge. A picture below the threshold can still win, so a
    // failed full decode does not lose the preview.
    for (auto *candidate : {&embedded, &fromFallback, &decoded})
        if (*candidate && (!best || pixelCount(**candidate) > pixelCount(*best)))
            best = *candidate;
    return best;
}

std::optional<QImage> previewImage(const ImageSource &source, int request, const ImageProducer &fallback)
{
    if (request <= 0)
        return std::nullopt;
    const int target = clampedMaxPixelSize(request, source);
    if (target <= 0)
        return std::nullopt;
    ImageSource::ThumbnailOptions options;
    // The two flags are the reverse of those in fullImageThumbnail: here an embedded thumbnail
    // will do.
    options.fromImageAlways = false;
    options.fromImageIfAbsent = true;
    options.maxPixelSize = target;
    options.withTransform = true;
    std::optional<QImage> embedded = present(source.createThumbnail(0, options));
    // An embedded picture over the limits does not end the attempt; the choice goes on to the
    // fallback and the full decode.
    if (embedded && !acceptable(*embedded))
        embedded.reset();
    return pickPreviewCandidate(target, std::move(embedded), fallback, source);
}

std::optional<QImage> resizedImage(const QImage &image, int request)
{
    if (request <= 0 || image.isNull())
        return std::nullopt;
    const int limit = clampedPixelSize(request, image.width(), image.height());
    if (limit <= 0)
        return std::nullopt;
    const long long edge = longEdge(image);
    if (limit >= edge)
        return image;
    const double scale = static_cast<double>(limit) / static_cast<double>(edge);
    // 6000 x 4000 at a limit of 1500 has scale 0.25 and becomes 1500 x 1000. For a very narrow
    // image, such as 12000 x 3 at 100, the short side would round to 0, so it is held at 1.
    const int width = std::max(1, static_cast<int>(std::round(scale * image.width())));
    const int height = std::max(1, static_cast<int>(std::round(scale * image.height())));
    // Premultiplied 8-bit RGBA: the format area averaging is right in. An
    // RGB32 picture is that already, byte for byte (its alpha byte is always
    // 0xFF), so it is read where it lies rather than copied.
    QImage source;
    // The QImage wrapped around existing bits does not own them: it is valid only while `image`
    // lives, which covers the scaling below.
    if (image.format() == QImage::Format_ARGB32_Premultiplied)
        source = image;
    else if (image.format() == QImage::Format_RGB32)
        source = QImage(image.constBits(), image.width(), image.height(), image.bytesPerLine(),
                        QImage::Format_ARGB32_Premultiplied);
    else
        source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (source.isNull())
        return std::nullopt;
    QImage scaled = jpeg::smoothlyScaled(source, QSize(width, height));
    if (scaled.isNull())
        return std::nullopt;
    // Averaging opaque pixels keeps them opaque to the bit: the result is an
    // RGB32 image, which the encoder takes as it is, without looking at
    // every pixel's alpha first.
    if (image.format() == QImage::Format_RGB32)
        scaled.reinterpretAsFormat(QImage::Format_RGB32);
    return scaled;
}

} // namespace quillmere::ImageDecoding
