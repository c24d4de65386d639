#pragma once

#include "projects/WorkflowStep.h"

#include <QObject>

namespace quillmere {

class AppState;

// What the workspace of an open project decides, apart from what it shows:
// which steps may be chosen and whether Close may be pressed while work
// runs (both asked of the catalogue-work gate), the opening's notice making
// way for a run that starts, and the close itself, which stops and waits for
// every job that could still touch the shoot, then closes the catalogue and
// clears the project state. Main thread only.
class ProjectWorkspaceModel : public QObject {
    Q_OBJECT
public:
    // How often a close looks whether the preview run has ended.
    static constexpr int previewServiceWaitIntervalMs = 20;

    // Whether step `step` may be chosen while `current` is shown.
    static bool isStepEnabled(WorkflowStep step, WorkflowStep current, bool optionalWork, bool busy, bool closing);

    explicit ProjectWorkspaceModel(AppState &app, QObject *parent = nullptr);
    ~ProjectWorkspaceModel() override;

    // Work runs that holds the other steps back.
    bool isBusy() const;
    bool isStepEnabled(WorkflowStep step) const;
    // Close may be pressed: no close under way or asked about, and nothing
    // runs that holds it back. Decisions waiting for the catalogue do not:
    // the close asks about them.
    bool isCloseEnabled() const;

    // This workspace's close is under way.
    bool isClosingProject() const { return m_isClosingProject; }
    // A close may begin: none runs, none has run, none is being asked about.
    bool mayClose() const { return !m_isClosingProject && !m_hasClosed && !m_askingToClose; }
    // The photographer is being asked about decisions not yet saved before
    // a close; Close waits for the answer.
    void setAskingToClose(bool asking);

    // Ends the work on this shoot, once per workspace; returns at once. The
    // close belongs to the application state: it runs to its end even if
    // this model goes meanwhile, and nothing cancels it once under way.
    void closeProject();

Q_SIGNALS:
    // An answer of isBusy, isStepEnabled, isCloseEnabled or
    // isClosingProject may have changed.
    void changed();
    // The close ran to its end; the project state is reset.
    void projectClosed();

private:
    void onProgress();

    AppState &m_app;
    bool m_isClosingProject = false;
    bool m_hasClosed = false;
    bool m_askingToClose = false;
    bool m_scanWasRunning = false;
    bool m_previewWasRunning = false;
};

} // namespace quillmere
