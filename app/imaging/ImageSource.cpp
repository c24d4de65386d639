/*
 * Opens an image file, works out its type, completeness and metadata once, and afterwards makes
 * thumbnails from it on demand. Both create functions end in fromOpenFile, which fills an Impl
 * through one descriptor: the leading bytes settle JPEG, Exiv2 settles other formats, and Qt is
 * asked last. Metadata is mapped from EXIF or IPTC, with XMP standing in where they lack a key.
 * Copies of a source share that Impl as const. createThumbnail picks between an embedded preview
 * and a full decode, then shrinks the image before turning it by the orientation read at opening.
 */
#include "imaging/ImageSource.h"

#include "files/ShootRoot.h"
#include "imaging/Exiv2Descriptor.h"
#include "imaging/ImageFileIO.h"
#include "imaging/ImageLimits.h"
#include "imaging/JPEGCodec.h"
#include "imaging/JPEGMarkers.h"
#include "platform/StageTrace.h"
#include "platform/WorkPool.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>
#include <QStringDecoder>
#include <QTransform>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace quillmere {

PropertyValue PropertyValue::ofNumber(double value)
{
    PropertyValue v;
    v.kind = Kind::number;
    v.number = value;
    return v;
}

PropertyValue PropertyValue::ofString(const QString &value)
{
    PropertyValue v;
    v.kind = Kind::string;
    v.string = value;
    return v;
}

PropertyValue PropertyValue::ofArray(std::vector<PropertyValue> elements)
{
    PropertyValue v;
    v.kind = Kind::array;
    v.elements = std::move(elements);
    return v;
}

namespace {

// Compressed files are read whole for decoding; nothing a camera writes
// comes near this.
constexpr std::uint64_t maxDecodeFileBytes = 512ull * 1024 * 1024;
// The header segments of a JPEG (metadata, tables) before its first scan.
constexpr std::uint64_t maxJPEGHeaderBytes = 16ull * 1024 * 1024;
// The first read of a JPEG's head: segments of the usual size fit in it.
constexpr std::uint64_t firstJPEGHeaderRead = 64 * 1024;
// Where the end-of-image marker is looked for, counted from the file's end.
constexpr std::uint64_t endMarkerSearchBytes = 64 * 1024;

// Built on first use, so it exists even when prepareExiv2 runs during static initialisation. It is
// recursive so that a thread already holding it can take it again without blocking itself.
std::recursive_mutex &xmpToolkitMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// The callback given to the XMP toolkit. Lock and unlock arrive as separate calls, so no scoped
// guard can be used here.
void lockXmpToolkit(void *, bool lock)
{
    if (lock)
        xmpToolkitMutex().lock();
    else
        xmpToolkitMutex().unlock();
}

QString textFromBytes(const std::string &raw)
{
    // A text ends at its first NUL, as TIFF and IPTC define it.
    std::string bytes = raw.substr(0, raw.find('\0'));
    QStringDecoder utf8(QStringDecoder::Utf8);
    // Assigning to a QString makes the decoder run at once; hasError below is meaningful only
    // after that.
    QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!utf8.hasError())
        return text;
    // Older cameras write Latin-1; show those characters rather than
    // replacement marks.
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

bool isTextType(Exiv2::TypeId type)
{
    return type == Exiv2::asciiString || type == Exiv2::string || type == Exiv2::xmpText || type == Exiv2::date
        || type == Exiv2::time;
}

// Component i of a rational value of type Rational; none past its end or for
// a zero denominator.
template <class Rational>
std::optional<double> rationalAt(const Exiv2::Value &value, long i)
{
    // The cast yields null when the value's class does not match Rational, and that counts as no
    // number.
    const auto *v = dynamic_cast<const Rational *>(&value);
    if (!v || i >= static_cast<long>(v->value_.size()))
        return std::nullopt;
    const auto r = v->value_[static_cast<std::size_t>(i)];
    if (r.second == 0)
        return std::nullopt;
    // Divided as doubles, so 28/10 gives 2.8 and not the integer 2.
    return static_cast<double>(r.first) / static_cast<double>(r.second);
}

// Reads component i by the value's stored type. Rationals go through rationalAt so that a zero
// denominator gives none. For the other types i must be below value.count(), which the callers in
// fromExifValue keep to. Types that are not numeric, such as undefined bytes, give none.
std::optional<double> numberAt(const Exiv2::Value &value, long i)
{
    switch (value.typeId()) {
    case Exiv2::unsignedRational: return rationalAt<Exiv2::URationalValue>(value, i);
    case Exiv2::signedRational: return rationalAt<Exiv2::RationalValue>(value, i);
    case Exiv2::unsignedByte:
    case Exiv2::signedByte:
    case Exiv2::unsignedShort:
    case Exiv2::signedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedLong:
    case Exiv2::tiffIfd: return static_cast<double>(value.toLong(i));
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble: return static_cast<double>(value.toFloat(i));
    default: return std::nullopt;
    }
}

// A number written as text in XMP: "8", "0.5" or a fraction "1/250".
std::optional<double> numberFromText(const QString &text)
{
    const QString t = text.trimmed();
    bool ok = false;
    const int slash = static_cast<int>(t.indexOf(u'/'));
    // "1/250" has its slash at 1, giving n = 1, d = 250 and 0.004. A text that starts with a slash
    // skips this branch and fails the plain parse below.
    if (slash > 0) {
        const double n = t.left(slash).toDouble(&ok);
        if (!ok)
            return std::nullopt;
        const double d = t.mid(slash + 1).toDouble(&ok);
        if (!ok || d == 0.0)
            return std::nullopt;
        return n / d;
    }
    const double v = t.toDouble(&ok);
    return ok ? std::optional<double>(v) : std::nullopt;
}

// EXIF and TIFF values: texts stay texts, numbers become numbers, and a
// value with other than one number becomes a list.
std::optional<PropertyValue> fromExifValue(const Exiv2::Value &value)
{
    if (isTextType(value.typeId()))
        return PropertyValue::ofString(textFromBytes(value.toString()));
    if (value.count() == 1) {
        if (auto n = numberAt(value, 0))
            return PropertyValue::ofNumber(*n);
        return std::nullopt;
    }
    // Also reached with a count of zero, which gives an empty list.
    std::vector<PropertyValue> elements;
    for (long i = 0; i < value.count(); ++i) {
        auto n = numberAt(value, i);
        // One unreadable component drops the whole value, so a list never comes back with elements
        // missing or shifted.
        if (!n)
            return std::nullopt;
        elements.push_back(PropertyValue::ofNumber(*n));
    }
    return PropertyValue::ofArray(std::move(elements));
}

// The shape a property must take when it comes from XMP. XMP stores numbers and dates as text, so
// the value itself cannot say how to read it and the mapping has to.
enum class XmpAs { text, number, numberList, textList, textOrList, date };

// Works in two steps: the value is first flattened to a list of texts, whatever XMP container held
// it, and that list is then converted to the shape asked for. A structure or other type that does
// not flatten gives none.
std::optional<PropertyValue> fromXmpValue(const Exiv2::Xmpdatum &datum, XmpAs as)
{
    const Exiv2::Value &value = datum.value();
    std::vector<QString> items;
    if (value.typeId() == Exiv2::langAlt) {
        const auto *alt = dynamic_cast<const Exiv2::LangAltValue *>(&value);
        if (!alt || alt->value_.empty())
            return std::nullopt;
        // A language alternative holds one text per language. The default entry is taken, or the
        // first in the map's order when there is none.
        auto it = alt->value_.find("x-default");
        items.push_back(textFromBytes(it != alt->value_.end() ? it->second : alt->value_.begin()->second));
    } else if (value.typeId() == Exiv2::xmpBag || value.typeId() == Exiv2::xmpSeq || value.typeId() == Exiv2::xmpAlt) {
        for (long i = 0; i < value.count(); ++i)
            items.push_back(textFromBytes(value.toString(i)));
    } else if (value.typeId() == Exiv2::xmpText) {
        items.push_back(textFromBytes(value.toString()));
    } else {
        return std::nullopt;
    }
    switch (as) {
    case XmpAs::text:
        // A list with exactly one element passes as a text too; an empty or longer one gives none
        // rather than an arbitrary pick.
        if (items.size() != 1)
            return std::nullopt;
        return PropertyValue::ofString(items.front());
    case XmpAs::number: {
        if (items.size() != 1)
            return std::nullopt;
        auto n = numberFromText(items.front());
        return n ? std::optional(PropertyValue::ofNumber(*n)) : std::nullopt;
    }
    case XmpAs::numberList: {
        std::vector<PropertyValue> out;
        for (const auto &s : items) {
            auto n = numberFromText(s);
            // As with EXIF lists, one element that is no number discards the whole list.
            if (!n)
                return std::nullopt;
            out.push_back(PropertyValue::ofNumber(*n));
        }
        return PropertyValue::ofArray(std::move(out));
    }
    case XmpAs::textList: {
        std::vector<PropertyValue> out;
        for (const auto &s : items)
            out.push_back(PropertyValue::ofString(s));
        return PropertyValue::ofArray(std::move(out));
    }
    case XmpAs::textOrList:
        if (items.size() == 1)
            return PropertyValue::ofString(items.front());
        // The recursion goes one level deep, since textList returns directly. An empty list
        // therefore becomes an empty array.
        return fromXmpValue(datum, XmpAs::textList);
    case XmpAs::date: {
        // XMP writes "2024-03-05T14:07:09-04:00"; the camera's own wall-clock
        // part is what EXIF holds, in EXIF's spelling.
        if (items.size() != 1)
            return std::nullopt;
        QString s = items.front();
        // The length is tested first so that the indexed characters exist. Nineteen characters
        // reach through the seconds: a bare date, or "2024-03-05T14:07" with 16, gives none.
        if (s.size() < 19 || s[4] != u'-' || s[7] != u'-' || s[10] != u'T')
            return std::nullopt;
        s = s.left(19);
        // The example above ends up as "2024:03:05 14:07:09", with the zone offset already cut
        // off.
        s[4] = u':';
        s[7] = u':';
        s[10] = u' ';
        return PropertyValue::ofString(s);
    }
    }
    return std::nullopt;
}

// One row of a metadata table: the name the property is stored under, the EXIF key tried first,
// and the XMP key used when the file lacks the EXIF one. xmpAs matters only when the XMP value is
// read.
struct Mapping {
    const char *name;
    const char *exifKey; // may be null
    const char *xmpKey;  // may be null
    XmpAs xmpAs;
};

constexpr std::array tiffMappings{
    Mapping{property::tiffMake, "Exif.Image.Make", "Xmp.tiff.Make", XmpAs::text},
    Mapping{property::tiffModel, "Exif.Image.Model", "Xmp.tiff.Model", XmpAs::text},
    Mapping{property::tiffCopyright, "Exif.Image.Copyright", "Xmp.dc.rights", XmpAs::text},
    Mapping{property::tiffArtist, "Exif.Image.Artist", nullptr, XmpAs::text},
};

// The stored names need not match the EXIF tag names: the 35 mm focal length is stored as
// "FocalLenIn35mmFilm" but looked up as "FocalLengthIn35mmFilm".
constexpr std::array exifMappings{
    Mapping{property::exifDateTimeOriginal, "Exif.Photo.DateTimeOriginal", "Xmp.exif.DateTimeOriginal", XmpAs::date},
    Mapping{property::exifLensModel, "Exif.Photo.LensModel", "Xmp.exifEX.LensModel", XmpAs::text},
    Mapping{property::exifLensMake, "Exif.Photo.LensMake", "Xmp.exifEX.LensMake", XmpAs::text},
    Mapping{property::exifFNumber, "Exif.Photo.FNumber", "Xmp.exif.FNumber", XmpAs::number},
    Mapping{property::exifExposureTime, "Exif.Photo.ExposureTime", "Xmp.exif.ExposureTime", XmpAs::number},
    Mapping{property::exifISOSpeedRatings, "Exif.Photo.ISOSpeedRatings", "Xmp.exif.ISOSpeedRatings", XmpAs::numberList},
    Mapping{property::exifFocalLength, "Exif.Photo.FocalLength", "Xmp.exif.FocalLength", XmpAs::number},
    Mapping{property::exifFocalLenIn35mmFilm, "Exif.Photo.FocalLengthIn35mmFilm", "Xmp.exif.FocalLengthIn35mmFilm",
            XmpAs::number},
    Mapping{property::exifExposureBiasValue, "Exif.Photo.ExposureBiasValue", "Xmp.exif.ExposureBiasValue",
            XmpAs::number},
    Mapping{property::exifExposureProgram, "Exif.Photo.ExposureProgram", "Xmp.exif.ExposureProgram", XmpAs::number},
    Mapping{property::exifMeteringMode, "Exif.Photo.MeteringMode", "Xmp.exif.MeteringMode", XmpAs::number},
    Mapping{property::exifWhiteBalance, "Exif.Photo.WhiteBalance", "Xmp.exif.WhiteBalance", XmpAs::number},
    Mapping{property::exifFlash, "Exif.Photo.Flash", nullptr, XmpAs::number},
};

// The presence of the EXIF key decides the source, not whether its value converts. An FNumber of
// 0/0 in EXIF gives none, and XMP is not consulted for it.
std::optional<PropertyValue> exifProperty(const Exiv2::ExifData &exif, const Exiv2::XmpData &xmp, const Mapping &m)
{
    if (m.exifKey) {
        // Building a key from a name Exiv2 does not know throws, so calls to this belong inside a
        // try block, as in fromOpenFile.
        auto it = exif.findKey(Exiv2::ExifKey(m.exifKey));
        if (it != exif.end())
            return fromExifValue(it->value());
    }
    if (m.xmpKey) {
        auto it = xmp.findKey(Exiv2::XmpKey(m.xmpKey));
        if (it != xmp.end())
            return fromXmpValue(*it, m.xmpAs);
    }
    return std::nullopt;
}

// Collects the properties that could be read and silently leaves out the rest. A group with
// nothing in it becomes none, which keeps the header's rule that a missing group is not an empty
// dictionary.
template <std::size_t N>
std::optional<PropertyDictionary> readGroup(const Exiv2::ExifData &exif, const Exiv2::XmpData &xmp,
                                            const std::array<Mapping, N> &mappings)
{
    PropertyDictionary dict;
    for (const Mapping &m : mappings)
        if (auto v = exifProperty(exif, xmp, m))
            dict.emplace(m.name, std::move(*v));
    if (dict.empty())
        return std::nullopt;
    return dict;
}

// IPTC datasets may repeat. Keywords are always a list; other repeated
// datasets become a list and a single one a text.
std::optional<PropertyValue> iptcProperty(const Exiv2::IptcData &iptc, const char *key, bool alwaysList)
{
    std::vector<PropertyValue> items;
    // Walks all datasets instead of using findKey, which would stop at the first of several
    // repeated ones. The list keeps the order in which Exiv2 holds them.
    for (const auto &datum : iptc)
        if (datum.key() == key)
            items.push_back(PropertyValue::ofString(textFromBytes(datum.toString())));
    if (items.empty())
        return std::nullopt;
    if (items.size() == 1 && !alwaysList)
        return items.front();
    return PropertyValue::ofArray(std::move(items));
}

// Chooses between IPTC and XMP separately for each property, so a caption from IPTC can stand
// beside keywords from XMP. When IPTC has the dataset, the XMP values are ignored, not merged in.
std::optional<PropertyDictionary> readIptcGroup(const Exiv2::IptcData &iptc, const Exiv2::XmpData &xmp)
{
    struct IptcMapping {
        const char *name;
        const char *iptcKey;
        bool alwaysList;
        const char *xmpKey;
        XmpAs xmpAs;
    };
    static constexpr std::array mappings{
        IptcMapping{property::iptcObjectName, "Iptc.Application2.ObjectName", false, "Xmp.dc.title", XmpAs::text},
        IptcMapping{property::iptcCaptionAbstract, "Iptc.Application2.Caption", false, "Xmp.dc.description",
                    XmpAs::text},
        IptcMapping{property::iptcByline, "Iptc.Application2.Byline", false, "Xmp.dc.creator", XmpAs::textOrList},
        IptcMapping{property::iptcKeywords, "Iptc.Application2.Keywords", true, "Xmp.dc.subject", XmpAs::textList},
    };
    PropertyDictionary dict;
    for (const auto &m : mappings) {
        std::optional<PropertyValue> v = iptcProperty(iptc, m.iptcKey, m.alwaysList);
        if (!v) {
            auto it = xmp.findKey(Exiv2::XmpKey(m.xmpKey));
            if (it != xmp.end())
                v = fromXmpValue(*it, m.xmpAs);
        }
        if (v)
            dict.emplace(m.name, std::move(*v));
    }
    if (dict.empty())
        return std::nullopt;
    return dict;
}

// Compares without regard to case by lowering the file's extension, so ".TIF" matches ".tif". The
// entries in exts must be lower case and include the dot.
bool hasExtension(const std::filesystem::path &path, std::initializer_list<const char *> exts)
{
    std::string ext = path.extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char from a non-ASCII name can be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char *e : exts)
        if (ext == e)
            return true;
    return false;
}

// Type identifier of a file Exiv2 recognised; none for files that hold only
// metadata (sidecars).
std::optional<std::string> typeForExiv2(int imageType, const std::filesystem::path &path)
{
    switch (imageType) {
    case Exiv2::ImageType::jpeg: return imagetype::jpeg;
    case Exiv2::ImageType::png: return imagetype::png;
    case Exiv2::ImageType::tiff:
        // NEF, ARW, DNG and most other RAW formats are TIFF inside.
        if (hasExtension(path, {".tif", ".tiff"}))
            return imagetype::tiff;
        // For a TIFF container the name is what separates the two cases. One called "a.dng", or
        // one without an extension, counts as RAW, and its thumbnails then come from embedded
        // previews alone.
        return imagetype::cameraRAW;
    case Exiv2::ImageType::cr2:
    case Exiv2::ImageType::crw:
    case Exiv2::ImageType::mrw:
    case Exiv2::ImageType::orf:
    case Exiv2::ImageType::raf:
    case Exiv2::ImageType::rw2: return imagetype::cameraRAW;
    case Exiv2::ImageType::xmp:
    case Exiv2::ImageType::exv:
    // With no type from here, fromOpenFile goes on to ask Qt.
    case Exiv2::ImageType::none: return std::nullopt;
    default: return imagetype::otherImage;
    }
}

// scanStart equals header.size(): it is the file offset of the first byte after the header.
struct JPEGLayout {
    std::vector<std::uint8_t> header; // from SOI through the first SOS segment
    std::uint64_t scanStart = 0;
};

// The file's head through its first scan header, read in growing steps so
// that the usual few kilobytes of segments cost one small read. None when the
// structure breaks before a scan begins or the header runs past the cap.
std::optional<JPEGLayout> readJPEGLayout(int fd, std::uint64_t fileSize)
{
    const std::uint64_t limit = std::min(fileSize, maxJPEGHeaderBytes);
    std::vector<std::uint8_t> head;
    // For a large file the buffer grows through 64 KiB, 256 KiB, 1 MiB, 4 MiB and 16 MiB. A 100
    // KiB file is read to 64 KiB and then to its end.
    std::uint64_t want = std::min(limit, firstJPEGHeaderRead);
    for (;;) {
        const std::size_t had = head.size();
        head.resize(static_cast<std::size_t>(want));
        // Reads only the bytes added in this round; the first had bytes are kept from earlier
        // rounds.
        if (!ImageFileIO::readExactly(fd, had, std::span(head).subspan(had)))
            return std::nullopt;
        // Parsed from the start each time, as no parser state is carried between rounds.
        const auto markers = jpeg::readMarkers(head);
        if (markers) {
            head.resize(markers->scanStart);
            return JPEGLayout{std::move(head), markers->scanStart};
        }
        // Running out of data is the one error that more bytes can cure. Stopping once want has
        // reached the limit is what ends the loop.
        if (markers.error() != jpeg::MarkerError::cutShort || want == limit)
            return std::nullopt;
        want = std::min(limit, want * 4);
    }
}

// An end-of-image marker after the scan data, near the end of the file.
bool hasEndOfImage(int fd, std::uint64_t fileSize, std::uint64_t scanStart)
{
    // Leaves room for the two marker bytes, and also keeps the subtraction and the backward loop
    // below from wrapping around.
    if (fileSize < scanStart + 2)
        return false;
    // The window never reaches back before the scan, so the end marker of a thumbnail embedded in
    // the header cannot pass for the file's own. With 5,000,000 bytes and a scan at 20,000 the
    // search starts at 4,934,464.
    const std::uint64_t from =
        std::max(scanStart, fileSize > endMarkerSearchBytes ? fileSize - endMarkerSearchBytes : 0);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(fileSize - from));
    if (!ImageFileIO::readExactly(fd, from, tail))
        return false;
    // Searched backwards because the marker normally sits at the very end. Extra bytes after it
    // are tolerated as long as it still falls within the window.
    for (std::size_t i = tail.size() - 1; i > 0; --i)
        if (tail[i - 1] == 0xFF && tail[i] == 0xD9)
            return true;
    return false;
}

// Exiv2 reaches the file through the descriptor the source holds, so that it
// reads the very file the source checked, even if the path changes meanwhile.
std::unique_ptr<Exiv2::Image> openExiv2(int fd, const std::filesystem::path &path, const CancelToken *cancel)
{
    prepareExiv2();
    auto image = openExiv2Image(fd, path, cancel);
    if (!image)
        return nullptr;
    // Throws on metadata Exiv2 cannot parse; both callers catch that and carry on without the
    // metadata.
    image->readMetadata();
    return image;
}

// Gives 1, which means as stored, for anything but a whole number from 1 to 8. A missing property,
// 0, 9 and 6.5 all end up as 1, so the image is never turned on a doubtful value.
int orientationCode(const ImageProperties &props)
{
    auto it = props.topLevel.find(property::orientation);
    if (it == props.topLevel.end() || it->second.kind != PropertyValue::Kind::number)
        return 1;
    const double v = it->second.number;
    return (v >= 1 && v <= 8 && v == std::floor(v)) ? static_cast<int>(v) : 1;
}

// Shrinks before turning, so fewer pixels have to be moved, and a quarter turn does not change the
// long edge. With maxEdge 1500 and code 6, a 6000x4000 image becomes 1500x1000 and then 1000x1500.
// Smaller images are not enlarged.
QImage finishThumbnail(QImage image, int maxEdge, const ImageProperties &props, bool transform)
{
    const int edge = std::max(image.width(), image.height());
    if (maxEdge > 0 && edge > maxEdge)
        image = jpeg::scaledToLongEdge(image, maxEdge);
    if (transform)
        image = applyEXIFOrientation(image, orientationCode(props));
    return image;
}

} // namespace

// Before main, so that no other Exiv2 user can start the XMP toolkit
// without its lock first.
[[maybe_unused]] const bool exiv2PreparedAtStart = (prepareExiv2(), true);

// May be called from any thread and as often as needed: the first call does the work, and callers
// that arrive meanwhile wait until it has finished.
void prepareExiv2()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The XMP toolkit is not re-entrant: it is initialised once and every
        // call into it is serialised through this lock.
        Exiv2::XmpParser::initialize(&lockXmpToolkit, nullptr);
        // Damaged files are expected here; their complaints are not news.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
}

// The state shared by all copies of a source. fromOpenFile fills it before any ImageSource holds
// it, and from then on it is reached as const. Keep it that way: the methods read these fields
// without a lock.
struct ImageSource::Impl {
    std::filesystem::path path;
    FileDescriptor fd;
    std::uint64_t fileSize = 0;
    // Not owned; openExiv2 uses it again for each embedded preview, which is why it must outlive
    // the source.
    const CancelToken *cancel = nullptr;
    std::optional<std::string> type;
    // Zero or one. A type does not imply an image: a JPEG whose header cannot be read has the type
    // jpeg, a count of 0 and the status incomplete.
    std::size_t count = 0;
    Status status = Status::unknownType;
    // Set exactly when count is above zero.
    std::optional<ImageProperties> properties;
    QByteArray qtFormat; // for images only Qt can decode

    bool isJPEG() const { return type && *type == imagetype::jpeg; }

    std::optional<QImage> decodeFull(int maxEdge, int threads = 0) const;
    std::optional<QImage> embeddedPreview(int maxEdge) const;
};

std::optional<ImageSource> ImageSource::create(const std::filesystem::path &path, bool noFollow,
                                               const CancelToken *cancel)
{
    FileDescriptor fd = ImageFileIO::openForReading(path, noFollow);
    if (!fd.isOpen())
        return std::nullopt;
    return fromOpenFile(std::move(fd), path, cancel);
}

// The file is opened through the root, while the joined path is kept for path(), for the extension
// test and for Exiv2.
std::optional<ImageSource> ImageSource::create(const ShootRoot &root, const std::filesystem::path &file,
                                               const CancelToken *cancel)
{
    auto fd = ImageFileIO::openForReading(root, file);
    if (!fd)
        return std::nullopt;
    return fromOpenFile(std::move(*fd), file.is_absolute() ? file : root.path() / file, cancel);
}

std::optional<ImageSource> ImageSource::fromOpenFile(FileDescriptor &&fd, const std::filesystem::path &path,
                                                     const CancelToken *cancel)
{
    // Asks the open descriptor and not the path, so the answer is about the file that will be
    // read. Directories, pipes and devices are refused here.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return std::nullopt;

    auto impl = std::make_shared<Impl>();
    impl->path = path;
    impl->fileSize = static_cast<std::uint64_t>(st.st_size);
    impl->cancel = cancel;
    // Moved only after the check, so a refused file leaves the descriptor with the caller.
    impl->fd = std::move(fd);
    // Taken from impl because fd has just been moved from.
    const int rawFd = impl->fd.get();

    // The content decides on JPEG, not the extension or Exiv2. A JPEG with broken metadata is
    // therefore still typed as one.
    std::array<std::uint8_t, 3> magic{};
    const bool jpegMagic = impl->fileSize >= 3 && ImageFileIO::readExactly(rawFd, 0, magic) && magic[0] == 0xFF
        && magic[1] == 0xD8 && magic[2] == 0xFF;

    std::unique_ptr<Exiv2::Image> exiv;
    try {
        exiv = openExiv2(rawFd, path, cancel);
    } catch (const std::exception &) {
        exiv.reset(); // damaged or unknown metadata leaves the groups empty
    }

    ImageProperties props;
    if (jpegMagic) {
        impl->type = imagetype::jpeg;
        // Assumed incomplete until both a readable header and an end marker are found.
        impl->status = Status::incomplete;
        if (auto layout = readJPEGLayout(rawFd, impl->fileSize)) {
            if (auto header = jpeg::readHeader(layout->header)) {
                impl->count = 1;
                props.topLevel[property::pixelWidth] = PropertyValue::ofNumber(header->width);
                props.topLevel[property::pixelHeight] = PropertyValue::ofNumber(header->height);
                if (hasEndOfImage(rawFd, impl->fileSize, layout->scanStart))
                    impl->status = Status::complete;
            }
        }
    } else if (exiv) {
        // Complete means here that the format was recognised; the search for an end marker is made
        // for JPEG alone.
        impl->type = typeForExiv2(exiv->imageType(), path);
        if (impl->type) {
            impl->count = 1;
            impl->status = Status::complete;
            if (exiv->pixelWidth() > 0 && exiv->pixelHeight() > 0) {
                props.topLevel[property::pixelWidth] = PropertyValue::ofNumber(exiv->pixelWidth());
                props.topLevel[property::pixelHeight] = PropertyValue::ofNumber(exiv->pixelHeight());
            }
        }
    }
    if (!impl->type) {
        // Formats Exiv2 does not know but Qt can still decode.
        QFile file;
        // The descriptor belongs to impl, so QFile must not close it when it goes out of scope.
        if (file.open(rawFd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            QImageReader reader(&file);
            if (reader.canRead()) {
                impl->type = imagetype::otherImage;
                impl->count = 1;
                impl->status = Status::complete;
                // The size is optional: an image without it still counts, but has no width and
                // height properties.
                const QSize size = reader.size();
                if (size.isValid() && !size.isEmpty()) {
                    props.topLevel[property::pixelWidth] = PropertyValue::ofNumber(size.width());
                    props.topLevel[property::pixelHeight] = PropertyValue::ofNumber(size.height());
                }
            }
        }
    }
    // Remembers which Qt decoder fits, for decodeFull to use later. JPEG has its own decoder and
    // RAW is not fully decoded here, so neither needs it.
    if (impl->type && !impl->isJPEG() && *impl->type != imagetype::cameraRAW) {
        QFile file;
        if (file.open(rawFd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            // The format is recognised by its first bytes, so the position has to be at the start.
            file.seek(0);
            impl->qtFormat = QImageReader::imageFormat(&file);
        }
    }

    if (exiv && impl->count > 0) {
        try {
            const Exiv2::ExifData &exif = exiv->exifData();
            const Exiv2::XmpData &xmp = exiv->xmpData();
            // Orientation goes to the top level and not into the tiff group, because
            // orientationCode looks for it there.
            if (auto v = exifProperty(
                    exif, xmp,
                    Mapping{property::orientation, "Exif.Image.Orientation", "Xmp.tiff.Orientation", XmpAs::number}))
                props.topLevel[property::orientation] = *v;
            props.tiff = readGroup(exif, xmp, tiffMappings);
            props.exif = readGroup(exif, xmp, exifMappings);
            props.iptc = readIptcGroup(exiv->iptcData(), xmp);
        } catch (const std::exception &) {
            // The three groups are dropped together, so a failure halfway does not leave some
            // filled and others missing. The pixel size, and an orientation already stored, remain
            // in topLevel.
            props.tiff.reset();
            props.exif.reset();
            props.iptc.reset();
        }
    }
    if (impl->count > 0)
        impl->properties = std::move(props);
    return ImageSource(std::move(impl));
}

const std::filesystem::path &ImageSource::path() const
{
    return d->path;
}

std::optional<std::string> ImageSource::typeIdentifier() const
{
    return d->type;
}

std::size_t ImageSource::count() const
{
    return d->count;
}

ImageSource::Status ImageSource::status() const
{
    return d->status;
}

ImageSource::Status ImageSource::statusAtIndex(std::size_t index) const
{
    return index < d->count ? d->status : Status::unknownType;
}

std::optional<ImageProperties> ImageSource::copyProperties(std::size_t index) const
{
    if (index >= d->count)
        return std::nullopt;
    return d->properties;
}

// Decodes the main image with its long edge at most maxEdge and leaves it unturned. Gives none for
// RAW, for a file that cannot be read whole under the size cap, and for pixels that do not decode.
std::optional<QImage> ImageSource::Impl::decodeFull(int maxEdge, int threads) const
{
    if (type && *type == imagetype::cameraRAW)
        return std::nullopt; // RAW pixels are decoded only in the worker process
    auto bytes = traced("read file", [&] { return ImageFileIO::readWhole(fd.get(), maxDecodeFileBytes); });
    if (!bytes)
        return std::nullopt;
    if (isJPEG())
        return traced("decode",
                      [&] { return jpeg::decodeInPieces(*bytes, maxEdge, threads > 0 ? threads : workPieces(2)); });

    // fromRawData does not copy, so bytes has to stay alive and unchanged for as long as data,
    // buffer and reader are in use.
    QByteArray data =
        QByteArray::fromRawData(reinterpret_cast<const char *>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer, qtFormat);
    // finishThumbnail applies the orientation; if Qt did so as well, the image would be turned
    // twice.
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    // Without the codec's own scaling these decode at full size first, so the
    // full size itself must be within the limits.
    if (!size.isValid() || !ImageLimits::withinPixelLimits(size.width(), size.height()))
        return std::nullopt;
    QImage image;
    // A result whose size differs from the one checked above is refused, since the limits were
    // tested on that size.
    if (!reader.read(&image) || image.isNull() || image.size() != size)
        return std::nullopt;
    if (std::max(image.width(), image.height()) > maxEdge)
        image = jpeg::scaledToLongEdge(image, maxEdge);
    return image;
}

// Opens the metadata afresh on each call, because no Exiv2 image is kept in Impl. Exceptions end
// in none, which lets createThumbnail fall back to a full decode.
std::optional<QImage> ImageSource::Impl::embeddedPreview(int maxEdge) const
{
    try {
        std::unique_ptr<Exiv2::Image> exiv = openExiv2(fd.get(), path, cancel);
        if (!exiv)
            return std::nullopt;
        // The manager works on the image it was given, so exiv must outlive it.
        Exiv2::PreviewManager manager(*exiv);
        struct Candidate {
            Exiv2::PreviewImage image;
            jpeg::Header header;
        };
        std::vector<Candidate> candidates;
        for (const auto &props : manager.getPreviewProperties()) {
            if (props.mimeType_ != "image/jpeg")
                continue;
            Exiv2::PreviewImage preview = manager.getPreviewImage(props);
            std::span<const std::uint8_t> data(preview.pData(), static_cast<std::size_t>(preview.size()));
            // The size is read from the preview's own JPEG header, which also weeds out previews
            // that are damaged at the start.
            auto header = jpeg::readHeader(data);
            if (!header || !ImageLimits::withinPixelLimits(header->width, header->height))
                continue;
            // The span is not kept: the preview is moved here and again while sorting, so the
            // bytes are looked up anew before decoding.
            candidates.push_back({std::move(preview), *header});
        }
        // The smallest that covers the wanted size, else the largest there is.
        auto edge = [](const Candidate &c) { return std::max(c.header.width, c.header.height); };
        // Covering previews come first, smallest first; the others follow, largest first. For
        // maxEdge 1600, edges of 160, 6000 and 1620 are tried as 1620, 6000, 160. For 8000 the
        // order is 6000, 1620, 160. Equal edges keep the order in which they were listed.
        std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate &a, const Candidate &b) {
            const bool aCovers = edge(a) >= maxEdge;
            const bool bCovers = edge(b) >= maxEdge;
            if (aCovers != bCovers)
                return aCovers;
            return aCovers ? edge(a) < edge(b) : edge(a) > edge(b);
        });
        // A preview that fails to decode gives way to the next best one.
        for (const Candidate &c : candidates) {
            std::span<const std::uint8_t> data(c.image.pData(), static_cast<std::size_t>(c.image.size()));
            if (auto image = jpeg::decodeInPieces(data, maxEdge, workPieces(2)))
                return image;
        }
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

// With both fromImage options off, an embedded preview is the sole source, and a file without one
// gives none. The status is not consulted, so an incomplete JPEG is still tried.
std::optional<QImage> ImageSource::createThumbnail(std::size_t index, const ThumbnailOptions &options) const
{
    if (index >= d->count || !d->properties)
        return std::nullopt;
    int maxEdge = ImageLimits::maxPixelSide;
    if (options.maxPixelSize) {
        // A limit of zero or less is refused here, as finishThumbnail would take it to mean no
        // limit.
        if (*options.maxPixelSize <= 0)
            return std::nullopt;
        maxEdge = *options.maxPixelSize;
    }
    std::optional<QImage> image;
    if (!options.fromImageAlways) {
        image = d->embeddedPreview(maxEdge);
        if (!image && options.fromImageIfAbsent)
            image = d->decodeFull(maxEdge, options.decodeThreads);
    } else {
        image = d->decodeFull(maxEdge, options.decodeThreads);
    }
    if (!image || image->isNull())
        return std::nullopt;
    // The orientation comes from the main file even when the pixels are from an embedded preview,
    // whose own metadata is not read.
    return finishThumbnail(std::move(*image), maxEdge, *d->properties, options.withTransform);
}

// Angles are clockwise, as the y axis points down. Codes 5 to 8 swap width and height, so a
// 6000x4000 image with code 6 becomes 4000x6000.
QImage applyEXIFOrientation(const QImage &image, int orientation)
{
    switch (orientation) {
    case 2: return image.mirrored(true, false);
    case 3: return image.transformed(QTransform().rotate(180));
    case 4: return image.mirrored(false, true);
    // The turn comes before the mirroring, and together they swap rows and columns. Mirroring left
    // to right first would give the result of code 7 instead.
    case 5: return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6: return image.transformed(QTransform().rotate(90));
    case 7: return image.transformed(QTransform().rotate(270)).mirrored(true, false);
    case 8: return image.transformed(QTransform().rotate(270));
    default: return image;
    }
}

} // namespace quillmere
