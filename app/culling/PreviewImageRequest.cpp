/*
 * Turns a request into a cache key or hash, and works out which list positions to load ahead of
 * need. The key and the hash both cover the paths in order, the size flag and the optional
 * original, the same fields that equality compares. The two prefetch functions keep no state and
 * return positions in the order to load them, without duplicates and inside the list.
 */
#include "culling/PreviewImageRequest.h"

#include <algorithm>
#include <limits>
#include <set>

namespace quillmere {

std::string PreviewImageRequest::cacheKey() const
{
    // Two paths "a" and "bc" give "false:1:a2:bc", while the single path "a2:bc" gives
    // "false:5:a2:bc".
    std::string key = preferLargest ? "true:" : "false:";
    for (const std::string &path : paths) {
        key += std::to_string(path.size());
        key += ':';
        key += path;
    }
    if (originalJPEG)
        key += originalJPEG->cacheKey();
    return key;
}

std::vector<std::int64_t> neighbourPrefetchIndices(std::int64_t count, std::int64_t current, std::int64_t direction,
                                                   bool wide)
{
    std::vector<std::int64_t> result;
    if (current < 0 || current >= count)
        return result;
    const std::int64_t s = direction < 0 ? -1 : 1;
    // Nearest first, with one step back ahead of the second step forward. With count 10, current 5
    // and direction -1 the result is 5, 4, 6, 3, 2; at current 0 going forwards it is 0, 1, 2, 3,
    // as -1 is cut.
    std::vector<std::int64_t> offsets = {0, s, -s, 2 * s, 3 * s};
    if (wide) {
        for (std::int64_t k = 4; k <= 8; ++k)
            offsets.push_back(k * s);
        offsets.push_back(-2 * s);
    }
    for (std::int64_t offset : offsets) {
        const std::int64_t index = current + offset; // current lies in the list, so this cannot overflow
        if (index >= 0 && index < count)
            result.push_back(index);
    }
    return result;
}

std::vector<std::int64_t> gridPrefetchIndices(std::int64_t count, std::int64_t current,
                                              const std::vector<std::int64_t> &visible)
{
    constexpr std::size_t limit = 96;
    std::vector<std::int64_t> result;
    if (count <= 0)
        return result;
    // The set sorts the visible cells and removes duplicates, so the limit keeps the lowest ones.
    std::set<std::int64_t> valid;
    for (std::int64_t index : visible)
        if (index >= 0 && index < count)
            valid.insert(index);
    std::set<std::int64_t> taken;
    const auto add = [&](std::int64_t index) {
        if (index >= 0 && index < count && result.size() < limit && taken.insert(index).second)
            result.push_back(index);
    };
    // Neighbours are at most 24 away from an index inside the list, so the
    // sums below stay far from overflowing.
    if (!valid.empty()) {
        for (std::int64_t index : valid) {
            if (result.size() == limit)
                break;
            add(index);
        }
        // At least one valid cell was added, so front and back exist. Visible 12, 10, 11 in a list
        // of 100 gives 10, 11, 12, then 13, 9, 14, 8 and so on.
        const std::int64_t first = result.front();
        const std::int64_t last = result.back();
        for (std::int64_t i = 1; i <= 12; ++i) {
            add(last + i);
            add(first - i);
        }
        return result;
    }
    if (current < 0 || current >= count)
        return result;
    add(current);
    for (std::int64_t i = 1; i <= 24; ++i) {
        add(current + i);
        add(current - i);
    }
    return result;
}

} // namespace quillmere

std::size_t
std::hash<quillmere::PreviewImageRequest>::operator()(const quillmere::PreviewImageRequest &request) const noexcept
{
    std::size_t seed = request.paths.size();
    const auto combine = [&seed](std::size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    for (const std::string &path : request.paths)
        combine(std::hash<std::string>{}(path));
    combine(request.preferLargest ? 1 : 0);
    // Presence is mixed in as its own value, so a missing original still changes the seed.
    if (request.originalJPEG) {
        combine(1);
        combine(std::hash<quillmere::OriginalJPEGSource>{}(*request.originalJPEG));
    } else {
        combine(0);
    }
    return seed;
}
