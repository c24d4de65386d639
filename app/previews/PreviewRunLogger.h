#pragma once

// The diagnostics log of one preview run: a JSON Lines file in the project's
// `.Quillmere/logs` folder, one compact object per event. Each line is in the
// file, whole and in order, when write() returns; a thread of the logger's
// own then flushes it to disk, so that the photographs of a run never wait
// for the disk on its account. The program never reads it back.

#include "catalogue/ImageRecord.h"
#include "files/ProjectServiceError.h"
#include "files/ShootRoot.h"
#include "platform/FileDescriptor.h"
#include "platform/PosixError.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace quillmere {

struct PreviewRunLoggerError {
    enum class Code { couldNotCreate };
    Code code = Code::couldNotCreate;
    std::filesystem::path path;

    static PreviewRunLoggerError couldNotCreate(std::filesystem::path path);
    QString message() const;
    friend bool operator==(const PreviewRunLoggerError &, const PreviewRunLoggerError &) = default;
};

class PreviewRunLogger {
public:
    using Error = std::variant<ProjectServiceError, PosixError, PreviewRunLoggerError>;

    // What a writer may add to a line beside the event and the photograph.
    struct Fields {
        std::optional<QString> sourceKind;
        std::optional<std::int64_t> width;
        std::optional<std::int64_t> height;
        std::optional<std::int64_t> fullEdge;
        std::optional<std::int64_t> compareEdge;
        std::optional<std::int64_t> nativeEdge;
        std::optional<QString> fullResult;
        std::optional<QString> compareResult;
        std::optional<QString> nativeResult;
        std::optional<std::int64_t> done;
        std::optional<std::int64_t> failed;
        std::optional<std::int64_t> cancelled;
        std::optional<double> elapsedSeconds;
        std::optional<QString> message;
    };

    // One line. Absent values are left out of the line.
    struct Entry {
        QDateTime timestamp;
        QString event;
        QUuid operationID;
        std::optional<QString> imageID;
        std::optional<QString> relativePath;
        std::optional<QString> filename;
        Fields fields;

        // One compact JSON object with every "/" written as "\/", and a line feed.
        QByteArray encodedLine() const;
    };

    // Creates `.Quillmere/logs` below root when missing and a new, empty log
    // file in it named for now and the run; refuses a logs folder or file
    // that leads outside the project or through a link, and never opens a
    // file that was already there. Folders and file are made beneath the
    // root's descriptor.
    [[nodiscard]] static std::expected<std::shared_ptr<PreviewRunLogger>, Error> create(const ShootRoot &root,
                                                                                        const QUuid &operationID);

    // "preview-<yyyy-MM-ddTHH-mm-ssZ>-<first 8 of the run id>.jsonl"
    static QString fileName(const QDateTime &startUTC, const QUuid &operationID);

    // Flushes what is not on disk yet.
    ~PreviewRunLogger();
    PreviewRunLogger(const PreviewRunLogger &) = delete;
    PreviewRunLogger &operator=(const PreviewRunLogger &) = delete;

    const std::filesystem::path &path() const { return m_path; }
    const QUuid &operationID() const { return m_operationID; }

    // The line as write() would build it now.
    Entry makeEntry(const QString &event, const ImageRecord *image, const Fields &fields) const;

    // Appends one line; never fails (a line that cannot be written is lost).
    // Safe from any thread; never waits for the disk.
    void write(const QString &event, const ImageRecord *image = nullptr, const Fields &fields = {});
    void write(const Entry &entry);

private:
    PreviewRunLogger(std::filesystem::path path, FileDescriptor fd, QUuid operationID);

    void flushWhenWritten();

    std::filesystem::path m_path;
    FileDescriptor m_fd;
    QUuid m_operationID;
    std::mutex m_lock; // one line at a time
    // Between the writers and the flushing thread.
    std::mutex m_flushLock;
    std::condition_variable m_written;
    bool m_unflushed = false;
    bool m_closing = false;
    std::thread m_flusher; // none when no thread could be had: writers flush themselves
};

// The run identifier as the log writes it: upper-case 8-4-4-4-12.
QString operationIDText(const QUuid &operationID);

} // namespace quillmere
