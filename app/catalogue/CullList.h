#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CullSortOrder.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/ValueSets.h"

#include <QString>

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmere {

class CatalogueConnection;

// The culling screen's list of one project's photographs, filtered, restricted
// to a top-level folder and sorted, with the rating and preview row of each
// listed photograph that has one and the project's top-level folders.
struct CullList {
    std::vector<ImageRecord> images;
    std::unordered_map<std::string, RatingRecord> ratings;
    std::unordered_map<std::string, PreviewRecord> previews;
    std::vector<QString> folders;

    // The statement that lists the photographs with their rating and preview
    // rows joined, and its arguments in the order of its placeholders.
    static std::string listQuery(const RatingFilter &filter, const std::optional<QString> &folderFilter,
                                 CullSortOrder sort);
    static std::vector<DatabaseValue> listArguments(const std::string &projectID, const RatingFilter &filter,
                                                    const std::optional<QString> &folderFilter);

    // The whole list in two statements (the joined list, then the folders),
    // inside the caller's one catalogue read. Any catalogue error fails the
    // whole read.
    [[nodiscard]] static std::expected<CullList, AppDatabaseError>
    read(CatalogueConnection &db, const std::string &projectID, const RatingFilter &filter,
         const std::optional<QString> &folderFilter, CullSortOrder sort);
};

} // namespace quillmere
