#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CullSortOrder.h"
#include "catalogue/ImageRecord.h"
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

// The position of each photograph identifier in a list, the first one where
// an identifier comes twice. One flat table and one buffer of identifier
// text instead of a node and a string per photograph: a list of 100,000 is
// built, searched and let go of in a few milliseconds.
class ListPositions {
public:
    ListPositions() = default;
    static ListPositions of(const std::vector<ImageRecord> &images);

    // Keeps the first position of an identifier; the result is whether this
    // one was new.
    bool add(std::string_view id, std::int64_t position);
    std::optional<std::int64_t> find(std::string_view id) const;
    bool contains(std::string_view id) const { return find(id).has_value(); }
    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    void reserve(std::size_t count, std::size_t textBytes);

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t offset = 0;
        std::uint32_t length = 0;
        std::uint32_t used = 0;
        std::int64_t position = 0;
    };
    std::size_t slotOf(std::string_view id, std::uint64_t hash) const;
    void grow(std::size_t capacity);

    std::string m_text;        // every identifier, back to back
    std::vector<Slot> m_slots; // a power of two in size, at most half used
    std::size_t m_count = 0;
};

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
