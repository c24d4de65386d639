/*
 * Defines the abstract host's destructor, which does no work of its own.
 */
#include "projects/ProjectHost.h"

namespace quillmere {

ProjectHost::~ProjectHost() = default;

} // namespace quillmere
