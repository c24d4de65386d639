/*
 * Counts and gates operations under one mutex: begin() hands out the current generation, and
 * stopAccepting() shuts the gate and advances it, so isStale() holds for operations begun before,
 * while the active count falls only through end().
 */
#include "focus/FocusOperationTracker.h"

namespace quillmere {

std::optional<std::uint64_t> FocusOperationTracker::begin()
{
    std::lock_guard guard(m_lock);
    if (!m_acceptingOperations)
        return std::nullopt;
    ++m_active;
    return m_generation;
}

void FocusOperationTracker::end()
{
    std::lock_guard guard(m_lock);
    if (m_active > 0)
        --m_active;
}

bool FocusOperationTracker::isStale(std::uint64_t generation) const
{
    std::lock_guard guard(m_lock);
    return m_generation != generation;
}

void FocusOperationTracker::stopAccepting()
{
    std::lock_guard guard(m_lock);
    // Both fields change under one lock, so begin() cannot see one change without the other.
    m_acceptingOperations = false;
    ++m_generation;
}

void FocusOperationTracker::resumeOperations()
{
    std::lock_guard guard(m_lock);
    m_acceptingOperations = true;
}

std::uint64_t FocusOperationTracker::generation() const
{
    std::lock_guard guard(m_lock);
    return m_generation;
}

std::int64_t FocusOperationTracker::active() const
{
    std::lock_guard guard(m_lock);
    return m_active;
}

bool FocusOperationTracker::acceptingOperations() const
{
    std::lock_guard guard(m_lock);
    return m_acceptingOperations;
}

} // namespace quillmere
