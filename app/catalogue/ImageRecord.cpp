#include "catalogue/ImageRecord.h"

#include "catalogue/OriginalJPEGSource.h"
#include "catalogue/ValueSets.h"

namespace quillmere {

std::vector<DatabaseValue> ImageRecord::databaseValues() const
{
    return {toDatabaseValue(id),
            toDatabaseValue(projectId),
            toDatabaseValue(sourcePath),
            toDatabaseValue(relativePath),
            toDatabaseValue(filename),
            toDatabaseValue(fileExtension),
            toDatabaseValue(fileSize),
            toDatabaseValue(modifiedAt),
            toDatabaseValue(captureTime),
            toDatabaseValue(cameraMake),
            toDatabaseValue(cameraModel),
            toDatabaseValue(lensModel),
            toDatabaseValue(width),
            toDatabaseValue(height),
            toDatabaseValue(orientation),
            toDatabaseValue(hashShort),
            toDatabaseValue(status),
            toDatabaseValue(errorMessage),
            toDatabaseValue(hasExistingXMP),
            toDatabaseValue(hasJpegCompanion),
            toDatabaseValue(jpegCompanionPath),
            toDatabaseValue(createdAt),
            toDatabaseValue(updatedAt)};
}

ImageRecord ImageRecord::fromRow(const Row &row)
{
    ImageRecord r;
    r.id = row.text("id");
    r.projectId = row.text("project_id");
    r.sourcePath = row.text("source_path");
    r.relativePath = row.text("relative_path");
    r.filename = row.text("filename");
    r.fileExtension = row.text("extension");
    r.fileSize = row.optionalInteger("file_size");
    r.modifiedAt = row.optionalTimestamp("modified_at");
    r.captureTime = row.optionalTimestamp("capture_time");
    r.cameraMake = row.optionalText("camera_make");
    r.cameraModel = row.optionalText("camera_model");
    r.lensModel = row.optionalText("lens_model");
    r.width = row.optionalInteger("width");
    r.height = row.optionalInteger("height");
    r.orientation = row.optionalInteger("orientation");
    r.hashShort = row.optionalText("hash_short");
    r.status = row.text("status");
    r.errorMessage = row.optionalText("error_message");
    r.hasExistingXMP = row.boolean("has_existing_xmp");
    r.hasJpegCompanion = row.boolean("has_jpeg_companion");
    r.jpegCompanionPath = row.optionalText("jpeg_companion_path");
    r.createdAt = row.timestamp("created_at");
    r.updatedAt = row.timestamp("updated_at");
    return r;
}

std::optional<OriginalJPEGSource> ImageRecord::originalJPEGSource(const std::filesystem::path &root) const
{
    if (!isSupportedJPEGExtension(fileExtension))
        return std::nullopt;
    if (status == toString(ImageStatus::missing) || status == toString(ImageStatus::changed))
        return std::nullopt;
    if (!fileSize || *fileSize < 1 || !modifiedAt || !hashShort || hashShort->empty())
        return std::nullopt;
    return OriginalJPEGSource{standardizedRootPath(root), relativePath, *fileSize, *modifiedAt, *hashShort};
}

} // namespace quillmere
