#pragma once

#include "catalogue/PreviewRecord.h"
#include "files/CancelToken.h"
#include "files/ProjectServiceError.h"
#include "platform/PosixError.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <variant>

namespace quillmere {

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

// Measures (and, later, deletes) the generated files of the open shoot. One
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

    explicit CleanupService(QObject *parent = nullptr);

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

    // For the deletions, which report through these.
    void setIsWorking(bool value);
    void setError(std::optional<QString> value);
    void setLastMessage(std::optional<QString> value);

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
    void setSizes(CleanupSizes value);

    CleanupSizes m_sizes;
    bool m_isWorking = false;
    std::optional<QString> m_error;
    std::optional<QString> m_lastMessage;
    std::optional<QUuid> m_sizeComputationID;
};

} // namespace quillmere
