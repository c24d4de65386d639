#pragma once

// Small POSIX file helpers for the image code: no-follow opens, and reads
// that never come back short without saying so, over the program's one
// descriptor type and read loop (platform/).

#include "files/ShootRoot.h"
#include "imaging/AreaResampler.h"
#include "platform/FileDescriptor.h"
#include "platform/PosixError.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::ImageFileIO {

// Opens for reading. With noFollow a symbolic link in the last component is
// refused. Never blocks on a FIFO.
FileDescriptor openForReading(const std::filesystem::path &path, bool noFollow);

// Opens a file below the shoot for reading, beneath the root's descriptor: a
// link in any component is refused (ELOOP), as is a path that leaves the
// root. Never blocks on a FIFO.
[[nodiscard]] std::expected<FileDescriptor, PosixError> openForReading(const ShootRoot &root,
                                                                       const std::filesystem::path &file);

// Reads exactly `count` bytes at `offset` (retrying partial reads and EINTR);
// false on any error or when the file ends first.
bool readExactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// A whole file's bytes, in memory that a run of reads hands from one file
// to the next (see ImageMemoryReuse).
class FileBytes {
public:
    explicit FileBytes(std::size_t size)
        : m_memory(std::make_unique<KeptBuffer>(std::max<std::size_t>(size, 1))), m_size(size)
    {
    }
    bool empty() const { return m_memory->empty(); }
    std::span<std::uint8_t> span() const { return {m_memory->data(), m_size}; }
    const std::uint8_t *data() const { return m_memory->data(); }
    std::size_t size() const { return m_size; }
    operator std::span<const std::uint8_t>() const { return {m_memory->data(), m_size}; }

private:
    std::unique_ptr<KeptBuffer> m_memory;
    std::size_t m_size;
};

// Reads the whole file behind `fd`, at most `cap` bytes; none when it is
// larger, unreadable, or its size changes while it is read. A big file is
// read in parts side by side (see runSideBySide).
std::optional<FileBytes> readWhole(int fd, std::uint64_t cap);

// Writes everything, retrying partial writes and EINTR; errno on failure, else 0.
[[nodiscard]] int writeAll(int fd, std::span<const std::uint8_t> bytes);

} // namespace quillmere::ImageFileIO
