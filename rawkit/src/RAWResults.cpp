/*
 * Converts RAW results from their byte form, and focus results also back into it: one line of JSON
 * metadata, a line feed, then three bytes per pixel. Both decoders run the same template, in which
 * fromJson only checks that members are present and of the right type, and validate then checks
 * their values. Pixels are copied only after the metadata has passed and the byte count matches
 * exactly. Every refusal gives the same invalid-output error, so callers can't tell which rule was
 * broken.
 */
#include "quillmere/rawkit/RAWResults.h"

#include "JsonNumbers.h"
#include "RAWKitInternal.h"
#include "quillmere/rawkit/RAWLimits.h"
#include "quillmere/rawkit/RAWPreviewSizing.h"
#include "quillmere/rawkit/RAWResourceLimits.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillmere::rawkit {

namespace {

// The line feed must lie within this many bytes, so a header is at most 8,191 bytes long.
constexpr std::size_t headerSearchBytes = 8'192;

std::unexpected<RAWRenderError> invalid()
{
    return std::unexpected(RAWRenderError::invalidOutput());
}

// Reads the named member into `out`; false when it is missing or mistyped.
bool readInt(const QJsonObject &o, const char *key, int &out)
{
    const auto v = detail::jsonInt(o.value(QLatin1StringView(key)));
    if (!v)
        return false;
    out = *v;
    return true;
}

// Like the other readers, leaves `out` untouched on failure.
bool readDouble(const QJsonObject &o, const char *key, double &out)
{
    const auto v = detail::jsonDouble(o.value(QLatin1StringView(key)));
    if (!v)
        return false;
    out = *v;
    return true;
}

bool readBool(const QJsonObject &o, const char *key, bool &out)
{
    const auto v = detail::jsonBool(o.value(QLatin1StringView(key)));
    if (!v)
        return false;
    out = *v;
    return true;
}

bool readString(const QJsonObject &o, const char *key, std::string &out)
{
    // A missing member yields an undefined value, which isn't a string, so absence and a wrong
    // type are refused alike.
    const QJsonValue v = o.value(QLatin1StringView(key));
    if (!v.isString())
        return false;
    const QByteArray utf8 = v.toString().toUtf8();
    // The explicit length keeps a NUL character inside the text from cutting it short.
    out.assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    return true;
}

// The shared decoding chain of both result types: cap, header line, JSON
// object, metadata, validation, exact pixel count.
template <typename Metadata>
[[nodiscard]] std::expected<std::pair<Metadata, std::vector<std::uint8_t>>, RAWRenderError>
decodeResult(std::span<const std::uint8_t> bytes, std::size_t cap)
{
    // The cap comes first, so oversized input is refused before any parsing or copying.
    if (bytes.size() > cap)
        return invalid();
    const auto searchEnd = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), headerSearchBytes));
    const auto lineFeed = std::find(bytes.begin(), searchEnd, std::uint8_t{'\n'});
    // Also catches empty input, where both iterators equal the beginning.
    if (lineFeed == searchEnd)
        return invalid();
    const auto headerLength = static_cast<std::size_t>(lineFeed - bytes.begin());
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(headerLength)), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return invalid();
    auto metadata = Metadata::fromJson(document.object());
    if (!metadata)
        return invalid();
    // Must come before the size calculation: a negative width or height would turn into a huge
    // number when cast to an unsigned type.
    if (!metadata->validate())
        return invalid();
    const std::size_t pixelBytes =
        static_cast<std::size_t>(metadata->width()) * static_cast<std::size_t>(metadata->height()) * 3;
    // Can't wrap below zero, because the line feed was found inside the input. For a 4 by 2
    // picture with a 120-byte header, 145 bytes in total leave 24, which is 4 * 2 * 3.
    const std::size_t remaining = bytes.size() - headerLength - 1;
    // Both missing and surplus bytes are refused, so nothing may follow the pixels.
    if (remaining != pixelBytes)
        return invalid();
    const std::uint8_t *pixels = bytes.data() + headerLength + 1;
    return std::pair<Metadata, std::vector<std::uint8_t>>(std::move(*metadata),
                                                          std::vector<std::uint8_t>(pixels, pixels + pixelBytes));
}

} // namespace

// ---- RAWPreviewMetadata ----------------------------------------------------

std::expected<void, RAWRenderError> RAWPreviewMetadata::validate() const
{
    // Focus metadata uses version 1, so a header of one kind is refused when decoded as the other.
    if (m_version != 2)
        return invalid();
    // The name must equal the one this side reports, so output labelled with another decoder name
    // is refused.
    if (m_decoder != detail::decoderName())
        return invalid();
    if (m_longEdge < RAWMinimumEdge || m_longEdge > RAWResourceLimits::edge)
        return invalid();
    if (m_orientation < 1 || m_orientation > 8)
        return invalid();
    if (!RAWDimensionsWithinLimits(m_nativeWidth, m_nativeHeight))
        return invalid();
    if (m_width < 1 || m_height < 1)
        return invalid();
    // The picture size isn't free: it must be exactly what the sizing rule gives for the native
    // size and the requested long edge, so even one pixel of difference is refused.
    const RAWPreviewSize expected = expectedPreviewSize(m_nativeWidth, m_nativeHeight, m_longEdge);
    if (m_width != expected.width || m_height != expected.height)
        return invalid();
    return {};
}

QJsonObject RAWPreviewMetadata::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("version"), m_version);
    o.insert(QStringLiteral("decoder"), QString::fromStdString(m_decoder));
    o.insert(QStringLiteral("width"), m_width);
    o.insert(QStringLiteral("height"), m_height);
    o.insert(QStringLiteral("nativeWidth"), m_nativeWidth);
    o.insert(QStringLiteral("nativeHeight"), m_nativeHeight);
    o.insert(QStringLiteral("orientation"), m_orientation);
    o.insert(QStringLiteral("longEdge"), m_longEdge);
    return o;
}

std::optional<RAWPreviewMetadata> RAWPreviewMetadata::fromJson(const QJsonObject &o)
{
    RAWPreviewMetadata m;
    // The chain stops at the first member that fails, and the partly filled object is then
    // dropped. Unknown extra members are ignored, and ranges are left to validate.
    if (readInt(o, "version", m.m_version) && readString(o, "decoder", m.m_decoder) && readInt(o, "width", m.m_width)
        && readInt(o, "height", m.m_height) && readInt(o, "nativeWidth", m.m_nativeWidth)
        && readInt(o, "nativeHeight", m.m_nativeHeight) && readInt(o, "orientation", m.m_orientation)
        && readInt(o, "longEdge", m.m_longEdge))
        return m;
    return std::nullopt;
}

// ---- RAWFocusMetadata ------------------------------------------------------

std::optional<RAWRect> RAWFocusMetadata::indicator() const
{
    // Without the flag the stored coordinates mean nothing to callers, so they are withheld
    // instead of being returned as a rectangle.
    if (!m_hasAF)
        return std::nullopt;
    return RAWRect{m_afX, m_afY, m_afWidth, m_afHeight};
}

std::expected<void, RAWRenderError> RAWFocusMetadata::validate() const
{
    if (m_version != 1)
        return invalid();
    if (m_decoder != detail::decoderName())
        return invalid();
    if (m_width < 1 || m_width > RAWResourceLimits::cropEdge || m_height < 1 || m_height > RAWResourceLimits::cropEdge)
        return invalid();
    if (!RAWDimensionsWithinLimits(m_nativeWidth, m_nativeHeight))
        return invalid();
    // Keeps the whole crop inside the native picture. With a native width of 6000 and a crop width
    // of 1000, cropX may run from 0 to 5000; a crop wider than the picture makes the difference
    // negative, so no cropX passes.
    if (m_cropX < 0 || m_cropY < 0 || m_cropX > m_nativeWidth - m_width || m_cropY > m_nativeHeight - m_height)
        return invalid();
    if (m_orientation < 1 || m_orientation > 8)
        return invalid();
    // Applies even when hasAF is false, so the four numbers must be finite and non-negative in
    // that case too.
    for (const double v : {m_afX, m_afY, m_afWidth, m_afHeight})
        if (!std::isfinite(v) || v < 0)
            return invalid();
    // The small allowance absorbs floating-point rounding in a rectangle that touches the far
    // edge: a sum of 1.0000000005 passes, 1.00000001 does not.
    if (m_afX + m_afWidth > 1.000000001 || m_afY + m_afHeight > 1.000000001)
        return invalid();
    return {};
}

QJsonObject RAWFocusMetadata::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("version"), m_version);
    o.insert(QStringLiteral("decoder"), QString::fromStdString(m_decoder));
    o.insert(QStringLiteral("width"), m_width);
    o.insert(QStringLiteral("height"), m_height);
    o.insert(QStringLiteral("nativeWidth"), m_nativeWidth);
    o.insert(QStringLiteral("nativeHeight"), m_nativeHeight);
    o.insert(QStringLiteral("cropX"), m_cropX);
    o.insert(QStringLiteral("cropY"), m_cropY);
    o.insert(QStringLiteral("orientation"), m_orientation);
    o.insert(QStringLiteral("hasAF"), m_hasAF);
    o.insert(QStringLiteral("afX"), m_afX);
    o.insert(QStringLiteral("afY"), m_afY);
    o.insert(QStringLiteral("afWidth"), m_afWidth);
    o.insert(QStringLiteral("afHeight"), m_afHeight);
    return o;
}

std::optional<RAWFocusMetadata> RAWFocusMetadata::fromJson(const QJsonObject &o)
{
    RAWFocusMetadata m;
    // All members are required, the focus rectangle included, even when hasAF is false.
    if (readInt(o, "version", m.m_version) && readString(o, "decoder", m.m_decoder) && readInt(o, "width", m.m_width)
        && readInt(o, "height", m.m_height) && readInt(o, "nativeWidth", m.m_nativeWidth)
        && readInt(o, "nativeHeight", m.m_nativeHeight) && readInt(o, "cropX", m.m_cropX)
        && readInt(o, "cropY", m.m_cropY) && readInt(o, "orientation", m.m_orientation)
        && readBool(o, "hasAF", m.m_hasAF) && readDouble(o, "afX", m.m_afX) && readDouble(o, "afY", m.m_afY)
        && readDouble(o, "afWidth", m.m_afWidth) && readDouble(o, "afHeight", m.m_afHeight))
        return m;
    return std::nullopt;
}

// ---- Results -----------------------------------------------------------------

std::expected<RAWPreviewResult, RAWRenderError> RAWPreviewResult::decode(std::span<const std::uint8_t> bytes)
{
    // The cap belongs to the result type, so each kind of result has its own size limit.
    auto decoded = decodeResult<RAWPreviewMetadata>(bytes, byteCap);
    if (!decoded)
        return std::unexpected(decoded.error());
    return RAWPreviewResult(std::move(decoded->first), std::move(decoded->second));
}

std::expected<RAWFocusResult, RAWRenderError> RAWFocusResult::decode(std::span<const std::uint8_t> bytes)
{
    auto decoded = decodeResult<RAWFocusMetadata>(bytes, byteCap);
    if (!decoded)
        return std::unexpected(decoded.error());
    return RAWFocusResult(std::move(decoded->first), std::move(decoded->second));
}

std::expected<std::vector<std::uint8_t>, RAWRenderError> RAWFocusResult::encoded() const
{
    // Applies the same metadata rules as decoding, so a header that decode would refuse for its
    // values is never written.
    if (!m_metadata.validate())
        return invalid();
    const std::size_t pixelBytes =
        static_cast<std::size_t>(m_metadata.width()) * static_cast<std::size_t>(m_metadata.height()) * 3;
    if (m_rgb.size() != pixelBytes)
        return invalid();
    // Compact output has no line breaks and JSON escapes those inside strings, so the first line
    // feed in the result is the separator that decode looks for.
    const QByteArray header = QJsonDocument(m_metadata.toJson()).toJson(QJsonDocument::Compact);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(header.size()) + 1 + m_rgb.size());
    out.insert(out.end(), header.begin(), header.end());
    out.push_back('\n');
    out.insert(out.end(), m_rgb.begin(), m_rgb.end());
    return out;
}

} // namespace quillmere::rawkit
