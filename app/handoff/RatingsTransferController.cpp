/*
 * Runs one ratings transfer at a time on a background pool and brings its outcome back to the main
 * thread, next to status reads of which the newest wins. startTransfer copies what the job needs,
 * runTransfer builds and writes off the main thread, and publishOutcome stores the result before
 * the ticket and the returned future are released. The pool jobs capture copies and shared
 * pointers, not the controller, so they can outlast it. Members change on the main thread only,
 * and `changed` follows once the new values are in place.
 */
#include "handoff/RatingsTransferController.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "handoff/RatingsTransferHost.h"
#include "platform/ErrorVariant.h"
#include "platform/FinishedFuture.h"
#include "platform/MainThreadContinuation.h"
#include "platform/PathForms.h"

#include <QGuiApplication>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

namespace quillmere {

// The pool is made on the first call and not deleted, so no pool destructor waits for a running
// job when the process exits.
QThreadPool &RatingsTransferController::jobPool()
{
    // Jobs here wait on the catalogue's writer and on files; in the shared
    // pool, which has one thread on a one-CPU machine and which painting
    // uses too, a waiting transfer would freeze the window.
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        // Two threads let a status read run beside one transfer; a third job queues until one of
        // them ends.
        made->setMaxThreadCount(2);
        return made;
    }();
    return *pool;
}

RatingsTransferController::RatingsTransferController(RatingsTransferHost &host, std::filesystem::path supportPath,
                                                     std::optional<RatingsHandoff::Status> initialStatus,
                                                     QObject *parent)
    : QObject(parent), m_host(host), m_supportPath(std::move(supportPath)), m_handoffStatus(std::move(initialStatus))
{
    connect(&m_host, &RatingsTransferHost::projectChanged, this, [this] {
        // The signal may come without a change of shoot, so ids are compared. Closing the shoot
        // counts as a change too, because no value differs from the stored id.
        const std::optional<std::string> id =
            m_host.project() ? std::optional<std::string>(m_host.project()->id) : std::nullopt;
        if (m_onScreen && id != m_shownProjectID)
            appeared();
    });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // The page shows each read; its future is for those that wait.
        if (state == Qt::ApplicationActive && m_onScreen && !m_working)
            (void)refreshStatus();
    });
}

// Only raises the flag and does not wait: the job shares ownership of its token and database and
// ends on its own, and the host's continuation then finds the page gone.
RatingsTransferController::~RatingsTransferController()
{
    if (m_cancellation)
        m_cancellation->cancel();
}

void RatingsTransferController::setOnScreen(bool onScreen)
{
    // Repeated calls with the same value stop here, so a second show event neither clears messages
    // nor starts another read.
    if (onScreen == m_onScreen)
        return;
    m_onScreen = onScreen;
    if (onScreen) {
        appeared();
        return;
    }
    // This is a request only. `m_working` stays true until the job has returned and its outcome is
    // published.
    if (m_cancellation)
        m_cancellation->cancel();
    // A fresh id matches no read in flight, so the continuation of such a read returns without
    // publishing.
    m_refreshID = QUuid::createUuid();
}

void RatingsTransferController::appeared()
{
    // Recorded first, so that a later projectChanged is compared with the shoot these values
    // belong to. The old handoff status is left for refreshStatus to replace.
    m_shownProjectID = m_host.project() ? std::optional<std::string>(m_host.project()->id) : std::nullopt;
    m_exportError.reset();
    m_exportedPath.reset();
    m_handoffSendFailed = false;
    Q_EMIT changed();
    (void)refreshStatus();
}

void RatingsTransferController::cancelTransfer()
{
    if (m_cancellation)
        m_cancellation->cancel();
}

// The ticket is requested last, after the other refusals, so no early return has one to give back.
// From there on each path through the continuation ends it.
QFuture<void> RatingsTransferController::startTransfer(std::optional<std::filesystem::path> destination)
{
    if (m_working)
        return finishedFuture();
    if (!m_host.project() || !m_host.rootPath() || !m_host.database())
        return finishedFuture();
    if (!m_host.isIdle())
        return finishedFuture();
    std::shared_ptr<CatalogueWorkTicket> work = m_host.catalogueWork().tryBeginShared();
    if (!work)
        return finishedFuture();

    const bool toFile = destination.has_value();
    // Copies, because the host may switch to another shoot while the job runs. The shared pointer
    // keeps this database alive until the job and its continuation are done.
    const ProjectRecord project = *m_host.project();
    const std::filesystem::path root = *m_host.rootPath();
    const std::shared_ptr<AppDatabase> database = m_host.database();
    auto token = std::make_shared<CancelToken>();
    const bool includeZeros = m_includeZeros;
    const std::filesystem::path support = m_supportPath;

    m_cancellation = token;
    // Set before `changed` goes out, so listeners see a running transfer and a start made from one
    // of them is refused by the first check.
    m_working = true;
    m_exportError.reset();
    m_exportedPath.reset();
    Q_EMIT changed();

    // The lambda owns the database and the token through shared pointers, which keeps the
    // references given to runTransfer valid after the page has gone.
    auto job = QtConcurrent::run(&jobPool(), [project, root, database, includeZeros, token, destination, support] {
        return runTransfer(project, root, *database, includeZeros, *token, destination, support);
    });

    // A promise of its own, because the caller's future must finish after publication and the
    // return of the ticket, not when the background job ends.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    QPointer<RatingsTransferController> self(this);
    RatingsTransferHost *host = &m_host;
    // The host outlives the page; the work it lends is given back even when
    // the page has gone meanwhile.
    // The continuations hand the outcome on through the promise.
    (void)continueOnContext(job, host,
                            [self, host, toFile, database, projectID = project.id, work,
                             promise](std::expected<std::filesystem::path, RatingsTransferError> outcome) {
                                // The outcome is dropped here, but what the job has written stays
                                // on disk.
                                if (!self) {
                                    work->end();
                                    promise->finish();
                                    return;
                                }
                                // After a successful send this future is the status read, so the
                                // page stays in its working state until the new snapshot can be
                                // shown.
                                QFuture<void> published =
                                    self->publishOutcome(toFile, database, projectID, std::move(outcome));
                                (void)continueOnContext(published, host, [self, work, promise, toFile] {
                                    // Checked again, since the page can go while the status is
                                    // being read.
                                    if (self) {
                                        // Cleared before the signals, so that listeners which
                                        // enable buttons on `changed` find the transfer over.
                                        self->m_working = false;
                                        self->m_cancellation.reset();
                                        Q_EMIT self->changed();
                                        Q_EMIT self->transferEnded(toFile);
                                    }
                                    work->end();
                                    promise->finish();
                                });
                            });
    return done;
}

QFuture<void>
RatingsTransferController::publishOutcome(bool toFile, const std::shared_ptr<AppDatabase> &database,
                                          const std::string &projectID,
                                          std::expected<std::filesystem::path, RatingsTransferError> outcome)
{
    if (!outcome) {
        // A cancellation is told as a message but does not set the failed-send flag, so it does
        // not bring up the recovery advice by itself.
        if (std::holds_alternative<OperationCancelled>(outcome.error())) {
            m_exportError = toFile ? QStringLiteral("Export cancelled. Your ratings and XMP files are unchanged.")
                                   : QStringLiteral("Send cancelled. Your ratings and XMP files are unchanged.");
        } else {
            m_exportError = (toFile ? QStringLiteral("Could not export the ratings file: ")
                                    : QStringLiteral("Could not send ratings: "))
                + errorMessage(outcome.error());
            // Set for sends alone: the flag leads the page to offer an export instead, which would
            // not help after a failed export.
            if (!toFile)
                m_handoffSendFailed = true;
        }
        Q_EMIT changed();
        return finishedFuture();
    }
    // A success is shown only for the shoot that started it. The database is compared by pointer,
    // so one reopened as a new object counts as another; the caller still holds the old one, so
    // its address cannot have been reused.
    if (m_host.catalogueWork().isClosing() || m_host.database() != database || !m_host.project()
        || m_host.project()->id != projectID)
        return finishedFuture();
    if (toFile) {
        m_exportedPath = *outcome;
        Q_EMIT changed();
        return finishedFuture();
    }
    // startTransfer leaves this flag alone, so the recovery advice stays up during a retry and
    // goes only when a send succeeds or the page appears anew.
    m_handoffSendFailed = false;
    Q_EMIT changed();
    return refreshStatus();
}

// Static and run on a pool thread, so it reaches no member of the controller. The first failing
// step ends it, and its error is widened to the common error type.
std::expected<std::filesystem::path, RatingsTransferError>
RatingsTransferController::runTransfer(const ProjectRecord &project, const std::filesystem::path &root,
                                       AppDatabase &database, bool includeZeros, const CancelToken &cancel,
                                       const std::optional<std::filesystem::path> &destination,
                                       const std::filesystem::path &supportPath)
{
    auto document = RatingsTransfer::build(project, root, database, includeZeros, cancel);
    if (!document)
        return std::unexpected(widenError<RatingsTransferError>(std::move(document.error())));
    if (!destination) {
        auto bytes = RatingsTransfer::encode(*document);
        if (!bytes)
            return std::unexpected(bytes.error());
        auto snapshot = RatingsHandoff::sendToChannel(supportPath, *document, *bytes, cancel);
        if (!snapshot)
            return std::unexpected(widenError<RatingsTransferError>(std::move(snapshot.error())));
        return snapshot->directory / RatingsHandoff::transferFileName;
    }
    // The last point at which an export can be cancelled: writeRatingsFile takes no token and runs
    // to its end.
    if (cancel.isCancelled())
        return std::unexpected(OperationCancelled{});
    return writeRatingsFile(*document, *destination);
}

std::expected<std::filesystem::path, RatingsTransferError>
RatingsTransferController::writeRatingsFile(const RatingsTransfer::Document &document,
                                            const std::filesystem::path &folder)
{
    // Encoding comes first, so a document above the size limit is refused before a file is
    // created.
    auto bytes = RatingsTransfer::encode(document);
    if (!bytes)
        return std::unexpected(bytes.error());
    const std::filesystem::path target = folder / ("Quillmere-" + document.exportID + ".quillmere-ratings.json");
    if (auto created = ExclusiveFileWriter::create(*bytes, target); !created)
        return std::unexpected(widenError<RatingsTransferError>(std::move(created.error())));
    return target;
}

QFuture<void> RatingsTransferController::refreshStatus()
{
    // `m_refreshID` is not renewed here; while no shoot is open, a read in flight is dropped by
    // the project and root checks of its continuation.
    if (!m_host.project() || !m_host.rootPath()) {
        m_handoffStatus.reset();
        m_statusError.reset();
        Q_EMIT changed();
        return finishedFuture();
    }
    const QUuid id = QUuid::createUuid();
    // The newest read owns this id. If read A stores a and read B then stores b, A's answer finds
    // b and is dropped, whichever arrives first.
    m_refreshID = id;
    const std::string projectID = m_host.project()->id;
    const std::filesystem::path root = *m_host.rootPath();
    // The read gets the standardized form, while the untouched path is kept for the comparison
    // with the host's root afterwards.
    const std::string rootPath = standardizedPath(root).native();
    const std::filesystem::path support = m_supportPath;
    auto job = QtConcurrent::run(&jobPool(), [projectID, rootPath, support] {
        auto read = RatingsHandoff::status(projectID, rootPath, support);
        // The error becomes text on the pool thread, so the continuation handles one plain result
        // type.
        return read ? std::expected<RatingsHandoff::Status, QString>(std::move(*read))
                    : std::unexpected(errorMessage(read.error()));
    });
    return continueOnContext(
        job, this, [this, id, projectID, root](std::expected<RatingsHandoff::Status, QString> result) {
            if (m_refreshID != id)
                return;
            if (!m_host.project() || m_host.project()->id != projectID)
                return;
            // The same project can have been given another root since the read began, and this
            // answer describes the old one.
            if (m_host.rootPath() != std::optional<std::filesystem::path>(root))
                return;
            if (result) {
                m_handoffStatus = std::move(*result);
                m_statusError.reset();
            } else {
                // The old status goes with a failed read, so the page does not show an outdated
                // snapshot beside the error.
                m_handoffStatus.reset();
                m_statusError = QStringLiteral("Could not read the Lightroom handoff status: ") + result.error();
            }
            Q_EMIT changed();
        });
}

std::filesystem::path RatingsTransferController::handoffFolderToShow() const
{
    const std::filesystem::path folder = RatingsHandoff::handoffFolder(m_supportPath);
    struct stat st {};
    // lstat does not follow links, so even a link with no target counts as present. A failure of
    // the call, whatever its cause, falls back to the support folder.
    return ::lstat(folder.c_str(), &st) == 0 ? folder : m_supportPath;
}

} // namespace quillmere
