/*
 * Takes and gives back a keep-awake assertion through a pair of replaceable functions. The begin
 * and end calls share one mutex with the readers, so the identifier and the active flag change
 * together. The destructor calls end(), so a held assertion does not outlive its owner.
 */
#include "previews/PowerAssertion.h"

#include "platform/SleepInhibitor.h"

#include <limits>

namespace quillmere {

PowerAssertion::Backend PowerAssertion::Backend::loginManager()
{
    Backend backend;
    backend.create = [](const QString &reason) -> std::optional<std::uint32_t> {
        auto lock = SleepInhibitor::inhibit(QStringLiteral("Quillmere"), reason);
        if (!lock)
            return std::nullopt;
        // The descriptor is the assertion: it stays open until released.
        const int fd = lock->release();
        // Descriptor 0 is valid, so ids are shifted by one: descriptor 7 becomes id 8, and release
        // subtracts the one again.
        return static_cast<std::uint32_t>(fd) + 1; // 0 means "none"
    };
    backend.release = [](std::uint32_t id) { FileDescriptor(static_cast<int>(id - 1)).reset(); };
    return backend;
}

PowerAssertion::PowerAssertion() : PowerAssertion(Backend::loginManager()) {}

PowerAssertion::PowerAssertion(Backend backend) : m_backend(std::move(backend)) {}

PowerAssertion::~PowerAssertion()
{
    end();
}

void PowerAssertion::begin(const QString &reason)
{
    // The lock is held across the backend call, so a backend must not call back into this object.
    std::lock_guard lock(m_lock);
    if (m_active || !m_backend.create)
        return;
    if (auto id = m_backend.create(reason); id && *id != 0) {
        m_id = *id;
        m_active = true;
    }
}

void PowerAssertion::end()
{
    std::lock_guard lock(m_lock);
    if (!m_active)
        return;
    if (m_backend.release)
        m_backend.release(m_id);
    m_active = false;
    m_id = 0;
}

bool PowerAssertion::isActive() const
{
    std::lock_guard lock(m_lock);
    return m_active;
}

std::uint32_t PowerAssertion::id() const
{
    std::lock_guard lock(m_lock);
    return m_id;
}

} // namespace quillmere
