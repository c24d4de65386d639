/*
 * Defines the abstract host's destructor out of line, with nothing to release.
 */
#include "handoff/RatingsTransferHost.h"

namespace quillmere {

RatingsTransferHost::~RatingsTransferHost() = default;

} // namespace quillmere
