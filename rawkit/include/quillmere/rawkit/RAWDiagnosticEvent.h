#pragma once

#include "quillmere/rawkit/RAWKitExport.h"

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QJsonObject>

namespace quillmere::rawkit {

// Why a diagnostic event could not be read from JSON.
struct QUILLMERE_RAWKIT_EXPORT RAWEventDecodingError {
    enum class Code { notJSON, missingKey, wrongType };
    Code code = Code::notJSON;
    std::string key; ///< the offending key, empty for a document that is not a JSON object

    std::string message() const;
    friend bool operator==(const RAWEventDecodingError &, const RAWEventDecodingError &) = default;
};

// One fact of a RAW render's diagnostics: written by the worker, the
// renderer and the application. Text is UTF-8. Every event made by the
// constructor is sanitised and bounded, so it is safe to log as it is.
class QUILLMERE_RAWKIT_EXPORT RAWDiagnosticEvent {
public:
    using Details = std::map<std::string, std::string>;

    RAWDiagnosticEvent(std::string_view component, std::string_view stage, std::string_view outcome,
                       const Details &details = {});

    // Drops every control and format character (Unicode categories Cc and
    // Cf) and keeps at most `limit` Unicode scalars of what remains. Invalid
    // UTF-8 is read as U+FFFD. A negative limit counts as 0.
    static std::string clean(std::string_view text, int limit);

    int version() const { return m_version; }
    const std::string &component() const { return m_component; }
    const std::string &stage() const { return m_stage; }
    const std::string &outcome() const { return m_outcome; }
    const Details &details() const { return m_details; }

    // JSON keys "version", "component", "stage", "outcome", "details".
    QJsonObject toJson() const;
    // Compact JSON text of toJson().
    QByteArray toJsonBytes() const;
    // Takes the fields exactly as the document has them; does not sanitise.
    // Code that accepts events from outside rebuilds them through the
    // constructor.
    [[nodiscard]] static std::expected<RAWDiagnosticEvent, RAWEventDecodingError> fromJson(const QJsonObject &object);
    [[nodiscard]] static std::expected<RAWDiagnosticEvent, RAWEventDecodingError> fromJsonBytes(const QByteArray &json);

    friend bool operator==(const RAWDiagnosticEvent &, const RAWDiagnosticEvent &) = default;

private:
    RAWDiagnosticEvent() = default;

    int m_version = 1;
    std::string m_component;
    std::string m_stage;
    std::string m_outcome;
    Details m_details;
};

} // namespace quillmere::rawkit
