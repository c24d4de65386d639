/*
 * Ties a recorded JPEG to the file on disk and to its cached decodes. The cache key and the hash
 * are computed from the recorded fields alone, while validatedPath goes to the disk and compares
 * what it finds with those same fields. A changed size, time or fingerprint in the record
 * therefore gives a new key as well as a new condition for decoding.
 */
#include "catalogue/OriginalJPEGSource.h"

#include "files/ProjectPaths.h"
#include "files/SourceFileIdentity.h"
#include "platform/PathForms.h"

#include <charconv>

namespace quillmere {

namespace {

void appendPiece(std::string &key, std::string_view piece)
{
    // The length prefix marks where a piece ends: "a/b.jpg" becomes "7:a/b.jpg", so a colon or
    // digit inside a path can't be taken for a boundary.
    key += std::to_string(piece.size());
    key += ':';
    key += piece;
}

// Plain decimal with the fewest digits that read back as the same double; a
// whole number keeps a ".0".
std::string shortestDecimal(double value)
{
    char buffer[512];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, ec == std::errc{} ? end : buffer);
    // A value of 12 prints as "12" and becomes "12.0", while 12.5 already has its point. The
    // search for "n" or "i" leaves "nan" and "inf" as they are.
    if (text.find('.') == std::string::npos && text.find_first_of("ni") == std::string::npos)
        text += ".0";
    return text;
}

} // namespace

std::string OriginalJPEGSource::cacheKey() const
{
    std::string rootText = root.string();
    // Trailing slashes are dropped so that "/shoot/" and "/shoot" give one key; the size test
    // keeps a root of "/" from becoming empty.
    while (rootText.size() > 1 && rootText.back() == '/')
        rootText.pop_back();
    std::string key = "original-jpeg:";
    appendPiece(key, rootText);
    appendPiece(key, relativePath);
    appendPiece(key, std::to_string(size));
    appendPiece(key, shortestDecimal(secondsSinceReferenceDate(modifiedAt)));
    appendPiece(key, fingerprint);
    return key;
}

std::expected<std::filesystem::path, OriginalJPEGSource::ValidationError> OriginalJPEGSource::validatedPath() const
{
    auto resolved = ProjectPaths::resolveRelativePath(QString::fromStdString(relativePath), root);
    if (!resolved)
        return std::unexpected(ValidationError(resolved.error()));
    // The extension still has its leading dot, so the empty test must come before substr(1), which
    // would throw on an empty view.
    const std::string extension = resolved->extension().string();
    if (extension.empty() || !isSupportedJPEGExtension(std::string_view(extension).substr(1)))
        return std::unexpected(ValidationError(FileReadError{FileReadError::Code::fileReadInvalidFileName, *resolved}));
    auto identity = readSourceIdentity(*resolved, root);
    // The error arrives in a different variant, so visit unpacks it and wraps whichever
    // alternative it holds as a ValidationError.
    if (!identity)
        return std::unexpected(std::visit([](const auto &e) { return ValidationError(e); }, identity.error()));
    const auto difference = identity->modifiedAt - modifiedAt;
    // The tolerance holds in both directions: a file time 1 ms before or after the recorded one
    // still matches, 2 ms does not.
    const bool sameTime = difference <= std::chrono::milliseconds{1} && difference >= -std::chrono::milliseconds{1};
    if (identity->size != size || !sameTime || identity->hashShort.toStdString() != fingerprint)
        return std::unexpected(ValidationError(FileReadError{FileReadError::Code::fileReadUnknown, *resolved}));
    return *resolved;
}

const QSet<QString> &supportedJPEGExtensions()
{
    static const QSet<QString> extensions{QStringLiteral("jpg"), QStringLiteral("jpeg")};
    return extensions;
}

bool isSupportedJPEGExtension(std::string_view extension)
{
    return supportedJPEGExtensions().contains(
        QString::fromUtf8(extension.data(), qsizetype(extension.size())).toLower());
}

std::filesystem::path standardizedRootPath(const std::filesystem::path &root)
{
    return standardizedPath(root);
}

} // namespace quillmere

std::size_t
std::hash<quillmere::OriginalJPEGSource>::operator()(const quillmere::OriginalJPEGSource &source) const noexcept
{
    std::size_t seed = 0;
    // Each step mixes the running seed back in, so the result depends on the order of the fields
    // as well as their values.
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(source.root.string()));
    mix(std::hash<std::string>{}(source.relativePath));
    mix(std::hash<std::int64_t>{}(source.size));
    mix(std::hash<std::int64_t>{}(source.modifiedAt.time_since_epoch().count()));
    mix(std::hash<std::string>{}(source.fingerprint));
    return seed;
}
