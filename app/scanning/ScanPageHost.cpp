/*
 * Holds the out-of-line destructor of the abstract Scan page host.
 */
#include "scanning/ScanPageHost.h"

namespace quillmere {

ScanPageHost::~ScanPageHost() = default;

} // namespace quillmere
