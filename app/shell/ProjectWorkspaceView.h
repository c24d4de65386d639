#pragma once

#include "projects/WorkflowStep.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <map>

class QLabel;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QVBoxLayout;

namespace quillmere {

class AppState;
class HelpSheet;
class PageRegistry;
class PathTextView;
class QMLabelButton;
class QMSymbolButton;
class UnsavedDecisionsSheet;

// One row of the workspace sidebar: the step's symbol and title, with a
// selection bar and a soft accent background while it is the current step.
class WorkflowStepButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr qreal cornerRadius = 9;
    static constexpr int padding = 12;

    WorkflowStepButton(WorkflowStep step, QWidget *parent = nullptr);

    WorkflowStep step() const { return m_step; }
    bool isSelected() const { return isChecked(); }
    void setSelected(bool selected);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void nextCheckState() override {}
    void focusInEvent(QFocusEvent *event) override;

private:
    WorkflowStep m_step;
    bool m_keyboardFocus = false;
};

// The screen of an open project: a sidebar naming the shoot, listing the
// five workflow steps and offering the storage manager, the shortcut sheet
// and closing; and a detail column with the offline banner, the notice left
// by the opening and the current step's page. It decides which steps may be
// chosen while work runs, keeps the offline flag fresh and closes the
// project in order.
class ProjectWorkspaceView : public QWidget {
    Q_OBJECT
public:
    static constexpr int sidebarMinimumWidth = 210;
    static constexpr int sidebarIdealWidth = 230;
    static constexpr int sidebarMaximumWidth = 260;
    // How often a close looks whether the preview run has ended.
    static constexpr int previewServiceWaitIntervalMs = 20;

    static QString stepTitle(WorkflowStep step);
    static QString stepSymbol(WorkflowStep step);

    // What the busy rule reads, in the order it checks it.
    struct BusyState {
        bool scanServiceRunning = false;
        bool scanProgressRunning = false;
        bool previewServiceRunning = false;
        bool previewProgressRunning = false;
        bool syncServiceSyncing = false;
        bool cleanupServiceWorking = false;
        qint64 coreCatalogWorkCount = 0;
        bool isManagingStorage = false;
        bool isClosingProject = false;
        // Of the catalogue work, the rating and flag decisions waiting for
        // the catalogue; closing asks about them rather than wait unasked.
        qint64 decisionsWaiting = 0;
    };
    static bool isBusy(const BusyState &state);
    // Busy with anything but decisions waiting for the catalogue.
    static bool isBusyBesidesDecisions(BusyState state);
    // Whether step `step` may be chosen while `current` is shown.
    static bool isStepEnabled(WorkflowStep step, WorkflowStep current, bool optionalWork, bool busy, bool closing);

    // Each step shows the page `pages` builds for it, or its empty state;
    // `pages` outlives the view.
    ProjectWorkspaceView(AppState &appState, const PageRegistry &pages, QWidget *parent = nullptr);
    ~ProjectWorkspaceView() override;

    AppState &appState() const { return m_app; }
    BusyState busyState() const;
    bool isBusy() const { return isBusy(busyState()); }
    bool isStepEnabled(WorkflowStep step) const;
    bool isCloseEnabled() const;

    bool showHelp() const { return m_showHelp; }
    void setShowHelp(bool show);
    bool isClosingProject() const { return m_isClosingProject; }

    // Ends the work on this shoot: stops and waits for every job that could
    // still touch it, then closes the catalogue and clears the project
    // state. Runs once at a time; returns at once. With ratings or flags not
    // yet saved it first asks, in a sheet, and goes on once they are saved
    // or given up.
    void closeProject();
    UnsavedDecisionsSheet *unsavedDecisionsSheet() const;

    // The last component of the shoot folder, or the product name.
    QString windowTitleText() const;

    // Parts, for tests.
    WorkflowStepButton *stepButton(WorkflowStep step) const;
    QMLabelButton *storageButton() const { return m_storageButton; }
    QMLabelButton *helpButton() const { return m_helpButton; }
    QMLabelButton *closeButton() const { return m_closeButton; }
    QWidget *offlineBanner() const { return m_offlineBanner; }
    QWidget *noticeBanner() const { return m_noticeBanner; }
    QStackedWidget *stepStack() const { return m_stack; }
    QWidget *stepPage() const { return m_page; }
    WorkflowStep shownStep() const { return m_shownStep; }
    HelpSheet *helpSheet() const;
    // The status line under the shoot's name, as shown now.
    QLabel *shootStatusLabel() const;

Q_SIGNALS:
    void windowTitleTextChanged(const QString &title);
    void showHelpChanged(bool show);
    // The close ran to its end; the project state is reset.
    void projectClosed();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makeSidebar();
    QWidget *makeDetail();
    void showStep(WorkflowStep step);
    void refreshEnablement();
    void refreshShoot();
    void refreshOfflineBanner();
    void refreshNoticeBanner();
    void refreshClosingLook();
    void onProgressRunning();

    AppState &m_app;
    const PageRegistry &m_pages;
    bool m_showHelp = false;
    bool m_isClosingProject = false;
    bool m_hasClosed = false;
    bool m_scanWasRunning = false;
    bool m_previewWasRunning = false;
    bool m_shownOnce = false;

    std::map<WorkflowStep, WorkflowStepButton *> m_stepButtons;
    QMLabelButton *m_storageButton = nullptr;
    QMLabelButton *m_helpButton = nullptr;
    QMLabelButton *m_closeButton = nullptr;
    PathTextView *m_shootName = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_offlineStatus = nullptr;
    QVBoxLayout *m_detailLayout = nullptr;
    QWidget *m_offlineBanner = nullptr;
    QWidget *m_noticeBanner = nullptr;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_page = nullptr;
    // Pages kept between visits, by step, once built.
    std::map<WorkflowStep, QPointer<QWidget>> m_keptPages;
    WorkflowStep m_shownStep = WorkflowStep::scan;
    QPointer<HelpSheet> m_helpSheet;
    QPointer<UnsavedDecisionsSheet> m_unsavedSheet;
};

} // namespace quillmere
