#pragma once

// The descriptor class lives in the library the application shares with the
// RAW library; platform code keeps naming it as its own.
#include <quillmere/posix/FileDescriptor.h>

namespace quillmere {

using posix::FileDescriptor;

} // namespace quillmere
