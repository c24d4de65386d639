/*
 * Turns bytes and pairs of strings into SHA-256 hex text, and builds preview file names from that
 * text and a cleaned source name. Both path functions combine shortPairHash with sanitizedFileStem
 * and put the result to ProjectPaths::pathGuard; previewFilePath hands a refusal back as an error,
 * while focusCropFilePath falls back to a plainer name. No state is kept between calls.
 */
#include "catalogue/Digest.h"

#include "files/ProjectPaths.h"
#include "platform/Sha256.h"

#include <QList>

namespace quillmere {

QString digestHex(QByteArrayView digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    QString text;
    text.reserve(digest.size() * 2);
    for (char byte : digest) {
        // char may be signed, and a negative byte would shift to a negative index into digits. As
        // unsigned, 0xa7 gives 10 and 7, so "a7".
        const auto value = static_cast<unsigned char>(byte);
        text += QLatin1Char(digits[value >> 4]);
        text += QLatin1Char(digits[value & 0x0f]);
    }
    return text;
}

QString shortHash(QByteArrayView data)
{
    // 16 bytes make 32 digits. The digest is a temporary that lives until the full expression
    // ends, so the view stays valid while digestHex reads it.
    return digestHex(QByteArrayView(Sha256::of({data})).first(16));
}

QString pairHash(const QString &a, const QString &b)
{
    // Without the separator the pairs ("ab", "c") and ("a", "bc") would both hash "abc".
    return digestHex(Sha256::of({a.toUtf8(), QByteArrayView("|", 1), b.toUtf8()}));
}

QString shortPairHash(const QString &a, const QString &b)
{
    return pairHash(a, b).left(32);
}

QString safeFileNameCharacter(char32_t scalar)
{
    const bool safe = (scalar >= U'0' && scalar <= U'9') || (scalar >= U'A' && scalar <= U'Z')
        || (scalar >= U'a' && scalar <= U'z') || scalar == U'-' || scalar == U'.' || scalar == U'_';
    return safe ? QString(QLatin1Char(static_cast<char>(scalar))) : QStringLiteral("_");
}

QString sanitizedFileStem(const std::filesystem::path &sourcePath)
{
    const std::filesystem::path name = sourcePath.filename();
    const std::string stem = name.stem().native();
    // Scalars, not UTF-16 units, so a character stored as a surrogate pair becomes one "_" and not
    // two.
    const QList<uint> scalars = QString::fromUtf8(stem.data(), static_cast<qsizetype>(stem.size())).toUcs4();
    QString sanitized;
    for (qsizetype i = 0; i < scalars.size() && i < 96; ++i)
        sanitized += safeFileNameCharacter(static_cast<char32_t>(scalars[i]));
    // The cut to 96 comes before the trim, so dots at either end still use up places. A name such
    // as ".." comes out empty and becomes "image".
    qsizetype begin = 0;
    qsizetype end = sanitized.size();
    while (begin < end && sanitized[begin] == QLatin1Char('.'))
        ++begin;
    while (end > begin && sanitized[end - 1] == QLatin1Char('.'))
        --end;
    sanitized = sanitized.mid(begin, end - begin);
    return sanitized.isEmpty() ? QStringLiteral("image") : sanitized;
}

std::expected<std::filesystem::path, ProjectServiceError> previewFilePath(const std::filesystem::path &folder,
                                                                          const std::filesystem::path &root,
                                                                          const QString &a, const QString &b,
                                                                          const std::filesystem::path &sourcePath)
{
    // At most 32 + 1 + 96 + 4 = 133 characters, all ASCII after the cleaning.
    const QString fileName =
        shortPairHash(a, b) + QLatin1Char('_') + sanitizedFileStem(sourcePath) + QStringLiteral(".jpg");
    const std::filesystem::path path = folder / fileName.toStdString();
    if (auto guarded = ProjectPaths::pathGuard(path, root); !guarded)
        return std::unexpected(guarded.error());
    return path;
}

std::filesystem::path focusCropFilePath(const std::filesystem::path &root, const QString &projectID,
                                        const QString &relativePath, const std::filesystem::path &filename)
{
    const std::filesystem::path folder = ProjectPaths::previewTierFolderPath(root, PreviewStorageTier::focus);
    const QString digest = shortPairHash(projectID, relativePath);
    const std::filesystem::path named =
        folder / (digest + QLatin1Char('_') + sanitizedFileStem(filename) + QStringLiteral(".jpg")).toStdString();
    // The fallback keeps the digest, so photographs whose names are refused still get separate
    // files.
    if (!ProjectPaths::pathGuard(named, root))
        return folder / (digest + QStringLiteral("_image.jpg")).toStdString();
    return named;
}

} // namespace quillmere
