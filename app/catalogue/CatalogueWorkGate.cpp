#include "catalogue/CatalogueWorkGate.h"

#include "platform/PollUntil.h"

#include <QThread>

#include <algorithm>
#include <limits>
#include <utility>

namespace quillmere {

CatalogueWorkTicket::~CatalogueWorkTicket()
{
    end();
}

CatalogueWorkTicket::CatalogueWorkTicket(CatalogueWorkTicket &&other) noexcept
    : m_gate(std::move(other.m_gate)), m_generation(other.m_generation), m_held(std::exchange(other.m_held, false))
{
}

CatalogueWorkTicket &CatalogueWorkTicket::operator=(CatalogueWorkTicket &&other) noexcept
{
    if (this != &other) {
        end();
        m_gate = std::move(other.m_gate);
        m_generation = other.m_generation;
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

void CatalogueWorkTicket::end()
{
    if (!std::exchange(m_held, false))
        return;
    QPointer<CatalogueWorkGate> gate = std::exchange(m_gate, nullptr);
    if (!gate)
        return;
    if (QThread::currentThread() == gate->thread())
        gate->endOne(m_generation);
    else
        QMetaObject::invokeMethod(
            gate,
            [gate, generation = m_generation] {
                if (gate)
                    gate->endOne(generation);
            },
            Qt::QueuedConnection);
}

CatalogueWorkGate::CatalogueWorkGate(QObject *parent) : QObject(parent) {}

CatalogueWorkTicket CatalogueWorkGate::tryBegin()
{
    if (m_isClosing)
        return {};
    if (m_isManagingStorage)
        return {};
    if (m_workCount == std::numeric_limits<qint64>::max())
        return {};
    setWorkCount(m_workCount + 1);
    return CatalogueWorkTicket(*this, m_generation);
}

std::shared_ptr<CatalogueWorkTicket> CatalogueWorkGate::tryBeginShared()
{
    CatalogueWorkTicket ticket = tryBegin();
    if (!ticket)
        return nullptr;
    return std::make_shared<CatalogueWorkTicket>(std::move(ticket));
}

void CatalogueWorkGate::setClosing(bool value)
{
    m_isClosing = value;
    Q_EMIT closingChanged();
}

void CatalogueWorkGate::setManagingStorage(bool value)
{
    m_isManagingStorage = value;
    Q_EMIT managingStorageChanged();
}

QFuture<void> CatalogueWorkGate::waitForWork(QObject *context)
{
    return pollUntil(context ? context : this, waitIntervalMs, [gate = QPointer<CatalogueWorkGate>(this)] {
        return !gate || (gate->m_workCount <= 0 && !gate->m_isManagingStorage);
    });
}

void CatalogueWorkGate::setWorkCount(qint64 value)
{
    m_workCount = value;
    Q_EMIT workCountChanged();
}

void CatalogueWorkGate::forgetWork(qint64 value)
{
    ++m_generation;
    setWorkCount(value);
}

void CatalogueWorkGate::endOne(std::uint64_t generation)
{
    // Work of a project that has gone no longer counts.
    if (generation != m_generation)
        return;
    // Never below zero: an end by hand may come with nothing begun.
    setWorkCount(std::max<qint64>(m_workCount - 1, 0));
}

} // namespace quillmere
