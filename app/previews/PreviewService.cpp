/*
 * Takes one preview run from admission to its end, with a shared Run handed from stage to stage.
 * generatePreviews() obtains the gate ticket, publishes a fresh progress record and starts the
 * planning job on Qt's pool; afterPlan() either ends the run or starts the driver thread;
 * complete() publishes and logs the counts. Once a run has its ticket, each way out goes through
 * finishRun(), which gives the ticket back and finishes the caller's future. The cancel token and
 * the pause belong to the service and are reused by the next run, so they are reset only after
 * admission. Progress is changed only while the host's record still carries the run's id.
 */
#include "previews/PreviewService.h"
#include "previews/PreviewTierFiles.h"
#include "previews/PreviewWorkPlan.h"

#include "catalogue/CatalogueWorkGate.h"
#include "files/ProjectPaths.h"

#include "platform/ErrorVariant.h"
#include "platform/MainThreadContinuation.h"
#include "platform/UsableCPUs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPromise>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <system_error>

namespace quillmere {

// What the stages of a run share. The planning job, the driver thread and the continuations each
// hold it by shared pointer, so the context they refer to, the logger included, lives until the
// last of them is gone.
struct PreviewService::Run {
    QUuid operationID;
    PreviewHost *host = nullptr;
    PreviewRunContext context;
    std::shared_ptr<PreviewProgressReporter> reporter;
    int usablePreviewCount = 0;
    std::chrono::steady_clock::time_point processingStart;
    QPromise<void> promise;

    // The host has a single progress record, which something else may replace while the run works;
    // the id tells whether it is still the one this run published.
    bool ownsProgress() const { return host->previewProgress().operationID == operationID; }
    // Changes the published record only while it is still this run's.
    template <class F>
    bool updateProgress(F &&change)
    {
        if (!ownsProgress())
            return false;
        // The change is made on a copy and set in one call, so the host receives a whole record
        // and not a series of half-made ones.
        PreviewProgress progress = host->previewProgress();
        change(progress);
        host->setPreviewProgress(progress);
        return true;
    }
    void log(const char *event, const PreviewRunLogger::Fields &fields)
    {
        // There is no logger when the log file could not be created; the run then goes on without
        // one.
        if (context.logger)
            context.logger->write(QLatin1String(event), nullptr, fields);
    }
};

RAWPreviewRender PreviewService::sharedRendererFallback()
{
    // The function captures nothing, so the service and the context of each run can hold copies of
    // it without sharing state.
    return
        [](const std::filesystem::path &sourcePath, int sourceDescriptor, int longEdge, std::optional<int> orientation,
           const CancelToken &cancelToken, const PreviewRAWFallback::LogCallback &log) {
            return PreviewRAWFallback::render(sourcePath, sourceDescriptor, longEdge, orientation, cancelToken, log);
        };
}

PreviewService::PreviewService(RAWPreviewRender rawPreviewRender, QObject *parent)
    : QObject(parent), m_rawPreviewRender(std::move(rawPreviewRender))
{
}

PreviewService::PreviewService(RAWPreviewRender rawPreviewRender, PowerAssertion::Backend powerBackend, QObject *parent)
    : QObject(parent), m_powerAssertion(std::move(powerBackend)), m_rawPreviewRender(std::move(rawPreviewRender))
{
}

PreviewService::~PreviewService()
{
    // The background jobs share the tokens with this service; they are
    // stopped and waited for (their continuations are dropped with it).
    cancel();
    // A default-constructed QFuture counts as finished, so this returns at once when no run ever
    // got as far as planning.
    m_planJob.waitForFinished();
    // Destroying a std::thread that is still joinable ends the program, so even a driver that has
    // finished its work must be joined here.
    if (m_driverThread.joinable())
        m_driverThread.join();
}

bool PreviewService::preventSleep() const
{
    return QSettings().value(QLatin1String(preventSleepKey), true).toBool();
}

void PreviewService::setRunning(bool running)
{
    // The signal is sent for real changes only; callers can set the same value again without
    // waking listeners.
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    Q_EMIT isRunningChanged(running);
}

void PreviewService::setPaused(bool paused)
{
    if (m_paused == paused)
        return;
    m_paused = paused;
    Q_EMIT pausedChanged(paused);
}

void PreviewService::cancel()
{
    // The token is set before the pause is lifted, so work released by resume() finds the
    // cancellation already in place and does not start another photograph first. The service still
    // counts as running until finishRun().
    m_cancelToken->cancel();
    m_pause->resume();
    setPaused(false);
}

void PreviewService::togglePause()
{
    // The paused state is tested first, so a second call always lifts the pause; a new pause needs
    // a run to hold.
    if (m_paused) {
        m_pause->resume();
        setPaused(false);
    } else if (m_isRunning) {
        m_pause->pause();
        setPaused(true);
    }
}

void PreviewService::cancelAndWait()
{
    cancel();
    // The running flag is cleared by finishRun(), which is reached through continuations delivered
    // to this object. A plain blocking wait would keep them from arriving, so short event loops of
    // 20 ms run until the flag drops. Other events are handled in the meantime.
    while (m_isRunning) {
        QEventLoop loop;
        QTimer::singleShot(20, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

QFuture<void> PreviewService::generatePreviews(const ProjectRecord &project, const std::filesystem::path &root,
                                               std::shared_ptr<AppDatabase> database, PreviewHost &host)
{
    auto run = std::make_shared<Run>();
    // Started before anything can refuse the run, so a refused caller also gets a proper future,
    // already finished when it is returned.
    run->promise.start();
    QFuture<void> ended = run->promise.future();

    CatalogueWorkGate &gate = host.catalogueWork();
    // Asked before m_run is assigned, so a refusal here leaves the ticket of a run in progress
    // untouched, along with its progress record, token and pause.
    if (!database || gate.isBusy(Forbids::previewRun)) {
        run->promise.finish();
        return ended;
    }
    m_run = gate.tryBegin(WorkKind::previewRun);
    if (!m_run) {
        run->promise.finish();
        return ended;
    }

    run->operationID = QUuid::createUuid();
    run->host = &host;
    setRunning(true);
    host.clearCleanupMessage();
    // Both objects outlive a run, so an earlier cancellation or pause would otherwise carry over
    // and stop this run at its start. This must not move above the admission, where a run still in
    // progress could be using them.
    m_cancelToken->reset();
    m_pause->resume();
    setPaused(false);

    // Published before the first updateProgress(), which does nothing unless the record already
    // carries this run's id.
    PreviewProgress fresh;
    fresh.operationID = run->operationID;
    fresh.isRunning = true;
    host.setPreviewProgress(fresh);

    if (preventSleep())
        m_powerAssertion.begin(QStringLiteral("Quillmere preview generation"));

    PreviewRunContext &context = run->context;
    // The settings are copied, so edits to the project during the run affect only the next one.
    context.fullEdge = project.effectiveFullLongEdge();
    context.compareEdge = project.effectiveCompareLongEdge();
    context.nativeSetting = project.previewNativeLongEdge;
    context.quality = project.effectiveQuality();
    context.rawRender = m_rawPreviewRender;
    context.projectID = project.id;
    context.database = std::move(database);
    context.cancelToken = m_cancelToken;
    context.pause = m_pause;
    // The host outlives the service, which waits for its run.
    PreviewHost *cacheHost = &host;
    context.invalidateCachedImage = [cacheHost](const std::string &path) { cacheHost->invalidateCachedImage(path); };
    run->reporter = std::make_shared<PreviewProgressReporter>(&host, project.id, run->operationID);

    context.root = root;
    context.fullFolder = ProjectPaths::previewTierFolderPath(root, PreviewStorageTier::screen);
    context.compareFolder = ProjectPaths::previewTierFolderPath(root, PreviewStorageTier::compare);
    context.nativeFolder = ProjectPaths::previewTierFolderPath(root, PreviewStorageTier::native);
    // Opened once: every file the run reads or writes is reached beneath it.
    auto shootRoot = ShootRoot::open(root);
    // Without the root there is nothing to plan, so the run ends here; the error is in the record
    // and the returned future is already finished.
    if (!shootRoot) {
        const QString error = QStringLiteral("Could not prepare previews: ") + shootRoot.error().message();
        run->updateProgress([&](PreviewProgress &p) { p.error = error; });
        finishRun(run);
        return ended;
    }
    context.shootRoot = std::make_shared<const ShootRoot>(std::move(*shootRoot));

    auto logger = PreviewRunLogger::create(*context.shootRoot, run->operationID);
    // A missing log does not stop the run: it becomes a warning in the progress record.
    if (!logger) {
        const QString warning =
            QStringLiteral("Preview diagnostics could not be saved: ") + errorMessage(logger.error());
        run->updateProgress([&](PreviewProgress &p) { p.diagnosticWarning = warning; });
    } else {
        context.logger = *logger;
        const QString path = QString::fromStdString(context.logger->path().string());
        run->updateProgress([&](PreviewProgress &p) { p.diagnosticLogPath = path; });
        run->log("run_started",
                 {.fullEdge = context.fullEdge,
                  .compareEdge = context.compareEdge,
                  .nativeEdge = context.nativeSetting,
                  .message = QStringLiteral("quality=%1; native_enabled=%2")
                                 .arg(context.quality)
                                 .arg(context.nativeSetting > 0 ? QStringLiteral("true") : QStringLiteral("false"))});
    }

    // The lambda's own copy of the shared pointer keeps the context referred to by c alive on the
    // pool thread. Leftover stage files are removed before the plan is made from the folders.
    auto planJob = QtConcurrent::run([run] {
        const PreviewRunContext &c = run->context;
        PreviewTierFiles::removeLeftoverStageFiles(*c.shootRoot);
        return PreviewPlan::makeWorkPlan(*c.database, c.projectID, *c.cancelToken, c.fullFolder, *c.shootRoot,
                                         c.compareFolder, c.nativeSetting > 0, c.nativeFolder);
    });
    // Kept so that the destructor can wait for the job; the result itself goes to the continuation
    // below.
    m_planJob = planJob;
    continueOnContext(planJob, this, [this, run](std::expected<PreviewWorkPlan, PreviewPlan::PlanError> plan) {
        afterPlan(run, std::move(plan));
    });
    return ended;
}

void PreviewService::afterPlan(std::shared_ptr<Run> run, std::expected<PreviewWorkPlan, PreviewPlan::PlanError> plan)
{
    if (!plan) {
        // A processing error from planning is treated as a cancellation. Anything else is read as
        // a database error, and std::get would throw if the variant held a third kind.
        if (std::holds_alternative<PreviewProcessingError>(plan.error())) {
            if (run->updateProgress([](PreviewProgress &p) { p.wasCancelled = true; }))
                run->log("run_cancelled",
                         {.cancelled = 1, .message = QStringLiteral("Cancelled while preparing previews.")});
        } else {
            const QString error =
                QStringLiteral("Could not prepare previews: ") + std::get<AppDatabaseError>(plan.error()).message();
            if (run->updateProgress([&](PreviewProgress &p) { p.error = error; }))
                run->log("run_failed", {.message = error});
        }
        finishRun(run);
        return;
    }
    // The record now belongs to something else, so no photograph is started; finishRun() is still
    // needed to give back the ticket.
    if (!run->ownsProgress()) {
        finishRun(run);
        return;
    }
    run->usablePreviewCount = plan->usablePreviewCount;
    run->updateProgress([&](PreviewProgress &p) {
        // Read now, because the items are moved into the driver thread further down.
        p.total = std::int64_t(plan->items.size());
        p.startTime = QDateTime::currentDateTime();
        p.canContinue = plan->usablePreviewCount > 0;
    });

    if (plan->items.empty()) {
        QString message;
        // The tests go from the widest cause to the narrowest: an empty catalogue also has no
        // available sources, and would get the wrong advice if the second test came first.
        if (plan->catalogueCount == 0)
            message = QStringLiteral("No images are available. Scan the project folder before generating previews.");
        else if (plan->availableSourceCount == 0)
            message = QStringLiteral("No source images are currently available. Reconnect the source and scan again.");
        else
            message = QStringLiteral("All requested previews are already up to date.");
        run->updateProgress([&](PreviewProgress &p) { p.message = message; });
        run->log("run_completed", {.done = 0, .failed = 0, .cancelled = 0, .message = message});
        finishRun(run);
        return;
    }

    // Two photographs at a time need native previews off and at least two usable CPUs. With native
    // at 4096 on eight CPUs the width stays 1; with native at 0 it is 2.
    int width = 1;
    if (run->context.nativeSetting <= 0 && usableCPUCount() >= 2)
        width = 2;
    // Taken after planning, so the logged elapsed time covers the processing alone.
    run->processingStart = std::chrono::steady_clock::now();

    auto reporter = run->reporter;
    QPointer<PreviewService> self(this);
    // The report is queued to the service's thread, so the reporter and the host behind it are not
    // touched from the thread that calls the sink. Reports still queued when the service is
    // destroyed are dropped with it.
    PreviewPlan::ProgressSink sink = [self, reporter](int done, int failed, int total, const QString &file,
                                                      double rate) {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [reporter, done, failed, total, file, rate] { reporter->reportPreview(done, failed, total, file, rate); },
            Qt::QueuedConnection);
    };
    // The last run's driver has handed over its counts already; at most its
    // last few instructions are left.
    if (m_driverThread.joinable())
        m_driverThread.join();
    auto driven = std::make_shared<QPromise<PreviewCounts>>();
    driven->start();
    QFuture<PreviewCounts> driverJob = driven->future();
    try {
        // Assigning to a thread that is still joinable would end the program, hence the join
        // above.
        m_driverThread = std::thread([run, items = std::move(plan->items), width, sink, driven] {
            PreviewCounts counts =
                PreviewPlan::processPlan(items, run->context, width, run->processingStart, run->reporter.get(), sink);
            // Nothing of this run is left marked as being worked on.
            PreviewTierFiles::resetLeftProcessing(run->context.database->dbWriter(), run->context.projectID, items);
            // The result is handed over only after the leftover marks are reset, so complete()
            // never runs while that database work is still to do.
            driven->addResult(std::move(counts));
            driven->finish();
        });
    } catch (const std::system_error &error) {
        // The continuation is attached only after a successful start, so complete() cannot follow
        // this path and end the run twice.
        const QString message =
            QStringLiteral("Could not start preview generation: ") + QString::fromStdString(error.code().message());
        if (run->updateProgress([&](PreviewProgress &p) { p.error = message; }))
            run->log("run_failed", {.message = message});
        finishRun(run);
        return;
    }
    continueOnContext(driverJob, this, [this, run](PreviewCounts counts) { complete(run, std::move(counts)); });
}

void PreviewService::complete(std::shared_ptr<Run> run, PreviewCounts counts)
{
    if (!run->ownsProgress()) {
        finishRun(run);
        return;
    }
    // A cancellation that arrives after the last photograph still counts: with no cancelled items
    // but the token set, the run is published as cancelled.
    const bool cancelSet = m_cancelToken->isCancelled();
    PreviewProgress final;
    run->updateProgress([&](PreviewProgress &p) {
        p.done = counts.done;
        p.failed = counts.failed;
        p.failureDetails = counts.failures;
        p.wasCancelled = counts.cancelled > 0 || cancelSet;
        p.currentFile.clear();
        p.isFinalizing = true;
        p.canContinue = counts.done > 0 || run->usablePreviewCount > 0;
        // With 0 failed and no cancellation the completion message is set; with 1 failed the error
        // reads "1 image could not", with 3 "3 images could not". A cancelled run without failures
        // gets neither.
        if (counts.failed == 0 && !cancelSet)
            p.message = QStringLiteral("Preview generation complete.");
        else if (counts.failed > 0)
            p.error = QStringLiteral("%1 image%2 could not be processed. The failed items can be retried.")
                          .arg(counts.failed)
                          .arg(counts.failed == 1 ? QString() : QStringLiteral("s"));
        // Copied out so that the log line below reports what was published.
        final = p;
    });
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run->processingStart).count();
    run->log(final.wasCancelled ? "run_cancelled" : "run_completed",
             {.done = counts.done,
              .failed = counts.failed,
              .cancelled = counts.cancelled,
              .elapsedSeconds = elapsed,
              .message = final.error ? final.error : final.message});
    run->updateProgress([](PreviewProgress &p) { p.isFinalizing = false; });
    finishRun(run);
}

void PreviewService::finishRun(const std::shared_ptr<Run> &run)
{
    setRunning(false);
    m_run.end();
    setPaused(false);
    m_powerAssertion.end();
    // Does nothing when the record has passed to something else, so a late run cannot mark
    // another's progress as ended. The promise is finished after this, so whoever waits on the
    // future finds the ticket returned and the record settled.
    run->updateProgress([](PreviewProgress &p) {
        p.isFinalizing = false;
        p.isRunning = false;
    });
    // The log file is closed once the last job lets go of the run.
    run->promise.finish();
}

} // namespace quillmere
