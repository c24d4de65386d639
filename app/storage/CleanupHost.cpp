/*
 * Holds the out-of-line destructor of the abstract host interface.
 */
#include "storage/CleanupHost.h"

namespace quillmere {

CleanupHost::~CleanupHost() = default;

} // namespace quillmere
