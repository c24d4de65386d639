// The scan's single catalogue write: which photographs are new, unchanged,
// changed or missing, and which ratings found in XMP may enter the catalogue.

#include "scanning/ScanService.h"

#include "catalogue/CatalogueConnection.h"
#include "catalogue/CatalogueVersion.h"
#include "catalogue/ImageQueries.h"
#include "catalogue/PreviewQueries.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "catalogue/ValueSets.h"
#include "files/CancelToken.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <limits>
#include <unordered_map>

namespace quillmere {

namespace {

constexpr std::string_view missingMessage = "Source file was not found during the latest scan.";

template <class T>
bool optionalsDiffer(const std::optional<T> &a, const std::optional<T> &b)
{
    if (a.has_value() != b.has_value())
        return true;
    return a && *a != *b;
}

bool timesDiffer(const std::optional<Timestamp> &a, const std::optional<Timestamp> &b)
{
    if (a.has_value() != b.has_value())
        return true;
    if (!a)
        return false;
    const auto difference = *a > *b ? *a - *b : *b - *a;
    return difference > std::chrono::milliseconds(1);
}

bool sourceChanged(const ImageRecord &old, const ImageRecord &scanned)
{
    return optionalsDiffer(old.fileSize, scanned.fileSize) || timesDiffer(old.modifiedAt, scanned.modifiedAt)
        || optionalsDiffer(old.hashShort, scanned.hashShort);
}

std::optional<Timestamp> asStored(const std::optional<Timestamp> &time)
{
    return time ? std::optional(truncatedToMilliseconds(*time)) : std::nullopt;
}

// A value as the catalogue keeps it: times at millisecond precision.
template <class T>
const T &asStoredValue(const T &value)
{
    return value;
}
Timestamp asStoredValue(Timestamp time)
{
    return truncatedToMilliseconds(time);
}
std::optional<Timestamp> asStoredValue(const std::optional<Timestamp> &time)
{
    return asStored(time);
}

// Whether saving record over the row read as old would change no column but
// updated_at. Times are held at the precision the catalogue keeps.
bool onlyUpdatedAtDiffers(const ImageRecord &old, const ImageRecord &record)
{
    bool same = true;
    ImageRecord::forEachColumn([&](std::string_view column, auto member) {
        if (same && column != "updated_at")
            same = old.*member == asStoredValue(record.*member);
    });
    return same;
}

} // namespace

// The project's stored rows as the write compares them, read while the walk
// runs, and the catalogue's version at that moment.
struct ScanService::StoredRows {
    std::string projectID;
    std::vector<ImageRecord> rows; // the identity columns alone
    bool othersStored = true;      // the catalogue holds rows of another project
    CatalogueVersion version;
};

namespace {

// The project's rows and whether others are stored, into `read`.
[[nodiscard]] std::expected<void, AppDatabaseError>
readProjectRows(CatalogueConnection &db, const std::string &projectID, ScanService::StoredRows &read)
{
    read.projectID = projectID;
    auto rows = ImageQueries::fetchIdentities(db, projectID);
    if (!rows)
        return std::unexpected(rows.error());
    read.rows = std::move(*rows);
    auto others = ImageQueries::holdsOtherProjects(db, projectID);
    if (!others)
        return std::unexpected(others.error());
    read.othersStored = *others;
    return {};
}

} // namespace

std::expected<std::shared_ptr<const ScanService::StoredRows>, AppDatabaseError>
ScanService::readStoredRows(CatalogueConnection &db, const std::string &projectID)
{
    auto read = std::make_shared<StoredRows>();
    auto version = catalogueVersion(db);
    if (!version)
        return std::unexpected(version.error());
    read->version = *version;
    if (auto filled = readProjectRows(db, projectID, *read); !filled)
        return std::unexpected(filled.error());
    return read;
}

QSet<QString> ScanService::jpegRelativePaths(const StoredRows &read)
{
    // Compared as bytes with ASCII letters folded: a JPEG extension is ASCII,
    // and no other letter lower-cases to one of its letters.
    static const std::vector<std::string> jpegExtensions = [] {
        std::vector<std::string> extensions;
        for (const QString &extension : supportedJPEGExtensions())
            extensions.push_back(extension.toStdString());
        return extensions;
    }();
    QSet<QString> paths;
    std::string lower;
    for (const ImageRecord &row : read.rows) {
        lower = row.fileExtension;
        for (char &c : lower)
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (std::find(jpegExtensions.begin(), jpegExtensions.end(), lower) != jpegExtensions.end())
            paths.insert(QString::fromStdString(row.relativePath));
    }
    return paths;
}

namespace {

// Whether saving record would leave the stored row as it is, updated_at
// aside: the source is the same, the photograph was not missing, and every
// column the scan writes of its own already holds the record's value.
bool keepsStoredRow(const ImageRecord &old, const std::string &projectID, const ImageRecord &record)
{
    return old.status != toString(ImageStatus::missing) && record.projectId == projectID
        && old.sourcePath == record.sourcePath && old.relativePath == record.relativePath
        && old.filename == record.filename && old.fileExtension == record.fileExtension
        && old.fileSize == record.fileSize && old.modifiedAt == asStored(record.modifiedAt)
        && old.hashShort == record.hashShort && old.hasExistingXMP == record.hasExistingXMP
        && old.hasJpegCompanion == record.hasJpegCompanion && old.jpegCompanionPath == record.jpegCompanionPath;
}

// Every tier to be made again: the old files describe another picture.
void resetPreviews(PreviewRecord &preview)
{
    preview.fullStatus = PreviewTierStatus::pending;
    preview.compareStatus = PreviewTierStatus::pending;
    preview.focusStatus = PreviewTierStatus::pending;
    preview.nativeStatus = PreviewTierStatus::pending;
    preview.fullPreviewPath.reset();
    preview.comparePreviewPath.reset();
    preview.focusCropPath.reset();
    preview.nativePreviewPath.reset();
    preview.fullGeneratedAt.reset();
    preview.compareGeneratedAt.reset();
    preview.focusGeneratedAt.reset();
    preview.nativeGeneratedAt.reset();
    preview.errorMessage.reset();
}

RatingRecord importedRatingRow(const std::string &imageID, const RatingImport::Value &value, Timestamp now)
{
    RatingRecord row;
    row.imageID = imageID;
    row.rating = value.rating > 0 ? value.rating : 0;
    row.flag = std::string(toString(value.rating == -1 ? FlagState::reject : FlagState::none));
    row.ratedAt = now;
    if (value.fromSidecar) {
        // The sidecar already says this: nothing to send back to it.
        row.syncedAt = now;
        row.syncStatus = std::string(toString(SyncStatus::synced));
    } else {
        row.syncStatus = std::string(toString(value.rating != 0 ? SyncStatus::dirty : SyncStatus::notSynced));
    }
    return row;
}

} // namespace

bool ScanService::isUntouched(const RatingRecord &row)
{
    return row == RatingRecord::untouchedDefault(row.imageID);
}

std::expected<void, ScanError>
ScanService::saveScanResults(CatalogueConnection &db, const CancelToken &cancelToken, const ScanResult &result,
                             std::vector<ScanRecordEntry> &records, const std::string &projectID, qint64 &missingCount,
                             Timestamp now, qint64 &changedCount,
                             const std::unordered_map<std::string, RatingImport::Value> &importedRatings,
                             qint64 &importedCount)
{
    return saveScanResults(
        db, cancelToken, result, records, projectID, missingCount, now, changedCount,
        [&](std::size_t index) -> std::expected<const RatingImport::Value *, ScanError> {
            const auto found = importedRatings.find(records[index].record.id);
            return found == importedRatings.end() ? nullptr : &found->second;
        },
        importedCount);
}

std::expected<void, ScanError>
ScanService::saveScanResults(CatalogueConnection &db, const CancelToken &cancelToken, const ScanResult &result,
                             std::vector<ScanRecordEntry> &records, const std::string &projectID, qint64 &missingCount,
                             Timestamp now, qint64 &changedCount, const ImportedRating &importedRating,
                             qint64 &importedCount, const StoredRows *readBefore,
                             std::vector<std::string> *missingPaths, const std::function<void()> &recordsBuilt)
{
    const auto cancelled = [&] { return cancelToken.isCancelled(); };
    const auto cancellation = [] { return std::unexpected(ScanError(FileScannerError::cancelled())); };
    const auto failed = [](const AppDatabaseError &error) { return std::unexpected(ScanError(error)); };

    if (cancelled())
        return cancellation();

    // The project's rows, when the walk saw everything: read once for the
    // missing photographs, they also stand in for the fetch of each
    // unchanged photograph's own row, provided the catalogue holds no row of
    // another project that such a fetch could meet. Nothing this write does
    // before a photograph's turn touches that photograph's row, but the time
    // every row of the project takes.
    StoredRows readNow;
    const StoredRows *storedRows = &readNow; // those read now, or those read before
    constexpr std::size_t notStored = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> storedOf; // per record, its stored row when the walk saw everything
    bool storedIsComplete = false;
    const Timestamp stamped = truncatedToMilliseconds(now);

    // A walk that could not read everything cannot tell what is gone.
    const bool sawEverything = result.sawEverything();
    if (sawEverything) {
        // The rows read before this write stand for a read now only when
        // nothing in the catalogue has changed since.
        if (readBefore && readBefore->projectID == projectID) {
            auto version = catalogueVersion(db);
            if (!version)
                return failed(version.error());
            if (*version == readBefore->version)
                storedRows = readBefore;
        }
        if (storedRows == &readNow) {
            if (auto filled = readProjectRows(db, projectID, readNow); !filled)
                return failed(filled.error());
        }
        storedIsComplete = !storedRows->othersStored;
        if (storedIsComplete) {
            // Every row of the project is either found or missing, and both
            // take the scan's time: one pass writes it into all of them, so
            // an unchanged photograph's row needs no write of its own.
            if (auto touched = ImageQueries::touchProject(db, projectID, now); !touched)
                return failed(touched.error());
        }
    }
    // Nothing above looked at the records, which may still be being built.
    if (recordsBuilt)
        recordsBuilt();
    if (sawEverything) {
        const std::vector<ImageRecord> &stored = storedRows->rows;
        std::unordered_map<std::string_view, std::size_t> storedByID;
        storedByID.reserve(stored.size());
        for (std::size_t i = 0; i < stored.size(); ++i)
            storedByID.emplace(stored[i].id, i);
        std::vector<char> seen(stored.size(), 0);
        storedOf.assign(records.size(), notStored);
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (const auto found = storedByID.find(records[i].record.id); found != storedByID.end()) {
                seen[found->second] = 1;
                storedOf[i] = found->second;
            }
        }
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (seen[i])
                continue;
            const ImageRecord &gone = stored[i];
            if (cancelled())
                return cancellation();
            auto original = RecordStore::fetchOne<ImageRecord>(db, gone.id);
            if (!original)
                return failed(original.error());
            if (!*original) // cannot happen inside this transaction
                continue;
            ImageRecord row = **original;
            if (row.status != toString(ImageStatus::missing))
                ++missingCount;
            row.status = std::string(toString(ImageStatus::missing));
            row.errorMessage = std::string(missingMessage);
            row.updatedAt = now;
            if (missingPaths)
                missingPaths->push_back(row.relativePath);
            if (auto updated = RecordStore::update(db, **original, row); !updated)
                return failed(updated.error());
        }
    }

    // An unchanged photograph's row that still needs its time differs from
    // the stored one in updated_at alone: one reused statement writes it.
    ImageQueries::TimeTouch touched(db);

    // Merges the record with its stored row, when there is one, and saves
    // it. A row known to be absent is not looked for.
    const auto saveRecord = [&](ScanRecordEntry &entry, bool isNew) -> std::expected<void, ScanError> {
        ImageRecord record = entry.record;
        std::optional<ImageRecord> fetched;
        if (!isNew) {
            auto one = RecordStore::fetchOne<ImageRecord>(db, record.id);
            if (!one)
                return failed(one.error());
            fetched = std::move(*one);
        }
        const ImageRecord *old = fetched ? &*fetched : nullptr;
        if (old) {
            const ImageRecord &previous = *old;
            record.createdAt = previous.createdAt;
            const bool wasMissing = previous.status == toString(ImageStatus::missing);
            if (!sourceChanged(previous, record)) {
                record.captureTime = previous.captureTime;
                record.cameraMake = previous.cameraMake;
                record.cameraModel = previous.cameraModel;
                record.lensModel = previous.lensModel;
                record.width = previous.width;
                record.height = previous.height;
                record.orientation = previous.orientation;
                record.status = wasMissing ? std::string(toString(ImageStatus::discovered)) : previous.status;
                record.errorMessage = wasMissing ? std::nullopt : previous.errorMessage;
            } else {
                record.status = std::string(toString(ImageStatus::changed));
                ++changedCount;
                entry.changed = true;
                auto preview = RecordStore::fetchOne<PreviewRecord>(db, record.id);
                if (!preview)
                    return failed(preview.error());
                if (*preview) {
                    resetPreviews(**preview);
                    if (auto updated = RecordStore::update(db, **preview); !updated)
                        return failed(updated.error());
                }
                if (auto deleted = PreviewQueries::deleteFocusMetadata(db, record.id); !deleted)
                    return failed(deleted.error());
            }
        }
        // Whether the row exists is known from the read, so the save is the
        // update or the insert it would have come to.
        const auto save = [&]() -> std::expected<void, AppDatabaseError> {
            if (!old)
                return RecordStore::insert(db, record);
            if (onlyUpdatedAtDiffers(*old, record))
                return old->updatedAt == truncatedToMilliseconds(record.updatedAt)
                    ? std::expected<void, AppDatabaseError>{}
                    : touched(record.id, record.updatedAt);
            return RecordStore::update(db, *old, record);
        };
        if (auto saved = save(); !saved)
            return failed(saved.error());
        return {};
    };

    for (std::size_t index = 0; index < records.size(); ++index) {
        if (cancelled())
            return cancellation();
        ScanRecordEntry &entry = records[index];
        const std::size_t stored = storedIsComplete ? storedOf[index] : notStored;
        const bool isNew = storedIsComplete && stored == notStored;
        // The row already holds all this record brings, its time included.
        const bool kept = storedIsComplete && !isNew
            && keepsStoredRow(storedRows->rows[stored], storedRows->projectID, entry.record)
            && truncatedToMilliseconds(entry.record.updatedAt) == stamped;
        if (!kept) {
            if (auto saved = saveRecord(entry, isNew); !saved)
                return saved;
        }

        auto imported = importedRating(index);
        if (!imported)
            return std::unexpected(imported.error());
        if (!*imported)
            continue;
        const RatingImport::Value &value = **imported;
        const std::string &id = entry.record.id;
        auto existing = RecordStore::fetchOne<RatingRecord>(db, id);
        if (!existing)
            return failed(existing.error());
        // A rating given in the application always wins over XMP.
        if (*existing && !isUntouched(**existing))
            continue;
        if (auto saved = RecordStore::save(db, importedRatingRow(id, value, now)); !saved)
            return failed(saved.error());
        if (value.rating != 0)
            ++importedCount;
    }
    return {};
}

} // namespace quillmere
