#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace quillmere {

// The gate of all focus work: it counts the operations running, hands each
// the generation current when it began, refuses new ones while work is being
// drained, and lets an operation ask whether it has been superseded before
// it stores or publishes anything. Any thread; the lock is held only for the
// field accesses.
class FocusOperationTracker {
public:
    // The current generation, counting the operation as active; none (and
    // nothing changed) while work is not accepted.
    std::optional<std::uint64_t> begin();
    // Ends one operation; never below 0.
    void end();
    bool isStale(std::uint64_t generation) const;

    // Refuses new operations and starts a new generation.
    void stopAccepting();
    // Accepts operations again; the generation and the count stay.
    void resumeOperations();

    std::uint64_t generation() const;
    std::int64_t active() const;
    bool acceptingOperations() const;

private:
    mutable std::mutex m_lock;
    std::uint64_t m_generation = 0;
    std::int64_t m_active = 0;
    bool m_acceptingOperations = true;
};

} // namespace quillmere
