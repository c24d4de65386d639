#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/ValueSets.h"
#include "files/ExclusiveFileWriter.h"
#include "files/ProjectServiceError.h"
#include "metadata/XMPError.h"
#include "platform/PosixError.h"

#include <QMetaType>
#include <QString>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere {

class CatalogueConnection;

// An operation of the sync service that found itself superseded (the
// project closed meanwhile); its outcome is dropped, never shown.
struct XMPSyncCancelled {
    QString message() const { return QStringLiteral("The operation was cancelled."); }
    friend bool operator==(const XMPSyncCancelled &, const XMPSyncCancelled &) = default;
};

// What a sidecar operation can fail with: the XMP layer's refusals, the path
// checks' refusals, the system's file errors, an exclusive creation left
// incomplete, a catalogue failure.
using XMPSyncError = std::variant<XMPError, PosixError, ProjectServiceError, ExclusiveFileWriter::IncompleteCreation,
                                  AppDatabaseError, XMPSyncCancelled>;

QString describe(const XMPSyncError &error);

// The counts shown before a sync: what the project holds and what a run would do.
struct XMPSyncSummary {
    int totalImagesInProject = 0;
    int ratedImages = 0;
    std::map<int, int> ratedByStar; // 1...5, only values that occur
    int rejectedImages = 0;
    int pickedImages = 0;
    int xmpToCreate = 0;
    int xmpToUpdate = 0;
    int existingXMPBackupsToCreate = 0;
    int rawFilesToModify = 0;
    int pendingChanges = 0;
    int noWriteNeeded = 0;
    int sidecarConflictImages = 0;
    int jpegImageCount = 0;
    int pendingJPEGChanges = 0;

    friend bool operator==(const XMPSyncSummary &, const XMPSyncSummary &) = default;
};

// One problem of one photograph whose rating still waits for its sidecar,
// made from a sync-log row.
struct XMPSyncIssue {
    std::string id;
    std::string imagePath;
    std::optional<std::string> xmpPath;
    QString message;
    Timestamp createdAt{};
    bool isFailure = false;

    // extraFailure: the note of a catalogue write that failed after the
    // sidecar step; it makes the issue a failure.
    static XMPSyncIssue fromLogEntry(const SyncLogRecord &logEntry, const std::string &imagePath,
                                     const std::optional<QString> &extraFailure = std::nullopt);

    // The issues recorded by earlier runs of the project, newest first: one
    // per photograph still pending whose latest log row failed, whose rating
    // failed, or which has a newer change pending. Inside a catalogue read.
    [[nodiscard]] static std::expected<std::vector<XMPSyncIssue>, AppDatabaseError>
    loadRecorded(CatalogueConnection &db, const std::string &projectID);

    // The issue's text block, its time as 2026-05-02T14:03:27Z.
    static QString detailText(const XMPSyncIssue &issue);
    // The plain-text report of a list of issues.
    static QString reportText(const std::vector<XMPSyncIssue> &issues);

    friend bool operator==(const XMPSyncIssue &, const XMPSyncIssue &) = default;
};

// The outcome of one sync run.
struct XMPSyncResult {
    int created = 0;
    int updated = 0;
    int skipped = 0;
    int skippedReadOnly = 0;
    int failed = 0;
    int concurrentChanges = 0;
    int catalogUpdateFailures = 0;
    int jpegSkipped = 0;
    std::vector<SyncLogRecord> logEntries;
    std::vector<XMPSyncIssue> issues;

    friend bool operator==(const XMPSyncResult &, const XMPSyncResult &) = default;
};

// The outcome of writing one photograph's sidecar that did not fail.
struct XMPSyncOneWrite {
    SyncAction action = SyncAction::skipped;
    std::optional<std::string> xmpPath;
    std::optional<std::string> backupPath;
    std::optional<std::string> message;
    bool applied = false;

    friend bool operator==(const XMPSyncOneWrite &, const XMPSyncOneWrite &) = default;
};

// One file of the sidecar backup folder.
struct BackupEntry {
    std::filesystem::path file;
    std::string timestamp;
    std::string imageIDPrefix;
    std::string originalXMPName;
    std::int64_t fileSize = 0;
    std::optional<std::string> imageRelativePath;
    std::optional<std::string> imageFilename;

    friend bool operator==(const BackupEntry &, const BackupEntry &) = default;
};

} // namespace quillmere

Q_DECLARE_METATYPE(quillmere::XMPSyncSummary)
Q_DECLARE_METATYPE(quillmere::XMPSyncResult)
