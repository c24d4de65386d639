#pragma once

#include "files/ProjectServiceError.h"
#include "platform/PosixError.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

struct stat;

namespace quillmere {

class ShootRoot;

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

// Why the identity of a file could not be read.
using SourceIdentityError = std::variant<ProjectServiceError, PosixError, FileReadError>;

// Reads the identity of a regular file below root now. Refuses files outside
// root or reached through a link (the path guard's errors); a file that is
// not regular fails with fileReadInvalidFileName, one that changes while it
// is sampled with fileReadUnknown; open and read failures are the system's.
// Reads at most three 64 KiB samples, so it is cheap on any size.
// betweenLooks, when given, runs after the samples are read and before the
// file is looked at again, so a change at that moment can be provoked.
[[nodiscard]] std::expected<SourceFileIdentity, SourceIdentityError>
readSourceIdentity(const std::filesystem::path &file, const std::filesystem::path &root,
                   const std::function<void()> &betweenLooks = {});

// The same for a file below the held root (absolute below it, or relative),
// reached beneath its descriptor: no link in any component is followed, and
// nothing outside the shoot is read whatever is renamed meanwhile.
[[nodiscard]] std::expected<SourceFileIdentity, SourceIdentityError>
readSourceIdentity(const ShootRoot &root, const std::filesystem::path &file,
                   const std::function<void()> &betweenLooks = {});

// The same reading of the entry name of the open folder dirfd (AT_FDCWD with
// a path works too), without following a link and without the path guard:
// what a walk that holds the folder open uses. file is the path errors name.
// afterSamples runs once the samples are read, before the file is looked at
// again. listedRegular says a folder listing has just classified the entry as
// a regular file, which then stands in for the look before opening. head,
// when given, is shown the first sample (the file's first bytes, up to 64
// KiB) and the file's size as they are hashed, so that a caller can learn
// what they hold without reading them again.
[[nodiscard]] std::expected<SourceFileIdentity, SourceIdentityError>
sourceIdentityAt(int dirfd, const char *name, std::string_view file,
                 const std::function<std::expected<void, SourceIdentityError>()> &afterSamples,
                 bool listedRegular = false,
                 const std::function<void(std::span<const std::uint8_t>, qint64)> &head = {});

// The path below root, as the catalogue stores it: root (one trailing "/"
// dropped) followed by "/" is removed from the front; the root itself gives the
// empty text; any other path comes back unchanged. Exact comparison, no
// normalising: pass both in the same form.
QString rootRelativePath(const QString &path, const QString &rootPath);
std::string rootRelativePath(const std::string &path, const std::string &rootPath);

} // namespace quillmere
