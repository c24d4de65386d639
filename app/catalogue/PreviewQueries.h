#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/PreviewRecord.h"

#include <expected>
#include <string>
#include <vector>

namespace quillmere {

// The reads and writes of what was made from a project's photographs: the
// `previews` rows, and the focus metadata and AI decisions that point at
// them.
namespace PreviewQueries {

// The preview rows of the project's photographs.
[[nodiscard]] std::expected<std::vector<PreviewRecord>, AppDatabaseError> fetchForProject(CatalogueConnection &db,
                                                                                          const std::string &projectID);
// Those of them with a tier still marked processing.
[[nodiscard]] std::expected<std::vector<PreviewRecord>, AppDatabaseError> fetchProcessing(CatalogueConnection &db,
                                                                                          const std::string &projectID);

// The project's photographs that are not "missing", grouped by recorded
// width, height and whether they are JPEGs. Runs inside a catalogue read.
[[nodiscard]] std::expected<std::vector<PreviewSourceGroup>, AppDatabaseError>
fetchSourceGroups(CatalogueConnection &db, const std::string &projectID);

// Every tier of every preview row of the project back to `pending`, with no
// file, time or error; the whole of the photographs' focus metadata gone,
// and no AI decision pointing at a preview. For a project whose files moved.
[[nodiscard]] std::expected<void, AppDatabaseError> forgetAfterRelocation(CatalogueConnection &db,
                                                                          const std::string &projectID);
// Every tier of every preview row of the project back to `pending`, with no
// file, time or error, for a deletion of all previews.
[[nodiscard]] std::expected<int, AppDatabaseError> resetAllTiers(CatalogueConnection &db, const std::string &projectID);
// The native tier, or the focus crops, of the project back to `pending`
// with no file or time.
[[nodiscard]] std::expected<int, AppDatabaseError> clearNativeTier(CatalogueConnection &db,
                                                                   const std::string &projectID);
[[nodiscard]] std::expected<int, AppDatabaseError> clearFocusTier(CatalogueConnection &db,
                                                                  const std::string &projectID);

// The focus metadata of one photograph, gone.
[[nodiscard]] std::expected<int, AppDatabaseError> deleteFocusMetadata(CatalogueConnection &db,
                                                                       const std::string &imageID);

// An AI decision of the project that names a preview file.
struct AIPreviewReference {
    std::string runID;
    std::string imageID;
    std::string previewPath;
};
[[nodiscard]] std::expected<std::vector<AIPreviewReference>, AppDatabaseError>
fetchAIPreviewReferences(CatalogueConnection &db, const std::string &projectID);
[[nodiscard]] std::expected<int, AppDatabaseError> clearAIPreviewPath(CatalogueConnection &db, const std::string &runID,
                                                                      const std::string &imageID);

} // namespace PreviewQueries

} // namespace quillmere
