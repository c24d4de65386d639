#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class AppDatabase;
class CleanupHost;
class CleanupService;
class QMPage;

// The Clean Up page: how much space the open shoot's working folder takes,
// by kind, and the deletions of this one project, each confirmed first. It
// measures and deletes nothing itself: the cleanup service does, and the
// page decides when a deletion may start, holds the catalogue-work gate for
// its whole length, stops focus work before it, checks again that the same
// project and catalogue are open when it is about to run, and afterwards
// forgets and closes the project whose working folder went, or re-opens it.
class CleanupView : public QWidget {
    Q_OBJECT
public:
    enum class PendingAction { previews, nativePreviews, focusCrops, everything };
    static QString identifier(PendingAction action);

    CleanupView(CleanupHost &host, CleanupService &service, QWidget *parent = nullptr);
    ~CleanupView() override;

    // True while any work runs that a deletion must not overlap.
    bool isBusy() const;

    // The deletion awaiting confirmation, whose dialog is shown meanwhile.
    const std::optional<PendingAction> &pendingAction() const { return m_pendingAction; }
    void setPendingAction(std::optional<PendingAction> action);
    // The confirmation dialog while one is shown.
    QMessageBox *confirmationDialog() const { return m_dialog; }

    // The confirm button's action: re-checks, takes the gate, stops focus
    // work and then performs. A refusal is silent.
    void start(PendingAction action);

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
