/*
 * Turns the tightly packed RGB bytes of a decoded preview or focus crop into a QImage tagged as
 * sRGB. Both makeImage() methods go through one template, which needs only validate(), width() and
 * height() from the metadata.
 */
#include "quillmere/rawkit/RAWResults.h"

#include <QColorSpace>

#include <cstring>

namespace quillmere::rawkit {

namespace {

template <typename Metadata>
[[nodiscard]] std::expected<QImage, RAWRenderError> makeSRGBImage(const Metadata &metadata,
                                                                  const std::vector<std::uint8_t> &rgb)
{
    // Validation comes first because the sizes below are computed from these fields.
    if (!metadata.validate())
        return std::unexpected(RAWRenderError::invalidOutput());
    const int width = metadata.width();
    const int height = metadata.height();
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    // The copy loop relies on this exact match to stay inside the buffer.
    if (rgb.size() != rowBytes * static_cast<std::size_t>(height))
        return std::unexpected(RAWRenderError::invalidOutput());
    // QImage pads rows to 32 bits, so the rows are copied one by one.
    QImage image(width, height, QImage::Format_RGB888);
    // QImage is null when its memory could not be allocated.
    if (image.isNull())
        return std::unexpected(RAWRenderError::invalidOutput());
    // For a width of 5, each source row is 15 bytes while scanLine() moves in steps of 16.
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), rgb.data() + rowBytes * static_cast<std::size_t>(y), rowBytes);
    image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return image;
}

} // namespace

std::expected<QImage, RAWRenderError> RAWPreviewResult::makeImage() const
{
    return makeSRGBImage(m_metadata, m_rgb);
}

std::expected<QImage, RAWRenderError> RAWFocusResult::makeImage() const
{
    return makeSRGBImage(m_metadata, m_rgb);
}

} // namespace quillmere::rawkit
