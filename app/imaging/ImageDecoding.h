#pragma once

// Bounded decoding and scaling. Every decode size passes through the pixel
// limits, so that no image this program holds exceeds 12,000 pixels on a side
// or 64,000,000 pixels, whatever the file claims.

#include "imaging/ImageLimits.h"
#include "imaging/ImageSource.h"

#include <QImage>

#include <functional>
#include <optional>

namespace quillmere::ImageDecoding {

using ImageProducer = std::function<std::optional<QImage>()>;

// The long edge that may be decoded for `request` from a width x height
// image; 0 when nothing may be.
int clampedPixelSize(int request, int width, int height);

// The same for a source; a source that does not report its size is decoded
// at most 8,000 pixels on its long edge. 0 or less when nothing may be.
int clampedMaxPixelSize(int request, const ImageSource &source);

// Decodes the full image data (never an embedded thumbnail), upright.
std::optional<QImage> fullImageThumbnail(const ImageSource &source, int request);

// An image of about `request` on its long edge, upright: the embedded
// thumbnail or the caller's fallback when it is big enough, else a full decode.
std::optional<QImage> previewImage(const ImageSource &source, int request, const ImageProducer &fallback);

// The choice step of previewImage.
std::optional<QImage> pickPreviewCandidate(int clampedSize, std::optional<QImage> embedded,
                                           const ImageProducer &fallback, const ImageSource &source);

// A smaller copy whose long edge is `request`; the image itself when it is
// not larger than that (images are never enlarged).
std::optional<QImage> resizedImage(const QImage &image, int request);

} // namespace quillmere::ImageDecoding
