#pragma once

#include "files/StorageManagerError.h"
#include "platform/PosixError.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

namespace quillmere {

// What a registry access or a stored-project check fails with: one of the
// storage manager's refusals, or a file-system error passed on unchanged.
using ProjectRegistryError = std::variant<StorageManagerError, PosixError>;

// Seconds since 2001-01-01 00:00:00 UTC, the reference date the registry file
// stores its times in (fractions kept).
using ReferenceTime = double;
ReferenceTime referenceTimeNow();
QDateTime dateTimeFromReferenceTime(ReferenceTime time);
ReferenceTime referenceTimeFromDateTime(const QDateTime &dateTime);

// One shoot the application knows about: where its folder is, how to
// recognise the folder again and which catalogue it holds.
struct StoredProject {
    QUuid id;
    QString projectID;
    QString rootPath;
    std::optional<QString> volumeID;
    std::uint64_t folderID = 0;
    ReferenceTime lastOpenedAt = 0;
    std::optional<qint64> previewBytes;
    std::optional<ReferenceTime> checkedAt;
    bool pendingCleanup = false;
    std::optional<QString> lastCleanupError;
    std::optional<QByteArray> folderBookmark;

    bool operator==(const StoredProject &) const = default;

    // A new entry for the folder at `folderPath`, read from disk: its path
    // made absolute, clean and free of symbolic links, its volume and file
    // number. The bookmark, when asked for, is made from the path as given.
    [[nodiscard]] static std::expected<StoredProject, ProjectRegistryError>
    init(const QString &projectID, const QString &folderPath, bool includeBookmark);

    // Checks that the stored folder is still the same folder on disk.
    [[nodiscard]] std::expected<void, ProjectRegistryError> verify() const;

    // The canonical 36-character upper-case form the registry file uses.
    QString idText() const;
};

} // namespace quillmere
