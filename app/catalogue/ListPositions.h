#pragma once

#include "catalogue/ImageRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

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

} // namespace quillmere
