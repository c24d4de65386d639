#pragma once

#include "quillmere/rawkit/RAWKitExport.h"
#include "quillmere/rawkit/RAWLimits.h"
#include "quillmere/rawkit/RAWPreviewSizing.h"
#include "quillmere/rawkit/RAWRenderError.h"
#include "quillmere/rawkit/RAWRequests.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <QImage>
#include <QJsonObject>

namespace quillmere::rawkit {

// The header of a preview as the worker sent it. Values only come from
// decoding; validate() checks every field.
class QUILLMERE_RAWKIT_EXPORT RAWPreviewMetadata {
public:
    static constexpr int maximumPixels = RAWPreviewMaximumPixels;

    int version() const { return m_version; }
    const std::string &decoder() const { return m_decoder; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int nativeWidth() const { return m_nativeWidth; }
    int nativeHeight() const { return m_nativeHeight; }
    int orientation() const { return m_orientation; }
    int longEdge() const { return m_longEdge; }

    [[nodiscard]] std::expected<void, RAWRenderError> validate() const;

    QJsonObject toJson() const;
    // Every field required, unknown keys ignored; no validation.
    static std::optional<RAWPreviewMetadata> fromJson(const QJsonObject &object);

    friend bool operator==(const RAWPreviewMetadata &, const RAWPreviewMetadata &) = default;

private:
    RAWPreviewMetadata() = default;

    int m_version = 0;
    std::string m_decoder;
    int m_width = 0;
    int m_height = 0;
    int m_nativeWidth = 0;
    int m_nativeHeight = 0;
    int m_orientation = 0;
    int m_longEdge = 0;
};

// The header of a focus crop as the worker sent it.
class QUILLMERE_RAWKIT_EXPORT RAWFocusMetadata {
public:
    int version() const { return m_version; }
    const std::string &decoder() const { return m_decoder; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int nativeWidth() const { return m_nativeWidth; }
    int nativeHeight() const { return m_nativeHeight; }
    int cropX() const { return m_cropX; }
    int cropY() const { return m_cropY; }
    int orientation() const { return m_orientation; }
    bool hasAF() const { return m_hasAF; }
    double afX() const { return m_afX; }
    double afY() const { return m_afY; }
    double afWidth() const { return m_afWidth; }
    double afHeight() const { return m_afHeight; }

    // The focus rectangle in fractions of the crop, when the crop has one.
    std::optional<RAWRect> indicator() const;

    [[nodiscard]] std::expected<void, RAWRenderError> validate() const;

    QJsonObject toJson() const;
    static std::optional<RAWFocusMetadata> fromJson(const QJsonObject &object);

    friend bool operator==(const RAWFocusMetadata &, const RAWFocusMetadata &) = default;

private:
    RAWFocusMetadata() = default;

    int m_version = 0;
    std::string m_decoder;
    int m_width = 0;
    int m_height = 0;
    int m_nativeWidth = 0;
    int m_nativeHeight = 0;
    int m_cropX = 0;
    int m_cropY = 0;
    int m_orientation = 0;
    bool m_hasAF = false;
    double m_afX = 0;
    double m_afY = 0;
    double m_afWidth = 0;
    double m_afHeight = 0;
};

// A decoded preview: width x height x 3 bytes of 8-bit sRGB, rows top to
// bottom, no padding, orientation applied.
class QUILLMERE_RAWKIT_EXPORT RAWPreviewResult {
public:
    // Largest buffer decode() looks at: 64,000,000 pixels plus the header.
    static constexpr std::size_t byteCap = static_cast<std::size_t>(RAWPreviewMaximumPixels) * 3 + 8'192;

    const RAWPreviewMetadata &metadata() const { return m_metadata; }
    const std::vector<std::uint8_t> &rgb() const { return m_rgb; }

    // Header line, validation, then exactly the announced pixel bytes.
    [[nodiscard]] static std::expected<RAWPreviewResult, RAWRenderError> decode(std::span<const std::uint8_t> bytes);
    // The pixels as an sRGB image (a copy).
    [[nodiscard]] std::expected<QImage, RAWRenderError> makeImage() const;

private:
    RAWPreviewResult(RAWPreviewMetadata metadata, std::vector<std::uint8_t> rgb)
        : m_metadata(std::move(metadata)), m_rgb(std::move(rgb))
    {
    }

    RAWPreviewMetadata m_metadata;
    std::vector<std::uint8_t> m_rgb;
};

// A decoded focus crop; the same pixel layout as a preview.
class QUILLMERE_RAWKIT_EXPORT RAWFocusResult {
public:
    // Largest buffer decode() looks at: a 2,048 x 2,048 crop plus the header.
    static constexpr std::size_t byteCap = static_cast<std::size_t>(RAWCropEdgeLimit) * RAWCropEdgeLimit * 3 + 8'192;

    const RAWFocusMetadata &metadata() const { return m_metadata; }
    const std::vector<std::uint8_t> &rgb() const { return m_rgb; }

    [[nodiscard]] static std::expected<RAWFocusResult, RAWRenderError> decode(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::expected<QImage, RAWRenderError> makeImage() const;
    // The header line and the pixels, in the shape decode() reads: the body
    // of a cached focus-crop file.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, RAWRenderError> encoded() const;

private:
    RAWFocusResult(RAWFocusMetadata metadata, std::vector<std::uint8_t> rgb)
        : m_metadata(std::move(metadata)), m_rgb(std::move(rgb))
    {
    }

    RAWFocusMetadata m_metadata;
    std::vector<std::uint8_t> m_rgb;
};

} // namespace quillmere::rawkit
