/*
 * Works out where the camera focused in a photograph and keeps the answer as a catalogue row.
 * resolveFocus() tries the stored row, then the Sony reader, then ExifTool, and rows old and new
 * pass through resolvedFromRecord(), so a fresh answer reads like one loaded later. Cancellation,
 * the work ticket and the file's identity are checked again around slow steps, and
 * saveFocusMetadata() repeats the catalogue checks inside the write. cancelAllAndWait() shuts out
 * new focus work until resumeOperations() is called.
 */
#include "focus/FocusService.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordStore.h"
#include "files/CancelToken.h"
#include "files/ShootRoot.h"
#include "files/SourceFileIdentity.h"
#include "focus/SonyFocusReader.h"
#include "previews/PreviewTierFiles.h"

#include <nlohmann/json.hpp>

namespace quillmere {

namespace {

constexpr std::size_t rawJSONByteLimit = 65'536;
const QString unavailableLabel = QStringLiteral("Camera AF location unavailable \u2014 showing centre crop");

std::optional<std::string> rawJSONOf(const TagDictionary &tags)
{
    auto text = tagDictionaryJSON(tags);
    // Overlong text is left out whole, because JSON cut short could not be parsed again. The row
    // is still saved without it.
    if (!text || text->size() > rawJSONByteLimit)
        return std::nullopt;
    return text;
}

std::string coordinateSpaceOf(const AFRegion &region)
{
    // A 6000x4000 region gives "image-pixel:6000x4000". recordedImageSize() looks for the same
    // prefix, so the two must change together.
    return "image-pixel:" + std::to_string(region.imageWidth) + "x" + std::to_string(region.imageHeight);
}

FocusMetadataRecord rowFor(const ImageRecord &image, const std::optional<AFRegion> &region,
                           std::optional<std::string> rawJSON, bool keepAFMode)
{
    FocusMetadataRecord row;
    row.imageID = image.id;
    // A row without a region is saved too: its presence alone keeps resolveFocus() from running
    // ExifTool for this photograph again.
    row.available = region.has_value();
    if (region) {
        row.confidence = std::string(toString(region->confidence));
        row.source = std::string(toString(region->source));
        if (keepAFMode)
            row.afMode = region->afMode;
        row.focusX = region->x;
        row.focusY = region->y;
        row.focusWidth = region->width;
        row.focusHeight = region->height;
        row.coordinateSpace = coordinateSpaceOf(*region);
    }
    row.rawJSON = std::move(rawJSON);
    row.parsedAt = catalogueNow();
    return row;
}

// Temporary failures: another try may well succeed, so they are not kept.
bool isTransient(const ExifToolError &error)
{
    return error.code == ExifToolError::Code::timedOut || error.code == ExifToolError::Code::launchFailed;
}

} // namespace

// Also the answer when the shoot cannot be opened or the file no longer matches its record, not
// only after a cancellation.
FocusService::Resolved FocusService::Resolved::cancelled()
{
    Resolved resolved;
    resolved.statusLabel = QStringLiteral("Focus loading cancelled.");
    return resolved;
}

FocusService::Resolved FocusService::Resolved::unavailable()
{
    Resolved resolved;
    resolved.statusLabel = unavailableLabel;
    return resolved;
}

const std::array<std::string, 15> &FocusService::exifToolTagList()
{
    // Initialised once, on first use, even with several threads calling. The array's size is part
    // of its type: a name too many fails to compile, and one too few leaves an empty string at the
    // end.
    static const std::array<std::string, 15> tags = {
        "ImageWidth",      "ImageHeight",     "ExifImageWidth",  "ExifImageHeight", "Make",
        "Model",           "AFAreaXPosition", "AFAreaYPosition", "AFAreaWidth",     "AFAreaHeight",
        "AFPointsInFocus", "FocusLocation",   "FocusFrameSize",  "FocusPixel",      "AFAreaMode"};
    return tags;
}

FocusService::FocusService(const ExifToolService &exifTool, CatalogueWorkGate &gate, QObject *parent)
    : QObject(parent), m_exifTool(exifTool), m_gate(gate)
{
}

FocusService::Resolved FocusService::resolveFocus(const ImageRecord &image, const std::filesystem::path &root,
                                                  AppDatabase &database, const CatalogueWorkTicket &operation,
                                                  const CancelToken *cancelToken) const
{
    // Without a token only the work ticket can end the operation; with one, either can.
    const auto current = [&] { return !(cancelToken && cancelToken->isCancelled()) && operation.isCurrent(); };
    if (!current())
        return Resolved::cancelled();

    // The shoot is held open for the whole resolution; the photograph is
    // reached beneath it, never through a link.
    auto shoot = ShootRoot::open(root);
    if (!shoot)
        return Resolved::cancelled();
    const std::filesystem::path file(image.sourcePath);
    const std::optional<QString> storedHash =
        image.hashShort ? std::optional<QString>(QString::fromStdString(*image.hashShort)) : std::nullopt;
    auto identity = readSourceIdentity(*shoot, file);
    // A file that differs from the catalogue's record is not examined, so its focus data is never
    // saved under the older record.
    if (!identity || !identity->matches(image.fileSize, image.modifiedAt, storedHash))
        return Resolved::cancelled();
    // Compares with the identity read at the start. A file that can no longer be read counts as
    // changed.
    const auto unchanged = [&] {
        auto again = readSourceIdentity(*shoot, file);
        return again && *again == *identity;
    };
    const auto save = [&](const FocusMetadataRecord &row) {
        // A failed write answers as if it had been stored.
        (void)database.dbWriter().write(
            [&](CatalogueConnection &db) { return saveFocusMetadata(db, operation, image, row, cancelToken); });
    };

    std::optional<FocusMetadataRecord> stored;
    // A failed read is treated like a missing row, and the readers below get their turn.
    if (auto read = database.dbWriter().read([&](CatalogueConnection &db) {
            return RecordStore::fetchOne<FocusMetadataRecord>(db, DatabaseValue(image.id));
        }))
        stored = std::move(*read);

    // A row that says unavailable, or whose region no longer validates, falls through: the Sony
    // reader gets another try, but ExifTool does not.
    if (stored && stored->available) {
        Resolved fromRow = resolvedFromRecord(*stored, image);
        if (fromRow.region)
            return fromRow;
    }

    if (auto reading = readSonyFocusLocation(*shoot, file)) {
        // Brought into the same tag form as ExifTool's output, so that one parser checks both.
        const TagDictionary tags = capExifValues(sonyTagDictionary(*reading, image));
        if (auto region = AFRegion::parse(tags)) {
            // Replaces whatever confidence and source the parser chose, before the row is built
            // from them.
            region->confidence = FocusConfidence::approximate;
            region->source = FocusSource::cameraMetadata;
            // The file may have been replaced while it was read; the tags would then belong to
            // other contents and must not be saved.
            if (!current() || !unchanged())
                return Resolved::cancelled();
            const FocusMetadataRecord row = rowFor(image, region, rawJSONOf(tags), false);
            save(row);
            return resolvedFromRecord(row, image);
        }
    }

    // A photograph with a row is never sent to ExifTool again.
    if (stored)
        return resolvedFromRecord(*stored, image);
    // Nothing is saved here, so a later call can try again once ExifTool is available.
    if (!m_exifTool.isAvailable())
        return Resolved::unavailable();

    auto tags = m_exifTool.readTags(file, exifToolTagList(), [&] { return !current(); });
    // Tested before the error, because an interrupted read may itself come back as a failure and
    // would otherwise be stored as a lasting one.
    if (!current() || !unchanged())
        return Resolved::cancelled();
    if (!tags) {
        if (isTransient(tags.error()))
            return Resolved::unavailable();
        // A lasting failure is stored as a row without a region, so the same file does not start
        // ExifTool each time.
        const FocusMetadataRecord row = rowFor(image, std::nullopt, std::nullopt, false);
        save(row);
        return resolvedFromRecord(row, image);
    }
    const std::optional<AFRegion> region = AFRegion::parse(*tags);
    const FocusMetadataRecord row = rowFor(image, region, rawJSONOf(*tags), true);
    if (!current())
        return Resolved::cancelled();
    save(row);
    return resolvedFromRecord(row, image);
}

std::expected<void, AppDatabaseError>
FocusService::saveFocusMetadata(CatalogueConnection &db, const CatalogueWorkTicket &operation, const ImageRecord &image,
                                const FocusMetadataRecord &row, const CancelToken *cancelToken)
{
    // An empty success here and below means the write was skipped, which callers cannot tell from
    // a stored row.
    if (cancelToken && cancelToken->isCancelled())
        return {};
    if (!operation.isCurrent())
        return {};
    // Fetched on the connection that does the write, so a photograph deleted or replaced while
    // focus was being resolved gets no outdated row.
    auto currentRow = RecordStore::fetchOne<ImageRecord>(db, DatabaseValue(image.id));
    if (!currentRow)
        return std::unexpected(currentRow.error());
    if (!*currentRow || !isSameSource(**currentRow, image))
        return {};
    return RecordStore::save(db, row);
}

FocusService::Resolved FocusService::resolvedFromRecord(const FocusMetadataRecord &row, const ImageRecord &image)
{
    Resolved resolved;
    // Text that is missing or not recognised becomes unavailable, and below it the source becomes
    // fallback, rather than an error.
    resolved.confidence = focusConfidenceFromString(row.confidence).value_or(FocusConfidence::unavailable);
    resolved.source = focusSourceFromString(row.source).value_or(FocusSource::fallback);
    // All four values are needed; a row with only some of them yields no region.
    if (row.available && row.focusX && row.focusY && row.focusWidth && row.focusHeight) {
        if (auto size = recordedImageSize(row, image); size && size->first >= 1 && size->second >= 1) {
            AFRegion candidate;
            candidate.x = *row.focusX;
            candidate.y = *row.focusY;
            candidate.width = *row.focusWidth;
            candidate.height = *row.focusHeight;
            candidate.imageWidth = size->first;
            candidate.imageHeight = size->second;
            candidate.confidence = resolved.confidence;
            candidate.source = resolved.source;
            candidate.cameraMake = image.cameraMake;
            candidate.cameraModel = image.cameraModel;
            candidate.afMode = row.afMode;
            // Stored numbers are checked again on each load. If they fail, the region stays empty
            // and the label reports the location as unavailable.
            resolved.region = AFRegion::validated(candidate);
        }
    }
    resolved.statusLabel = statusLabel(row, image, resolved.region);
    return resolved;
}

// Finds the pixel size that the focus coordinates refer to, which need not be the catalogue's size
// for the image. It tries the recorded coordinate space, then the raw tags, then the catalogue's
// width and height.
std::optional<std::pair<std::int64_t, std::int64_t>> FocusService::recordedImageSize(const FocusMetadataRecord &row,
                                                                                     const ImageRecord &image)
{
    constexpr std::string_view prefix = "image-pixel:";
    if (row.coordinateSpace && row.coordinateSpace->starts_with(prefix)) {
        // "image-pixel:6000x4000" leaves "6000x4000" to parse, giving 6000 and 4000. Text that
        // does not parse falls through to the next source.
        if (auto size = parsePixelSize(std::string_view(*row.coordinateSpace).substr(prefix.size())))
            return size;
    }
    if (row.rawJSON && row.rawJSON->size() <= rawJSONByteLimit) {
        if (auto document = parseJSON(*row.rawJSON); document && document->is_object()) {
            // Only the image size is taken from this region; the coordinates still come from the
            // row's own columns.
            if (auto region = AFRegion::parse(exifToolTagDictionary(*document)))
                return std::pair{region->imageWidth, region->imageHeight};
        }
    }
    if (image.width && image.height)
        return std::pair{*image.width, *image.height};
    return std::nullopt;
}

QString FocusService::statusLabel(const FocusMetadataRecord &row, const ImageRecord &image,
                                  const std::optional<AFRegion> &region)
{
    // A row marked precise still gets the unavailable text if its region failed validation.
    if (!region)
        return unavailableLabel;
    QString label;
    if (row.confidence == "precise")
        label = QStringLiteral("Camera-reported focus location");
    else if (row.confidence == "approximate")
        label = QStringLiteral("Camera-reported focus location (approximate)");
    else
        return unavailableLabel;
    // Many cameras write their make into the model as well ("Canon" and
    // "Canon EOS R6"); the make is then said once.
    QStringList camera;
    const QString model = image.cameraModel ? QString::fromStdString(*image.cameraModel) : QString();
    if (image.cameraMake) {
        const QString make = QString::fromStdString(*image.cameraMake).trimmed();
        // The space after the make limits the match to whole words: make "Acme" is dropped before
        // "Acme X1" but kept before "AcmeX1".
        if (!make.isEmpty() && !model.startsWith(make + QLatin1Char(' '), Qt::CaseInsensitive) && model != make)
            camera << make;
    }
    if (image.cameraModel)
        camera << model;
    const QString cameraText = camera.join(QLatin1Char(' '));
    if (!cameraText.isEmpty())
        label += QStringLiteral(" \u00B7 ") + cameraText;
    // With all parts present the label reads like "Camera-reported focus location · Acme X1 ·
    // Wide".
    if (row.afMode)
        label += QStringLiteral(" \u00B7 ") + QString::fromStdString(*row.afMode);
    return label;
}

std::expected<bool, AppDatabaseError> FocusService::isImageRowUnchanged(CatalogueConnection &db,
                                                                        const ImageRecord &image)
{
    auto currentRow = RecordStore::fetchOne<ImageRecord>(db, DatabaseValue(image.id));
    if (!currentRow)
        return std::unexpected(currentRow.error());
    // A deleted photograph gives false; only a failed query gives an error.
    return *currentRow && isSameSource(**currentRow, image);
}

std::filesystem::path FocusService::focusCropPath(const std::filesystem::path &root, const std::string &projectID,
                                                  const ImageRecord &image)
{
    return focusCropFilePath(root, QString::fromStdString(projectID), QString::fromStdString(image.relativePath),
                             std::filesystem::path(image.filename));
}

std::optional<std::filesystem::path>
FocusService::focusCropOnDisk(const std::filesystem::path &root, const std::string &projectID, const ImageRecord &image)
{
    std::filesystem::path crop = focusCropPath(root, projectID, image);
    auto shoot = ShootRoot::open(root);
    if (!shoot)
        return std::nullopt;
    // Something other than a regular file at the path counts as no crop. The answer holds only for
    // this moment, so a caller must still expect opening the path to fail.
    auto status = shoot->status(crop);
    if (!status || !S_ISREG(status->st_mode))
        return std::nullopt;
    return crop;
}

QFuture<void> FocusService::cancelAllAndWait()
{
    // Admission stops before the wait; otherwise newly admitted work could keep the count from
    // ever reaching zero. It stays stopped after the future finishes, until resumeOperations().
    m_gate.stopAdmitting(WorkKind::focus);
    return m_gate.waitUntilNone({WorkKind::focus}, this, drainPollIntervalMs);
}

void FocusService::resumeOperations()
{
    m_gate.resumeAdmitting(WorkKind::focus);
}

} // namespace quillmere
