#include "sync/SyncHost.h"

namespace quillmere {

SyncHost::~SyncHost() = default;

} // namespace quillmere
