/*
 * Builds the XMP layer's error values and turns them into user-facing sentences. Named factories
 * fill only the fields their case uses, through the private constructor, and message() picks the
 * wording by code.
 */
#include "metadata/XMPError.h"

#include <utility>

namespace quillmere {

namespace {

// The last path component, as a file URL would name it (a trailing slash
// does not make the name empty).
QString fileName(const QString &path)
{
    // "/photos/a.xmp/" loses its trailing slash and gives "a.xmp". The size test stops the loop at
    // a lone "/".
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    // A path without a slash is returned whole, including an empty one. A lone "/" is also kept,
    // since cutting after its slash would leave nothing.
    return slash < 0 || p.size() == 1 ? p : p.mid(slash + 1);
}

} // namespace

XMPError::XMPError(Code code, QString path, QString detail, qint64 limit)
    : m_code(code), m_path(std::move(path)), m_detail(std::move(detail)), m_limit(limit)
{
}

XMPError XMPError::parseFailed(const QString &message)
{
    // The message goes into the detail; the path stays empty, as parsing is not tied to a file
    // here.
    return {Code::parseFailed, {}, message};
}
XMPError XMPError::writeFailed(const QString &path, const QString &reason)
{
    return {Code::writeFailed, path, reason};
}
XMPError XMPError::fileTooLarge(const QString &path, qint64 limitBytes)
{
    // The empty detail only holds its place so that the limit reaches the fourth parameter.
    return {Code::fileTooLarge, path, {}, limitBytes};
}
XMPError XMPError::changedExternally(const QString &path)
{
    return {Code::changedExternally, path};
}
XMPError XMPError::readOnly(const QString &path)
{
    return {Code::readOnly, path};
}
XMPError XMPError::sourceChanged(const QString &path)
{
    return {Code::sourceChanged, path};
}
XMPError XMPError::ambiguousSidecarTarget(const QString &path)
{
    return {Code::ambiguousSidecarTarget, path};
}
XMPError XMPError::unsafePath(const QString &path)
{
    return {Code::unsafePath, path};
}
XMPError XMPError::invalidUTF8()
{
    return {Code::invalidUTF8};
}
XMPError XMPError::descriptionMissing()
{
    return {Code::descriptionMissing};
}
XMPError XMPError::invalidBackupIdentifier()
{
    return {Code::invalidBackupIdentifier};
}
XMPError XMPError::invalidRating()
{
    return {Code::invalidRating};
}
XMPError XMPError::ambiguousRating()
{
    return {Code::ambiguousRating};
}

QString XMPError::message() const
{
    // Empty for the cases without a path, whose sentences do not use it.
    const QString name = fileName(m_path);
    switch (m_code) {
    case Code::parseFailed: return QStringLiteral("Could not parse XMP: ") + m_detail;
    case Code::writeFailed: return QStringLiteral("Failed to write ") + name + QStringLiteral(": ") + m_detail;
    case Code::fileTooLarge:
        // Integer division drops any remainder: 10'485'760 bytes read as 10 MB, and 1'572'864
        // would read as 1 MB.
        return QStringLiteral("Refused ") + name + QStringLiteral(": XMP exceeds the ")
            + QString::number(m_limit / 1'048'576) + QStringLiteral(" MB safety limit.");
    case Code::changedExternally:
        return QStringLiteral("Refused to overwrite ") + name + QStringLiteral(" because it changed in another app.");
    case Code::readOnly: return QStringLiteral("Refused to overwrite read-only XMP file ") + name + QStringLiteral(".");
    case Code::sourceChanged:
        return QStringLiteral("Refused XMP sync for ") + name
            + QStringLiteral(" because the RAW no longer matches the latest scan. Rescan before syncing.");
    case Code::ambiguousSidecarTarget:
        return QStringLiteral("Refused ambiguous XMP destination ") + name
            + QStringLiteral(" because its ownership or existing sidecar is ambiguous.");
    // Gives the full path, unlike the other cases, because the location itself is the reason for
    // the refusal.
    case Code::unsafePath: return QStringLiteral("Refused XMP access outside the open project: ") + m_path;
    case Code::invalidUTF8: return QStringLiteral("XMP content is not valid UTF-8.");
    case Code::descriptionMissing: return QStringLiteral("XMP file has no rdf:Description element.");
    case Code::invalidBackupIdentifier:
        return QStringLiteral("Refused an XMP backup with invalid or mismatched metadata.");
    case Code::invalidRating: return QStringLiteral("XMP contains an invalid rating value.");
    case Code::ambiguousRating: return QStringLiteral("XMP contains more than one rating value.");
    }
    // Reached only by a code outside the enum. Without a default label, compilers can warn when a
    // new code has no sentence.
    return {};
}

} // namespace quillmere
