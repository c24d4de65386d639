/*
 * Splits a worker's error stream into lines and sorts them into accepted JSON events and free
 * text. Bytes enter through feed in chunks of any size, and the line in progress is kept between
 * calls; each line feed sends it through handleLine, which updates the running result and calls
 * the callback. Call finish once the stream has ended to collect the result. The blocking reader
 * drives the same parser from a descriptor.
 */
#include "RAWWorkerDiagnostics.h"

#include "JsonNumbers.h"
#include "quillmere/rawkit/RAWResourceLimits.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace quillmere::rawkit::detail {

WorkerDiagnosticsParser::WorkerDiagnosticsParser(RAWDiagnosticCallback callback) : m_callback(std::move(callback))
{
    m_line.reserve(diagnosticsLineBytes);
}

void WorkerDiagnosticsParser::feed(std::span<const std::uint8_t> bytes)
{
    constexpr auto cap = static_cast<std::size_t>(RAWResourceLimits::diagnosticBytes);
    for (const std::uint8_t byte : bytes) {
        // Overflow is set by the first byte past the cap, so a stream of exactly the cap's length
        // doesn't count as overflowing.
        if (m_processed >= cap) {
            // Past the total cap everything is read and dropped, so the worker
            // is never left blocked on a full pipe.
            m_result.overflow = true;
            return;
        }
        ++m_processed;
        if (byte == '\n') {
            handleLine();
            m_line.clear();
            m_lineTruncated = false;
        } else if (m_line.size() < diagnosticsLineBytes) {
            m_line.push_back(byte);
        } else {
            // A line of 4,096 bytes still fits; the next byte is dropped and marks the line, while
            // splitting goes on at the next line feed.
            m_result.overflow = true;
            m_lineTruncated = true;
        }
    }
}

void WorkerDiagnosticsParser::handleLine()
{
    std::optional<RAWDiagnosticEvent> event;
    // A cut line is never decoded, since its kept beginning might by chance be a complete JSON
    // object.
    if (!m_lineTruncated)
        event = decodeWorkerEvent(m_line);
    if (event) {
        m_result.lastStage = event->stage();
        if (event->outcome() == "failed")
            m_result.failure = *event;
        if (m_callback)
            m_callback(*event);
        return;
    }
    // Counts only the kept bytes of a line, not those dropped past the line cap.
    m_result.unstructuredBytes += static_cast<int>(m_line.size());
    if (m_callback && !m_line.empty()) {
        const std::size_t shown = std::min(m_line.size(), unstructuredTextBytes);
        // Invalid or cut UTF-8 becomes U+FFFD; the event's constructor then
        // removes control characters.
        const QByteArray text =
            QString::fromUtf8(reinterpret_cast<const char *>(m_line.data()), static_cast<qsizetype>(shown)).toUtf8();
        // True for either cut, so a 600-byte line shows its first 512 bytes and is marked as
        // truncated.
        const bool truncated = m_lineTruncated || m_line.size() > unstructuredTextBytes;
        m_callback(RAWDiagnosticEvent("renderer", "stderr", "unstructured",
                                      {{"text", std::string(text.constData(), static_cast<std::size_t>(text.size()))},
                                       {"lineTruncated", truncated ? "true" : "false"}}));
    }
}

RAWWorkerDiagnostics WorkerDiagnosticsParser::finish()
{
    if (!m_finished) {
        m_finished = true;
        // The unfinished line is neither decoded nor reported, even if it holds a whole event.
        // Clearing it keeps a second call from counting it again.
        m_result.unstructuredBytes += static_cast<int>(m_line.size());
        m_line.clear();
    }
    return m_result;
}

RAWWorkerDiagnostics readWorkerDiagnostics(int fd, const RAWDiagnosticCallback &callback)
{
    WorkerDiagnosticsParser parser(callback);
    std::uint8_t buffer[diagnosticsReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        parser.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return parser.finish();
}

std::optional<RAWDiagnosticEvent> decodeWorkerEvent(std::span<const std::uint8_t> line)
{
    if (line.size() > diagnosticsLineBytes)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char *>(line.data()), static_cast<qsizetype>(line.size())),
        &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const auto decoded = RAWDiagnosticEvent::fromJson(document.object());
    if (!decoded)
        return std::nullopt;
    // Other components are refused, so a worker line can't pass as one of the "renderer" events
    // made here.
    if (decoded->version() != 1 || decoded->component() != "worker")
        return std::nullopt;
    if (decoded->stage().size() > 80 || decoded->outcome().size() > 40)
        return std::nullopt;
    const auto &details = decoded->details();
    if (details.size() > 32)
        return std::nullopt;
    for (const auto &[key, value] : details)
        if (key.size() > 80 || value.size() > 512)
            return std::nullopt;
    // Builds a new event from the four checked parts instead of passing on the decoded object.
    return RAWDiagnosticEvent(decoded->component(), decoded->stage(), decoded->outcome(), details);
}

} // namespace quillmere::rawkit::detail
