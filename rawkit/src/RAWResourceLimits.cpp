/*
 * Renders the resource limits as a map of strings, the numbers in plain decimal, with one fixed
 * text entry that says what the memory limit does and does not cover.
 */
#include "quillmere/rawkit/RAWResourceLimits.h"

namespace quillmere::rawkit {

std::map<std::string, std::string> RAWResourceLimits::details()
{
    return {
        {"inputByteLimit", std::to_string(inputBytes)},
        {"pixelLimit", std::to_string(pixels)},
        {"edgeLimit", std::to_string(edge)},
        {"librawAllocationLimitMiB", std::to_string(rawAllocationMiB)},
        {"cropEdgeLimit", std::to_string(cropEdge)},
        {"cpuLimitSeconds", std::to_string(cpuSeconds)},
        {"wallLimitSeconds", std::to_string(wallSeconds)},
        {"memoryLimitScope", "LibRaw allocation guard, not total process RSS"},
    };
}

} // namespace quillmere::rawkit
