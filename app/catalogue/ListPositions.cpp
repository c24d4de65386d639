/*
 * Maps identifiers to list positions with an open-addressing hash table, where a collision steps
 * on to the next slot and wraps at the end. Slots refer to the identifier text by offset, so they
 * stay valid when the text buffer reallocates. Adding and finding share one probe, which ends
 * because at least half the slots stay free.
 */
#include "catalogue/ListPositions.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace quillmere {

ListPositions ListPositions::of(const std::vector<ImageRecord> &images)
{
    ListPositions positions;
    std::size_t bytes = 0;
    for (const ImageRecord &image : images)
        bytes += image.id.size();
    positions.reserve(images.size(), bytes);
    for (std::size_t i = 0; i < images.size(); ++i)
        positions.add(images[i].id, std::int64_t(i));
    return positions;
}

void ListPositions::reserve(std::size_t count, std::size_t textBytes)
{
    m_text.reserve(textBytes);
    std::size_t capacity = 16;
    // For 100 identifiers the doubling stops at 256, the first power of two not below 200.
    while (capacity < count * 2)
        capacity *= 2;
    if (capacity > m_slots.size())
        grow(capacity);
}

void ListPositions::grow(std::size_t capacity)
{
    std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(capacity));
    const std::size_t mask = capacity - 1;
    for (const Slot &slot : old) {
        if (!slot.used)
            continue;
        // The stored hash is enough to place a slot again, and the identifiers are already
        // distinct, so no text is compared.
        std::size_t i = slot.hash & mask;
        while (m_slots[i].used)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

// The slot holding the identifier, or the free one where it would go.
std::size_t ListPositions::slotOf(std::string_view id, std::uint64_t hash) const
{
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot &slot = m_slots[i];
        if (!slot.used
            || (slot.hash == hash && slot.length == id.size()
                && std::string_view(m_text).substr(slot.offset, slot.length) == id))
            return i;
    }
}

bool ListPositions::add(std::string_view id, std::int64_t position)
{
    // Growing must come before the slot reference is taken, because it replaces the slots. With 16
    // slots the ninth identifier triggers it, as 18 exceeds 16.
    if ((m_count + 1) * 2 > m_slots.size())
        grow(std::max<std::size_t>(16, m_slots.size() * 2));
    const std::uint64_t hash = std::hash<std::string_view>{}(id);
    Slot &slot = m_slots[slotOf(id, hash)];
    if (slot.used)
        return false;
    slot = Slot{hash, m_text.size(), std::uint32_t(id.size()), 1, position};
    m_text.append(id);
    ++m_count;
    return true;
}

std::optional<std::int64_t> ListPositions::find(std::string_view id) const
{
    // Without this check a table that has no slots yet would give slotOf a wrapped mask and
    // nothing to index.
    if (m_count == 0)
        return std::nullopt;
    const Slot &slot = m_slots[slotOf(id, std::hash<std::string_view>{}(id))];
    if (!slot.used)
        return std::nullopt;
    return slot.position;
}

} // namespace quillmere
