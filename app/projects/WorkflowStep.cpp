/*
 * Turns workflow steps into fixed words and back. Reading compares the text with what toString
 * gives for each listed step, so the words are spelled out in one place only.
 */
#include "projects/WorkflowStep.h"

namespace quillmere {

QString toString(WorkflowStep step)
{
    switch (step) {
    case WorkflowStep::scan: return QStringLiteral("scan");
    case WorkflowStep::generate: return QStringLiteral("generate");
    case WorkflowStep::cull: return QStringLiteral("cull");
    case WorkflowStep::sync: return QStringLiteral("sync");
    case WorkflowStep::cleanup: return QStringLiteral("cleanup");
    }
    return {};
}

std::optional<WorkflowStep> workflowStepFromString(const QString &text)
{
    for (WorkflowStep step : allWorkflowSteps)
        if (toString(step) == text)
            return step;
    return std::nullopt;
}

} // namespace quillmere
