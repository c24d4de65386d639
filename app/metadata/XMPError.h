#pragma once

#include <QString>
#include <QtGlobal>

namespace quillmere {

// Failures of the XMP layer: the packet codec, the sidecar file operations,
// the sync run and the restore. The path is the file concerned, where a case
// has one.
class XMPError {
public:
    enum class Code {
        parseFailed,
        writeFailed,
        fileTooLarge,
        changedExternally,
        readOnly,
        sourceChanged,
        ambiguousSidecarTarget,
        unsafePath,
        invalidUTF8,
        descriptionMissing,
        invalidBackupIdentifier,
        invalidRating,
        ambiguousRating,
    };

    static XMPError parseFailed(const QString &message);
    static XMPError writeFailed(const QString &path, const QString &reason);
    static XMPError fileTooLarge(const QString &path, qint64 limitBytes);
    static XMPError changedExternally(const QString &path);
    static XMPError readOnly(const QString &path);
    static XMPError sourceChanged(const QString &path);
    static XMPError ambiguousSidecarTarget(const QString &path);
    static XMPError unsafePath(const QString &path);
    static XMPError invalidUTF8();
    static XMPError descriptionMissing();
    static XMPError invalidBackupIdentifier();
    static XMPError invalidRating();
    static XMPError ambiguousRating();

    Code code() const { return m_code; }
    // The file concerned; empty for the cases that carry none.
    const QString &path() const { return m_path; }
    // The parse message of parseFailed or the reason of writeFailed.
    const QString &detail() const { return m_detail; }
    // The byte limit of fileTooLarge; 0 otherwise.
    qint64 limit() const { return m_limit; }

    // The one user-facing sentence.
    QString message() const;

    bool operator==(const XMPError &) const = default;

private:
    XMPError(Code code, QString path = {}, QString detail = {}, qint64 limit = 0);

    Code m_code;
    QString m_path;
    QString m_detail;
    qint64 m_limit;
};

} // namespace quillmere
