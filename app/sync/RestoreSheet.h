#pragma once

#include "sync/XMPSyncRecords.h"

#include <QDialog>
#include <QFuture>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace quillmere {

class AppDatabase;
class SyncHost;
class XMPSyncService;

// Lists the sidecar backups of the open shoot and puts one back over its
// live sidecar. The listing, every check and the restore belong to the sync
// service; the sheet guards each call with the open shoot and the
// catalogue-work gate, and drops answers that arrive after the shoot was
// closed or replaced. Window-modal over the Sync page.
class RestoreSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 760;
    static constexpr int sheetHeight = 520;

    RestoreSheet(SyncHost &host, XMPSyncService &service, QWidget *parent = nullptr);
    ~RestoreSheet() override;

    // Lists the backups again; does nothing while no shoot is open, it is
    // closing, or catalogue work is refused. The future finishes once the
    // answer is applied or dropped (at once when nothing started).
    QFuture<void> reload();
    // Restores one backup, then lists again; the future finishes after both.
    QFuture<void> restoreEntry(const BackupEntry &entry);

    // "2025-03-04T10-20-30Z" as "2025-03-04 10:20:30Z"; anything without a
    // date and a time part unchanged.
    static QString displayTimestamp(const std::string &timestamp);

    const std::vector<BackupEntry> &entries() const { return m_entries; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    const std::optional<BackupEntry> &lastRestored() const { return m_lastRestored; }
    bool hasReloadTask() const { return m_reloadTask != nullptr; }

    // Parts, for tests: the "Restore" button of each row, in order.
    QList<QPushButton *> restoreButtons() const;
    QPushButton *doneButton() const { return m_done; }

protected:
    void hideEvent(QHideEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct ReloadTask;

    void refresh();
    void rebuildList();
    void refreshButtons();
    bool stillCurrent(const std::filesystem::path &root, const std::shared_ptr<AppDatabase> &database) const;

    SyncHost &m_host;
    XMPSyncService &m_service;
    std::vector<BackupEntry> m_entries;
    bool m_isLoading = true;
    std::optional<QString> m_lastError;
    std::optional<BackupEntry> m_lastRestored;
    std::shared_ptr<ReloadTask> m_reloadTask;
    bool m_shownOnce = false;

    QPushButton *m_done = nullptr;
    QStackedWidget *m_area = nullptr;
    QWidget *m_loading = nullptr;
    QWidget *m_empty = nullptr;
    QWidget *m_listPage = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QLabel *m_errorLine = nullptr;
    QLabel *m_restoredLine = nullptr;
};

} // namespace quillmere
