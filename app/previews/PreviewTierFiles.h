#pragma once

// Writing one preview tier through a verified stage file, clearing what an
// interrupted write left, and the catalogue writes around one photograph.

#include "catalogue/AppDatabase.h"
#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/ImageRecord.h"
#include "files/CancelToken.h"
#include "files/ShootRoot.h"
#include "files/SourceFileIdentity.h"
#include "imaging/ImageMetadata.h"
#include "previews/PreviewWorkRecords.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace quillmere {

// Same project, paths and recorded identity, and `row` not "missing".
bool isSameSource(const ImageRecord &row, const ImageRecord &other);

namespace PreviewTierFiles {

bool sourceUnchanged(const std::filesystem::path &file, const SourceFileIdentity &expected, const ShootRoot &root);
// `photograph` is the file name its failures are told by (the stage
// file's name means nothing to anyone); the destination's when empty.
bool writeTier(bool needed, const QImage &picture, int edge, const std::filesystem::path &destination,
               const std::filesystem::path &tierFolder, const ShootRoot &root, int quality, const QString &tierLabel,
               const CancelToken &cancelToken, QStringList &messages, const QString &photograph = {});
// ".<destination name>.<UUID>.stage" beside the destination.
std::filesystem::path stageFilePath(const std::filesystem::path &destination);
void removeStageFile(const ShootRoot &root, const std::filesystem::path &stage);
// Removes, from the full, compare, focus-crops and native folders, the
// plain files named as an interrupted tier write leaves them: stage files
// and the JPEG writer's temporaries of them. Nothing else is touched; a
// link so named is left. For the start of a run, which holds the session
// lock, so no other run can own them.
void removeLeftoverStageFiles(const ShootRoot &root);

struct TierResult {
    bool succeeded = false;
    std::filesystem::path destination;
};
using SaveError = std::variant<PreviewProcessingError, AppDatabaseError>;
[[nodiscard]] std::expected<void, AppDatabaseError> markQueued(CatalogueConnection &db, const PreviewWorkItem &item);
[[nodiscard]] std::expected<void, SaveError> saveOutcome(CatalogueConnection &db, const CancelToken &cancelToken,
                                                         const PreviewWorkItem &item, const std::string &projectID,
                                                         const TierResult &full, const TierResult &compare,
                                                         const TierResult &native, const QStringList &messages,
                                                         const ImageMetadataSummary &summary);
[[nodiscard]] std::expected<void, AppDatabaseError>
saveImageFailure(CatalogueConnection &db, const PreviewWorkItem &item, const QString &message);
[[nodiscard]] std::expected<void, AppDatabaseError> resetProcessing(CatalogueConnection &db,
                                                                    const PreviewWorkItem &item);
// For the end of a run: resetProcessing for every item of the run whose
// tiers are still "processing" because its outcome could not be stored
// (a full disk, a catalogue busy elsewhere). Best effort, as the run
// ends whatever it finds.
void resetLeftProcessing(DatabaseWriter &writer, const std::string &projectID,
                         const std::vector<PreviewWorkItem> &items);

} // namespace PreviewTierFiles

} // namespace quillmere
