#pragma once

#include "handoff/RatingsTransferView.h"
#include "metadata/SyncRoute.h"
#include "sync/RestoreSheet.h"
#include "sync/XMPSyncRecords.h"

#include <QFuture>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class QMPage;
class QMProminentButton;
class SyncHandoffGuide;
class SyncController;
class SyncHost;
class SyncIssuesView;
class SyncSegmentedPicker;
class XMPSyncService;

// The page of the Sync step: where the ratings go next and how, then one
// route: the Lightroom plug-in page hosted here, or the sidecar route drawn
// from the sync service's published state (summary, the save action, the
// last result, the issues, the guide for the next application and the way
// into the restore sheet). It owns no sidecar logic: its controller decides
// when to ask the service for a summary or a run, and keeps those requests
// from overlapping other work of the application.
class SyncView : public QWidget {
    Q_OBJECT
public:
    // transferServices: what the hosted Lightroom route reaches for.
    SyncView(SyncHost &host, XMPSyncService &service, RatingsTransferServices transferServices,
             QWidget *parent = nullptr);
    ~SyncView() override;

    // True while any work runs that a summary, a run or a restore must not
    // overlap, including the page's own.
    bool isBusy() const;
    const SyncRoute &route() const { return m_route; }
    bool preparing() const;

    // Both return at once; the futures finish on the main thread when the
    // job has ended and given back its catalogue work (at once when refused).
    QFuture<void> refreshSummary();
    QFuture<void> startSync();

    // The issues on show: the last run's when there is one, else those
    // earlier runs recorded.
    const std::vector<XMPSyncIssue> &shownIssues() const;
    SyncHandoffReadiness handoffReadiness() const;
    static SyncHandoffReadiness handoffReadiness(bool busy, const std::optional<XMPSyncSummary> &summary,
                                                 const std::optional<QString> &error,
                                                 const std::vector<XMPSyncIssue> &issues);

    // Parts, for tests; null when not shown.
    SyncSegmentedPicker *destinationPicker() const { return m_destinationPicker; }
    QAbstractButton *methodCard(SyncMethod method) const;
    RatingsTransferView *transferView() const { return m_transfer; }
    QWidget *xmpRoute() const { return m_xmpRoute; }
    QPushButton *prepareButton() const;
    QPushButton *saveButton() const;
    QPushButton *refreshButton() const;
    QPushButton *useLightroomPluginButton() const;
    QPushButton *restoreButton() const { return m_restoreButton; }
    QWidget *resultPanel() const;
    SyncIssuesView *issuesView() const { return m_issues; }
    SyncHandoffGuide *handoffGuide() const { return m_guide; }
    QLabel *errorLabel() const { return m_error; }
    RestoreSheet *restoreSheet() const { return m_restoreSheet; }
    // The value of a summary or result row by its label; empty when absent.
    QString rowValue(const QString &label) const;
    // The star labels in the order shown.
    QStringList starLabels() const;

    // Presents the restore sheet.
    void showRestore();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void routeTriggered();
    void rebuildChooser();
    void rebuildRouteContent();
    void rebuildSummary();
    void rebuildResult();
    void rebuildIssues();
    void refreshGuide();
    void refreshError();
    void refreshBusy();
    void switchRoute();

    SyncHost &m_host;
    XMPSyncService &m_service;
    RatingsTransferServices m_transferServices;
    SyncController *m_controller;
    SyncRoute m_route;
    bool m_triggered = false;

    QMPage *m_page = nullptr;
    QWidget *m_chooser = nullptr;
    QVBoxLayout *m_chooserLayout = nullptr;
    SyncSegmentedPicker *m_destinationPicker = nullptr;
    QWidget *m_methodCards = nullptr;
    QVBoxLayout *m_routeLayout = nullptr;
    RatingsTransferView *m_transfer = nullptr;
    std::optional<std::string> m_transferProjectID;
    QWidget *m_xmpRoute = nullptr;
    QVBoxLayout *m_summaryLayout = nullptr;
    QVBoxLayout *m_resultLayout = nullptr;
    QVBoxLayout *m_issuesLayout = nullptr;
    QVBoxLayout *m_guideLayout = nullptr;
    SyncIssuesView *m_issues = nullptr;
    SyncHandoffGuide *m_guide = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_restoreButton = nullptr;
    QPointer<RestoreSheet> m_restoreSheet;
};

} // namespace quillmere
