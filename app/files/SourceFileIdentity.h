#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

struct stat;

namespace quillmere {

// A file's modification time at the full resolution the file system keeps.
using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

FileTime fileTimeFromStat(const struct stat &st);
FileTime fileTimeFromDateTime(const QDateTime &dateTime);
QDateTime dateTimeFromFileTime(FileTime time);

// Whether a photograph on disk is still the file the catalogue describes: its
// length, its content modification time and a fingerprint of sampled bytes.
struct SourceFileIdentity {
    qint64 size = 0;
    FileTime modifiedAt{};
    QString hashShort; // 32 lower-case hexadecimal characters

    friend bool operator==(const SourceFileIdentity &, const SourceFileIdentity &) = default;

    // Held against what the catalogue stored: a usable stored size (1 or more)
    // must be equal, and only then a stored time must be within 0.001 s; a
    // stored, non-empty fingerprint must be equal. Nothing usable stored matches.
    bool matches(std::optional<qint64> storedSize, std::optional<FileTime> storedModifiedAt,
                 const std::optional<QString> &storedHashShort) const;
    bool matches(std::optional<qint64> storedSize, const std::optional<QDateTime> &storedModifiedAt,
                 const std::optional<QString> &storedHashShort) const;

    // Any catalogue row with fileSize, modifiedAt and hashShort fields.
    template <class Record>
    bool matches(const Record &record) const
    {
        return matches(record.fileSize, record.modifiedAt, record.hashShort);
    }
};

// Why a file could not be fingerprinted, beyond path refusals and system errors.
struct FileReadError {
    enum class Code {
        fileReadInvalidFileName, // not a regular file (a folder, socket, device...)
        fileReadUnknown,         // changed while it was being read
    };
    Code code = Code::fileReadUnknown;
    std::filesystem::path path;

    QString message() const;
    friend bool operator==(const FileReadError &, const FileReadError &) = default;
};

// The path below root, as the catalogue stores it: root (one trailing "/"
// dropped) followed by "/" is removed from the front; the root itself gives the
// empty text; any other path comes back unchanged. Exact comparison, no
// normalising: pass both in the same form.
QString rootRelativePath(const QString &path, const QString &rootPath);
std::string rootRelativePath(const std::string &path, const std::string &rootPath);

} // namespace quillmere
