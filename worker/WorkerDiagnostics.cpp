/*
 * Builds the worker's JSON status lines, writes them to standard error and turns failures into
 * exit statuses. reportFailure settles the category and status, and emitDiagnostic merges common
 * details, event details and measurements into a line and writes it out. Two pieces of
 * process-wide state tie the functions together: the globals hold the start time, the common
 * details and the last stage, and the ready failure holds a line formatted in advance. Once
 * keepFailureLineReady has been called, each emitted line also refreshes that prepared line, until
 * stopKeepingFailureLineReady withdraws it.
 */
#include "WorkerDiagnostics.h"

#include "WorkerLimits.h"

#include <libraw/libraw.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace quillmere::worker {

namespace {

constexpr std::size_t quotedByteLimit = 512;

WorkerGlobals g_workerGlobals = initWorkerGlobals();

} // namespace

std::string_view toString(WorkerFailureCategory category) noexcept
{
    // Without a default label, a compiler with switch warnings on can point out an enumerator that
    // has no name here. The return after the switch covers values outside the enumeration.
    switch (category) {
    case WorkerFailureCategory::protocol: return "protocol";
    case WorkerFailureCategory::io: return "io";
    case WorkerFailureCategory::limit: return "limit";
    case WorkerFailureCategory::memory: return "memory";
    case WorkerFailureCategory::corrupt: return "corrupt";
    case WorkerFailureCategory::unsupported: return "unsupported";
    case WorkerFailureCategory::decoder: return "decoder";
    }
    return "decoder";
}

// The second field tells reportFailure to replace the caller's status. Memory and size codes set
// it; for the rest, including codes that reach the default, the caller's status stands.
DecoderCodeClass classifyDecoderCode(int librawCode) noexcept
{
    switch (librawCode) {
    case LIBRAW_UNSUFFICIENT_MEMORY:
    case LIBRAW_MEMPOOL_OVERFLOW: return {WorkerFailureCategory::memory, true};
    case LIBRAW_TOO_BIG: return {WorkerFailureCategory::limit, true};
    case LIBRAW_IO_ERROR: return {WorkerFailureCategory::io, false};
    case LIBRAW_DATA_ERROR: return {WorkerFailureCategory::corrupt, false};
    case LIBRAW_FILE_UNSUPPORTED:
    case LIBRAW_NOT_IMPLEMENTED: return {WorkerFailureCategory::unsupported, false};
    default: return {WorkerFailureCategory::decoder, false};
    }
}

std::string jsonQuote(std::string_view text)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    const std::string_view used = text.substr(0, std::min(text.size(), quotedByteLimit));
    std::string quoted;
    quoted.reserve(used.size() + 2);
    quoted.push_back('"');
    for (const char ch : used) {
        // The unsigned value matters where char is signed: byte 0xC3 would compare as negative,
        // and the shift below would yield a negative index into hexDigits.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '\\' || byte == '"') {
            quoted.push_back('\\');
            quoted.push_back(ch);
        } else if (byte < 0x20 || byte > 0x7E) {
            quoted.append("\\u00");
            quoted.push_back(hexDigits[byte >> 4]);
            quoted.push_back(hexDigits[byte & 0x0F]);
        } else {
            quoted.push_back(ch);
        }
    }
    quoted.push_back('"');
    return quoted;
}

// Every detail value is written as a JSON string, numbers included, so a status of 22 appears as
// "22". Empty details give an empty object.
std::string formatDiagnosticLine(std::string_view stage, std::string_view outcome, const DiagnosticDetails &details)
{
    std::string line = "{\"version\":1,\"component\":\"worker\",\"stage\":";
    line += jsonQuote(stage);
    line += ",\"outcome\":";
    line += jsonQuote(outcome);
    line += ",\"details\":{";
    bool first = true;
    for (const auto &[key, value] : details) {
        if (!first)
            line.push_back(',');
        first = false;
        line += jsonQuote(key);
        line.push_back(':');
        line += jsonQuote(value);
    }
    line += "}}\n";
    return line;
}

std::string formatSeconds(double seconds)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
    return buffer;
}

WorkerGlobals initWorkerGlobals()
{
    WorkerGlobals globals;
    globals.dimensionLimitText =
        std::to_string(RAWPixelLimit) + " pixels or " + std::to_string(RAWEdgeLimit) + " pixels per edge";
    globals.workerStartTime = std::chrono::steady_clock::now();
    // Stands in as the stage of a prepared failure line if keepFailureLineReady is called before
    // anything has been emitted.
    globals.lastEmittedStage = "protocol";
    return globals;
}

WorkerGlobals &workerGlobals() noexcept
{
    return g_workerGlobals;
}

namespace {

// The details every line carries, then the measurements of this moment.
std::string buildLine(std::string_view stage, std::string_view outcome, const DiagnosticDetails &eventDetails)
{
    const WorkerGlobals &globals = workerGlobals();
    // Works on a copy, so event details never leak into later lines. Later assignments win: an
    // event detail replaces a common one with the same key, and the measurements below replace
    // both.
    DiagnosticDetails details = globals.commonDetails;
    for (const auto &[key, value] : eventDetails)
        details[key] = value;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now()
                                                                              - globals.workerStartTime);
    details["elapsedSeconds"] = formatSeconds(static_cast<double>(elapsed.count()) / 1e9);

    rusage usage{};
    // If the call fails, the line still goes out, just without adding memory and CPU figures.
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        // Linux reports the peak resident size in KiB.
        details["peakRSSBytes"] = std::to_string(static_cast<long long>(usage.ru_maxrss) * 1024LL);
        // User and system time together: 1 s 700000 µs plus 0 s 500000 µs gives 1 + 1.2 =
        // 2.200000.
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_stime.tv_sec)
            + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        details["cpuSeconds"] = formatSeconds(cpu);
    }
    return formatDiagnosticLine(stage, outcome, details);
}

DiagnosticDetails failureDetails(int status, int librawCode, std::string_view message, WorkerFailureCategory category)
{
    return {{"category", std::string(toString(category))},
            {"message", std::string(message)},
            {"librawCode", std::to_string(librawCode)},
            {"exitCode", std::to_string(status)}};
}

// The failure kept ready for a signal handler. Two slots, so the handler
// never reads the one being formatted; `current` says which one is whole.
struct ReadyFailure {
    // Tells emitDiagnostic whether to refresh the line. The handler's side does not look at it but
    // at `current`, where -1 means there is no line.
    bool kept = false;
    int status = 0;
    std::string message;
    WorkerFailureCategory category = WorkerFailureCategory::io;
    std::string slots[2];
    std::atomic<int> current{-1};
    std::atomic<int> currentStatus{0};
};

ReadyFailure g_readyFailure;
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

void refreshReadyFailure(std::string_view stage)
{
    ReadyFailure &ready = g_readyFailure;
    // Picks the slot that is not published: -1 and 1 lead to slot 0, and 0 leads to slot 1.
    const int next = ready.current.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    ready.slots[next] = buildLine(stage, "failed", failureDetails(ready.status, 0, ready.message, ready.category));
    ready.currentStatus.store(ready.status, std::memory_order_relaxed);
    // Has to come last. The release store pairs with the acquire load in readyFailureLine, so
    // whoever sees the new index also sees the finished text and the status stored before it.
    ready.current.store(next, std::memory_order_release);
}

} // namespace

void writeWhole(int fd, const char *data, std::size_t size) noexcept
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A return of zero also ends the loop, since retrying without progress could spin forever.
        if (written <= 0)
            return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void emitDiagnostic(std::string_view stage, std::string_view outcome, const DiagnosticDetails &eventDetails)
{
    WorkerGlobals &globals = workerGlobals();
    globals.lastEmittedStage = std::string(stage);

    const std::string line = buildLine(stage, outcome, eventDetails);
    // One write keeps the line whole between LibRaw's own stderr messages.
    writeWhole(STDERR_FILENO, line.data(), line.size());

    // Done after the write, so the prepared line names the stage just emitted. The flag keeps runs
    // without a prepared line from formatting everything twice.
    if (g_readyFailure.kept)
        refreshReadyFailure(stage);
}

void keepFailureLineReady(int status, std::string_view message, WorkerFailureCategory category)
{
    ReadyFailure &ready = g_readyFailure;
    ready.status = status;
    ready.message = std::string(message);
    ready.category = category;
    ready.kept = true;
    refreshReadyFailure(workerGlobals().lastEmittedStage);
}

void stopKeepingFailureLineReady() noexcept
{
    g_readyFailure.kept = false;
    // Withdraws the index but leaves the slot's text alone, so a pointer already handed out still
    // refers to intact memory.
    g_readyFailure.current.store(-1, std::memory_order_release);
}

// Only loads atomics and reads an already built string. The returned pointer refers to the slot
// itself and holds until a later refresh reuses that slot.
ReadyFailureLine readyFailureLine() noexcept
{
    const int current = g_readyFailure.current.load(std::memory_order_acquire);
    if (current < 0)
        return {};
    const std::string &line = g_readyFailure.slots[current];
    return {line.data(), line.size(), g_readyFailure.currentStatus.load(std::memory_order_relaxed)};
}

int reportFailure(int status, std::string_view stage, int librawCode, std::string_view message,
                  WorkerFailureCategory category)
{
    std::string text(message);
    // Zero means the failure did not come from LibRaw, and the caller's message, category and
    // status are used unchanged. Otherwise LIBRAW_TOO_BIG, for example, gives category "limit" and
    // status 22 whatever the caller passed. This precedes the emit so that the line's exitCode
    // equals the returned status.
    if (librawCode != 0) {
        const char *decoderText = libraw_strerror(librawCode);
        text = decoderText != nullptr ? decoderText : "";
        const DecoderCodeClass codeClass = classifyDecoderCode(librawCode);
        category = codeClass.category;
        if (codeClass.forcesLimitStatus)
            status = toStatus(WorkerExitCode::limitReached);
    }
    emitDiagnostic(stage, "failed", failureDetails(status, librawCode, text, category));
    return status;
}

} // namespace quillmere::worker
