#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>

namespace quillmere {

class CatalogueWorkGate;

// One admitted unit of catalogue work. It ends exactly once: with end(), when
// it is destroyed, or when another ticket is moved into it. A moved-from
// ticket holds nothing. Ended on the gate's thread: a ticket let go on
// another thread posts its end there.
class CatalogueWorkTicket {
public:
    CatalogueWorkTicket() = default;
    ~CatalogueWorkTicket();
    CatalogueWorkTicket(CatalogueWorkTicket &&other) noexcept;
    CatalogueWorkTicket &operator=(CatalogueWorkTicket &&other) noexcept;
    CatalogueWorkTicket(const CatalogueWorkTicket &) = delete;
    CatalogueWorkTicket &operator=(const CatalogueWorkTicket &) = delete;

    // True while it holds work not yet ended.
    explicit operator bool() const { return m_held; }
    void end();

private:
    friend class CatalogueWorkGate;
    CatalogueWorkTicket(CatalogueWorkGate &gate, std::uint64_t generation)
        : m_gate(&gate), m_generation(generation), m_held(true)
    {
    }

    QPointer<CatalogueWorkGate> m_gate;
    // The gate's count this ticket was taken from: once the count is
    // forgotten (a project goes), ending an older ticket must not count down
    // the work of the next one.
    std::uint64_t m_generation = 0;
    bool m_held = false;
};

// The one gate catalogue work goes through: work is admitted while the
// project is neither closing nor its storage managed, each admitted unit is
// counted until its ticket ends, and closing waits for the count to drain.
// Owned by the application state; main thread only.
class CatalogueWorkGate : public QObject {
    Q_OBJECT
public:
    static constexpr int waitIntervalMs = 10;

    explicit CatalogueWorkGate(QObject *parent = nullptr);

    // A ticket for one unit of work; an empty one, with nothing changed,
    // while closing, while storage is managed or at the count's limit.
    [[nodiscard]] CatalogueWorkTicket tryBegin();
    // The same ticket shared, for a job whose steps are copied into
    // continuations; null when refused. It ends when the last copy goes.
    [[nodiscard]] std::shared_ptr<CatalogueWorkTicket> tryBeginShared();

    qint64 workCount() const { return m_workCount; }
    bool isClosing() const { return m_isClosing; }
    void setClosing(bool value);
    bool isManagingStorage() const { return m_isManagingStorage; }
    void setManagingStorage(bool value);

    // Finishes once no admitted work and no storage management remain,
    // polling every waitIntervalMs by a timer that is a child of `context`
    // (the gate when null) while the wait lasts: the count may rise again
    // between an end and the waiter's turn, and only the state at the look
    // counts. A cancelled future does not stop the wait; it ends with
    // `context`, and once the gate is gone there is nothing to wait for.
    QFuture<void> waitForWork(QObject *context = nullptr);

Q_SIGNALS:
    void workCountChanged();
    void closingChanged();
    void managingStorageChanged();

private:
    friend class CatalogueWorkTicket;
    // The application state forgets outstanding work when its project goes.
    friend class AppState;

    void setWorkCount(qint64 value);
    // Sets the count afresh; tickets taken before no longer count it down.
    void forgetWork(qint64 value);
    void endOne(std::uint64_t generation);
    void endOne() { endOne(m_generation); }

    qint64 m_workCount = 0;
    std::uint64_t m_generation = 0;
    bool m_isClosing = false;
    bool m_isManagingStorage = false;
};

} // namespace quillmere
