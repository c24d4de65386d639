/*
 * Holds the abstract host's destructor out of line, with default behaviour.
 */
#include "cullscreen/CullScreenHost.h"

namespace quillmere {

CullScreenHost::~CullScreenHost() = default;

} // namespace quillmere
