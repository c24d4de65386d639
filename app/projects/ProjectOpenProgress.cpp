/*
 * Converts opening stages to integers and back, searching the stage list so an unknown number
 * yields none.
 */
#include "projects/ProjectOpenProgress.h"

namespace quillmere {

int rawValue(ProjectOpenStage stage)
{
    return static_cast<int>(stage);
}

std::optional<ProjectOpenStage> projectOpenStageFromRawValue(int raw)
{
    for (ProjectOpenStage stage : allProjectOpenStages)
        if (rawValue(stage) == raw)
            return stage;
    return std::nullopt;
}

} // namespace quillmere
