/*
 * Gives the abstract host interface its out-of-line, defaulted destructor.
 */
#include "scanning/ShootStateHost.h"

namespace quillmere {

ShootStateHost::~ShootStateHost() = default;

} // namespace quillmere
