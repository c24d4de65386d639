/*
 * Collects the events of one RAW attempt as JSON lines in memory and copies them to a log file
 * where the drive allows it. The constructor gathers the context, start opens the file and records
 * that context, record adds events, and finish adds the outcome and closes the file. Each accepted
 * line enters m_data before it is written, so a failing drive costs the file but not the report.
 * start, finish and snapshot take the mutex themselves, while record relies on its caller holding
 * it.
 */
#include "loupe/RAWDiagnosticsLogSession.h"

#include "files/ProjectPaths.h"
#include "files/ShootRoot.h"
#include "platform/FileIO.h"
#include "platform/JSONString.h"

#include <quillmere/BuildInfo.h>
#include <quillmere/rawkit/RAWRenderer.h>
#include <quillmere/rawkit/RAWResourceLimits.h>

#include <QDateTime>
#include <QSysInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

// The hook lives in a function-local static, so it is constructed on first use and does not depend
// on initialisation order between source files.
std::function<int(int, unsigned)> &folderModeHook()
{
    static std::function<int(int, unsigned)> hook;
    return hook;
}

int setFolderMode(int fd, unsigned mode)
{
    if (const auto &hook = folderModeHook())
        return hook(fd, mode);
    return ::fchmod(fd, mode);
}

const std::string unknown = "unknown";

std::string decimalOrUnknown(const std::optional<std::int64_t> &value)
{
    return value ? std::to_string(*value) : unknown;
}

// Drops any folders, so "day1/A.NEF" is logged as "A.NEF" and the report does not carry the folder
// names.
std::string lastComponent(const std::string &name)
{
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string architecture()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#else
    return unknown;
#endif
}

std::string physicalMemoryBytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell, which would turn into a huge number after the cast
    // below.
    if (pages <= 0 || pageSize <= 0)
        return unknown;
    // Multiplied as 64-bit values because long may have 32 bits: 2,097,152 pages of 4,096 bytes
    // make 8,589,934,592, which would not fit.
    return std::to_string(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize));
}

std::string processorCount()
{
    const long count = ::sysconf(_SC_NPROCESSORS_CONF);
    return count > 0 ? std::to_string(count) : unknown;
}

// Treats a null pointer and an empty text alike, so the report names the value as unknown instead
// of leaving it blank.
std::string orUnknown(const char *text)
{
    return text && *text ? std::string(text) : unknown;
}

} // namespace

// Only one warning is held at a time, and a later problem replaces an earlier one.
const QString RAWDiagnosticSession::creationWarning = QStringLiteral(
    "The RAW diagnostic log could not be created on the project drive. Copy Diagnostics is still available for this "
    "attempt.");
const QString RAWDiagnosticSession::safetyLimitWarning =
    QStringLiteral("RAW diagnostics reached their safety limit; some events were omitted.");
const QString RAWDiagnosticSession::saveWarning =
    QStringLiteral("The RAW diagnostic log could not be fully saved. Copy Diagnostics retains this attempt in memory.");
const QString RAWDiagnosticSession::closeWarning =
    QStringLiteral("The RAW log could not be closed cleanly. Copy Diagnostics retains this attempt in memory.");

RAWDiagnosticSession::RAWDiagnosticSession(const ImageRecord &image, int cropEdge, std::string target,
                                           LineWriter writeLine)
    : m_start(std::chrono::steady_clock::now()), m_id(QUuid::createUuid()),
      m_writeLine(writeLine ? std::move(writeLine) : LineWriter(&RAWDiagnosticSession::defaultLineWriter))
{
    // The resource limits go in first and the session's own values are assigned over them below,
    // so the session wins if both use the same key. The context does not change after
    // construction.
    m_context = rawkit::RAWResourceLimits::details();
    const std::map<std::string, std::string> own = {
        {"attemptID", idText().toStdString()},
        {"filename", lastComponent(image.filename)},
        {"imageID", image.id},
        {"cameraMakeFromCatalogue", image.cameraMake.value_or(unknown)},
        {"cameraModelFromCatalogue", image.cameraModel.value_or(unknown)},
        {"catalogueFileBytes", decimalOrUnknown(image.fileSize)},
        {"catalogueWidth", decimalOrUnknown(image.width)},
        {"catalogueHeight", decimalOrUnknown(image.height)},
        {"orientation", std::to_string(image.orientation.value_or(1))},
        {"cropEdge", std::to_string(cropEdge)},
        {"target", std::move(target)},
        {"appEdition", orUnknown(buildinfo::applicationIdentifier)},
        {"appVersion", orUnknown(buildinfo::applicationVersion)},
        {"appBuild", orUnknown(buildinfo::applicationBuild)},
        {"macOS", QSysInfo::prettyProductName().toStdString()},
        {"architecture", architecture()},
        {"machineMemoryBytes", physicalMemoryBytes()},
        {"processorCount", processorCount()},
        {"decoder", rawkit::RAWRenderer::decoderName()},
        {"recipe", rawkit::RAWRenderer::cacheVersion()},
        {"reportRevision", reportRevision},
    };
    for (const auto &[key, value] : own)
        m_context[key] = value;
}

RAWDiagnosticSession::~RAWDiagnosticSession() = default;

std::expected<void, PosixError> RAWDiagnosticSession::defaultLineWriter(int fd, std::string_view line)
{
    // writeAll hands back the error number itself, so that value is used here; fsync reports
    // through errno, which is read right after it fails.
    if (const int failed = writeAll(fd, line.data(), line.size()); failed != 0)
        return std::unexpected(PosixError::fromErrno(failed));
    // Synced after each line, so the lines already written survive if the application or the
    // machine stops during the attempt.
    if (::fsync(fd) != 0)
        return std::unexpected(PosixError::current());
    return {};
}

// Used for both the file name and attemptID, so a report can be matched to its log by text.
QString RAWDiagnosticSession::idText() const
{
    return m_id.toString(QUuid::WithoutBraces).toUpper();
}

// Measured on the steady clock, so a change of the system time during the attempt does not bend
// the intervals.
double RAWDiagnosticSession::elapsedSeconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

// Returns false at the first step that fails. m_handle and m_savedPath are set only at the end, so
// a failure leaves neither and the log stays in memory.
bool RAWDiagnosticSession::openLogFile(const std::filesystem::path &root)
{
    const std::filesystem::path working(ProjectPaths::workingFolderName);
    const std::filesystem::path logs = working / "logs";
    const std::filesystem::path file = logs / ("raw-" + idText().toStdString() + ".jsonl");
    if (!ProjectPaths::requireInsideRoot(root / logs, root)
        || !ProjectPaths::rejectSymlinkedComponents(root, root / logs))
        return false;
    // Every open below is relative to the root's descriptor and follows no
    // link, so a folder swapped after the checks cannot redirect the log;
    // the working folder itself is never made here.
    auto shoot = ShootRoot::open(root);
    if (!shoot)
        return false;
    auto logsParent = shoot->openParent(logs);
    if (!logsParent)
        return false;
    // A folder that already exists is fine. If something else holds the name, the O_DIRECTORY open
    // that follows refuses it.
    if (::mkdirat(logsParent->folder.get(), logsParent->name.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    auto logsFolder = shoot->openFile(logs, O_RDONLY | O_DIRECTORY);
    if (!logsFolder)
        return false;
    // The logs may hold file names of the shoot: the folder is made the
    // owner's alone, also when the project's opening made it before, where
    // the drive keeps modes at all. FAT and exFAT refuse the change; the log
    // is written there all the same.
    struct stat st {};
    // The mask also covers the set-ID and sticky bits. A folder at 0755 is changed, while one
    // already at 0700 is left alone. The result is ignored because the log is still worth writing.
    if (::fstat(logsFolder->get(), &st) == 0 && (st.st_mode & 07777) != 0700)
        (void)setFolderMode(logsFolder->get(), 0700);
    // O_EXCL refuses an existing file, so an earlier log is never appended to or overwritten.
    // O_CLOEXEC keeps the descriptor out of programs started later.
    FileDescriptor out(::openat(logsFolder->get(), file.filename().c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out)
        return false;
    m_handle = std::move(out);
    m_savedPath = root / file;
    return true;
}

void RAWDiagnosticSession::start(const std::filesystem::path &root)
{
    std::lock_guard guard(m_lock);
    if (m_started)
        return;
    m_started = true;
    if (!openLogFile(root))
        m_warning = creationWarning;
    // Recorded even when the file could not be opened, so the report in memory begins with the
    // context. The mutex is not recursive, which is why record must not lock it again.
    record(rawkit::RAWDiagnosticEvent("app", "inspection", "begin", m_context), false);
}

// The JSON is assembled by hand, and the order of the appends is what keeps the keys sorted. A new
// field has to be inserted at its alphabetical place, not added at the end.
std::string RAWDiagnosticSession::encodeLine(const rawkit::RAWDiagnosticEvent &event, double elapsedSeconds,
                                             const QString &timestamp)
{
    std::string line = "{\"elapsedSeconds\":";
    line += RAWFocusCache::doubleText(elapsedSeconds);
    line += ",\"event\":{\"component\":";
    appendJSONString(line, event.component());
    line += ",\"details\":{";
    bool first = true;
    for (const auto &[key, value] : event.details()) {
        if (!first)
            line += ',';
        first = false;
        appendJSONString(line, key);
        line += ':';
        appendJSONString(line, value);
    }
    line += "},\"outcome\":";
    appendJSONString(line, event.outcome());
    line += ",\"stage\":";
    appendJSONString(line, event.stage());
    line += ",\"version\":";
    line += std::to_string(event.version());
    line += "},\"timestamp\":";
    appendJSONString(line, timestamp.toStdString());
    line += '}';
    return line;
}

void RAWDiagnosticSession::record(const rawkit::RAWDiagnosticEvent &event, bool forced)
{
    // Either limit stops unforced events: with 128 lines stored the next is dropped, however
    // small. Forced lines skip this test and face only the byte cap below.
    if (!forced && (m_eventCount >= unforcedLineLimit || m_data.size() >= unforcedByteLimit)) {
        m_warning = safetyLimitWarning;
        return;
    }
    std::string line = encodeLine(event, elapsedSeconds(), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    line += '\n';
    // An unforced line leaves room for the finishing line, which must
    // always fit.
    const std::size_t cap = forced ? byteCap : byteCap - finishingLineReserve;
    // For unforced lines the cap is 262,144 - 8,192 = 253,952 bytes, and a line that exactly
    // reaches it is accepted. Lines are kept whole or not at all, so the report never holds a
    // cut-off JSON object.
    if (m_data.size() + line.size() > cap)
        return;
    m_data += line;
    ++m_eventCount;
    if (m_handle) {
        if (auto written = m_writeLine(m_handle.get(), line); !written) {
            m_warning = saveWarning;
            // After a failed write the file is given up and later lines go to memory only.
            // m_savedPath stays, so the part already saved can still be revealed.
            m_handle.reset();
        }
    }
}

// Later calls return at once, so the first outcome stands. No error means success.
void RAWDiagnosticSession::finish(const std::optional<RAWFocusDetailError> &error)
{
    std::lock_guard guard(m_lock);
    if (m_finished)
        return;
    std::string outcome = "succeeded";
    rawkit::RAWDiagnosticEvent::Details details;
    if (error) {
        const auto [domain, code] = errorDomainAndCode(*error);
        details["errorDomain"] = domain;
        details["errorCode"] = std::to_string(code);
        // Cancelling is not counted as a failure; its domain and code are still recorded, but no
        // message.
        if (isCancellation(*error)) {
            outcome = "cancelled";
        } else {
            outcome = "failed";
            if (const auto *render = std::get_if<rawkit::RAWRenderError>(&*error))
                details["message"] = render->message();
        }
    }
    // Forced, so the outcome is recorded even after the limits have stopped ordinary events. It
    // must come before the close below to reach the file.
    record(rawkit::RAWDiagnosticEvent("app", "inspection", outcome, details), true);
    m_finished = true;
    // Some file systems report a write error only on close, so the result is checked. A handle
    // that was never opened or was given up is skipped, which keeps the earlier warning.
    if (m_handle && m_handle.close() != 0)
        m_warning = closeWarning;
}

RAWDiagnosticSession::Snapshot RAWDiagnosticSession::snapshot() const
{
    std::lock_guard guard(m_lock);
    // The text is copied while the mutex is held, so the controls can use the snapshot while other
    // threads go on recording.
    return {QString::fromUtf8(m_data.data(), static_cast<qsizetype>(m_data.size())), m_savedPath, m_warning};
}

namespace RAWDiagnosticsTesting {

// The hook applies to the whole process and no lock guards it, so it should be set only while no
// session is starting.
void setFolderModeHook(std::function<int(int fd, unsigned mode)> hook)
{
    folderModeHook() = std::move(hook);
}

} // namespace RAWDiagnosticsTesting

} // namespace quillmere
