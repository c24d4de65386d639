#pragma once

#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/ProjectRecord.h"
#include "catalogue/RatingRecord.h"
#include "files/ExclusiveFileWriter.h"
#include "files/ShootRoot.h"
#include "files/SourceFileIdentity.h"
#include "sync/XMPSyncRecords.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class QThreadPool;

namespace quillmere {

class AppDatabase;
class CatalogueConnection;

// The sidecars the photographs of some folders have, found by listing each
// folder once beneath the shoot's root: (standardised folder, "|", name
// without its last extension) to the ".xmp" names (any letter case) there.
class XMPSidecarIndex {
public:
    static XMPSidecarIndex build(const ShootRoot &root, const std::vector<std::filesystem::path> &sources);

    // The sidecar to read or create for source: an existing item under one of
    // base.xmp, name.xmp, base.XMP, name.XMP (in that order, a link counts as
    // existing), else one the index holds for the folder and base name, else
    // base.xmp. Never fails.
    std::filesystem::path sidecarPath(const ShootRoot &root, const std::filesystem::path &source) const;

private:
    std::unordered_map<std::string, std::vector<std::string>> m_names;
};

// The points of a sidecar replacement a test can stop at, in their order:
// the sidecar found still as read, the new contents written to the temporary
// file, those contents flushed, and the moment before the replacement itself.
enum class SidecarReplaceStep { compared, written, synchronized, replacing };

// The system calls a sidecar replacement makes, replaceable so that a test
// can record their order and stop the write at each step. Each reports
// failure the system's way: a negative result with the reason in errno.
struct SidecarReplaceOperations {
    // renameat2 within one folder: RENAME_EXCHANGE, then 0 for the fallback.
    std::function<int(int folder, const char *from, const char *to, unsigned flags)> rename;
    // fsync(2): of the new contents, and of the folder once they are in place.
    std::function<int(int fd)> synchronize;
    // Called as the replacement reaches each step; nothing by default.
    std::function<void(SidecarReplaceStep)> reached;

    static SidecarReplaceOperations defaults();
};

// Writes the ratings of a shoot into the XMP sidecars beside its RAW files,
// backs up every sidecar before changing it, lists and restores the backups.
// One instance lives as long as the application; its published state belongs
// to the main thread. Its four operations run one at a time as background
// jobs, each holding a sidecar ticket of the work gate from its admission
// until its outcome is applied or dropped; one admitted before a project
// closed publishes nothing.
//
// Every file below the shoot is reached beneath a descriptor of its root
// (ShootRoot), never through a link; the path checks in front give the
// refusals their messages.
class XMPSyncService : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<quillmere::XMPSyncSummary> summary READ summary NOTIFY summaryChanged)
    Q_PROPERTY(std::optional<quillmere::XMPSyncResult> lastResult READ lastResult NOTIFY lastResultChanged)
    Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY isSyncingChanged)
    Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)

public:
    using OneWrite = XMPSyncOneWrite;

    static constexpr qint64 sidecarSizeLimit = 33'554'432;
    static constexpr qint64 readChunk = 65'536;
    static constexpr int backupListingLimit = 100'000;
    static constexpr int drainIntervalMs = 20;

    XMPSyncService(ExclusiveFileWriter::Operations fileCreationOperations, CatalogueWorkGate &gate,
                   QObject *parent = nullptr);
    ~XMPSyncService() override;

    const std::optional<XMPSyncSummary> &summary() const { return m_summary; }
    const std::optional<XMPSyncResult> &lastResult() const { return m_lastResult; }
    const std::vector<XMPSyncIssue> &recordedIssues() const { return m_recordedIssues; }
    bool isSyncing() const { return m_isSyncing; }
    const std::optional<QString> &error() const { return m_error; }
    const ExclusiveFileWriter::Operations &fileCreationOperations() const { return m_fileCreationOperations; }

    // Accepts work again for a newly opened project, with nothing published.
    void reset();
    // Stops accepting work; finishes (on the main thread) once no admitted
    // operation is left.
    QFuture<void> drain();

    // The four operations. Each does nothing while another runs or after a
    // drain; each future finishes on the main thread once the outcome is
    // published or dropped.
    // The summary reads the sidecars beneath root, the open project's folder.
    QFuture<void> prepareSummary(const ProjectRecord &project, std::shared_ptr<AppDatabase> database,
                                 const std::filesystem::path &root);
    QFuture<void> sync(const ProjectRecord &project, std::shared_ptr<AppDatabase> database,
                       const std::filesystem::path &root);
    QFuture<std::vector<BackupEntry>> listBackups(const std::filesystem::path &root,
                                                  std::shared_ptr<AppDatabase> database);
    QFuture<void> restore(const BackupEntry &entry, const std::filesystem::path &root,
                          std::shared_ptr<AppDatabase> database);

    // ---- Background bodies (no published state) -------------------------

    [[nodiscard]] static std::expected<std::pair<XMPSyncSummary, std::vector<XMPSyncIssue>>, XMPSyncError>
    computeSummary(const CatalogueWorkTicket &operation, AppDatabase &database, const ProjectRecord &project,
                   const std::filesystem::path &root);

    // Runs after each photograph's sidecar step, before its catalogue write.
    using SidecarStepHook = std::function<void(const ImageRecord &)>;

    [[nodiscard]] static std::expected<XMPSyncResult, XMPSyncError>
    runSync(const CatalogueWorkTicket &operation, AppDatabase &database, const ProjectRecord &project,
            const std::filesystem::path &root, const ExclusiveFileWriter::Operations &fileCreationOperations,
            const SidecarStepHook &afterSidecarStep = {},
            const SidecarReplaceOperations &replaceOperations = SidecarReplaceOperations::defaults());

    struct WorkList {
        std::vector<std::pair<ImageRecord, RatingRecord>> items;
        std::set<std::string> sharedTargets;
    };
    [[nodiscard]] static std::expected<WorkList, AppDatabaseError> loadWorkList(CatalogueConnection &db,
                                                                                const std::string &projectID);

    // True when the rating changed during the run.
    [[nodiscard]] static std::expected<bool, AppDatabaseError>
    recordSyncOutcome(CatalogueConnection &db, const ImageRecord &image, const RatingRecord &snapshot,
                      const std::expected<OneWrite, XMPSyncError> &outcome, Timestamp runStart,
                      SyncLogRecord &logEntry);

    [[nodiscard]] static std::expected<OneWrite, XMPSyncError>
    syncImage(const ShootRoot &root, const ImageRecord &image, const RatingRecord &rating,
              const std::filesystem::path &backupFolder, const std::string &backupTimestamp,
              const XMPSidecarIndex *index, const ExclusiveFileWriter::Operations &fileCreationOperations,
              const SidecarReplaceOperations &replaceOperations = SidecarReplaceOperations::defaults());

    [[nodiscard]] static std::expected<void, XMPError> verifySourceIdentity(const ShootRoot &root,
                                                                            const std::filesystem::path &source,
                                                                            const SourceFileIdentity &expected);

    // -1 for a reject, else the stars limited to 0...5.
    static int desiredRating(const RatingRecord &rating);

    // The catalogue row still describes the file: size, time within 2 ms, fingerprint.
    static bool identityMatchesRecord(const SourceFileIdentity &identity, const ImageRecord &image);

    [[nodiscard]] static std::vector<BackupEntry>
    loadBackupEntries(const std::filesystem::path &root, AppDatabase &database, const CatalogueWorkTicket &operation);
    // images must be sorted by id.
    static std::optional<ImageRecord> resolveBackupImage(const std::vector<ImageRecord> &images,
                                                         const std::string &prefix);

    struct RestoreOutcome {
        SyncLogRecord record;
        std::optional<QString> warning;
    };
    static RestoreOutcome
    restoreBackup(const CatalogueWorkTicket &operation, const BackupEntry &entry, AppDatabase &database,
                  const std::filesystem::path &root,
                  const SidecarReplaceOperations &replaceOperations = SidecarReplaceOperations::defaults());
    [[nodiscard]] static std::expected<std::vector<ImageRecord>, AppDatabaseError>
    findImageByIdPrefix(CatalogueConnection &db, const std::string &prefix);
    [[nodiscard]] static std::expected<std::vector<ImageRecord>, AppDatabaseError>
    fetchProjectImages(CatalogueConnection &db, const std::string &projectID);
    // The live sidecar a backup restores onto.
    [[nodiscard]] static std::expected<std::filesystem::path, XMPSyncError>
    validateBackupEntry(const ShootRoot &root, const std::filesystem::path &source, const std::string &originalXMPName);
    [[nodiscard]] static std::expected<void, AppDatabaseError>
    recordRestore(CatalogueConnection &db, const SyncLogRecord &record, const ImageRecord &image,
                  const std::optional<RatingRecord> &snapshot, std::optional<int> restoredRating);

    // ---- Sidecar files and backup names (any thread, no state) ----------

    // Identifiers of the RAW photographs whose sidecar location another
    // photograph can claim too.
    static std::set<std::string> sharedSidecarKeys(const std::vector<ImageRecord> &images);

    // The file's bytes, read from one descriptor opened without following a
    // link and checked to be a regular file within the size limit.
    [[nodiscard]] static std::expected<QByteArray, XMPSyncError> readSidecar(const ShootRoot &root,
                                                                             const std::filesystem::path &sidecar);
    [[nodiscard]] static std::expected<void, XMPSyncError> requireRegularFile(const ShootRoot &root,
                                                                              const std::filesystem::path &sidecar);
    // Replaces the sidecar only while it still holds expected, with one
    // descriptor of its folder from the first look to the end: a temporary
    // sibling is written and flushed, the sidecar compared again and at once
    // exchanged for it; what the exchange took out must be what was read, or
    // it goes back and the write is refused. Where the file system cannot
    // exchange, the second comparison is followed by a plain rename. The
    // folder is flushed last.
    [[nodiscard]] static std::expected<void, XMPSyncError>
    replaceSidecar(const ShootRoot &root, const std::filesystem::path &sidecar, const QByteArray &expected,
                   const QByteArray &replacement,
                   const SidecarReplaceOperations &operations = SidecarReplaceOperations::defaults());
    // Whether name is one of the temporary files our writes make beside a
    // sidecar or backup: ".quillmere-", an upper-case UUID, ".tmp".
    static bool isTemporaryFileName(std::string_view name);
    // Removes the plain files of that name that a killed write left in each
    // folder below the root; a link or anything else stays, and a folder
    // reached through a link is not looked into.
    static void removeLeftTemporaryFiles(const ShootRoot &root, const std::vector<std::filesystem::path> &folders);
    [[nodiscard]] static std::expected<void, XMPSyncError>
    createSidecar(const ShootRoot &root, const QByteArray &contents, const std::filesystem::path &sidecar,
                  const ExclusiveFileWriter::Operations &operations);
    // Writes a backup exclusively and flushes its folder, so the copy is on
    // disk before the sidecar it saves is touched.
    [[nodiscard]] static std::expected<void, XMPSyncError>
    createBackup(const ShootRoot &root, const QByteArray &contents, const std::filesystem::path &backup,
                 const ExclusiveFileWriter::Operations &operations);
    static bool isReadOnlyFailure(const XMPSyncError &error);
    static std::string sanitizedSidecarName(const std::string &name);
    [[nodiscard]] static std::expected<std::string, XMPError>
    backupFileName(const std::string &timestamp, const std::string &identifier, const std::string &sidecarName);
    static std::filesystem::path uniqueBackupPath(const ShootRoot &root, const std::string &backupName,
                                                  const std::filesystem::path &backupFolder);
    // Whether anything, a link too, is at path below the root; a folder on
    // the way that cannot be opened counts as nothing there.
    static bool itemExists(const ShootRoot &root, const std::filesystem::path &path);
    // Photographs whose recorded extension marks a JPEG, never given sidecars.
    static bool isJPEG(const ImageRecord &image);
    // The backup folder of a shoot.
    static std::filesystem::path backupFolderPath(const std::filesystem::path &root);
    // Now as 2026-05-02T14-03-27Z.
    static std::string backupTimestamp(Timestamp time);

Q_SIGNALS:
    void summaryChanged();
    void lastResultChanged();
    void recordedIssuesChanged();
    void isSyncingChanged();
    void errorChanged();

private:
    void setSummary(std::optional<XMPSyncSummary> value);
    void setLastResult(std::optional<XMPSyncResult> value);
    void setRecordedIssues(std::vector<XMPSyncIssue> value);
    void setIsSyncing(bool value);
    void setError(std::optional<QString> value);

    // Steps 1 to 4 of the admission: the operation's ticket, shared by its
    // job and the step that applies its outcome; null when refused.
    std::shared_ptr<CatalogueWorkTicket> admit();

    std::optional<XMPSyncSummary> m_summary;
    std::optional<XMPSyncResult> m_lastResult;
    std::vector<XMPSyncIssue> m_recordedIssues;
    bool m_isSyncing = false;
    std::optional<QString> m_error;
    CatalogueWorkGate &m_gate;
    ExclusiveFileWriter::Operations m_fileCreationOperations;
    std::unique_ptr<QThreadPool> m_pool;
};

} // namespace quillmere
