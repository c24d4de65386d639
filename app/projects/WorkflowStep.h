#pragma once

#include <QString>

#include <array>
#include <optional>

namespace quillmere {

// The workspace's pages, in the order the photographer walks through them.
// Not stored: readiness chooses the step each time a shoot opens.
enum class WorkflowStep { scan, generate, cull, sync, cleanup };

inline constexpr std::array<WorkflowStep, 5> allWorkflowSteps = {
    WorkflowStep::scan, WorkflowStep::generate, WorkflowStep::cull, WorkflowStep::sync, WorkflowStep::cleanup,
};

// "scan", "generate", "cull", "sync", "cleanup"; also the step's identity.
QString toString(WorkflowStep step);
// Exact, case-sensitive; none for any other text.
std::optional<WorkflowStep> workflowStepFromString(const QString &text);

} // namespace quillmere
