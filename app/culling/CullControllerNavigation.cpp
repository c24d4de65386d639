// Moving through the list, compare groups and the selection.

#include "culling/CullController.h"

#include <algorithm>
#include <limits>

namespace quillmere {

namespace {

constexpr std::int64_t maxIndex = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minIndex = std::numeric_limits<std::int64_t>::min();

// Signed overflow is undefined in C++, so a sum that does not fit stops at the limit it was
// heading for: maxIndex when b is positive, minIndex when it is negative.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? maxIndex : minIndex;
    return sum;
}

// The limits are the other way round from the sum: taking away a positive b can only overflow
// downwards, so it stops at minIndex.
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return b > 0 ? minIndex : maxIndex;
    return difference;
}

} // namespace

// ---- Navigation, compare groups and selection -------------------------------

std::int64_t CullController::currentPosition() const
{
    // Positions count from 1, which leaves 0 to mean an empty list. Returning here also keeps
    // std::clamp from an upper bound of -1, below its lower one.
    if (m_images.empty())
        return 0;
    return std::clamp<std::int64_t>(m_currentIndex, 0, count() - 1) + 1;
}

std::int64_t CullController::activeIndex() const
{
    if (!isCompareMode())
        return m_currentIndex;
    // The tile is an offset from the group's first photograph: index 8 with tile 2 makes row 10
    // active.
    return saturatingAdd(m_currentIndex, m_compareActiveTile);
}

std::optional<ImageRecord> CullController::activeImage() const
{
    const std::int64_t index = activeIndex();
    // The sum of index and tile is not held to the list, so it is checked here before it is used
    // as a subscript.
    if (index < 0 || index >= count())
        return std::nullopt;
    return m_images[static_cast<std::size_t>(index)];
}

void CullController::moveNext(std::int64_t step)
{
    if (m_images.empty())
        return;
    // Held to the list at both ends: among 10 photographs, a step of 4 from index 8 gives 12 and
    // lands on 9, and a negative step stops at 0.
    moveCurrentTo(std::min(std::max<std::int64_t>(saturatingAdd(m_currentIndex, step), 0), count() - 1));
}

void CullController::movePrevious(std::int64_t step)
{
    if (m_images.empty())
        return;
    // A step longer than the way back goes to the first row. A negative step moves forward
    // instead, which is why the result is then held to the last row.
    const std::int64_t position = m_currentIndex < step ? 0 : saturatingSubtract(m_currentIndex, step);
    moveCurrentTo(std::min(position, count() - 1));
}

void CullController::moveCurrentTo(std::int64_t index)
{
    // Once the user has moved on from where a selection began, a Shift-click
    // ranges from the photograph they now see as current, not from a click
    // made long before.
    if (index != m_currentIndex && m_selectionAnchor)
        setSelectionAnchor(std::nullopt);
    setCurrentIndex(index);
}

void CullController::stepCompareTile(bool forward)
{
    if (!isCompareMode() || m_images.empty())
        return;
    if (forward) {
        const std::int64_t active = activeIndex();
        // A group has at most four tiles, 0 to 3, and the last one is shorter when the list runs
        // out, so the step also leaves the group once the active row is the list's last.
        if (m_compareActiveTile >= 3 || active < 0 || active >= count() - 1)
            nextCompareGroup();
        else
            setCompareActiveTile(m_compareActiveTile + 1);
    } else {
        if (m_compareActiveTile <= 0)
            previousCompareGroup();
        else
            setCompareActiveTile(m_compareActiveTile - 1);
    }
}

void CullController::nextCompareGroup()
{
    if (!isCompareMode())
        return;
    std::int64_t next = 0;
    // When no full step of four is left, the last photograph becomes the group's first: among 10,
    // index 4 goes to 8, and 8 goes to 9. An empty list gives 0.
    if (!__builtin_add_overflow(m_currentIndex, std::int64_t(4), &next) && next < count())
        setCurrentIndex(next);
    else
        setCurrentIndex(std::max<std::int64_t>(count() - 1, 0));
    setCompareActiveTile(0);
}

void CullController::previousCompareGroup()
{
    if (!isCompareMode())
        return;
    setCurrentIndex(m_currentIndex < 5 ? 0 : m_currentIndex - 4);
    // Stepping back enters the group at its far end, so this must follow the index change: it
    // measures the rows after the new index. From index 4 in a list of 10 the group starts at 0
    // and tile 3 is active.
    setCompareActiveTile(std::min<std::int64_t>(3, std::max<std::int64_t>(count() - m_currentIndex - 1, 0)));
}

void CullController::select(const std::string &imageID)
{
    auto found = std::find_if(m_images.begin(), m_images.end(), [&](const ImageRecord &i) { return i.id == imageID; });
    if (found == m_images.end())
        return;
    // Choosing a photograph that already belongs to a selection of two or more keeps that
    // selection and moves only the anchor and the current row.
    if (m_selectedImageIDs.size() < 2 || !m_selectedImageIDs.contains(imageID))
        setSelectedImageIDs({imageID});
    setSelectionAnchor(imageID);
    setCurrentIndex(found - m_images.begin());
}

void CullController::toggleSelection(const std::string &imageID)
{
    auto found = std::find_if(m_images.begin(), m_images.end(), [&](const ImageRecord &i) { return i.id == imageID; });
    if (found == m_images.end())
        return;
    std::set<std::string> selected = m_selectedImageIDs;
    // Erasing nothing means the photograph was not selected, so it is added and becomes the
    // anchor. Taking one out leaves the anchor as it was.
    if (selected.erase(imageID) == 0) {
        selected.insert(imageID);
        setSelectedImageIDs(std::move(selected));
        setSelectionAnchor(imageID);
    } else {
        setSelectedImageIDs(std::move(selected));
    }
    setCurrentIndex(found - m_images.begin());
}

void CullController::selectRange(const std::string &imageID)
{
    auto found = std::find_if(m_images.begin(), m_images.end(), [&](const ImageRecord &i) { return i.id == imageID; });
    if (found == m_images.end())
        return;
    const std::int64_t target = found - m_images.begin();
    std::optional<std::string> anchorID = m_selectionAnchor;
    if (!anchorID) {
        if (auto current = currentImage())
            anchorID = current->id;
    }
    // The current row stands in when there is no anchor, or when the anchor's photograph is no
    // longer in the list.
    std::int64_t anchor = std::clamp<std::int64_t>(m_currentIndex, 0, count() - 1);
    if (anchorID) {
        auto at =
            std::find_if(m_images.begin(), m_images.end(), [&](const ImageRecord &i) { return i.id == *anchorID; });
        if (at != m_images.end())
            anchor = at - m_images.begin();
    }
    std::set<std::string> selected;
    // Both ends belong to the range, whichever comes first: anchor 7 and target 4 select rows 4 to
    // 7, in place of the earlier selection.
    for (std::int64_t i = std::min(anchor, target); i <= std::max(anchor, target); ++i)
        selected.insert(m_images[static_cast<std::size_t>(i)].id);
    setSelectedImageIDs(std::move(selected));
    // Set directly, not through moveCurrentTo, which would drop the anchor; the next range can
    // then start from the same photograph.
    setCurrentIndex(target);
}

std::vector<ImageRecord> CullController::selectedImages() const
{
    std::vector<ImageRecord> selected;
    // Walking the list gives the result in list order and leaves out selected identifiers that the
    // list does not hold.
    for (const ImageRecord &image : m_images)
        if (m_selectedImageIDs.contains(image.id))
            selected.push_back(image);
    return selected;
}

} // namespace quillmere
