#pragma once

// The read and write loops every file access of the program goes through:
// partial transfers are continued, EINTR is retried, and what the loop could
// not do is said, never left for the caller to find short.

#include <cstddef>
#include <cstdint>
#include <expected>

namespace quillmere {

// pread(2) at offset until `size` bytes are in, or the file ends first: the
// count read. The errno of a failure, with nothing of it kept.
[[nodiscard]] std::expected<std::size_t, int> preadFull(int fd, void *data, std::size_t size, std::uint64_t offset);

// read(2) from the current position the same way.
[[nodiscard]] std::expected<std::size_t, int> readFull(int fd, void *data, std::size_t size);

// Writes everything with write(2): 0, or the errno of the failure (EIO for a
// write that made no progress).
[[nodiscard]] int writeAll(int fd, const void *data, std::size_t size);

} // namespace quillmere
