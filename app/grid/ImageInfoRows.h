#pragma once

// What the photograph information panel lists, as plain values: the five
// sections with their rows in display order, each row's text already
// formatted, and the background read of the source file's facts that the
// panel runs off the main thread.

#include "catalogue/ImageRecord.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingRecord.h"
#include "imaging/ImageMetadata.h"

#include <QLocale>
#include <QString>

#include <filesystem>
#include <optional>
#include <vector>

namespace quillmere {

class CancelToken;

struct ImageInfoRow {
    enum class Kind {
        line,   // label and value on one line
        block,  // free text under its label, wrapping
        rating, // the stars of the photograph; value is the count, absent for none
    };
    QString label;
    std::optional<QString> value; // absent or empty reads as the em dash
    Kind kind = Kind::line;

    friend bool operator==(const ImageInfoRow &, const ImageInfoRow &) = default;
};

struct ImageInfoSection {
    QString title; // as written; the panel shows it upper-cased
    std::vector<ImageInfoRow> rows;

    friend bool operator==(const ImageInfoSection &, const ImageInfoSection &) = default;
};

// The rows of the panel; rows that are shown only when their value is known
// are left out otherwise. Facts from detail win over the catalogue's, field
// by field, where both exist.
std::vector<ImageInfoSection> imageInfoSections(const std::optional<ImageRecord> &image,
                                                const std::optional<RatingRecord> &rating,
                                                const std::optional<PreviewRecord> &preview,
                                                const std::optional<DetailedImageMetadata> &detail,
                                                const QLocale &locale = QLocale());

// The single texts, for the rows above.
// The folders of a "/"-separated relative path; empty at the top of the shoot.
QString imageInfoFolder(const std::string &relativePath);
// Make and model joined with one space, absent and empty parts dropped.
std::optional<QString> imageInfoBody(const std::optional<QString> &make, const std::optional<QString> &model);
std::optional<QString> imageInfoDimensions(std::optional<std::int64_t> width, std::optional<std::int64_t> height);
// The capture time in the locale's short date with a time to the second, in
// the machine's time zone.
QString imageInfoCaptured(const QDateTime &time, const QLocale &locale = QLocale());
std::optional<QString> imageInfoSyncText(const std::optional<RatingRecord> &rating);
// Each word's first letter capitalised ("ready" reads "Ready").
QString imageInfoCapitalised(const QString &text);

// What a background read of the source file found: the facts when the file
// is still the one the catalogue scanned, else none, and then whether
// nothing at all is left at the source path.
struct ImageInfoDetailResult {
    std::optional<DetailedImageMetadata> detail;
    bool sourceMissing = false;
};

// Reads the photograph's facts below root, checking the file's identity
// before and after and the token between. Touches the disk, so it runs on a
// background thread only; a drive that is gone costs this thread, never the
// window.
ImageInfoDetailResult readImageInfoDetail(const ImageRecord &image, const std::filesystem::path &root,
                                          const CancelToken &cancel);

} // namespace quillmere
