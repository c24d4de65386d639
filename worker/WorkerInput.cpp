#include "WorkerInput.h"

#include "WorkerLimits.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillmere::worker {

std::expected<InputStatus, InputFailure> inspectInput(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
        return std::unexpected(InputFailure{toStatus(WorkerExitCode::UnusableRequest), "input",
                                            "Input descriptor must be read-only", WorkerFailureCategory::Io});
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(InputFailure{toStatus(WorkerExitCode::UnusableRequest), "input",
                                            std::strerror(errno), WorkerFailureCategory::Io});
    }
    return InputStatus{static_cast<std::int64_t>(info.st_size), S_ISREG(info.st_mode)};
}

std::expected<void, InputFailure> checkInputSize(const InputStatus& status)
{
    if (!status.isRegularFile || status.size < kMinimumInputBytes) {
        return std::unexpected(InputFailure{toStatus(WorkerExitCode::UnusableRequest), "input",
                                            "Input must be a regular RAW file of at least 16 bytes",
                                            WorkerFailureCategory::Io});
    }
    if (status.size > kInputByteLimit) {
        return std::unexpected(InputFailure{toStatus(WorkerExitCode::LimitReached), "input",
                                            "File exceeds the 512 MiB input limit", WorkerFailureCategory::Limit});
    }
    return {};
}

std::expected<MappedInput, InputFailure> MappedInput::map(int fd, std::int64_t size)
{
    void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        const int error = errno;
        return std::unexpected(InputFailure{toStatus(WorkerExitCode::UnusableRequest), "map_input",
                                            std::strerror(error),
                                            error == ENOMEM ? WorkerFailureCategory::Memory
                                                            : WorkerFailureCategory::Io});
    }
    return MappedInput(data, static_cast<std::size_t>(size));
}

MappedInput::MappedInput(MappedInput&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{
}

MappedInput& MappedInput::operator=(MappedInput&& other) noexcept
{
    if (this != &other) {
        unmap();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

MappedInput::~MappedInput()
{
    unmap();
}

void MappedInput::unmap() noexcept
{
    if (m_data != nullptr) {
        ::munmap(m_data, m_size);
        m_data = nullptr;
        m_size = 0;
    }
}

} // namespace quillmere::worker
