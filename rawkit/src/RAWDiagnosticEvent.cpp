/*
 * Builds, cleans and converts small diagnostic records. A record made from program values goes
 * through clean(), which walks the text one Unicode scalar at a time and cuts it to a fixed
 * length. A record read from JSON takes the other way in: fromJsonBytes() parses, fromJson()
 * checks presence and type key by key, and the first problem ends the read with an error that
 * names the key. toJson() writes the same five keys that fromJson() requires, so the two must
 * change together.
 */
#include "quillmere/rawkit/RAWDiagnosticEvent.h"

#include "JsonNumbers.h"

#include <QChar>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quillmere::rawkit {

namespace {

// Strict UTF-8 decoding of one scalar; an invalid or cut sequence yields
// U+FFFD and consumes one byte, so the walk always moves on.
char32_t nextScalar(std::string_view text, std::size_t &pos)
{
    // Bytes are read as unsigned; as a plain char, a value from 0x80 up could be negative and the
    // mask tests below would see the wrong number.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int length = 0;
    char32_t value = 0;
    // The smallest value that needs a sequence of this length; the last check uses it to refuse
    // overlong forms.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // Checked before any continuation byte is read, so a sequence cut off at the end of the text
    // never reads past it.
    if (pos + length > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i < length; ++i) {
        const unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80) {
            // Only the lead byte is consumed, because the byte that broke the sequence may start a
            // character of its own: E2 41 gives U+FFFD and then "A".
            ++pos;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC, the euro sign.
        value = (value << 6) | (c & 0x3F);
    }
    // Refuses overlong forms (C0 AF would give 0x2F, below the minimum 0x80), values past the end
    // of Unicode, and surrogates.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += length;
    return value;
}

// Expects a valid scalar, which nextScalar() guarantees; there is no check here. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Covers line breaks, tabs and escape characters, and also invisible format characters such as
// U+202E, which reverses the direction of the text after it.
bool isControlOrFormat(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

// The length is passed on explicitly here and in toQt(), so a NUL inside the text does not end it
// early.
std::string toStd(const QString &s)
{
    const QByteArray utf8 = s.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

QString toQt(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

std::string RAWEventDecodingError::message() const
{
    switch (code) {
    case Code::notJSON: return "The diagnostic event is not a JSON object.";
    case Code::missingKey: return "The diagnostic event has no \"" + key + "\" value.";
    case Code::wrongType: return "The diagnostic event's \"" + key + "\" value has the wrong type.";
    }
    return "The diagnostic event could not be read.";
}

// The limit counts the scalars that are kept, not bytes and not the characters dropped on the way.
// With a limit of 3, a line feed followed by "abcd" gives "abc".
std::string RAWDiagnosticEvent::clean(std::string_view text, int limit)
{
    std::string out;
    // Must come before the reserve, where a negative limit would turn into a huge unsigned size.
    if (limit <= 0)
        return out;
    // An estimate, not a bound: each invalid byte becomes a three-byte U+FFFD, so the result can
    // be longer than the input and the string then grows by itself.
    out.reserve(std::min<std::size_t>(text.size(), static_cast<std::size_t>(limit) * 4));
    int kept = 0;
    std::size_t pos = 0;
    while (pos < text.size() && kept < limit) {
        const char32_t c = nextScalar(text, pos);
        if (isControlOrFormat(c))
            continue;
        appendUtf8(out, c);
        ++kept;
    }
    return out;
}

RAWDiagnosticEvent::RAWDiagnosticEvent(std::string_view component, std::string_view stage, std::string_view outcome,
                                       const Details &details)
    : m_version(1), m_component(clean(component, 40)), m_stage(clean(stage, 80)), m_outcome(clean(outcome, 40))
{
    // The map is already in byte order, which is Unicode scalar order for
    // UTF-8 keys; the 32 smallest keys are kept before over-long keys are
    // dropped, so fewer than 32 entries can remain.
    int taken = 0;
    for (const auto &[key, value] : details) {
        if (taken++ >= 32)
            break;
        // Key length is measured in bytes, unlike the scalar limits of clean(). A long key is
        // dropped, not shortened, since shortening could make two keys equal.
        if (key.size() > 80)
            continue;
        m_details.emplace(key, clean(value, 512));
    }
}

QJsonObject RAWDiagnosticEvent::toJson() const
{
    QJsonObject details;
    for (const auto &[key, value] : m_details)
        details.insert(toQt(key), toQt(value));
    QJsonObject object;
    object.insert(QStringLiteral("version"), m_version);
    object.insert(QStringLiteral("component"), toQt(m_component));
    object.insert(QStringLiteral("stage"), toQt(m_stage));
    object.insert(QStringLiteral("outcome"), toQt(m_outcome));
    object.insert(QStringLiteral("details"), details);
    return object;
}

// The compact form has no line breaks, so one event fits on one line.
QByteArray RAWDiagnosticEvent::toJsonBytes() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

// Checks run in a fixed order (version, component, stage, outcome, details), so with several
// faults the first in that order is reported. Unknown keys are ignored.
std::expected<RAWDiagnosticEvent, RAWEventDecodingError> RAWDiagnosticEvent::fromJson(const QJsonObject &object)
{
    using Code = RAWEventDecodingError::Code;
    const auto fail = [](Code code, const char *key) { return std::unexpected(RAWEventDecodingError{code, key}); };
    const auto text = [&](const char *key, std::string &out) -> std::optional<RAWEventDecodingError> {
        const auto it = object.constFind(QLatin1StringView(key));
        if (it == object.constEnd())
            return RAWEventDecodingError{Code::missingKey, key};
        if (!it->isString())
            return RAWEventDecodingError{Code::wrongType, key};
        out = toStd(it->toString());
        return std::nullopt;
    };

    RAWDiagnosticEvent event;
    const auto version = object.constFind(QLatin1StringView("version"));
    if (version == object.constEnd())
        return fail(Code::missingKey, "version");
    // Accepts 1 and 1.0, but not 1.5 or the string "1". The number itself is stored whatever it
    // is.
    const auto versionValue = detail::jsonInt(*version);
    if (!versionValue)
        return fail(Code::wrongType, "version");
    event.m_version = *versionValue;
    if (auto error = text("component", event.m_component))
        return std::unexpected(*error);
    if (auto error = text("stage", event.m_stage))
        return std::unexpected(*error);
    if (auto error = text("outcome", event.m_outcome))
        return std::unexpected(*error);
    const auto details = object.constFind(QLatin1StringView("details"));
    if (details == object.constEnd())
        return fail(Code::missingKey, "details");
    if (!details->isObject())
        return fail(Code::wrongType, "details");
    const QJsonObject detailObject = details->toObject();
    for (auto it = detailObject.constBegin(); it != detailObject.constEnd(); ++it) {
        // A bad entry is reported under "details", not under its own key, and discards the whole
        // event.
        if (!it->isString())
            return fail(Code::wrongType, "details");
        event.m_details.insert_or_assign(toStd(it.key()), toStd(it->toString()));
    }
    return event;
}

std::expected<RAWDiagnosticEvent, RAWEventDecodingError> RAWDiagnosticEvent::fromJsonBytes(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Valid JSON whose top level is an array gets the same error as text that does not parse.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::unexpected(RAWEventDecodingError{RAWEventDecodingError::Code::notJSON, {}});
    return fromJson(document.object());
}

} // namespace quillmere::rawkit
