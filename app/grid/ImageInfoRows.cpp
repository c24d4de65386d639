/*
 * Turns a photograph's catalogue records and the facts read from its file into titled sections of
 * label and value rows. imageInfoSections does no disk access: it prefers the file's facts and
 * falls back to the catalogue where the record holds the same value. readImageInfoDetail fetches
 * those facts, and returns them only if the file matches its record and stays unchanged during the
 * read. The remaining helpers format single values.
 */
#include "grid/ImageInfoRows.h"

#include "files/CancelToken.h"
#include "files/SourceFileIdentity.h"
#include "platform/ByteCountFormatter.h"

#include <QStringList>

#include <system_error>

namespace quillmere {

namespace {

// Keeps absent and empty apart: no value stays absent, and an empty string stays an empty string.
std::optional<QString> text(const std::optional<std::string> &value)
{
    if (!value)
        return std::nullopt;
    return QString::fromStdString(*value);
}

// Only an absent value gives way to the fallback; a preferred value that is an empty string is
// kept.
template <class T>
std::optional<T> either(const std::optional<T> &preferred, const std::optional<T> &fallback)
{
    return preferred ? preferred : fallback;
}

ImageInfoRow line(const char *label, std::optional<QString> value)
{
    return ImageInfoRow{QString::fromUtf8(label), std::move(value), ImageInfoRow::Kind::line};
}

ImageInfoRow block(const char *label, std::optional<QString> value)
{
    return ImageInfoRow{QString::fromUtf8(label), std::move(value), ImageInfoRow::Kind::block};
}

} // namespace

// Drops the file name and any doubled slash: "day1//cards/a.jpg" gives "day1/cards", and a bare
// "a.jpg" gives an empty string.
QString imageInfoFolder(const std::string &relativePath)
{
    QStringList parts = QString::fromStdString(relativePath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        parts.removeLast();
    return parts.join(QLatin1Char('/'));
}

// Missing and empty parts are left out, so a model alone gets no leading space.
std::optional<QString> imageInfoBody(const std::optional<QString> &make, const std::optional<QString> &model)
{
    QStringList parts;
    for (const auto &part : {make, model})
        if (part && !part->isEmpty())
            parts << *part;
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QLatin1Char(' '));
}

// Needs both numbers: 6000 and 4000 give "6000 × 4000", while either one alone gives nothing.
std::optional<QString> imageInfoDimensions(std::optional<std::int64_t> width, std::optional<std::int64_t> height)
{
    if (!width || !height)
        return std::nullopt;
    return QString::number(*width) + QStringLiteral(" \u00D7 ") + QString::number(*height);
}

// Date and time both come from the converted value, since the change of zone can move a photograph
// to a neighbouring day. A format of "HH:mm" becomes "HH:mm:ss", and "h:mm AP" becomes "h:mm:ss
// AP"; one that already has an "s" is left alone.
QString imageInfoCaptured(const QDateTime &time, const QLocale &locale)
{
    const QDateTime local = time.toLocalTime();
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // The short time stops at minutes; the panel shows seconds as well.
    if (!timeFormat.contains(QLatin1Char('s')))
        timeFormat.replace(QStringLiteral("mm"), QStringLiteral("mm:ss"));
    return locale.toString(local.date(), QLocale::ShortFormat) + QStringLiteral(", ")
        + locale.toString(local.time(), timeFormat);
}

// A status not listed here is shown as stored, so it still appears in the panel; without a rating
// record the result is absent.
std::optional<QString> imageInfoSyncText(const std::optional<RatingRecord> &rating)
{
    if (!rating)
        return std::nullopt;
    const std::string &status = rating->syncStatus;
    if (status == "not_synced")
        return QStringLiteral("Not synced");
    if (status == "dirty")
        return QStringLiteral("Pending sync");
    if (status == "synced")
        return QStringLiteral("Synced");
    if (status == "failed")
        return QStringLiteral("Sync failed");
    return QString::fromStdString(status);
}

// Raises the first character of each word and leaves the others alone: "not ready" gives "Not
// Ready", but "not_ready" gives "Not_ready", since only white space ends a word.
QString imageInfoCapitalised(const QString &text)
{
    QString result = text;
    bool wordStart = true;
    for (QChar &c : result) {
        if (c.isSpace()) {
            wordStart = true;
        } else {
            if (wordStart)
                c = c.toUpper();
            wordStart = false;
        }
    }
    return result;
}

// Rows are shown in the order they are pushed. An absent value normally keeps its row, for the
// panel to show a dash; Flash, Keywords, Size and Preview are left out instead.
std::vector<ImageInfoSection> imageInfoSections(const std::optional<ImageRecord> &image,
                                                const std::optional<RatingRecord> &rating,
                                                const std::optional<PreviewRecord> &preview,
                                                const std::optional<DetailedImageMetadata> &detail,
                                                const QLocale &locale)
{
    // A default set of facts stands in while there is no detail, so the rows below need not test
    // for it.
    const DetailedImageMetadata facts = detail.value_or(DetailedImageMetadata{});
    std::vector<ImageInfoSection> sections;

    ImageInfoSection capture{QStringLiteral("Capture"), {}};
    capture.rows.push_back(line("Aperture", DetailedImageMetadata::apertureText(facts)));
    capture.rows.push_back(line("Shutter", DetailedImageMetadata::shutterSpeedText(facts)));
    capture.rows.push_back(
        line("ISO", facts.iso ? std::optional(QStringLiteral("ISO ") + QString::number(*facts.iso)) : std::nullopt));
    capture.rows.push_back(line("Focal length", DetailedImageMetadata::focalLengthText(facts)));
    capture.rows.push_back(line("Exposure", DetailedImageMetadata::exposureBiasText(facts)));
    capture.rows.push_back(line("Program", DetailedImageMetadata::exposureProgramName(facts)));
    capture.rows.push_back(line("Metering", DetailedImageMetadata::meteringModeName(facts)));
    capture.rows.push_back(line("White bal.",
                                facts.whiteBalanceMode ? std::optional(
                                    *facts.whiteBalanceMode == 0 ? QStringLiteral("Auto") : QStringLiteral("Manual"))
                                                       : std::nullopt));
    if (facts.flashFired)
        capture.rows.push_back(line("Flash", *facts.flashFired ? QStringLiteral("Fired") : QStringLiteral("Off")));
    sections.push_back(std::move(capture));

    // Takes a pointer to a text member of the record, so that each fallback below also covers
    // having no photograph.
    const auto recordText = [&](std::optional<std::string> ImageRecord::*field) {
        return image ? text((*image).*field) : std::nullopt;
    };
    ImageInfoSection camera{QStringLiteral("Camera"), {}};
    camera.rows.push_back(line("Body",
                               imageInfoBody(either(facts.cameraMake, recordText(&ImageRecord::cameraMake)),
                                             either(facts.cameraModel, recordText(&ImageRecord::cameraModel)))));
    camera.rows.push_back(line("Lens", either(facts.lensModel, recordText(&ImageRecord::lensModel))));
    // The catalogue holds a file time, which must be converted before it can stand in for the
    // file's own capture time.
    std::optional<QDateTime> captured = facts.captureTime;
    if (!captured && image && image->captureTime)
        captured = dateTimeFromFileTime(*image->captureTime);
    camera.rows.push_back(
        line("Captured", captured ? std::optional(imageInfoCaptured(*captured, locale)) : std::nullopt));
    sections.push_back(std::move(camera));

    ImageInfoSection description{QStringLiteral("Description"), {}};
    description.rows.push_back(block("Title", facts.title));
    description.rows.push_back(block("Caption", facts.caption));
    description.rows.push_back(line("Photographer", facts.photographer));
    description.rows.push_back(line("Copyright", facts.copyright));
    if (facts.keywords && !facts.keywords->isEmpty())
        description.rows.push_back(block("Keywords", facts.keywords->join(QStringLiteral(", "))));
    sections.push_back(std::move(description));

    ImageInfoSection file{QStringLiteral("File"), {}};
    file.rows.push_back(
        line("Filename", image ? std::optional(QString::fromStdString(image->filename)) : std::nullopt));
    file.rows.push_back(line("Folder", image ? std::optional(imageInfoFolder(image->relativePath)) : std::nullopt));
    file.rows.push_back(
        line("Type", image ? std::optional(QString::fromStdString(image->fileExtension).toUpper()) : std::nullopt));
    // Width and height fall back separately, so one may come from the file and the other from the
    // catalogue.
    file.rows.push_back(line("Dimensions",
                             imageInfoDimensions(either(facts.width, image ? image->width : std::nullopt),
                                                 either(facts.height, image ? image->height : std::nullopt))));
    if (image && image->fileSize)
        file.rows.push_back(line("Size", formatFileByteCount(*image->fileSize, locale)));
    sections.push_back(std::move(file));

    ImageInfoSection own{QStringLiteral("Quillmere"), {}};
    // A rating of 0 is passed as absent, which the panel shows as a dash rather than five empty
    // stars.
    own.rows.push_back(
        ImageInfoRow{QStringLiteral("Rating"),
                     rating && rating->rating > 0 ? std::optional(QString::number(rating->rating)) : std::nullopt,
                     ImageInfoRow::Kind::rating});
    std::optional<QString> flag;
    if (rating && rating->flag == "pick")
        flag = QStringLiteral("Pick");
    else if (rating && rating->flag == "reject")
        flag = QStringLiteral("Reject");
    own.rows.push_back(line("Flag", flag));
    own.rows.push_back(line("Sync", imageInfoSyncText(rating)));
    if (preview)
        own.rows.push_back(line("Preview", imageInfoCapitalised(QString::fromStdString(preview->fullStatus))));
    sections.push_back(std::move(own));
    return sections;
}

// Absent facts can mean a changed file, a failed read or a cancelled one; sourceMissing singles
// out the case where nothing is left at the path. A cancelled call still returns a result, which
// the caller has to discard.
ImageInfoDetailResult readImageInfoDetail(const ImageRecord &image, const std::filesystem::path &root,
                                          const CancelToken &cancel)
{
    const std::filesystem::path file(image.sourcePath);
    const auto read = [&]() -> std::optional<DetailedImageMetadata> {
        // The identity is taken again after the read and must be equal, so facts from a file
        // replaced midway are dropped.
        auto before = readSourceIdentity(file, root);
        if (!before)
            return std::nullopt;
        const std::optional<QString> storedHash =
            image.hashShort ? std::optional(QString::fromStdString(*image.hashShort)) : std::nullopt;
        // Checked against the record's size, modification time and short hash first, so that
        // another file now at the same path does not lend its facts to this photograph.
        if (!before->matches(image.fileSize, image.modifiedAt, storedHash))
            return std::nullopt;
        // Asked before the metadata is read, so that a superseded job skips that work.
        if (cancel.isCancelled())
            return std::nullopt;
        std::optional<DetailedImageMetadata> facts = DetailedImageMetadata::read(file);
        auto after = readSourceIdentity(file, root);
        if (!after || !(*after == *before))
            return std::nullopt;
        if (cancel.isCancelled())
            return std::nullopt;
        return facts;
    };
    ImageInfoDetailResult result;
    result.detail = read();
    if (!result.detail) {
        // Only nothing at the path is "missing": a file that changed, is
        // unreadable, or is a link still exists. Looked at here, off the main
        // thread, because a drive that went away can stall the look itself.
        std::error_code error;
        // With an error code the look does not throw. It examines a link itself and not its
        // target, so a dangling link is not "missing"; a failure other than "not found" also
        // leaves the flag false.
        result.sourceMissing =
            std::filesystem::symlink_status(file, error).type() == std::filesystem::file_type::not_found;
    }
    return result;
}

} // namespace quillmere
