#pragma once

#include "WorkerDiagnostics.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillmere::worker {

// Why the input cannot be decoded; carries the failure line's fields.
struct InputFailure {
    int status = toStatus(WorkerExitCode::unusableRequest);
    std::string stage;
    std::string message;
    WorkerFailureCategory category = WorkerFailureCategory::io;
};

struct InputStatus {
    std::int64_t size = 0;
    bool isRegularFile = false;
};

// The descriptor must be open read-only and its status must be queryable.
[[nodiscard]] std::expected<InputStatus, InputFailure> inspectInput(int fd);

// A regular file of 16 bytes up to the 512 MiB input limit.
[[nodiscard]] std::expected<void, InputFailure> checkInputSize(const InputStatus &status);

// The whole input, mapped read-only and private; the decoder reads the pages
// directly, so nothing is copied and the descriptor is never read or moved.
class MappedInput {
public:
    [[nodiscard]] static std::expected<MappedInput, InputFailure> map(int fd, std::int64_t size);

    MappedInput() = default;
    MappedInput(MappedInput &&other) noexcept;
    MappedInput &operator=(MappedInput &&other) noexcept;
    MappedInput(const MappedInput &) = delete;
    MappedInput &operator=(const MappedInput &) = delete;
    ~MappedInput();

    const void *data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    void unmap() noexcept;

private:
    MappedInput(void *data, std::size_t size) noexcept : m_data(data), m_size(size) {}
    void *m_data = nullptr;
    std::size_t m_size = 0;
};

// The message of the failure line when the input faults under the decoder.
inline constexpr std::string_view inputFaultMessage = "Input file shrank while it was read";

// While installed, a bus error from a read inside the mapped input (the file
// was cut short under the decoder, so the kernel has no page to give) ends
// the process with status 23 and a "failed" line at the last stage written,
// instead of the signal. The line is kept formatted ahead (see
// keepFailureLineReady); the handler only writes it and exits. A bus error
// anywhere else keeps its default action.
class InputFaultGuard {
public:
    [[nodiscard]] static std::expected<InputFaultGuard, InputFailure> install(const MappedInput &input);

    InputFaultGuard() = default;
    InputFaultGuard(InputFaultGuard &&other) noexcept;
    InputFaultGuard &operator=(InputFaultGuard &&other) noexcept;
    InputFaultGuard(const InputFaultGuard &) = delete;
    InputFaultGuard &operator=(const InputFaultGuard &) = delete;
    ~InputFaultGuard();

    // Puts back the action that was in place before; the mapping must still exist until then.
    void remove() noexcept;

private:
    bool m_installed = false;
};

} // namespace quillmere::worker
