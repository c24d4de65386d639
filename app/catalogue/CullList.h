#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CullSortOrder.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/ListPositions.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/RatingWrites.h"
#include "catalogue/ValueSets.h"

#include <QString>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmere {

class CatalogueConnection;

// The culling screen's list of one project's photographs, filtered, restricted
// to a top-level folder and sorted, with the rating and preview row of each
// listed photograph that has one, the project's top-level folders and the
// rating counts of all its photographs, whatever the filter.
struct CullList {
    std::vector<ImageRecord> images;
    ListPositions positions; // of images' identifiers
    std::unordered_map<std::string, RatingRecord> ratings;
    std::unordered_map<std::string, PreviewRecord> previews;
    std::vector<QString> folders;
    RatingFunnel funnel;

    // The statement that gives the row identifier and the identifier of each
    // listed photograph, in the list's order or, for the sorts done after the
    // read, unsorted and followed by their keys; and its arguments in the
    // order of its placeholders.
    static std::string listQuery(const RatingFilter &filter, const std::optional<QString> &folderFilter,
                                 CullSortOrder sort);
    static std::vector<DatabaseValue> listArguments(const std::string &projectID, const RatingFilter &filter,
                                                    const std::optional<QString> &folderFilter);

    // The whole list, inside the caller's one catalogue read: the order, then
    // one pass over each of the three tables joined here, which also finds
    // the folders and counts the funnel. Any catalogue error fails the whole
    // read.
    [[nodiscard]] static std::expected<CullList, AppDatabaseError>
    read(CatalogueConnection &db, const std::string &projectID, const RatingFilter &filter,
         const std::optional<QString> &folderFilter, CullSortOrder sort);
};

} // namespace quillmere
