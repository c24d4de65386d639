#pragma once

#include "storage/CleanupController.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class CleanupHost;
class CleanupService;
class QMPage;

// The Clean Up page: how much space the open shoot's working folder takes,
// by kind, and the deletions of this one project, each confirmed first. It
// measures and deletes nothing itself: the cleanup service does, and its
// controller runs each confirmed deletion.
class CleanupView : public QWidget {
    Q_OBJECT
public:
    using PendingAction = CleanupAction;
    static QString identifier(PendingAction action) { return CleanupController::identifier(action); }

    CleanupView(CleanupHost &host, CleanupService &service, QWidget *parent = nullptr);
    ~CleanupView() override;

    // True while any work runs that a deletion must not overlap.
    bool isBusy() const { return m_controller->isBusy(); }

    // The deletion awaiting confirmation, whose dialog is shown meanwhile.
    const std::optional<PendingAction> &pendingAction() const { return m_pendingAction; }
    void setPendingAction(std::optional<PendingAction> action);
    // The confirmation dialog while one is shown.
    QMessageBox *confirmationDialog() const { return m_dialog; }

    // The confirm button's action, which the controller runs or silently
    // refuses.
    void start(PendingAction action) { (void)m_controller->start(action); }

    // The rows as shown, for tests: the "Remove…" or "Delete project…"
    // button of an action (null when the row is not shown), and the value
    // shown for a storage row's label (empty when the row is not shown).
    QPushButton *actionButton(PendingAction action) const;
    QString storageValue(const QString &label) const;
    QString totalText() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuildSummary();
    void rebuildActions();
    void refreshTexts();
    void refreshEnablement();
    void showConfirmation(PendingAction action);
    QWidget *storageRow(const QString &label, std::int64_t bytes, bool total = false);
    QWidget *actionRow(const QString &symbol, const QString &title, const QString &detail, PendingAction action);

    CleanupHost &m_host;
    CleanupService &m_service;
    CleanupController *m_controller;
    std::optional<PendingAction> m_pendingAction;
    QPointer<QMessageBox> m_dialog;

    QMPage *m_page = nullptr;
    QVBoxLayout *m_summary = nullptr;
    QVBoxLayout *m_actions = nullptr;
    QLabel *m_total = nullptr;
    QLabel *m_lastMessage = nullptr;
    QLabel *m_error = nullptr;
};

} // namespace quillmere
