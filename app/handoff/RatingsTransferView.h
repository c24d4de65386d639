#pragma once

// The Lightroom Classic route of the Sync step: sends the shoot's stars to
// the local handoff channel the plug-in reads, shows what was last sent and
// what the plug-in reported back, and saves the same ratings as a file.

#include "catalogue/AppDatabaseError.h"
#include "catalogue/ProjectRecord.h"
#include "files/CancelToken.h"
#include "files/ExclusiveFileWriter.h"
#include "handoff/RatingsHandoff.h"
#include "handoff/RatingsTransfer.h"

#include <QFuture>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QLabel;
class QPushButton;
class QThreadPool;
class QVBoxLayout;

namespace quillmere {

class ActivityIndicatorView;
class AppDatabase;
class LightroomLauncher;
class QMDisclosureGroup;
class QMProminentButton;
class QMSwitch;
class RatingsTransferHost;

// Whatever a transfer can fail with, each with its own sentence.
using RatingsTransferError = std::variant<RatingsTransfer::Failure, OperationCancelled, AppDatabaseError, PosixError,
                                          RatingsTransfer::DecodingError, ExclusiveFileWriter::IncompleteCreation>;

// The window, application and file-manager actions the page reaches for,
// replaceable by tests.
struct RatingsTransferServices {
    // Opens a window scene by its identifier ("lightroom-plugin-setup").
    std::function<void(const QString &windowID)> openWindow;
    // Never null.
    LightroomLauncher *launcher = nullptr;
    // Shows an item selected in the file manager.
    std::function<void(const std::filesystem::path &)> reveal;
    // The folder the user picks for an exported file; none when dismissed.
    std::function<std::optional<std::filesystem::path>(QWidget *parent)> chooseExportFolder;

    // The system's launcher, the file manager and a folder dialog; no window
    // opener.
    static RatingsTransferServices defaults();
};

// The fallback panel after a failed send or an unreadable channel status.
class RatingsHandoffRecoveryView : public QWidget {
    Q_OBJECT
public:
    RatingsHandoffRecoveryView(bool blocked, std::function<void()> exportAction, QWidget *parent = nullptr);

    void setBlocked(bool blocked);
    QPushButton *exportButton() const { return m_exportButton; }

private:
    QPushButton *m_exportButton;
    std::function<void()> m_export;
};

class RatingsTransferView : public QWidget {
    Q_OBJECT
public:
    static constexpr char pluginSetupWindowID[] = "lightroom-plugin-setup";

    RatingsTransferView(RatingsTransferHost &host, bool blocked, std::filesystem::path supportPath,
                        std::optional<RatingsHandoff::Status> initialStatus, RatingsTransferServices services,
                        QWidget *parent = nullptr);
    ~RatingsTransferView() override;

    // The host's busy check, given again whenever it changes.
    void setBlocked(bool blocked);

    // The operations behind the controls. startTransfer returns at once; the
    // futures finish on the main thread once the outcome is published or
    // dropped (at once when the start was refused).
    QFuture<void> startTransfer(bool toFile);
    void cancelTransfer();
    QFuture<void> refreshStatus();
    void openLightroomClassic();
    void showHandoffFolder();
    void revealExportedFile();

    // The background body of a transfer: the channel's transfer.json after a
    // send (no destination), the new file after an export.
    [[nodiscard]] static std::expected<std::filesystem::path, RatingsTransferError>
    runTransfer(const ProjectRecord &project, const std::filesystem::path &root, AppDatabase &database,
                bool includeZeros, const CancelToken &cancel, const std::optional<std::filesystem::path> &destination,
                const std::filesystem::path &supportPath);

    // Encodes the document into folder/Quillmere-<exportID>.quillmere-ratings.json,
    // never replacing a file of that name.
    [[nodiscard]] static std::expected<std::filesystem::path, RatingsTransferError>
    writeRatingsFile(const RatingsTransfer::Document &document, const std::filesystem::path &folder);

    // Where transfers and status reads run: a pool of their own.
    static QThreadPool &jobPool();

    // "Name · Last import: …" or "Name · Undo reported: …".
    static QString receiptLine(const RatingsHandoff::Receipt &receipt);
    // "Last sent: 1,234 ratings · <date>".
    static QString lastSentLine(const RatingsHandoff::Snapshot &snapshot);
    // Seconds since 2001-01-01 UTC in the abbreviated date and short time
    // style of the user's locale and time zone.
    static QString formattedDate(double secondsSinceReferenceDate);

    // Page state, for the host and tests.
    bool blocked() const { return m_blocked; }
    bool includeZeros() const { return m_includeZeros; }
    bool working() const { return m_working; }
    const std::optional<std::filesystem::path> &exportedPath() const { return m_exportedPath; }
    const std::optional<QString> &exportError() const { return m_exportError; }
    bool handoffSendFailed() const { return m_handoffSendFailed; }
    const std::optional<RatingsHandoff::Status> &handoffStatus() const { return m_handoffStatus; }
    const std::optional<QString> &statusError() const { return m_statusError; }
    const std::optional<QString> &launchError() const { return m_launchError; }

    // Parts, for tests.
    QMSwitch *zeroStarSwitch() const { return m_zeroSwitch; }
    QMProminentButton *sendButton() const { return m_sendButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    QPushButton *setupButton() const { return m_setupButton; }
    QPushButton *openLightroomButton() const { return m_openLightroomButton; }
    QPushButton *refreshButton() const { return m_refreshButton; }
    QPushButton *exportButton() const { return m_exportButton; }
    QPushButton *showFolderButton() const { return m_showFolderButton; }
    QPushButton *revealExportButton() const { return m_revealExportButton; }
    QMDisclosureGroup *fileTransferGroup() const { return m_fileGroup; }
    QMDisclosureGroup *sharingGroup() const { return m_sharingGroup; }
    RatingsHandoffRecoveryView *recoveryView() const { return m_recovery; }
    QWidget *statusBlock() const { return m_statusBlock; }
    // The red lines in the order they show.
    QList<QLabel *> messageLines() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *buildContent();
    void refreshControls();
    void rebuildStatusBlock();
    void revealSendOutcome();
    void appeared();
    QFuture<void> publishOutcome(bool toFile, const std::shared_ptr<AppDatabase> &database,
                                 const std::string &projectID,
                                 std::expected<std::filesystem::path, RatingsTransferError> outcome);

    RatingsTransferHost &m_host;
    bool m_blocked;
    std::filesystem::path m_supportPath;
    RatingsTransferServices m_services;

    bool m_includeZeros = false;
    bool m_working = false;
    std::shared_ptr<CancelToken> m_cancellation;
    std::optional<std::filesystem::path> m_exportedPath;
    std::optional<QString> m_exportError;
    bool m_handoffSendFailed = false;
    std::optional<RatingsHandoff::Status> m_handoffStatus;
    std::optional<QString> m_statusError;
    QUuid m_refreshID = QUuid::createUuid();
    std::optional<QString> m_launchError;

    // The project whose status the page shows, to tell a change of project.
    std::optional<std::string> m_shownProjectID;
    bool m_onScreen = false;

    QMSwitch *m_zeroSwitch = nullptr;
    QMProminentButton *m_sendButton = nullptr;
    ActivityIndicatorView *m_progress = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_setupButton = nullptr;
    QPushButton *m_openLightroomButton = nullptr;
    QPushButton *m_refreshButton = nullptr;
    QPushButton *m_exportButton = nullptr;
    QPushButton *m_showFolderButton = nullptr;
    QPushButton *m_revealExportButton = nullptr;
    QMDisclosureGroup *m_fileGroup = nullptr;
    QMDisclosureGroup *m_sharingGroup = nullptr;
    QWidget *m_statusBlock = nullptr;
    QVBoxLayout *m_statusLayout = nullptr;
    QLabel *m_exportErrorLine = nullptr;
    QLabel *m_statusErrorLine = nullptr;
    QLabel *m_warningLine = nullptr;
    QLabel *m_launchErrorLine = nullptr;
    RatingsHandoffRecoveryView *m_recovery = nullptr;
    QWidget *m_exportedBlock = nullptr;
};

} // namespace quillmere
