/*
 * Runs exiftool on a photograph and turns its JSON output into a flat dictionary of texts, with
 * helpers to read values back out of it. The program's path is settled when a service is made.
 * readTags builds the command line, runs the child, sorts out how it ended, and passes good output
 * to parseJSON and then exifToolTagDictionary. There, exifValueString flattens each value and
 * capExifValue bounds its length. firstExifString and firstExifNumber later search such a
 * dictionary by candidate keys.
 */
#include "focus/ExifToolService.h"

#include "platform/ProcessRunner.h"
#include "platform/Resources.h"

#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace quillmere {

namespace {

constexpr std::size_t excerptBytes = 4096;
// Far lower than jsonNestingLimit, so a document can parse and still have deeply nested arrays
// that come out as empty text.
constexpr int valueDepthLimit = 32;

// Builds the document as nlohmann's own DOM parser does, but refuses to go
// deeper than the nesting limit, so hostile output cannot exhaust the stack
// here or in the conversions that walk the result.
class DepthLimitedBuilder {
public:
    using json = nlohmann::json;
    // The builder keeps a reference to result, so result must outlive it. The false turns off
    // exceptions for errors that the DOM parser reports itself.
    explicit DepthLimitedBuilder(json &result) : m_dom(result, false) {}

    bool null() { return m_dom.null(); }
    bool boolean(bool value) { return m_dom.boolean(value); }
    bool number_integer(json::number_integer_t value) { return m_dom.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return m_dom.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t &text)
    {
        return m_dom.number_float(value, text);
    }
    bool string(json::string_t &value) { return m_dom.string(value); }
    bool binary(json::binary_t &value) { return m_dom.binary(value); }
    bool start_object(std::size_t elements) { return enter() && m_dom.start_object(elements); }
    bool key(json::string_t &value) { return m_dom.key(value); }
    // Closing a container gives back the level that enter() took, so m_depth counts the containers
    // open now and not all those seen. Siblings therefore do not add up towards the limit.
    bool end_object()
    {
        --m_depth;
        return m_dom.end_object();
    }
    bool start_array(std::size_t elements) { return enter() && m_dom.start_array(elements); }
    bool end_array()
    {
        --m_depth;
        return m_dom.end_array();
    }
    // Returning false ends the parse. The half-built result stays behind, which is why parseJSON
    // looks at failed() before handing anything out.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        m_failed = true;
        return false;
    }
    bool failed() const { return m_failed; }

private:
    // Counts the new level before testing it: with a limit of 256, the 256th nested container is
    // accepted and the 257th stops the parse. It runs before m_dom sees the container, so the
    // refused level is never built.
    bool enter()
    {
        if (++m_depth > jsonNestingLimit) {
            m_failed = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> m_dom;
    int m_depth = 0;
    bool m_failed = false;
};

// Without a format argument, to_chars writes the shortest text that reads back as the same double,
// and it ignores the locale: 50.0 becomes "50" and 0.1 becomes "0.1".
std::string numberText(double value)
{
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc())
        return {};
    return std::string(buffer.data(), end);
}

// Made once, on first use, and kept for the life of the process. Parsing with it keeps "2.8"
// readable even when the process locale writes a decimal comma.
locale_t cLocale()
{
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// strerrordesc_np gives a constant, untranslated text and null for a number it does not know; the
// null case falls back to showing the number.
QString launchReason(int code)
{
    const char *description = ::strerrordesc_np(code);
    return description ? QString::fromUtf8(description) : QStringLiteral("Unknown error %1").arg(code);
}

} // namespace

QString ExifToolError::message() const
{
    switch (code) {
    case Code::launchFailed: return QStringLiteral("Could not launch exiftool: ") + detail;
    // arg() is applied to the literal before the detail is appended, so a "%1" inside exiftool's
    // own error text is left as it is.
    case Code::nonZeroExit: return QStringLiteral("exiftool exited %1: ").arg(status) + detail;
    case Code::decodeFailed: return QStringLiteral("Could not decode exiftool JSON: ") + detail;
    case Code::binaryNotFound:
        return QStringLiteral("ExifTool was not found. Install via `sudo apt install libimage-exiftool-perl` or "
                              "include it in the app bundle.");
    case Code::timedOut: return QStringLiteral("ExifTool took too long and was stopped.");
    case Code::outputLimitExceeded:
        return QStringLiteral("ExifTool returned more metadata than Quillmere can safely process.");
    case Code::cancelled: return QStringLiteral("The operation was cancelled.");
    }
    return {};
}

// --- the runner ---

ExifToolService &ExifToolService::shared()
{
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static ExifToolService service(locateBinary());
    return service;
}

ExifToolService::ExifToolService(std::optional<std::filesystem::path> binary, std::uint64_t timeoutNanoseconds,
                                 std::size_t maxOutputBytes)
    : m_cachedBinary(std::move(binary)), m_timeoutNanoseconds(timeoutNanoseconds), m_maxOutputBytes(maxOutputBytes)
{
}

// The array is static because the returned span only points at it.
std::span<const std::filesystem::path> ExifToolService::usualPlaces()
{
    static const std::array<std::filesystem::path, 3> places = {"/opt/homebrew/bin/exiftool", "/usr/local/bin/exiftool",
                                                                "/usr/bin/exiftool"};
    return places;
}

std::optional<std::filesystem::path> ExifToolService::locateBinary(const std::filesystem::path &bundled,
                                                                   std::span<const std::filesystem::path> usualPlaces)
{
    // stat follows symbolic links, so a link whose target is gone counts as absent. An empty path
    // is refused before it is asked about.
    const auto exists = [](const std::filesystem::path &path) {
        struct stat st {};
        return !path.empty() && ::stat(path.c_str(), &st) == 0;
    };
    if (exists(bundled))
        return bundled;
    for (const std::filesystem::path &place : usualPlaces)
        if (exists(place))
            return place;
    return std::nullopt;
}

std::optional<std::filesystem::path> ExifToolService::locateBinary()
{
    const QByteArray bundled = resourcePath(QStringLiteral("exiftool/exiftool")).toUtf8();
    return locateBinary(std::filesystem::path(bundled.toStdString()), usualPlaces());
}

std::vector<std::string> ExifToolService::arguments(const std::filesystem::path &file,
                                                    std::span<const std::string> tags)
{
    // -j asks for a JSON array, -G puts the group before each name ("EXIF:Make"), and -n gives
    // plain numbers in place of readable descriptions. For the tag "Make" and the file /a/b.jpg
    // the list is "-j", "-G", "-n", "-Make", "/a/b.jpg".
    std::vector<std::string> arguments = {"-j", "-G", "-n"};
    for (const std::string &tag : tags)
        arguments.push_back("-" + tag);
    arguments.push_back(file.native());
    return arguments;
}

// Each failure is settled before the next stage starts: no program, cancelled, not started,
// stopped early, too much output, bad exit status, and last, output that is not the expected JSON.
std::expected<TagDictionary, ExifToolError> ExifToolService::readTags(const std::filesystem::path &file,
                                                                      std::span<const std::string> tags,
                                                                      const std::function<bool()> &isCancelled) const
{
    if (!m_cachedBinary)
        return std::unexpected(ExifToolError::binaryNotFound());
    if (isCancelled && isCancelled())
        return std::unexpected(ExifToolError::cancelled());

    ProcessLaunch launch;
    launch.executable = *m_cachedBinary;
    launch.arguments = arguments(file, tags);
    launch.outputCap = m_maxOutputBytes;
    launch.timeout = std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(m_timeoutNanoseconds));
    launch.isCancelled = isCancelled;
    auto run = runProcess(launch);
    if (!run)
        return std::unexpected(ExifToolError::launchFailed(launchReason(run.error())));

    // Cancellation and timeout are told apart first, because a child that was stopped may also
    // leave cut output or a signal status, and those would hide the real cause.
    switch (run->ending) {
    case ProcessRun::Ending::cancelled: return std::unexpected(ExifToolError::cancelled());
    case ProcessRun::Ending::timedOut: return std::unexpected(ExifToolError::timedOut());
    default: break;
    }
    // Cut output must be caught before decoding, or half a JSON text would be reported as
    // malformed. A cut error stream counts too, even if the child succeeded.
    if (run->outputTruncated || run->errorTruncated || run->ending == ProcessRun::Ending::overCap)
        return std::unexpected(ExifToolError::outputLimitExceeded());

    // A child ended by a signal reports the signal's number as its status;
    // one whose ending is unknown counts as failed.
    std::int32_t status = 0;
    if (run->ending == ProcessRun::Ending::exited)
        status = run->exitCode;
    else if (run->ending == ProcessRun::Ending::signalled)
        status = run->signalNumber;
    else
        status = -1;
    // The fallback stands in when standard error is empty or not UTF-8, so a silent exit with
    // status 1 still carries the detail "exit 1".
    if (status != 0)
        return std::unexpected(ExifToolError::nonZeroExit(
            status, exitFailureMessage(run->standardError, QStringLiteral("exit %1").arg(status))));

    const auto decodeFailed = [&] {
        return std::unexpected(
            ExifToolError::decodeFailed(exitFailureMessage(run->standardOutput, QStringLiteral("invalid JSON"))));
    };
    // The output must be a non-empty array holding nothing but objects. An empty array "[]" is a
    // decode failure and not an empty dictionary, and one stray element fails the whole reading
    // although only the first object is used.
    const std::optional<nlohmann::json> document = parseJSON(run->standardOutput);
    if (!document || !document->is_array() || document->empty())
        return decodeFailed();
    for (const nlohmann::json &element : *document)
        if (!element.is_object())
            return decodeFailed();
    return exifToolTagDictionary(document->front());
}

// --- JSON and tag texts ---

std::optional<nlohmann::json> parseJSON(std::string_view text)
{
    nlohmann::json result;
    DepthLimitedBuilder builder(result);
    bool parsed = false;
    try {
        // The true demands that nothing but white space follows the value, and the false keeps
        // comments an error.
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                           true, false);
    } catch (...) {
        return std::nullopt;
    }
    if (!parsed || builder.failed())
        return std::nullopt;
    return result;
}

// Works in three steps: a cheap test on bytes, a walk over grapheme boundaries, and a cut only if
// text remains after the limit. For example, 70,000 precomposed "é" take 140,000 bytes and are cut
// to 65,536 characters, or 131,072 bytes.
std::string capExifValue(std::string value)
{
    // A character takes at least one byte, so a value this short is whole.
    if (value.size() <= exifValueCharacterLimit)
        return value;
    const QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::size_t characters = 0;
    qsizetype end = 0;
    // end is a position in UTF-16 units while characters counts graphemes, so a cut at end never
    // splits an emoji or an accented letter. If the text runs out first, the original bytes are
    // returned untouched.
    while (characters < exifValueCharacterLimit) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return value;
        end = next;
        ++characters;
    }
    // A text of exactly the limit ends here with nothing left over, and is returned as it came.
    if (end >= text.size())
        return value;
    return text.left(end).toStdString();
}

TagDictionary capExifValues(TagDictionary tags)
{
    for (auto &[key, value] : tags)
        value = capExifValue(std::move(value));
    return tags;
}

// Callers start at depth 0, and only arrays recurse, so [1,[2,3]] becomes "1 2 3". Objects are
// written whole by dump, outside this depth count.
std::string exifValueString(const nlohmann::json &value, int depth)
{
    if (depth > valueDepthLimit)
        return {};
    switch (value.type()) {
    case nlohmann::json::value_t::string: return value.get_ref<const std::string &>();
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "1" : "0";
    case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return numberText(value.get<double>());
    case nlohmann::json::value_t::array: {
        std::string joined;
        // A flag is used and not a test for empty text, because an empty first element must still
        // be followed by its space: ["","a"] gives " a".
        bool first = true;
        for (const nlohmann::json &element : value) {
            if (!first)
                joined += ' ';
            first = false;
            joined += exifValueString(element, depth + 1);
        }
        return joined;
    }
    case nlohmann::json::value_t::object: {
        try {
            // The strict handler throws on text that is not valid UTF-8, and the catch below turns
            // that into an empty string. tagDictionaryJSON reads that empty string as failure.
            std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
            // "/" occurs only inside strings in JSON text, so every one is escaped.
            std::string escaped;
            escaped.reserve(text.size());
            for (char c : text) {
                if (c == '/')
                    escaped += '\\';
                escaped += c;
            }
            return escaped;
        } catch (...) {
            return {};
        }
    }
    default: return "null";
    }
}

TagDictionary exifToolTagDictionary(const nlohmann::json &object)
{
    TagDictionary tags;
    if (!object.is_object())
        return tags;
    for (const auto &[key, value] : object.items())
        tags[key] = capExifValue(exifValueString(value, 0));
    return tags;
}

std::optional<std::string> tagDictionaryJSON(const TagDictionary &tags)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto &[key, value] : tags)
        object[key] = value;
    std::string text = exifValueString(object, 0);
    // Even an empty dictionary is written as "{}", so an empty text can only mean that writing
    // failed.
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> firstExifString(const TagDictionary &tags, std::span<const std::string_view> keys)
{
    for (std::string_view key : keys)
        if (auto it = tags.find(std::string(key)); it != tags.end())
            return it->second;
    return std::nullopt;
}

std::optional<double> parseWholeDouble(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // strtod skips leading white space by itself, so it has to be refused beforehand for the whole
    // text to count as the number.
    switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return std::nullopt;
    default: break;
    }
    // A string_view need not end in a null character, which strtod_l relies on to stop.
    const std::string copy(text);
    char *end = nullptr;
    const double value = ::strtod_l(copy.c_str(), &end, cLocale());
    // Parsing must have used every character: "12mm" stops after the 2 and is refused. "1e999" is
    // used up whole and yields infinity, which firstExifNumber then filters out.
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

std::optional<double> firstExifNumber(const TagDictionary &tags, std::span<const std::string_view> keys)
{
    for (std::string_view key : keys) {
        auto it = tags.find(std::string(key));
        if (it == tags.end())
            continue;
        if (auto number = parseWholeDouble(it->second); number && std::isfinite(*number))
            return number;
    }
    return std::nullopt;
}

QString exitFailureMessage(std::string_view bytes, const QString &fallback)
{
    const std::string_view head = bytes.substr(0, std::min(bytes.size(), excerptBytes));
    // Stateless makes an incomplete sequence at the end of the excerpt an error, and
    // ConvertInitialBom keeps a leading byte order mark as a character.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    // Decoding happens as the result is turned into a QString, so hasError() has a meaning only
    // after this line.
    QString text = decoder.decode(QByteArrayView(head.data(), static_cast<qsizetype>(head.size())));
    if (decoder.hasError() || text.isEmpty())
        return fallback;
    if (bytes.size() > excerptBytes)
        text += QChar(0x2026);
    return text;
}

} // namespace quillmere
