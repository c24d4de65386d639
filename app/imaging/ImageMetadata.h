#pragma once

// What the rest of the application knows about a photograph from its
// metadata: the summary that previews, focus crops and the image cache need,
// the detailed facts of the information overlay with their display texts, and
// the description of a JPEG of the shoot itself. Reading never fails: a
// missing or malformed property leaves its field empty.

#include "catalogue/OriginalJPEGSource.h"
#include "imaging/ImageSource.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillmere {

struct ImageMetadataSummary {
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::int64_t> orientation;
    std::optional<QDateTime> captureTime;
    std::optional<QString> cameraMake;
    std::optional<QString> cameraModel;
    std::optional<QString> lensModel;

    bool operator==(const ImageMetadataSummary &) const = default;
};

struct DetailedImageMetadata {
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::int64_t> orientation;
    std::optional<QDateTime> captureTime;
    std::optional<QString> cameraMake;
    std::optional<QString> cameraModel;
    std::optional<QString> lensMake;
    std::optional<QString> lensModel;
    std::optional<double> apertureFNumber;
    std::optional<double> shutterSpeedSeconds;
    std::optional<std::int64_t> iso;
    std::optional<double> focalLengthMM;
    std::optional<std::int64_t> focalLengthIn35mmFilm;
    std::optional<double> exposureBiasEV;
    std::optional<std::int64_t> exposureProgram;
    std::optional<std::int64_t> meteringMode;
    std::optional<std::int64_t> whiteBalanceMode;
    std::optional<bool> flashFired;
    std::optional<QString> title;
    std::optional<QString> caption;
    std::optional<QString> copyright;
    std::optional<QString> photographer;
    std::optional<QStringList> keywords;

    bool operator==(const DetailedImageMetadata &) const = default;

    // None only when the file cannot be opened at all.
    static std::optional<DetailedImageMetadata> read(const std::filesystem::path &path);
    // The same from properties already copied out of a source.
    static DetailedImageMetadata fromProperties(const std::optional<ImageProperties> &properties);

    // Display texts; none when the field is empty or out of range.
    static std::optional<QString> apertureText(const DetailedImageMetadata &m);
    static std::optional<QString> shutterSpeedText(const DetailedImageMetadata &m);
    static std::optional<QString> focalLengthText(const DetailedImageMetadata &m);
    static std::optional<QString> exposureBiasText(const DetailedImageMetadata &m);
    static std::optional<QString> exposureProgramName(const DetailedImageMetadata &m);
    static std::optional<QString> meteringModeName(const DetailedImageMetadata &m);
};

// The camera's wall-clock time "yyyy:MM:dd HH:mm:ss", taken as UTC; none for
// any other spelling or an impossible date.
std::optional<QDateTime> parseCaptureDate(const QString &text);

namespace ImageMetadata {

// The summary of image 0 of a source the caller already holds.
ImageMetadataSummary readSummary(const ImageSource &source);
ImageMetadataSummary summaryFromProperties(const std::optional<ImageProperties> &properties);

} // namespace ImageMetadata

} // namespace quillmere
