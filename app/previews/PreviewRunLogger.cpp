/*
 * Writes the diagnostics log of one preview run, one JSON object per line, in a new file under the
 * shoot's logs folder. create() checks the paths, makes the folder and the file, and hands the
 * open descriptor to the logger. Each write encodes its entry, appends it under m_lock and then
 * raises a flag under m_flushLock, which wakes a background thread to sync the file. The
 * destructor lets that thread finish a pending sync before it joins it.
 */
#include "previews/PreviewRunLogger.h"

#include "platform/FileIO.h"

#include "files/ProjectPaths.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillmere {

PreviewRunLoggerError PreviewRunLoggerError::couldNotCreate(std::filesystem::path path)
{
    return {Code::couldNotCreate, std::move(path)};
}

QString PreviewRunLoggerError::message() const
{
    return QStringLiteral("Could not create the preview diagnostics log at %1.").arg(displayPath(path));
}

QString operationIDText(const QUuid &operationID)
{
    return operationID.toString(QUuid::WithoutBraces).toUpper();
}

// Colons in the time become hyphens, so 10:20:30 reads 10-20-30 in the name. The first eight
// characters of the operation ID tell apart runs that start in the same second.
QString PreviewRunLogger::fileName(const QDateTime &startUTC, const QUuid &operationID)
{
    QString stamp = startUTC.toUTC().toString(Qt::ISODate);
    stamp.replace(QLatin1Char(':'), QLatin1Char('-'));
    return QStringLiteral("preview-%1-%2.jsonl").arg(stamp, operationIDText(operationID).left(8));
}

PreviewRunLogger::PreviewRunLogger(std::filesystem::path path, FileDescriptor fd, QUuid operationID)
    : m_path(std::move(path)), m_fd(std::move(fd)), m_operationID(operationID)
{
    try {
        // If the thread cannot start, m_flusher stays unjoinable and the logger still works:
        // write() then syncs each line itself.
        m_flusher = std::thread([this] { flushWhenWritten(); });
    } catch (const std::system_error &) {
    }
}

PreviewRunLogger::~PreviewRunLogger()
{
    {
        // The flag changes under the lock so that the flusher cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard lock(m_flushLock);
        m_closing = true;
    }
    m_written.notify_one();
    if (m_flusher.joinable())
        m_flusher.join();
}

// Lines that come while a flush is under way are flushed by the next one:
// one flush can serve many lines.
void PreviewRunLogger::flushWhenWritten()
{
    std::unique_lock lock(m_flushLock);
    for (;;) {
        m_written.wait(lock, [this] { return m_unflushed || m_closing; });
        // Closing alone does not end the loop while a line awaits its sync: that sync runs first,
        // and the next pass returns.
        if (!m_unflushed)
            return;
        // Cleared before the sync, not after: a line written during the sync sets the flag again,
        // and clearing it afterwards would lose that request.
        m_unflushed = false;
        // The lock is released during the sync so that writers raising the flag need not wait for
        // the disk.
        lock.unlock();
        ::fdatasync(m_fd.get());
        lock.lock();
    }
}

std::expected<std::shared_ptr<PreviewRunLogger>, PreviewRunLogger::Error>
PreviewRunLogger::create(const ShootRoot &root, const QUuid &operationID)
{
    const std::filesystem::path relativeLogs = std::filesystem::path(ProjectPaths::workingFolderName) / "logs";
    const std::filesystem::path logs = root.path() / relativeLogs;
    if (auto checked = ProjectPaths::pathGuard(logs, root.path()); !checked)
        return std::unexpected(Error(checked.error()));
    if (auto made = root.makeFolders(relativeLogs); !made)
        return std::unexpected(Error(made.error()));
    // The same check runs again now that the folders exist, because the first one may have seen a
    // path that was not there yet.
    if (auto checked = ProjectPaths::pathGuard(logs, root.path()); !checked)
        return std::unexpected(Error(checked.error()));

    const QString name = fileName(QDateTime::currentDateTimeUtc(), operationID);
    const std::filesystem::path file = logs / name.toStdString();
    if (auto checked = ProjectPaths::pathGuard(file, root.path()); !checked)
        return std::unexpected(Error(checked.error()));

    // The folder is held open beneath the root without following a link, and
    // the file is made inside it exclusively: nothing already there is ever
    // opened or truncated.
    auto folder = root.openFile(relativeLogs, O_RDONLY | O_DIRECTORY);
    if (!folder)
        return std::unexpected(Error(folder.error()));
    // A name already taken makes the open fail, and the run gets an error instead of a shared log.
    FileDescriptor fd(
        ::openat(folder->get(), file.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return std::unexpected(Error(PreviewRunLoggerError::couldNotCreate(file)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ::unlinkat(folder->get(), file.filename().c_str(), 0);
        return std::unexpected(Error(PreviewRunLoggerError::couldNotCreate(file)));
    }
    if (auto checked = ProjectPaths::pathGuard(file, root.path()); !checked)
        return std::unexpected(Error(checked.error()));
    return std::shared_ptr<PreviewRunLogger>(new PreviewRunLogger(file, std::move(fd), operationID));
}

// Absent optional values leave their key out, whereas a present zero is written, so "failed": 0
// differs from no count at all. Compact JSON escapes line breaks inside strings, which keeps each
// entry on one line.
QByteArray PreviewRunLogger::Entry::encodedLine() const
{
    QJsonObject o;
    o.insert(QStringLiteral("timestamp"), timestamp.toUTC().toString(Qt::ISODate));
    o.insert(QStringLiteral("event"), event);
    o.insert(QStringLiteral("operationID"), operationIDText(operationID));
    const auto text = [&o](const char *key, const std::optional<QString> &v) {
        if (v)
            o.insert(QLatin1String(key), *v);
    };
    const auto integer = [&o](const char *key, const std::optional<std::int64_t> &v) {
        if (v)
            o.insert(QLatin1String(key), static_cast<qint64>(*v));
    };
    text("imageID", imageID);
    text("relativePath", relativePath);
    text("filename", filename);
    text("sourceKind", fields.sourceKind);
    integer("width", fields.width);
    integer("height", fields.height);
    integer("fullEdge", fields.fullEdge);
    integer("compareEdge", fields.compareEdge);
    integer("nativeEdge", fields.nativeEdge);
    text("fullResult", fields.fullResult);
    text("compareResult", fields.compareResult);
    text("nativeResult", fields.nativeResult);
    integer("done", fields.done);
    integer("failed", fields.failed);
    integer("cancelled", fields.cancelled);
    if (fields.elapsedSeconds)
        o.insert(QStringLiteral("elapsedSeconds"), *fields.elapsedSeconds);
    text("message", fields.message);
    QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // A "/" can only stand inside a string here, so escaping every one is exact.
    line.replace("/", "\\/");
    line.append('\n');
    return line;
}

// With a null image the three image fields stay unset. The time is taken here, before the write
// lock, so entries from several threads can land slightly out of time order.
PreviewRunLogger::Entry PreviewRunLogger::makeEntry(const QString &event, const ImageRecord *image,
                                                    const Fields &f) const
{
    Entry e;
    e.timestamp = QDateTime::currentDateTimeUtc();
    e.event = event;
    e.operationID = m_operationID;
    if (image) {
        e.imageID = QString::fromStdString(image->id);
        e.relativePath = QString::fromStdString(image->relativePath);
        e.filename = QString::fromStdString(image->filename);
    }
    e.fields = f;
    return e;
}

void PreviewRunLogger::write(const QString &event, const ImageRecord *image, const Fields &fields)
{
    write(makeEntry(event, image, fields));
}

void PreviewRunLogger::write(const Entry &entry)
{
    const QByteArray line = entry.encodedLine();
    {
        // Encoding is done before the lock is taken; holding it for the whole write keeps lines
        // from different threads from mixing.
        std::lock_guard lock(m_lock);
        if (writeAll(m_fd.get(), line.constData(), static_cast<std::size_t>(line.size())) != 0)
            return; // the line is lost; later lines are still tried
    }
    if (!m_flusher.joinable()) {
        ::fdatasync(m_fd.get());
        return;
    }
    {
        std::lock_guard lock(m_flushLock);
        // Raised only after the bytes are written, so the sync that answers this flag covers this
        // line. The caller does not wait for that sync.
        m_unflushed = true;
    }
    m_written.notify_one();
}

} // namespace quillmere
