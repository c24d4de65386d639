#pragma once

#include "catalogue/ImageRecord.h"
#include "focus/RAWFocusCache.h"
#include "platform/FileDescriptor.h"
#include "platform/PosixError.h"

#include <quillmere/rawkit/RAWDiagnosticEvent.h>

#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The diagnostics log of one RAW inspection attempt: what the application
// knew about the photograph and the machine, each step of the focus
// pipeline, the renderer's and the worker's events, and how the attempt
// ended. Every accepted line is kept in memory, so the report can be viewed
// and copied even when the drive refuses it, and written to
// <root>/.Quillmere/logs/raw-<ID>.jsonl, created exclusively (mode 0600) and
// flushed line by line. Nothing here ever fails the attempt: each problem
// becomes the warning. Any thread; lock() guards every field.
class RAWDiagnosticSession final : public RAWDiagnosticsLog {
public:
    // Writes one line (with its line feed) to the log file.
    using LineWriter = std::function<std::expected<void, PosixError>(int fd, std::string_view line)>;

    static constexpr std::size_t byteCap = 262'144;
    // Unforced lines stop once this much is stored.
    static constexpr std::size_t unforcedByteLimit = 245'760;
    static constexpr std::int64_t unforcedLineLimit = 128;
    // Room kept free by unforced lines for the finishing line: its texts are
    // at most a few cleaned details of 512 scalars each, far below this.
    static constexpr std::size_t finishingLineReserve = 8'192;
    static constexpr char reportRevision[] = "raw-diagnostics-v1";

    static const QString creationWarning;
    static const QString safetyLimitWarning;
    static const QString saveWarning;
    static const QString closeWarning;

    // What the troubleshooting controls show.
    struct Snapshot {
        QString text;
        std::optional<std::filesystem::path> logPath;
        std::optional<QString> warning;
    };

    // Reads the clock, the build and the machine; opens and writes nothing.
    RAWDiagnosticSession(const ImageRecord &image, int cropEdge, std::string target, LineWriter writeLine = {});
    ~RAWDiagnosticSession() override;
    RAWDiagnosticSession(const RAWDiagnosticSession &) = delete;
    RAWDiagnosticSession &operator=(const RAWDiagnosticSession &) = delete;

    // Write then fsync; a failure of either is the error.
    static std::expected<void, PosixError> defaultLineWriter(int fd, std::string_view line);

    std::mutex &lock() override { return m_lock; }
    // Read under lock().
    bool finished() const override { return m_finished; }
    const QUuid &id() const { return m_id; }
    // The identifier as the file name and the context write it.
    QString idText() const;
    const std::map<std::string, std::string> &context() const { return m_context; }

    // Once: opens the log file below root (never making .Quillmere) and
    // records the first line with the context.
    void start(const std::filesystem::path &root) override;
    // The caller holds lock().
    void record(const rawkit::RAWDiagnosticEvent &event, bool forced) override;
    // Once: the finishing line, forced, then the file is closed.
    void finish(const std::optional<RAWFocusDetailError> &error) override;
    Snapshot snapshot() const;

    // One compact JSON line (without its line feed), keys sorted, "/" as "\/".
    static std::string encodeLine(const rawkit::RAWDiagnosticEvent &event, double elapsedSeconds,
                                  const QString &timestamp);

private:
    bool openLogFile(const std::filesystem::path &root);
    double elapsedSeconds() const;

    mutable std::mutex m_lock;
    std::string m_data;
    FileDescriptor m_handle;
    std::optional<std::filesystem::path> m_savedPath;
    std::optional<QString> m_warning;
    bool m_started = false;
    bool m_finished = false;
    std::int64_t m_eventCount = 0;
    std::chrono::steady_clock::time_point m_start;
    QUuid m_id;
    std::map<std::string, std::string> m_context;
    LineWriter m_writeLine;
};

namespace RAWDiagnosticsTesting {
// Stands in for fchmod on the logs folder, so that tests can refuse it as
// FAT and exFAT drives do; an empty hook restores the real call. Not for
// production use.
void setFolderModeHook(std::function<int(int fd, unsigned mode)> hook);
} // namespace RAWDiagnosticsTesting

} // namespace quillmere
