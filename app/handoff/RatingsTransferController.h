#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/ProjectRecord.h"
#include "files/CancelToken.h"
#include "files/ExclusiveFileWriter.h"
#include "handoff/RatingsHandoff.h"
#include "handoff/RatingsTransfer.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUuid>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

class QThreadPool;

namespace quillmere {

class AppDatabase;
class RatingsTransferHost;

// Whatever a transfer can fail with, each with its own sentence.
using RatingsTransferError = std::variant<RatingsTransfer::Failure, OperationCancelled, AppDatabaseError, PosixError,
                                          RatingsTransfer::DecodingError, ExclusiveFileWriter::IncompleteCreation>;

// What the Lightroom transfer page starts and what it shows of that: a send
// of the shoot's stars to the handoff channel or an export into a folder,
// each holding a ticket of the catalogue-work gate from its start until its
// outcome is published, and the channel's status read with stale answers
// dropped. The work of a transfer lives on the host, which outlives the
// page, so its ticket is given back even when the page has gone. Main
// thread only.
class RatingsTransferController : public QObject {
    Q_OBJECT
public:
    RatingsTransferController(RatingsTransferHost &host, std::filesystem::path supportPath,
                              std::optional<RatingsHandoff::Status> initialStatus, QObject *parent = nullptr);
    // Cancels a transfer still running.
    ~RatingsTransferController() override;

    // A send when there is no destination, else an export into that folder.
    // Returns at once; the future finishes on the main thread once the
    // outcome is published or dropped and the ticket is given back (at once
    // when refused: while a transfer runs, without an open shoot, while the
    // application is not idle or the gate refuses a ticket).
    QFuture<void> startTransfer(std::optional<std::filesystem::path> destination);
    void cancelTransfer();
    // Finishes on the main thread once the read is published or dropped.
    QFuture<void> refreshStatus();

    // On screen, and again for another project while shown, the last
    // transfer's messages go and the status is read afresh; off screen a
    // transfer still running is cancelled and a read in flight dropped.
    void setOnScreen(bool onScreen);

    void setIncludeZeros(bool include) { m_includeZeros = include; }
    bool includeZeros() const { return m_includeZeros; }
    bool working() const { return m_working; }
    const std::optional<std::filesystem::path> &exportedPath() const { return m_exportedPath; }
    const std::optional<QString> &exportError() const { return m_exportError; }
    bool handoffSendFailed() const { return m_handoffSendFailed; }
    const std::optional<RatingsHandoff::Status> &handoffStatus() const { return m_handoffStatus; }
    const std::optional<QString> &statusError() const { return m_statusError; }
    // What the file manager is shown: the handoff folder once a send made
    // it, the support folder before.
    std::filesystem::path handoffFolderToShow() const;

    // The background body of a transfer: the channel's transfer.json after a
    // send (no destination), the new file after an export.
    [[nodiscard]] static std::expected<std::filesystem::path, RatingsTransferError>
    runTransfer(const ProjectRecord &project, const std::filesystem::path &root, AppDatabase &database,
                bool includeZeros, const CancelToken &cancel, const std::optional<std::filesystem::path> &destination,
                const std::filesystem::path &supportPath);

    // Encodes the document into folder/Quillmere-<exportID>.quillmere-ratings.json,
    // never replacing a file of that name.
    [[nodiscard]] static std::expected<std::filesystem::path, RatingsTransferError>
    writeRatingsFile(const RatingsTransfer::Document &document, const std::filesystem::path &folder);

    // Where transfers and status reads run: a pool of their own.
    static QThreadPool &jobPool();

Q_SIGNALS:
    // Any of the values above has changed.
    void changed();
    // A transfer's outcome is published, just before its ticket is given
    // back.
    void transferEnded(bool toFile);

private:
    void appeared();
    QFuture<void> publishOutcome(bool toFile, const std::shared_ptr<AppDatabase> &database,
                                 const std::string &projectID,
                                 std::expected<std::filesystem::path, RatingsTransferError> outcome);

    RatingsTransferHost &m_host;
    std::filesystem::path m_supportPath;

    bool m_includeZeros = false;
    bool m_working = false;
    std::shared_ptr<CancelToken> m_cancellation;
    std::optional<std::filesystem::path> m_exportedPath;
    std::optional<QString> m_exportError;
    bool m_handoffSendFailed = false;
    std::optional<RatingsHandoff::Status> m_handoffStatus;
    std::optional<QString> m_statusError;
    QUuid m_refreshID = QUuid::createUuid();

    // The project whose status is shown, to tell a change of project.
    std::optional<std::string> m_shownProjectID;
    bool m_onScreen = false;
};

} // namespace quillmere
