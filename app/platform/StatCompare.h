#pragma once

#include <sys/stat.h>

namespace quillmere {

// The looks a file check compares between two stat results of what should
// be one unchanged file: the same file (device and inode) and the same
// modification time to the nanosecond.
inline bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline bool sameModificationTime(const struct stat &a, const struct stat &b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace quillmere
