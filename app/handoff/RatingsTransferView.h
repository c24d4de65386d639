#pragma once

// The Lightroom Classic route of the Sync step: sends the shoot's stars to
// the local handoff channel the plug-in reads, shows what was last sent and
// what the plug-in reported back, and saves the same ratings as a file.

#include "handoff/RatingsHandoff.h"
#include "handoff/RatingsTransferController.h"

#include <QFuture>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class ActivityIndicatorView;
class LightroomLauncher;
class QMDisclosureGroup;
class QMProminentButton;
class QMSwitch;
class RatingsTransferHost;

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

    // The host's busy check, given again whenever it changes.
    void setBlocked(bool blocked);

    // The operations behind the controls; the controller does the work.
    // startTransfer asks for the export folder first, and returns at once;
    // the futures finish on the main thread once the outcome is published or
    // dropped (at once when the start was refused).
    QFuture<void> startTransfer(bool toFile);
    void cancelTransfer() { m_controller->cancelTransfer(); }
    QFuture<void> refreshStatus() { return m_controller->refreshStatus(); }
    void openLightroomClassic();
    void showHandoffFolder();
    void revealExportedFile();

    // "Name · Last import: …" or "Name · Undo reported: …".
    static QString receiptLine(const RatingsHandoff::Receipt &receipt);
    // "Last sent: 1,234 ratings · <date>".
    static QString lastSentLine(const RatingsHandoff::Snapshot &snapshot);
    // Seconds since 2001-01-01 UTC in the abbreviated date and short time
    // style of the user's locale and time zone.
    static QString formattedDate(double secondsSinceReferenceDate);

    // Page state, for the host and tests.
    bool blocked() const { return m_blocked; }
    bool includeZeros() const { return m_controller->includeZeros(); }
    bool working() const { return m_controller->working(); }
    const std::optional<std::filesystem::path> &exportedPath() const { return m_controller->exportedPath(); }
    const std::optional<QString> &exportError() const { return m_controller->exportError(); }
    bool handoffSendFailed() const { return m_controller->handoffSendFailed(); }
    const std::optional<RatingsHandoff::Status> &handoffStatus() const { return m_controller->handoffStatus(); }
    const std::optional<QString> &statusError() const { return m_controller->statusError(); }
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

    bool m_blocked;
    RatingsTransferServices m_services;
    // A child of the page: its transfer's ticket lives on the host.
    RatingsTransferController *m_controller;
    std::optional<QString> m_launchError;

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
