#include "projects/ProjectOpeningFlow.h"

#include "catalogue/AppDatabase.h"
#include "files/ProjectPaths.h"
#include "files/ShootRoot.h"
#include "platform/ErrorVariant.h"
#include "platform/MainThreadContinuation.h"
#include "platform/PathConversion.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMetaObject>
#include <QPromise>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

namespace quillmere {

namespace {

std::mutex &hookLock()
{
    static std::mutex lock;
    return lock;
}

std::function<void(const ProjectOpenUpdate &)> &hookSlot()
{
    static std::function<void(const ProjectOpenUpdate &)> hook;
    return hook;
}

// Runs `fn` on the main thread's event loop. The application object lives
// as long as that loop, so it is a safe target from any thread.
void postToMainThread(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

bool carriesOpening(const ProjectHost &app, const QUuid &openingID)
{
    return app.projectOpening() && app.projectOpening()->id() == openingID;
}

// A catalogue file in the folder's working folder, reached below the folder
// without following a link; a folder that cannot be looked into counts as
// having one, so nothing is promised that may not hold.
bool hasCatalogue(const std::filesystem::path &folder)
{
    auto shoot = ShootRoot::open(folder);
    if (!shoot)
        return true;
    const std::filesystem::path catalogue =
        std::filesystem::path(ProjectPaths::workingFolderName) / ProjectPaths::catalogueFileName;
    auto parent = shoot->openParent(catalogue);
    if (!parent)
        return parent.error().code != ENOENT;
    struct stat status {};
    return ::fstatat(parent->folder.get(), parent->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool openingIsCancelling(const ProjectHost &app)
{
    return app.projectOpening() && app.projectOpening()->isCancelling;
}

using OpenResult = std::expected<ProjectService::OpenOutcome, ProjectService::OpenError>;

// Runs one opening on a thread of its own. Qt's shared pool has a single
// thread on a one-CPU machine, and the opening itself waits for work it hands
// to that pool (the catalogue is read while the folder is walked), so running
// it there would leave it waiting for itself. The thread object goes once it
// has finished.
template <class Work>
QFuture<std::invoke_result_t<Work>> runOnOwnThread(Work work)
{
    using Result = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    QThread *thread = QThread::create([promise, work = std::move(work)]() mutable {
        promise->addResult(work());
        promise->finish();
    });
    thread->setObjectName(QStringLiteral("Project opening"));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    return future;
}

// One opening job on the main thread, from the start of the background work
// to the moment the opening state is cleared. Each step that waits hands a
// reference to itself to the continuation, so it lives exactly as long as
// something of the opening is still to come.
class OpeningRun : public std::enable_shared_from_this<OpeningRun> {
public:
    OpeningRun(std::filesystem::path folder, std::optional<StoredProject> stored, QUuid openingID, ProjectHost &app,
               std::shared_ptr<TaskHandle> task, std::function<void()> done)
        : m_folder(std::move(folder)), m_stored(std::move(stored)), m_openingID(openingID), m_app(&app),
          m_task(std::move(task)), m_done(std::move(done))
    {
    }

    void start()
    {
        m_stream = std::make_shared<ProjectOpenUpdateStream>();
        m_updates = ProjectService::applyOpenUpdates(m_stream, *m_app, m_openingID);

        // The worker polls the job's own token, so cancelling the job reaches
        // it directly; once its result is back the token no longer matters to it.
        auto work = [stream = m_stream, folder = m_folder, stored = m_stored, task = m_task, app = m_app,
                     openingID = m_openingID]() {
            // Whether the folder is becoming a project now, looked at before
            // the opening makes its catalogue; the page says so in its words.
            const bool first = !hasCatalogue(folder);
            postToMainThread([app, openingID, first] {
                if (!app || !carriesOpening(*app, openingID) || app->projectOpening()->isFirstOpening == first)
                    return;
                auto opening = app->projectOpening();
                opening->isFirstOpening = first;
                app->setProjectOpening(std::move(opening));
            });
            return ProjectService::openInBackground(folder, stored, *stream, task->token());
        };
        auto self = shared_from_this();
        continueOnContext(runOnOwnThread(std::move(work)), m_app.data(),
                          [self](OpenResult result) { self->workerFinished(std::move(result)); });
    }

private:
    bool cancelled() const { return m_task->isCancelled() || openingIsCancelling(*m_app); }

    void workerFinished(OpenResult result)
    {
        if (!m_app)
            return;
        if (!result) {
            if (!m_task->isCancelled() && !openingIsCancelling(*m_app) && carriesOpening(*m_app, m_openingID)) {
                ScanProgress scan = m_app->scanProgress();
                scan.error = ProjectService::openingFailureText(result.error());
                m_app->setScanProgress(std::move(scan));
            }
            finishOpening(); // the worker has closed whatever it opened
            return;
        }

        ProjectService::OpenOutcome outcome = std::move(*result);
        m_updates->cancel();
        if (cancelled() || !carriesOpening(*m_app, m_openingID) || m_app->database()) {
            abandon(std::move(outcome.first));
            return;
        }

        auto opening = m_app->projectOpening();
        opening->update = ProjectOpenUpdate{ProjectOpenStage::finishing, 0, std::nullopt, QString()};
        opening->updatedAt = QDateTime::currentDateTimeUtc();
        m_app->setProjectOpening(std::move(opening));

        auto self = shared_from_this();
        const std::filesystem::path root = outcome.first.root;
        const QString projectID = QString::fromStdString(outcome.first.project.id);
        continueOnContext(m_app->rememberProject(root, projectID), m_app.data(), [self, outcome]() mutable {
            continueOnContext(self->m_app->refreshRecentProjects(self->m_task), self->m_app.data(),
                              [self, outcome = std::move(outcome)]() mutable { self->handOver(std::move(outcome)); });
        });
    }

    void handOver(ProjectService::OpenOutcome outcome)
    {
        if (!m_app)
            return;
        // A cancel during the registry write lets that write finish (the shoot
        // stays recorded) but nothing reaches the state.
        if (cancelled()) {
            abandon(std::move(outcome.first));
            return;
        }
        ProjectService::applyOpenedProject(std::move(outcome.first), outcome.second.step,
                                           std::move(outcome.second.message), *m_app);
        finishOpening();
    }

    void abandon(ProjectService::OpenedProject opened)
    {
        auto self = shared_from_this();
        continueOnContext(QtConcurrent::run([database = std::move(opened.database)] {
                              if (database)
                                  (void)database->close(); // nothing to tell anyone about a failed close here
                          }),
                          m_app.data(), [self] { self->finishOpening(); });
    }

    void finishOpening()
    {
        m_stream->finish();
        m_updates->cancel();
        if (m_app && carriesOpening(*m_app, m_openingID)) {
            m_app->setProjectOpening(std::nullopt);
            m_app->setIsOpeningProject(false);
        }
        if (m_done)
            m_done();
    }

    std::filesystem::path m_folder;
    std::optional<StoredProject> m_stored;
    QUuid m_openingID;
    QPointer<ProjectHost> m_app;
    std::shared_ptr<TaskHandle> m_task;
    std::function<void()> m_done;
    std::shared_ptr<ProjectOpenUpdateStream> m_stream;
    std::shared_ptr<ProjectService::OpenUpdatesJob> m_updates;
};

} // namespace

// --- the stream ---

void ProjectOpenUpdateStream::yield(const ProjectOpenUpdate &update)
{
    Delivery waiting;
    {
        std::lock_guard guard(m_lock);
        if (m_finished)
            return;
        // A waiting consumer takes the value itself; otherwise it replaces
        // whatever was pending.
        waiting = std::exchange(m_waiting, nullptr);
        if (!waiting)
            m_pending = update;
    }
    if (waiting)
        waiting(update);
}

void ProjectOpenUpdateStream::finish()
{
    Delivery waiting;
    {
        std::lock_guard guard(m_lock);
        if (m_finished)
            return;
        m_finished = true;
        waiting = std::exchange(m_waiting, nullptr);
    }
    if (waiting)
        waiting(std::nullopt);
}

bool ProjectOpenUpdateStream::isFinished() const
{
    std::lock_guard guard(m_lock);
    return m_finished;
}

ProjectOpenUpdateStream::Next ProjectOpenUpdateStream::next(Delivery deliver)
{
    std::lock_guard guard(m_lock);
    if (m_pending)
        return *std::exchange(m_pending, std::nullopt);
    if (m_finished)
        return Finished{};
    m_waiting = std::move(deliver);
    return Waiting{};
}

namespace ProjectService {

// --- the page-update loop ---

OpenUpdatesJob::OpenUpdatesJob(std::shared_ptr<ProjectOpenUpdateStream> stream, ProjectHost &app, QUuid openingID)
    : m_stream(std::move(stream)), m_app(&app), m_openingID(openingID)
{
}

void OpenUpdatesJob::start()
{
    takeNext();
}

void OpenUpdatesJob::takeNext()
{
    if (m_stopped)
        return;
    std::weak_ptr<OpenUpdatesJob> weak = weak_from_this();
    auto next = m_stream->next([weak](std::optional<ProjectOpenUpdate> update) {
        postToMainThread([weak, update = std::move(update)] {
            auto self = weak.lock();
            if (!self || self->m_stopped)
                return;
            if (update)
                self->apply(*update);
            else
                self->m_stopped = true;
        });
    });
    if (auto *update = std::get_if<ProjectOpenUpdate>(&next))
        apply(*update);
    else if (std::holds_alternative<ProjectOpenUpdateStream::Finished>(next))
        m_stopped = true;
    // Waiting: the producer hands over its next value, or the end.
}

void OpenUpdatesJob::apply(const ProjectOpenUpdate &update)
{
    if (m_cancelled || !m_app || !carriesOpening(*m_app, m_openingID)) {
        m_stopped = true;
        return;
    }
    auto opening = m_app->projectOpening();
    opening->update = update;
    opening->updatedAt = QDateTime::currentDateTimeUtc();
    m_app->setProjectOpening(std::move(opening));

    // Whatever arrives during the pause collapses into the newest value.
    std::weak_ptr<OpenUpdatesJob> weak = weak_from_this();
    QTimer::singleShot(intervalMs, Qt::PreciseTimer, m_app.data(), [weak] {
        if (auto self = weak.lock())
            self->takeNext();
    });
}

std::shared_ptr<OpenUpdatesJob> applyOpenUpdates(std::shared_ptr<ProjectOpenUpdateStream> stream, ProjectHost &app,
                                                 QUuid openingID)
{
    auto job = std::make_shared<OpenUpdatesJob>(std::move(stream), app, openingID);
    job->start();
    return job;
}

// --- starting an opening ---

void chooseFolderAndOpen(ProjectHost &app, const FolderChooser &chooseFolder)
{
    if (app.hasOpenProject() || app.isOpeningProject() || !app.isIdle())
        return;
    if (!chooseFolder)
        return;
    if (std::optional<std::filesystem::path> folder = chooseFolder())
        beginOpening(*folder, std::nullopt, app);
}

void beginOpening(const std::filesystem::path &folder, std::optional<StoredProject> stored, ProjectHost &app)
{
    if (app.hasOpenProject() || app.isOpeningProject() || app.projectOpenTask() || !app.isIdle())
        return;

    const QDateTime now = QDateTime::currentDateTimeUtc();
    ProjectOpeningProgress progress(QUuid::createUuid(), qPath(folder), now, now,
                                    ProjectOpenUpdate{ProjectOpenStage::catalogue, 0, std::nullopt, QString()}, false);
    const QUuid openingID = progress.id();
    app.setProjectOpening(std::move(progress));
    app.setIsOpeningProject(true);
    ScanProgress scan = app.scanProgress();
    scan.error = std::nullopt; // the failure text of an earlier attempt goes
    app.setScanProgress(std::move(scan));

    // Queued, so the job's body cannot run before its handle is recorded.
    auto task = TaskHandle::make();
    QPointer<ProjectHost> appPointer(&app);
    QMetaObject::invokeMethod(
        &app,
        [folder, stored = std::move(stored), openingID, appPointer, task]() mutable {
            if (!appPointer)
                return;
            auto done = [appPointer, task] {
                if (appPointer && appPointer->projectOpenTask() == task)
                    appPointer->setProjectOpenTask(nullptr);
            };
            std::make_shared<OpeningRun>(folder, std::move(stored), openingID, *appPointer, task, std::move(done))
                ->start();
        },
        Qt::QueuedConnection);
    app.setProjectOpenTask(std::move(task));
}

// --- the background half ---

void reportOpenProgress(const ProjectOpenUpdate &update, ProjectOpenUpdateStream &producer)
{
    std::function<void(const ProjectOpenUpdate &)> hook;
    {
        std::lock_guard guard(hookLock());
        hook = hookSlot();
    }
    if (hook)
        hook(update);
    producer.yield(update);
}

std::expected<OpenOutcome, OpenError> openInBackground(const std::filesystem::path &folder,
                                                       const std::optional<StoredProject> &stored,
                                                       ProjectOpenUpdateStream &producer, const CancelToken &cancel)
{
    const OpenProgress progress = [&producer](const ProjectOpenUpdate &update) {
        reportOpenProgress(update, producer);
    };

    auto opened = open(folder, stored, progress, cancel);
    if (!opened) {
        producer.finish();
        return std::unexpected(std::move(opened).error());
    }

    auto fail = [&](OpenError error) -> std::expected<OpenOutcome, OpenError> {
        (void)opened->database->close(); // the first error is the one that counts
        producer.finish();
        return std::unexpected(std::move(error));
    };

    if (cancel.isCancelled())
        return fail(OperationCancelled{});
    auto readiness = readinessWithProgress(opened->root, opened->project, *opened->database, progress, cancel);
    if (!readiness)
        return fail(widenError<OpenError>(std::move(readiness).error()));
    if (cancel.isCancelled())
        return fail(OperationCancelled{});

    producer.finish();
    return OpenOutcome{std::move(*opened), std::move(*readiness)};
}

// --- handing over ---

void applyOpenedProject(OpenedProject opened, WorkflowStep step, std::optional<QString> message, ProjectHost &app)
{
    app.setScanProgress(ScanProgress{});
    app.setPreviewProgress(PreviewProgress{});
    app.setProjectOpenNotice(std::move(message));
    app.setWorkflowStep(step);
    app.setRootPath(std::move(opened.root));
    app.setDatabase(std::move(opened.database));
    app.setProject(std::move(opened.project));
    app.setIsOffline(false);
    // Then the sidecar sync service is reset, the cleanup service is reset and
    // focus work is admitted again, in that order.
    app.resetSyncService();
    app.resetCleanupService();
    app.resumeFocusOperations();
}

std::expected<void, OpenError> reopen(const std::filesystem::path &folder, ProjectHost &app)
{
    if (app.isManagingStorage() || app.isOpeningProject() || app.database())
        return std::unexpected(StorageManagerError::appBusy());

    const CancelToken neverCancelled;
    auto opened = open(
        folder, std::nullopt, [](const ProjectOpenUpdate &) {}, neverCancelled);
    if (!opened)
        return std::unexpected(std::move(opened).error());

    auto readinessResult = readiness(opened->root, opened->project, *opened->database, neverCancelled);
    if (!readinessResult) {
        // The readiness error is the one that counts.
        (void)opened->database->close();
        return std::unexpected(widenError<OpenError>(std::move(readinessResult).error()));
    }
    applyOpenedProject(std::move(*opened), readinessResult->step, std::move(readinessResult->message), app);
    return {};
}

namespace {

// The shoot folder of a write refused inside its working folder, or nothing
// when the error is another kind.
std::optional<std::filesystem::path> unwritableShoot(const OpenError &error)
{
    const auto *posix = std::get_if<PosixError>(&error);
    if (!posix || (posix->code != EACCES && posix->code != EPERM && posix->code != EROFS))
        return std::nullopt;
    std::filesystem::path shoot;
    for (const auto &part : posix->path) {
        if (part == ProjectPaths::workingFolderName)
            return shoot;
        shoot /= part;
    }
    return std::nullopt;
}

// The working folder of a catalogue SQLite could not write: read-only, or
// no room left on its disk.
struct UnwritableCatalogue {
    std::filesystem::path workingFolder;
    bool diskFull = false;
};

std::optional<UnwritableCatalogue> unwritableCatalogue(const OpenError &error)
{
    const auto *database = std::get_if<AppDatabaseError>(&error);
    if (!database || database->code != AppDatabaseError::Code::database || database->path.empty())
        return std::nullopt;
    const std::filesystem::path folder = std::filesystem::path(database->path).parent_path();
    const int code = database->primarySQLiteCode();
    if (code == SQLITE_CANTOPEN) {
        // The catalogue was open already when its journal could not be made
        // beside it: the folder refuses new files.
        if (::access(folder.c_str(), W_OK) == 0 || (errno != EACCES && errno != EPERM && errno != EROFS))
            return std::nullopt;
    } else if (code != SQLITE_READONLY && code != SQLITE_FULL) {
        return std::nullopt;
    }
    return UnwritableCatalogue{folder, code == SQLITE_FULL};
}

} // namespace

QString openingFailureText(const OpenError &error)
{
    // Every opening writes to the catalogue; SQLite's words for why it
    // could not say nothing of where, or what to do.
    if (const auto catalogue = unwritableCatalogue(error)) {
        if (catalogue->diskFull)
            return QStringLiteral("Couldn\u2019t open this shoot: the disk that holds ")
                + displayPath(catalogue->workingFolder)
                + QStringLiteral(" is full, so Quillmere can\u2019t update its working files (catalogue and "
                                 "previews) there. Free some space on that disk, then open the shoot again. Your "
                                 "photographs and ratings have not been changed.");
        return QStringLiteral("Couldn\u2019t open this shoot: Quillmere keeps its working files (catalogue and "
                              "previews) in ")
            + displayPath(catalogue->workingFolder)
            + QStringLiteral(" and needs to write there, but they are read-only. Allow writing to that folder and "
                             "the files in it, or copy the shoot to a folder you can write to. Your photographs "
                             "have not been changed.");
    }

    // A read-only shoot is no fault of the photographer's files: say why
    // Quillmere must write there instead of naming a folder they never made.
    if (const auto shoot = unwritableShoot(error))
        return QStringLiteral("Couldn\u2019t open this shoot: Quillmere keeps its working files (catalogue and "
                              "previews) in a \u201c.Quillmere\u201d folder inside the shoot and needs to write "
                              "there, but ")
            + displayPath(*shoot)
            + QStringLiteral(" can\u2019t be written to. Allow writing to this folder, or copy the shoot to a "
                             "folder you can write to. Your photographs have not been changed.");
    return QStringLiteral("Couldn\u2019t open this shoot: ") + errorMessage(error);
}

namespace testing {
void setBackgroundProgressHook(std::function<void(const ProjectOpenUpdate &)> hook)
{
    std::lock_guard guard(hookLock());
    hookSlot() = std::move(hook);
}
} // namespace testing

} // namespace ProjectService

} // namespace quillmere
