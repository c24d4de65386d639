#pragma once

#include "storage/StoredProject.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quillmere {

class QMMetric;
class StorageManagerHost;
class StorageManagerService;
struct ProjectStorageItem;
class VolumeMountWatcher;

// The Storage Manager sheet: every known shoot with its preview space, and
// the searches, relocations and clearing runs of the storage-manager
// service, each clearing confirmed first. It holds no storage logic: it
// shows the service's published state and starts its operations. While the
// service works the sheet cannot be dismissed.
class StorageManagerView : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 910;
    static constexpr int sheetHeight = 650;

    // The projects of one confirmed clearing, copied when the button was pressed.
    struct CleanupRequest {
        QUuid id;
        std::vector<StoredProject> projects;
    };

    // What a folder chooser shows: its accept button and its message.
    struct ChooserTexts {
        QString prompt;
        QString message;
    };
    // Asks for one folder; none when cancelled.
    using FolderChooser = std::function<std::optional<std::filesystem::path>(QWidget *parent, const ChooserTexts &)>;

    StorageManagerView(StorageManagerService &service, StorageManagerHost &host, QWidget *parent = nullptr);
    ~StorageManagerView() override;

    // Tests choose folders without a dialog.
    void setFolderChooser(FolderChooser chooser) { m_chooser = std::move(chooser); }

    // Derived from the service's rows on every redraw.
    std::vector<StoredProject> pendingProjects() const;
    // Bytes of the rows without an issue, absent and negative counts as 0,
    // stopping at the largest 64-bit value.
    static std::int64_t availablePreviewBytes(const std::vector<ProjectStorageItem> &items);
    // The name shown for a project: the last component of its folder.
    static QString projectName(const QString &rootPath);
    // The confirmation's title for a request.
    static QString confirmationTitle(const CleanupRequest &request);

    // The request awaiting confirmation, whose alert is shown meanwhile.
    const std::optional<CleanupRequest> &confirmation() const { return m_confirmation; }
    void setConfirmation(std::optional<CleanupRequest> request);
    QMessageBox *confirmationDialog() const { return m_dialog; }

    // The buttons' actions, for tests as for the buttons.
    void findProjects();
    void locateProject(const StoredProject &project);

    // Escape and the window's close: refused while the service works.
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuildRows();
    void refreshState();
    QWidget *makeRow(const ProjectStorageItem &item);
    std::optional<std::filesystem::path> chooseFolder(const ChooserTexts &texts);

    StorageManagerService &m_service;
    StorageManagerHost &m_host;
    FolderChooser m_chooser;
    std::optional<CleanupRequest> m_confirmation;
    QPointer<QMessageBox> m_dialog;
    VolumeMountWatcher *m_volumes = nullptr;
    bool m_refreshedOnShow = false;

    QPushButton *m_done = nullptr;
    QMMetric *m_known = nullptr;
    QMMetric *m_available = nullptr;
    QMMetric *m_pending = nullptr;
    QPushButton *m_find = nullptr;
    QPushButton *m_refresh = nullptr;
    QPushButton *m_retry = nullptr;
    QPushButton *m_clearAll = nullptr;
    QWidget *m_progress = nullptr;
    QLabel *m_progressText = nullptr;
    QPushButton *m_stop = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_message = nullptr;
};

} // namespace quillmere
