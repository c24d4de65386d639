#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/PreviewRecord.h"
#include "files/CancelToken.h"
#include "files/ProjectServiceError.h"
#include "files/StorageManagerError.h"
#include "platform/PosixError.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quillmere {

class AppDatabase;
class CatalogueConnection;
class ShootRoot;

// What the working folder ".Quillmere" of a shoot holds, by kind, in bytes.
struct CleanupSizes {
    std::int64_t fullPreviews = 0;
    std::int64_t comparePreviews = 0;
    std::int64_t nativePreviews = 0;
    std::int64_t aiPreviews = 0;
    std::int64_t focusCrops = 0;
    std::int64_t otherPreviews = 0;
    std::int64_t database = 0;
    std::int64_t logs = 0;
    std::int64_t backups = 0;

    // The nine counts added, negatives as 0, stopping at the largest 64-bit value.
    std::int64_t total() const;

    friend bool operator==(const CleanupSizes &, const CleanupSizes &) = default;
};

// Why a preview-folder measurement gave no figure, beyond path refusals and
// system errors.
struct StorageMeasurementError {
    enum class Code {
        cancelled,       // the job that measured was stopped
        fileReadUnknown, // a folder could not be walked, or a file's size is unknown
    };
    Code code = Code::fileReadUnknown;
    std::filesystem::path path;

    static StorageMeasurementError cancelled() { return {Code::cancelled, {}}; }
    static StorageMeasurementError fileReadUnknown(std::filesystem::path path)
    {
        return {Code::fileReadUnknown, std::move(path)};
    }

    QString message() const;
    friend bool operator==(const StorageMeasurementError &, const StorageMeasurementError &) = default;
};

// A removal of generated files that stopped after the catalogue had already
// forgotten them: the files may still be there, the references are not.
struct PreviewCleanupFailure {
    std::variant<ProjectServiceError, PosixError> underlying;

    QString message() const;
    friend bool operator==(const PreviewCleanupFailure &, const PreviewCleanupFailure &) = default;
};

// Measures and deletes the generated files of the open shoot. One
// instance lives for the whole run, owned by the application state; its
// published state belongs to the main thread. The measurements themselves are
// static, share nothing and run on any thread: none of them follows a
// symbolic link or changes anything on disk.
class CleanupService : public QObject {
    Q_OBJECT
    Q_PROPERTY(quillmere::CleanupSizes sizes READ sizes NOTIFY sizesChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)
    Q_PROPERTY(std::optional<QString> lastMessage READ lastMessage NOTIFY lastMessageChanged)

public:
    using MeasurementError = std::variant<ProjectServiceError, PosixError, StorageMeasurementError>;
    using DeletionError = std::variant<ProjectServiceError, PosixError, StorageMeasurementError, StorageManagerError,
                                       AppDatabaseError, PreviewCleanupFailure>;

    // What the deletions do to the disk and to the shared image cache. The
    // defaults remove through the held shoot folder and leave the cache
    // alone; the application state points the cache at its own. Both are
    // called from background jobs.
    struct Operations {
        // Removes a file or folder (with everything in it) below the shoot,
        // never through a link; ENOENT when nothing is there.
        std::function<std::expected<void, PosixError>(const ShootRoot &, const std::filesystem::path &)> removeTree;
        // Empties the shared in-memory image cache.
        std::function<void()> removeAllCachedImages;
    };
    static Operations defaultOperations();

    // A deletion holds a clean-up ticket of `gate`, when given, while it works.
    explicit CleanupService(CatalogueWorkGate *gate = nullptr, QObject *parent = nullptr);

    const Operations &operations() const { return m_operations; }
    void setOperations(Operations operations) { m_operations = std::move(operations); }

    const CleanupSizes &sizes() const { return m_sizes; }
    bool isWorking() const { return m_isWorking; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<QString> &lastMessage() const { return m_lastMessage; }
    const std::optional<QUuid> &sizeComputationID() const { return m_sizeComputationID; }

    // Forgets everything of the previous shoot; a refresh still running
    // publishes nothing afterwards.
    void reset();

    // Measures the working folder of `root` in a background job and
    // publishes the breakdown, unless a newer refresh or a reset came first.
    // The future finishes on the main thread once that is decided.
    QFuture<void> refreshSizes(const std::filesystem::path &root);

    void setIsWorking(bool value);
    void setError(std::optional<QString> value);
    void setLastMessage(std::optional<QString> value);

    // ---- Deletions (main thread) --------------------------------------
    //
    // One at a time: a deletion asked for while another runs answers false
    // at once and changes nothing. Otherwise error and lastMessage are
    // cleared, the work runs in a background job, the sizes are measured
    // again, and the outcome is published (the message only once the new
    // sizes are). The future finishes on the main thread with true when the
    // deletion succeeded.

    // Every generated preview of the project. onReferencesCleared runs on
    // the main thread after a success, and after a failure that left the
    // catalogue's preview references cleared.
    QFuture<bool> deleteAllPreviews(const std::filesystem::path &root, const QString &projectID,
                                    std::shared_ptr<AppDatabase> database, std::function<void()> onReferencesCleared);
    // One tier: its catalogue columns are reset first, then its folder is
    // emptied; a removal that fails after the reset is a PreviewCleanupFailure.
    QFuture<bool> deleteNativePreviews(const std::filesystem::path &root, const QString &projectID,
                                       std::shared_ptr<AppDatabase> database);
    QFuture<bool> deleteFocusCrops(const std::filesystem::path &root, const QString &projectID,
                                   std::shared_ptr<AppDatabase> database);
    // Closes the catalogue and removes the whole working folder. While the
    // folder goes, the shoot's session lock is held again, so that no other
    // instance opens the shoot between the close and the end of the removal.
    // True only when the folder was removed; whether the catalogue was
    // closed on a failure, its writer tells.
    QFuture<bool> deleteProjectFolder(const std::filesystem::path &root, std::shared_ptr<AppDatabase> database);

    // ---- Deletion work (any thread, blocking) ---------------------------

    // Clears every preview of the project: the preview folder is measured
    // (so that a link or a special file in it stops everything), the open
    // catalogue and the catalogue on disk must both belong to projectID, the
    // references are reset in one write, then the preview folder is removed
    // and the working-folder layout made again.
    [[nodiscard]] static std::expected<void, DeletionError>
    clearProjectPreviews(const std::filesystem::path &root, const QString &projectID, AppDatabase &database,
                         const Operations &operations = defaultOperations());
    // The catalogue half of clearProjectPreviews, inside the caller's write.
    [[nodiscard]] static std::expected<void, AppDatabaseError> resetPreviewReferences(CatalogueConnection &db,
                                                                                      const std::string &projectID);
    // Removes a file or folder inside the root after the path checks;
    // nothing there is no failure.
    [[nodiscard]] static std::expected<void, std::variant<ProjectServiceError, PosixError>>
    removeItemIfPresent(const std::filesystem::path &item, const std::filesystem::path &root,
                        const Operations &operations);

    // ---- Measurements (any thread) ------------------------------------

    // The nine-part breakdown; refused, missing or unreadable items count 0.
    static CleanupSizes measureWorkingFolder(const std::filesystem::path &root);
    // Regular files below `folder`, links neither followed nor counted; 0
    // when the folder is refused by the path checks or cannot be walked.
    static std::int64_t directorySize(const std::filesystem::path &folder, const std::filesystem::path &root);
    // The size of a plain regular file (not a link), else 0.
    static std::int64_t fileSize(const std::filesystem::path &file, const std::filesystem::path &root);

    // Bytes and files per tier of ".Quillmere/previews", or the first reason
    // the folder cannot be measured truthfully: a link or special file
    // anywhere inside it, a path that leads out of the shoot, an unreadable
    // entry, or a stop through `cancelToken`. A missing preview folder
    // measures as an empty usage. Never a partial result.
    [[nodiscard]] static std::expected<PreviewStorageUsage, MeasurementError>
    measurePreviewStorage(const std::filesystem::path &root, const CancelToken *cancelToken = nullptr);

Q_SIGNALS:
    void sizesChanged();
    void isWorkingChanged();
    void errorChanged();
    void lastMessageChanged();

private:
    using Work = std::function<std::expected<QString, DeletionError>()>;
    QFuture<bool> runCleanup(const std::filesystem::path &root, Work work, std::function<void()> onReferencesCleared);
    void setSizes(CleanupSizes value);

    Operations m_operations = defaultOperations();

    CleanupSizes m_sizes;
    bool m_isWorking = false;
    CatalogueWorkGate *m_gate = nullptr;
    CatalogueWorkTicket m_work;
    std::optional<QString> m_error;
    std::optional<QString> m_lastMessage;
    std::optional<QUuid> m_sizeComputationID;
};

} // namespace quillmere
