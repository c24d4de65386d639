/*
 * Carries ratings, focus metadata and sync log entries between their structs and their table rows.
 * Each databaseValues lists the fields in the order of the type's databaseColumns, while each
 * fromRow looks its columns up by name, so a new field has to be added in both and in the column
 * list. The code also derives the one number that stands for stars and flag together, on which the
 * decision to sync a rating rests.
 */
#include "catalogue/RatingRecord.h"

#include "catalogue/ValueSets.h"

#include <QUuid>

namespace quillmere {

RatingRecord RatingRecord::untouchedDefault(std::string imageID)
{
    // Only the identifier is set; the member initialisers supply 0 stars, the flag "none" and
    // "not_synced". Nothing is stored by this.
    RatingRecord r;
    r.imageID = std::move(imageID);
    return r;
}

std::int64_t RatingRecord::effectiveValue() const
{
    // A reject outranks the stars without erasing them: 4 stars with the reject flag give -1 while
    // rating stays 4, so taking the flag off makes the value 4 again. A pick does not show here at
    // all.
    return flag == toString(FlagState::reject) ? -1 : rating;
}

std::vector<DatabaseValue> RatingRecord::databaseValues() const
{
    // The image identifier comes first because an update takes the first column as the key of the
    // row to write.
    return {toDatabaseValue(imageID),    toDatabaseValue(rating),    toDatabaseValue(flag),
            toDatabaseValue(colorLabel), toDatabaseValue(keywords),  toDatabaseValue(ratedAt),
            toDatabaseValue(syncedAt),   toDatabaseValue(syncStatus)};
}

RatingRecord RatingRecord::fromRow(const Row &row)
{
    RatingRecord r;
    r.imageID = row.text("image_id");
    r.rating = row.integer("rating");
    r.flag = row.text("flag");
    r.colorLabel = row.optionalText("color_label");
    r.keywords = row.optionalText("keywords");
    r.ratedAt = row.optionalTimestamp("rated_at");
    r.syncedAt = row.optionalTimestamp("synced_at");
    r.syncStatus = row.text("sync_status");
    return r;
}

std::vector<DatabaseValue> FocusMetadataRecord::databaseValues() const
{
    // Twelve values for twelve columns: one left out or swapped would put every later value under
    // the wrong column name.
    return {toDatabaseValue(imageID),         toDatabaseValue(available),  toDatabaseValue(confidence),
            toDatabaseValue(source),          toDatabaseValue(afMode),     toDatabaseValue(focusX),
            toDatabaseValue(focusY),          toDatabaseValue(focusWidth), toDatabaseValue(focusHeight),
            toDatabaseValue(coordinateSpace), toDatabaseValue(rawJSON),    toDatabaseValue(parsedAt)};
}

FocusMetadataRecord FocusMetadataRecord::fromRow(const Row &row)
{
    FocusMetadataRecord r;
    r.imageID = row.text("image_id");
    r.available = row.boolean("available");
    r.confidence = row.text("confidence");
    r.source = row.text("source");
    r.afMode = row.optionalText("af_mode");
    r.focusX = row.optionalReal("focus_x");
    r.focusY = row.optionalReal("focus_y");
    r.focusWidth = row.optionalReal("focus_width");
    r.focusHeight = row.optionalReal("focus_height");
    r.coordinateSpace = row.optionalText("coordinate_space");
    r.rawJSON = row.optionalText("raw_json");
    r.parsedAt = row.optionalTimestamp("parsed_at");
    return r;
}

std::string SyncLogRecord::newIdentifier()
{
    // Qt writes a UUID in lower case and in braces, so both are changed here to get the
    // 36-character upper-case form.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::vector<DatabaseValue> SyncLogRecord::databaseValues() const
{
    return {toDatabaseValue(id),       toDatabaseValue(imageID),          toDatabaseValue(xmpPath),
            toDatabaseValue(action),   toDatabaseValue(beforeBackupPath), toDatabaseValue(message),
            toDatabaseValue(createdAt)};
}

SyncLogRecord SyncLogRecord::fromRow(const Row &row)
{
    SyncLogRecord r;
    r.id = row.text("id");
    r.imageID = row.optionalText("image_id");
    r.xmpPath = row.optionalText("xmp_path");
    r.action = row.text("action");
    r.beforeBackupPath = row.optionalText("before_backup_path");
    r.message = row.optionalText("message");
    r.createdAt = row.timestamp("created_at");
    return r;
}

} // namespace quillmere
