#include "shell/PageRegistry.h"

namespace quillmere {

void PageRegistry::registerStepPage(WorkflowStep step, StepPageFactory factory)
{
    if (factory)
        m_stepPages[step] = std::move(factory);
    else
        m_stepPages.erase(step);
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
