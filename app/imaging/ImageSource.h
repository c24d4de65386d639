#pragma once

// An opened image file: its type, whether its data is all there, its
// metadata properties and thumbnails decoded from it. It stands where the
// image operations expect a platform image source. A source is immutable and
// cheap to copy; every operation may run on any thread at the same time.

#include "platform/FileDescriptor.h"

#include <QImage>
#include <QString>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class CancelToken;
class ShootRoot;

// One metadata property as the file gave it: a number, a text, or a list.
struct PropertyValue {
    enum class Kind { number, string, array };
    Kind kind = Kind::number;
    double number = 0.0;
    QString string;
    std::vector<PropertyValue> elements;

    static PropertyValue ofNumber(double value);
    static PropertyValue ofString(const QString &value);
    static PropertyValue ofArray(std::vector<PropertyValue> elements);
    bool operator==(const PropertyValue &) const = default;
};

using PropertyDictionary = std::map<std::string, PropertyValue, std::less<>>;

// The properties of one image, grouped as the metadata readers expect them.
// A group the file does not have is empty (none), not an empty dictionary.
struct ImageProperties {
    PropertyDictionary topLevel;
    std::optional<PropertyDictionary> tiff;
    std::optional<PropertyDictionary> exif;
    std::optional<PropertyDictionary> iptc;
};

// Property names, one set per group.
namespace property {
inline constexpr char pixelWidth[] = "PixelWidth";
inline constexpr char pixelHeight[] = "PixelHeight";
inline constexpr char orientation[] = "Orientation";

inline constexpr char tiffMake[] = "Make";
inline constexpr char tiffModel[] = "Model";
inline constexpr char tiffCopyright[] = "Copyright";
inline constexpr char tiffArtist[] = "Artist";

inline constexpr char exifDateTimeOriginal[] = "DateTimeOriginal";
inline constexpr char exifLensModel[] = "LensModel";
inline constexpr char exifLensMake[] = "LensMake";
inline constexpr char exifFNumber[] = "FNumber";
inline constexpr char exifExposureTime[] = "ExposureTime";
inline constexpr char exifISOSpeedRatings[] = "ISOSpeedRatings";
inline constexpr char exifFocalLength[] = "FocalLength";
inline constexpr char exifFocalLenIn35mmFilm[] = "FocalLenIn35mmFilm";
inline constexpr char exifExposureBiasValue[] = "ExposureBiasValue";
inline constexpr char exifExposureProgram[] = "ExposureProgram";
inline constexpr char exifMeteringMode[] = "MeteringMode";
inline constexpr char exifWhiteBalance[] = "WhiteBalance";
inline constexpr char exifFlash[] = "Flash";

inline constexpr char iptcObjectName[] = "ObjectName";
inline constexpr char iptcCaptionAbstract[] = "Caption/Abstract";
inline constexpr char iptcByline[] = "Byline";
inline constexpr char iptcKeywords[] = "Keywords";
} // namespace property

// Type identifiers a source can report.
namespace imagetype {
inline constexpr char jpeg[] = "public.jpeg";
inline constexpr char png[] = "public.png";
inline constexpr char tiff[] = "public.tiff";
inline constexpr char cameraRAW[] = "public.camera-raw-image";
inline constexpr char otherImage[] = "public.image";
} // namespace imagetype

class ImageSource {
public:
    enum class Status { complete, incomplete, unknownType };

    struct ThumbnailOptions {
        // Decode the full image even when an embedded thumbnail exists.
        bool fromImageAlways = false;
        // Decode the full image when there is no embedded thumbnail.
        bool fromImageIfAbsent = false;
        // Long edge of the result at most; none means the image's own size.
        std::optional<int> maxPixelSize;
        // Turn the result upright by the EXIF orientation.
        bool withTransform = false;
        // At most this many threads decode a JPEG; 0 takes one a core. Work
        // done ahead of need takes one, leaving the other cores to the
        // screen.
        int decodeThreads = 0;
    };

    // None only when the file cannot be opened as a regular file. With
    // noFollow a symbolic link is refused. A file that holds no image still
    // gives a source, with no type and no images. Once `cancel` (may be null;
    // it must outlive the source) is cancelled, metadata reads stop and give
    // what a damaged file gives.
    static std::optional<ImageSource> create(const std::filesystem::path &path, bool noFollow = false,
                                             const CancelToken *cancel = nullptr);
    // The same for a file below the shoot, opened beneath the root's
    // descriptor (no link in any component); every read of the source is of
    // the file so reached, whatever is renamed meanwhile. Its path is the
    // file below the root.
    static std::optional<ImageSource> create(const ShootRoot &root, const std::filesystem::path &file,
                                             const CancelToken *cancel = nullptr);
    // The source of a file the caller has opened (the source keeps the
    // descriptor); none unless it is a regular file. path names it.
    static std::optional<ImageSource> fromOpenFile(FileDescriptor &&fd, const std::filesystem::path &path,
                                                   const CancelToken *cancel = nullptr);

    const std::filesystem::path &path() const;
    std::optional<std::string> typeIdentifier() const;
    std::size_t count() const;
    Status status() const;
    Status statusAtIndex(std::size_t index) const;
    // None when there is no image at `index`.
    std::optional<ImageProperties> copyProperties(std::size_t index) const;
    // None when nothing could be decoded. Full decodes of camera RAW files
    // are not done in this process; their embedded previews are.
    std::optional<QImage> createThumbnail(std::size_t index, const ThumbnailOptions &options) const;

    struct Impl;

private:
    explicit ImageSource(std::shared_ptr<const Impl> impl) : d(std::move(impl)) {}
    std::shared_ptr<const Impl> d;
};

// Turns an image upright by an EXIF orientation code; codes outside 1-8
// leave it as it is.
QImage applyEXIFOrientation(const QImage &image, int orientation);

// Makes Exiv2 safe to use from several threads; every reader calls it first.
void prepareExiv2();

} // namespace quillmere
