#pragma once

#include <QString>

#include <atomic>

namespace quillmere {

// A stop flag shared between the thread that stops work and the jobs doing it.
// Work polls isCancelled at its own checkpoints; nothing waits or calls back.
// A dozen threads of one scan poll it for every file they read, so the look
// takes no lock.
class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken &) = delete;
    CancelToken &operator=(const CancelToken &) = delete;

    void cancel();
    // For a service that keeps one token across its runs.
    void reset();
    bool isCancelled() const;

private:
    std::atomic<bool> m_flag{false};
};

// Work was stopped through its cancel token.
struct OperationCancelled {
    QString message() const { return QStringLiteral("The operation was cancelled."); }
    friend bool operator==(const OperationCancelled &, const OperationCancelled &) = default;
};

} // namespace quillmere
