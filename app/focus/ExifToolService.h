#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Group-qualified tag names ("EXIF:Make") to text values of at most
// exifValueCharacterLimit characters, in UTF-8.
using TagDictionary = std::map<std::string, std::string>;

inline constexpr std::size_t exifValueCharacterLimit = 65'536;

// Why reading tags with ExifTool gave none.
struct ExifToolError {
    enum class Code {
        launchFailed,        // detail: why the program could not be started
        nonZeroExit,         // status, detail: excerpt of standard error
        decodeFailed,        // detail: excerpt of standard output
        binaryNotFound,      //
        timedOut,            //
        outputLimitExceeded, //
        cancelled,           // the caller stopped the run
    };
    Code code = Code::launchFailed;
    std::int32_t status = 0;
    QString detail;

    static ExifToolError launchFailed(QString reason) { return {Code::launchFailed, 0, std::move(reason)}; }
    static ExifToolError nonZeroExit(std::int32_t status, QString excerpt)
    {
        return {Code::nonZeroExit, status, std::move(excerpt)};
    }
    static ExifToolError decodeFailed(QString excerpt) { return {Code::decodeFailed, 0, std::move(excerpt)}; }
    static ExifToolError binaryNotFound() { return {Code::binaryNotFound, 0, {}}; }
    static ExifToolError timedOut() { return {Code::timedOut, 0, {}}; }
    static ExifToolError outputLimitExceeded() { return {Code::outputLimitExceeded, 0, {}}; }
    static ExifToolError cancelled() { return {Code::cancelled, 0, {}}; }

    QString message() const;
    friend bool operator==(const ExifToolError &, const ExifToolError &) = default;
};

// Runs the exiftool program to read a photograph's tags as JSON. Holds no
// state beyond what it is made with, so runs may go on from any number of
// threads at once; each has its own process, pipes and reading.
class ExifToolService {
public:
    static constexpr std::uint64_t defaultTimeoutNanoseconds = 15'000'000'000;
    static constexpr std::size_t defaultMaxOutputBytes = 4'194'304;

    // The runner of the application, with the program found when it was
    // first asked for; finding it again takes a restart.
    static ExifToolService &shared();

    explicit ExifToolService(std::optional<std::filesystem::path> binary,
                             std::uint64_t timeoutNanoseconds = defaultTimeoutNanoseconds,
                             std::size_t maxOutputBytes = defaultMaxOutputBytes);

    // The bundled copy, when there is one, else the first of the usual
    // places where a file exists (whether it may be run is not asked).
    static std::optional<std::filesystem::path> locateBinary(const std::filesystem::path &bundled,
                                                             std::span<const std::filesystem::path> usualPlaces);
    // The same over share/quillmere/exiftool/exiftool and the usual places.
    static std::optional<std::filesystem::path> locateBinary();
    static std::span<const std::filesystem::path> usualPlaces();

    const std::optional<std::filesystem::path> &cachedBinary() const { return m_cachedBinary; }
    std::uint64_t timeoutNanoseconds() const { return m_timeoutNanoseconds; }
    std::size_t maxOutputBytes() const { return m_maxOutputBytes; }
    bool isAvailable() const { return m_cachedBinary.has_value(); }

    // The command line after the program's name: "-j", "-G", "-n", "-" and
    // each tag name in order, then the photograph's path.
    static std::vector<std::string> arguments(const std::filesystem::path &file, std::span<const std::string> tags);

    // Runs the program on the photograph and gives the tags of the first
    // object of its JSON array. isCancelled is asked before the start and
    // while the child runs; true stops it and fails with cancelled.
    [[nodiscard]] std::expected<TagDictionary, ExifToolError>
    readTags(const std::filesystem::path &file, std::span<const std::string> tags,
             const std::function<bool()> &isCancelled = {}) const;

private:
    std::optional<std::filesystem::path> m_cachedBinary;
    std::uint64_t m_timeoutNanoseconds;
    std::size_t m_maxOutputBytes;
};

// JSON nested deeper than this is refused rather than parsed.
inline constexpr int jsonNestingLimit = 256;

// Parses a whole JSON text, refusing anything malformed or nested deeper
// than jsonNestingLimit; never throws.
std::optional<nlohmann::json> parseJSON(std::string_view text);

// One JSON object as a tag dictionary: every value as exifValueString, cut
// to exifValueCharacterLimit characters.
TagDictionary exifToolTagDictionary(const nlohmann::json &object);
// The text of one JSON value: strings as they are, numbers in decimal,
// Booleans as 1 and 0, arrays their elements' texts joined by single spaces
// (empty beyond a depth of 32), objects as compact JSON with sorted keys.
std::string exifValueString(const nlohmann::json &value, int depth);
// Every value cut to its first exifValueCharacterLimit characters
// (user-perceived characters, not bytes).
TagDictionary capExifValues(TagDictionary tags);
std::string capExifValue(std::string value);
// The dictionary as one compact JSON object of strings with sorted keys, a
// "/" written as "\/"; none when it cannot be written.
std::optional<std::string> tagDictionaryJSON(const TagDictionary &tags);

// The value of the first candidate present (an empty value included).
std::optional<std::string> firstExifString(const TagDictionary &tags, std::span<const std::string_view> keys);
// For each candidate in order, the first value that reads whole as a finite
// number; values that do not are passed over.
std::optional<double> firstExifNumber(const TagDictionary &tags, std::span<const std::string_view> keys);
// The whole text as one number in the C locale's syntax (hexadecimal too),
// nothing before or after it; infinities and NaN included.
std::optional<double> parseWholeDouble(std::string_view text);

// The first 4096 bytes as strict UTF-8, with "…" when there was more; the
// fallback when they do not decode or are empty.
QString exitFailureMessage(std::string_view bytes, const QString &fallback);

} // namespace quillmere
