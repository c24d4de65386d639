#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace quillmere {

// Holds at most one keep-awake assertion for a preview run. Failing to take
// one is not an error: the run goes on and the machine may sleep.
class PowerAssertion {
public:
    // How an assertion is taken and given back; the default goes through the
    // login manager (SleepInhibitor).
    struct Backend {
        // The identifier of a new assertion, or none when it was refused.
        std::function<std::optional<std::uint32_t>(const QString &reason)> create;
        std::function<void(std::uint32_t id)> release;
        static Backend loginManager();
    };

    PowerAssertion();
    explicit PowerAssertion(Backend backend);
    ~PowerAssertion();
    PowerAssertion(const PowerAssertion &) = delete;
    PowerAssertion &operator=(const PowerAssertion &) = delete;

    // Does nothing while one is held.
    void begin(const QString &reason);
    void end();

    bool isActive() const;
    std::uint32_t id() const;

private:
    mutable std::mutex m_lock;
    std::uint32_t m_id = 0;
    bool m_active = false;
    Backend m_backend;
};

} // namespace quillmere
