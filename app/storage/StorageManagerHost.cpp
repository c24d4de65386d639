/*
 * Defines the host interface's virtual destructor out of line.
 */
#include "storage/StorageManagerHost.h"

namespace quillmere {

StorageManagerHost::~StorageManagerHost() = default;

} // namespace quillmere
