#pragma once

#include "projects/WorkflowStep.h"

#include <functional>
#include <map>

class QDialog;
class QWidget;

namespace quillmere {

class AppState;

// The pages other folders build for the main window: the page of each
// workflow step and the storage manager's sheet. The application owns one
// and hands it to the windows it builds; each page's own code puts itself
// in. One per application rather than one per process, so that two
// applications (or a test's own workspace) never see each other's pages.
class PageRegistry {
public:
    // Builds the page of a workflow step each time the step is shown.
    using StepPageFactory = std::function<QWidget *(AppState &)>;
    // Builds the storage manager's sheet; the sheet lowers
    // AppState::showStorageManager when it closes.
    using SheetFactory = std::function<QDialog *(AppState &, QWidget *parent)>;

    // How long the page of a step lives in the workspace: built anew on every
    // visit, or built on the first visit and kept, with all its state, while
    // the workspace (the one open project) lasts.
    enum class PageLife { perVisit, perProject };

    // Puts a real page in for a step (replacing any earlier one); an empty
    // factory takes it out. Steps without a page show their empty state.
    void registerStepPage(WorkflowStep step, StepPageFactory factory, PageLife life = PageLife::perVisit);
    bool hasStepPage(WorkflowStep step) const;
    PageLife stepPageLife(WorkflowStep step) const;
    // A new page for the step, or null when none is registered.
    QWidget *makeStepPage(WorkflowStep step, AppState &appState) const;

    // Without one the storage manager shows its own sheet; tests put others in.
    void setStorageManagerSheetFactory(SheetFactory factory);
    const SheetFactory &storageManagerSheetFactory() const { return m_storageSheet; }

private:
    std::map<WorkflowStep, StepPageFactory> m_stepPages;
    std::map<WorkflowStep, PageLife> m_pageLives;
    SheetFactory m_storageSheet;
};

} // namespace quillmere
