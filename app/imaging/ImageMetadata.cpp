/*
 * Turns the property dictionaries of an image source into typed optional fields, and those fields
 * into display texts. A lookup gives a pointer or null, and the converters treat null like a value
 * of the wrong kind: the field stays empty, so lookups and conversions chain without checks in
 * between. The summary and the detailed record use the same converters, so the fields they share
 * come out alike. The text functions work from the finished record alone and test ranges
 * themselves, since the fields hold what the file said, plausible or not.
 */
#include "imaging/ImageMetadata.h"

#include <QDate>
#include <QTime>
#include <QTimeZone>

#include <charconv>
#include <cmath>
#include <functional>

namespace quillmere {

namespace {

using Kind = PropertyValue::Kind;

// The pointer reaches into `dict`, so the dictionary must outlive its use.
const PropertyValue *find(const PropertyDictionary &dict, std::string_view key)
{
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

// A section that is absent altogether, such as IPTC, reads like a section without the key.
const PropertyValue *find(const std::optional<PropertyDictionary> &dict, std::string_view key)
{
    return dict ? find(*dict, key) : nullptr;
}

constexpr double int64Bound = 9223372036854775808.0; // 2^63

// The integer conversion of a number: truncated toward zero.
std::optional<std::int64_t> truncated(double v)
{
    if (!std::isfinite(v))
        return std::nullopt;
    const double t = std::trunc(v);
    // The bounds are uneven because -2^63 fits a 64-bit integer and 2^63 does not. The largest
    // value, 2^63 - 1, has no exact double, so the upper test is made against 2^63 itself. A cast
    // outside this range would be undefined.
    if (t < -int64Bound || t >= int64Bound)
        return std::nullopt;
    return static_cast<std::int64_t>(t);
}

// Only numbers that are whole and fit 64 bits.
std::optional<std::int64_t> exactInteger(const PropertyValue *v)
{
    // 4000.0 gives 4000 and 4000.5 gives none. Sizes and orientation go through here, where a
    // fraction marks a malformed value.
    if (!v || v->kind != Kind::number || !std::isfinite(v->number) || std::trunc(v->number) != v->number)
        return std::nullopt;
    return truncated(v->number);
}

// Unlike exactInteger this accepts a fraction and cuts it off: 50.7 gives 50.
std::optional<std::int64_t> integerValue(const PropertyValue *v)
{
    if (!v || v->kind != Kind::number)
        return std::nullopt;
    return truncated(v->number);
}

std::optional<double> doubleValue(const PropertyValue *v)
{
    if (!v || v->kind != Kind::number)
        return std::nullopt;
    // NaN and infinity pass through unchanged; the text functions refuse them.
    return v->number;
}

std::optional<QString> stringValue(const PropertyValue *v)
{
    if (!v || v->kind != Kind::string)
        return std::nullopt;
    return v->string;
}

std::optional<QDateTime> dateValue(const PropertyValue *v)
{
    auto text = stringValue(v);
    return text ? parseCaptureDate(*text) : std::nullopt;
}

std::optional<std::int64_t> isoValue(const PropertyValue *v)
{
    if (!v)
        return std::nullopt;
    // The speed may come as a list or as a single number. Of a list only the first element counts:
    // {200, 400} gives 200, and if the first is not a number the result is none, whatever follows.
    if (v->kind == Kind::array) {
        if (v->elements.empty())
            return std::nullopt;
        return integerValue(&v->elements.front());
    }
    return integerValue(v);
}

std::optional<QStringList> stringList(const PropertyValue *v)
{
    if (!v || v->kind != Kind::array || v->elements.empty())
        return std::nullopt;
    QStringList out;
    for (const auto &e : v->elements) {
        // All or nothing: one element that is not a string empties the whole field rather than
        // giving a shortened list.
        if (e.kind != Kind::string)
            return std::nullopt;
        out << e.string;
    }
    return out;
}

// printf-style fixed-point text, independent of the user's locale.
QString fixed(double value, int decimals)
{
    // The largest double has 309 digits before the point, so with a sign and the one decimal at
    // most asked for here, 400 characters are enough.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc())
        return {};
    return QString::fromLatin1(buf, static_cast<qsizetype>(end - buf));
}

} // namespace

std::optional<QDateTime> parseCaptureDate(const QString &text)
{
    // Exactly "yyyy:MM:dd HH:mm:ss": other separators, missing digits or
    // anything after the seconds are not a capture date.
    static constexpr char shape[] = "dddd:dd:dd dd:dd:dd";
    // Tested first, because the loop below indexes all 19 characters.
    if (text.size() != 19)
        return std::nullopt;
    for (int i = 0; i < 19; ++i) {
        const QChar c = text[i];
        // Digits are compared by range because QChar::isDigit would also accept the digits of
        // other scripts.
        if (shape[i] == 'd' ? !(c >= u'0' && c <= u'9') : c != QLatin1Char(shape[i]))
            return std::nullopt;
    }
    auto num = [&](int from, int len) { return text.mid(from, len).toInt(); };
    const QDate date(num(0, 4), num(5, 2), num(8, 2));
    const QTime time(num(11, 2), num(14, 2), num(17, 2));
    // The shape alone lets impossible values through: "2023:02:30 10:00:00" fails here, as does a
    // date of all zeros, which has no month 0.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // A fixed zone makes the same text give the same instant on every machine, whatever its local
    // time zone.
    return QDateTime(date, time, Qt::UTC);
}

DetailedImageMetadata DetailedImageMetadata::fromProperties(const std::optional<ImageProperties> &properties)
{
    DetailedImageMetadata m;
    // Without properties the record comes back with every field empty, not as an error.
    if (!properties)
        return m;
    const ImageProperties &p = *properties;
    m.width = exactInteger(find(p.topLevel, property::pixelWidth));
    m.height = exactInteger(find(p.topLevel, property::pixelHeight));
    m.orientation = exactInteger(find(p.topLevel, property::orientation));

    m.cameraMake = stringValue(find(p.tiff, property::tiffMake));
    m.cameraModel = stringValue(find(p.tiff, property::tiffModel));
    m.copyright = stringValue(find(p.tiff, property::tiffCopyright));
    // Must stay ahead of the by-line step further down, which overwrites this value when there is
    // a single by-line.
    m.photographer = stringValue(find(p.tiff, property::tiffArtist));

    m.lensModel = stringValue(find(p.exif, property::exifLensModel));
    m.lensMake = stringValue(find(p.exif, property::exifLensMake));
    m.apertureFNumber = doubleValue(find(p.exif, property::exifFNumber));
    m.shutterSpeedSeconds = doubleValue(find(p.exif, property::exifExposureTime));
    m.iso = isoValue(find(p.exif, property::exifISOSpeedRatings));
    m.focalLengthMM = doubleValue(find(p.exif, property::exifFocalLength));
    m.focalLengthIn35mmFilm = integerValue(find(p.exif, property::exifFocalLenIn35mmFilm));
    m.exposureBiasEV = doubleValue(find(p.exif, property::exifExposureBiasValue));
    m.exposureProgram = integerValue(find(p.exif, property::exifExposureProgram));
    m.meteringMode = integerValue(find(p.exif, property::exifMeteringMode));
    m.whiteBalanceMode = integerValue(find(p.exif, property::exifWhiteBalance));
    // Bit 0 of the Exif flash value says whether the flash fired; the other bits describe mode and
    // return light. 25 has it set and gives true, 16 does not and gives false. With no value the
    // field stays empty, which is not the same as false.
    if (auto flash = integerValue(find(p.exif, property::exifFlash)))
        m.flashFired = (*flash & 1) != 0;
    m.captureTime = dateValue(find(p.exif, property::exifDateTimeOriginal));

    m.title = stringValue(find(p.iptc, property::iptcObjectName));
    m.caption = stringValue(find(p.iptc, property::iptcCaptionAbstract));
    // A by-line list names several people; the single by-line names the
    // photographer, and replaces the TIFF artist.
    if (auto byline = stringValue(find(p.iptc, property::iptcByline)))
        m.photographer = byline;
    m.keywords = stringList(find(p.iptc, property::iptcKeywords));
    return m;
}

std::optional<DetailedImageMetadata> DetailedImageMetadata::read(const std::filesystem::path &path)
{
    auto source = ImageSource::create(path);
    if (!source)
        return std::nullopt;
    // A file that opens but reports no properties gives an empty record, so callers can tell it
    // from one that could not be opened.
    return fromProperties(source->copyProperties(0));
}

std::optional<QString> DetailedImageMetadata::apertureText(const DetailedImageMetadata &m)
{
    if (!m.apertureFNumber || !std::isfinite(*m.apertureFNumber) || *m.apertureFNumber <= 0)
        return std::nullopt;
    const double f = *m.apertureFNumber;
    // 2.8 reads "f/2.8" and 11 reads "f/11": from 10 upwards the decimal is dropped.
    return QStringLiteral("f/") + fixed(f, f >= 10 ? 0 : 1);
}

std::optional<QString> DetailedImageMetadata::shutterSpeedText(const DetailedImageMetadata &m)
{
    if (!m.shutterSpeedSeconds || !std::isfinite(*m.shutterSpeedSeconds) || *m.shutterSpeedSeconds <= 0)
        return std::nullopt;
    const double t = *m.shutterSpeedSeconds;
    // One second and longer is written as a decimal, so 2.5 reads "2.5s"; shorter times become a
    // fraction.
    if (t >= 1)
        return fixed(t, 1) + QStringLiteral("s");
    // 0.004 gives 250 and reads "1/250s". Rounding brings stored values such as 0.0167 to the
    // familiar 1/60.
    const double reciprocal = std::round(1.0 / t);
    // A tiny positive time can make the reciprocal infinite or too large for the cast below: 1e-19
    // would give 1e19, past 2^63.
    if (!std::isfinite(reciprocal) || reciprocal >= int64Bound)
        return std::nullopt;
    return QStringLiteral("1/") + QString::number(static_cast<std::int64_t>(reciprocal)) + QStringLiteral("s");
}

std::optional<QString> DetailedImageMetadata::focalLengthText(const DetailedImageMetadata &m)
{
    if (!m.focalLengthMM || !std::isfinite(*m.focalLengthMM) || *m.focalLengthMM <= 0)
        return std::nullopt;
    const double f = *m.focalLengthMM;
    QString text = fixed(f, 0) + QStringLiteral("mm");
    // The equivalent is added only where it says something new: 24 with 36 reads "24mm (36mm
    // eq.)", while 50.2 with 50 reads just "50mm", as the comparison uses the rounded length.
    if (m.focalLengthIn35mmFilm && *m.focalLengthIn35mmFilm > 0
        && static_cast<double>(*m.focalLengthIn35mmFilm) != std::round(f))
        text += QStringLiteral(" (") + QString::number(*m.focalLengthIn35mmFilm) + QStringLiteral("mm eq.)");
    return text;
}

std::optional<QString> DetailedImageMetadata::exposureBiasText(const DetailedImageMetadata &m)
{
    if (!m.exposureBiasEV || !std::isfinite(*m.exposureBiasEV))
        return std::nullopt;
    const double b = *m.exposureBiasEV;
    // Negative zero compares equal too, so it never shows as "-0.0 EV".
    if (b == 0)
        return QStringLiteral("0 EV");
    // The number brings its own minus sign, so only the plus has to be added: 0.333 reads "+0.3
    // EV" and -0.667 reads "-0.7 EV".
    return (b > 0 ? QStringLiteral("+") : QString()) + fixed(b, 1) + QStringLiteral(" EV");
}

std::optional<QString> DetailedImageMetadata::exposureProgramName(const DetailedImageMetadata &m)
{
    if (!m.exposureProgram)
        return std::nullopt;
    // The cases are the Exif exposure program codes. 0, which Exif defines as "not defined", and
    // codes above 8 give no text.
    switch (*m.exposureProgram) {
    case 1: return QStringLiteral("Manual");
    case 2: return QStringLiteral("Program AE");
    case 3: return QStringLiteral("Aperture Priority");
    case 4: return QStringLiteral("Shutter Priority");
    case 5: return QStringLiteral("Creative (depth)");
    case 6: return QStringLiteral("Action");
    case 7: return QStringLiteral("Portrait");
    case 8: return QStringLiteral("Landscape");
    default: return std::nullopt;
    }
}

std::optional<QString> DetailedImageMetadata::meteringModeName(const DetailedImageMetadata &m)
{
    if (!m.meteringMode)
        return std::nullopt;
    // Exif metering codes. Here 0 does have a name, unlike in exposureProgramName; codes outside 0
    // to 6, such as 255 for "other", give none.
    switch (*m.meteringMode) {
    case 0: return QStringLiteral("Unknown");
    case 1: return QStringLiteral("Average");
    case 2: return QStringLiteral("Centre-weighted");
    case 3: return QStringLiteral("Spot");
    case 4: return QStringLiteral("Multi-spot");
    case 5: return QStringLiteral("Pattern");
    case 6: return QStringLiteral("Partial");
    default: return std::nullopt;
    }
}

namespace ImageMetadata {

ImageMetadataSummary summaryFromProperties(const std::optional<ImageProperties> &properties)
{
    ImageMetadataSummary s;
    if (!properties)
        return s;
    const ImageProperties &p = *properties;
    // Uses the same keys and converters as DetailedImageMetadata::fromProperties; a change to one
    // of these fields belongs in both places, or the two records disagree about the same file.
    s.width = exactInteger(find(p.topLevel, property::pixelWidth));
    s.height = exactInteger(find(p.topLevel, property::pixelHeight));
    s.orientation = exactInteger(find(p.topLevel, property::orientation));
    s.cameraMake = stringValue(find(p.tiff, property::tiffMake));
    s.cameraModel = stringValue(find(p.tiff, property::tiffModel));
    s.lensModel = stringValue(find(p.exif, property::exifLensModel));
    s.captureTime = dateValue(find(p.exif, property::exifDateTimeOriginal));
    return s;
}

ImageMetadataSummary readSummary(const ImageSource &source)
{
    // A source without properties gives an empty summary, which the caller cannot tell from an
    // image that carries none of these fields.
    return summaryFromProperties(source.copyProperties(0));
}

} // namespace ImageMetadata

} // namespace quillmere
