/*
 * Keeps a factory and a page life for a step in two maps that registration writes and erases
 * together, so a step has both entries or neither.
 */
#include "shell/PageRegistry.h"

namespace quillmere {

void PageRegistry::registerStepPage(WorkflowStep step, StepPageFactory factory, PageLife life)
{
    // An empty std::function tests false; if stored, hasStepPage would report a page and
    // makeStepPage would throw on calling it.
    if (factory) {
        m_stepPages[step] = std::move(factory);
        m_pageLives[step] = life;
    } else {
        m_stepPages.erase(step);
        m_pageLives.erase(step);
    }
}

PageRegistry::PageLife PageRegistry::stepPageLife(WorkflowStep step) const
{
    const auto it = m_pageLives.find(step);
    return it == m_pageLives.end() ? PageLife::perVisit : it->second;
}

bool PageRegistry::hasStepPage(WorkflowStep step) const
{
    return m_stepPages.contains(step);
}

QWidget *PageRegistry::makeStepPage(WorkflowStep step, AppState &appState) const
{
    const auto it = m_stepPages.find(step);
    return it == m_stepPages.end() ? nullptr : it->second(appState);
}

void PageRegistry::setStorageManagerSheetFactory(SheetFactory factory)
{
    m_storageSheet = std::move(factory);
}

} // namespace quillmere
