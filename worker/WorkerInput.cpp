/*
 * Checks the input descriptor, maps its file into memory and turns a bus error inside that mapping
 * into an orderly exit. The result of inspectInput goes to checkInputSize, the accepted size to
 * map, and the mapping to the guard; a step that fails hands back an InputFailure for the caller
 * to report. The guard and its signal handler share file-level globals, because a handler is given
 * no context pointer of ours.
 */
#include "WorkerInput.h"

#include "WorkerLimits.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace quillmere::worker {

std::expected<InputStatus, InputFailure> inspectInput(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    // The mask leaves just the access mode, so other flags such as O_NONBLOCK do not matter. A
    // closed descriptor is refused through the negative result.
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
        return std::unexpected(InputFailure{toStatus(WorkerExitCode::unusableRequest), "input",
                                            "Input descriptor must be read-only", WorkerFailureCategory::io});
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(InputFailure{toStatus(WorkerExitCode::unusableRequest), "input", std::strerror(errno),
                                            WorkerFailureCategory::io});
    }
    return InputStatus{static_cast<std::int64_t>(info.st_size), S_ISREG(info.st_mode)};
}

std::expected<void, InputFailure> checkInputSize(const InputStatus &status)
{
    // Also keeps empty files from map, where mmap refuses a length of zero, and negative sizes
    // from the cast to size_t. A size equal to either limit passes.
    if (!status.isRegularFile || status.size < RAWMinimumInputBytes) {
        return std::unexpected(InputFailure{toStatus(WorkerExitCode::unusableRequest), "input",
                                            "Input must be a regular RAW file of at least 16 bytes",
                                            WorkerFailureCategory::io});
    }
    if (status.size > RAWInputByteLimit) {
        return std::unexpected(InputFailure{toStatus(WorkerExitCode::limitReached), "input",
                                            "File exceeds the 512 MiB input limit", WorkerFailureCategory::limit});
    }
    return {};
}

std::expected<MappedInput, InputFailure> MappedInput::map(int fd, std::int64_t size)
{
    void *data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        // Saved at once, since building the failure may allocate and change errno.
        const int error = errno;
        return std::unexpected(
            InputFailure{toStatus(WorkerExitCode::unusableRequest), "map_input", std::strerror(error),
                         error == ENOMEM ? WorkerFailureCategory::memory : WorkerFailureCategory::io});
    }
    return MappedInput(data, static_cast<std::size_t>(size));
}

// The source is left null and empty, so its destructor unmaps nothing and the pages keep a single
// owner.
MappedInput::MappedInput(MappedInput &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{
}

MappedInput &MappedInput::operator=(MappedInput &&other) noexcept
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
        // Makes a second call do nothing: workerMain unmaps explicitly and the destructor calls
        // this again.
        m_data = nullptr;
        m_size = 0;
    }
}

namespace {

// Read by the handler; set before it is installed. One guard at a time.
std::atomic<std::uintptr_t> g_faultBegin{0};
std::atomic<std::size_t> g_faultSize{0};
struct sigaction g_previousBusAction {};

void onBusError(int signal, siginfo_t *info, void *)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t begin = g_faultBegin.load(std::memory_order_relaxed);
    // One unsigned comparison covers both ends, as an address below begin wraps to a huge value.
    // With begin 0x1000 and size 0x200, 0x11ff gives 0x1ff and matches, while 0x0fff and 0x1200 do
    // not. A size of zero matches nothing, which switches the range off.
    if (address - begin < g_faultSize.load(std::memory_order_relaxed)) {
        const ReadyFailureLine line = readyFailureLine();
        // _exit skips atexit handlers and stdio flushing, which must not run inside a signal
        // handler. Without a prepared line the process still ends, with the unusableRequest
        // status.
        if (line.data != nullptr)
            writeWhole(STDERR_FILENO, line.data, line.size);
        ::_exit(line.data != nullptr ? line.status : toStatus(WorkerExitCode::unusableRequest));
    }
    // Not the input: the fault ends the process as it would have without us.
    // The signal stays blocked until the handler returns, then the raised one
    // (or the repeated fault) meets the default action.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

} // namespace

std::expected<InputFaultGuard, InputFailure> InputFaultGuard::install(const MappedInput &input)
{
    // The line and the range must be in place before sigaction, as a fault can reach the handler
    // from that moment on.
    keepFailureLineReady(toStatus(WorkerExitCode::unusableRequest), inputFaultMessage, WorkerFailureCategory::io);
    g_faultBegin.store(reinterpret_cast<std::uintptr_t>(input.data()), std::memory_order_relaxed);
    g_faultSize.store(input.size(), std::memory_order_relaxed);

    struct sigaction action {};
    action.sa_sigaction = &onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &g_previousBusAction) != 0) {
        const int error = errno;
        stopKeepingFailureLineReady();
        g_faultSize.store(0, std::memory_order_relaxed);
        return std::unexpected(InputFailure{toStatus(WorkerExitCode::unusableRequest), "map_input",
                                            std::strerror(error), WorkerFailureCategory::io});
    }
    // Returned by move, which clears the local's flag, so its destructor leaves the handler
    // installed.
    InputFaultGuard guard;
    guard.m_installed = true;
    return guard;
}

InputFaultGuard::InputFaultGuard(InputFaultGuard &&other) noexcept
    : m_installed(std::exchange(other.m_installed, false))
{
}

InputFaultGuard &InputFaultGuard::operator=(InputFaultGuard &&other) noexcept
{
    if (this != &other) {
        remove();
        m_installed = std::exchange(other.m_installed, false);
    }
    return *this;
}

InputFaultGuard::~InputFaultGuard()
{
    remove();
}

void InputFaultGuard::remove() noexcept
{
    if (!m_installed)
        return;
    // A later call, such as the destructor's after an explicit remove, then returns early and does
    // not restore the old action twice.
    m_installed = false;
    ::sigaction(SIGBUS, &g_previousBusAction, nullptr);
    // The handler is no longer installed here, so the range and the line it reads can be
    // withdrawn.
    g_faultSize.store(0, std::memory_order_relaxed);
    stopKeepingFailureLineReady();
}

} // namespace quillmere::worker
