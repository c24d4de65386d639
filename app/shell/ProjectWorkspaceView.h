#pragma once

#include "projects/WorkflowStep.h"
#include "shell/WorkflowStepButton.h"

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>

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
class ProjectWorkspaceModel;
class QMLabelButton;
class QMSymbolButton;
class UnsavedDecisionsSheet;

// The screen of an open project: a sidebar naming the shoot, listing the
// five workflow steps and offering the storage manager, the shortcut sheet
// and closing; and a detail column with the offline banner, the notice left
// by the opening and the current step's page. Its model decides which steps
// may be chosen while work runs and closes the project in order; the view
// keeps the offline flag fresh and asks about unsaved decisions first.
class ProjectWorkspaceView : public QWidget {
    Q_OBJECT
public:
    static constexpr int sidebarMinimumWidth = 210;
    static constexpr int sidebarIdealWidth = 230;
    static constexpr int sidebarMaximumWidth = 260;

    // Each step shows the page `pages` builds for it, or its empty state;
    // `pages` outlives the view.
    ProjectWorkspaceView(AppState &appState, const PageRegistry &pages, QWidget *parent = nullptr);
    ~ProjectWorkspaceView() override;

    AppState &appState() const { return m_app; }
    // What decides which steps and Close may be pressed, and closes.
    const ProjectWorkspaceModel &model() const { return *m_model; }

    bool showHelp() const { return m_showHelp; }
    void setShowHelp(bool show);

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

    AppState &m_app;
    const PageRegistry &m_pages;
    // Goes with this view's members, before its pages: work the pages end
    // as they go reaches no half-destroyed view through it.
    std::unique_ptr<ProjectWorkspaceModel> m_model;
    bool m_showHelp = false;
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
