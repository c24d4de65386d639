#include "shell/SoftwareUpdateController.h"

#include "previews/PreviewService.h"
#include "scanning/ScanService.h"
#include "shell/AppState.h"
#include "storage/CleanupService.h"
#include "storage/StorageManagerService.h"
#include "sync/XMPSyncService.h"

#include <QTimer>

#include "platform/PollUntil.h"

namespace quillmere {

SoftwareUpdateController::Application SoftwareUpdateController::bindingFor(AppState &appState)
{
    QPointer<AppState> state(&appState);
    // The storage manager's own working flag counts too: a search or a
    // relocation runs while the application is otherwise idle.
    return {[state] { return state && (!state->isIdle() || state->storageManager().isWorking()); },
            [state] {
                if (state)
                    state->setIsClosingProject(true);
            }};
}

SoftwareUpdateController::SoftwareUpdateController(AppState &appState, std::unique_ptr<UpdaterUserDriver> userDriver,
                                                   UpdaterConfiguration configuration, QObject *parent)
    : SoftwareUpdateController(bindingFor(appState), std::move(userDriver), std::move(configuration), parent)
{
    // Every change that can move the busy check: the gate's answers and the
    // storage manager's own work.
    watchBusyState(&appState.catalogueWork(), &CatalogueWorkGate::busyChanged);
    watchBusyState(&appState.storageManager(), &StorageManagerService::isWorkingChanged);
}

SoftwareUpdateController::SoftwareUpdateController(Application application,
                                                   std::unique_ptr<UpdaterUserDriver> userDriver,
                                                   UpdaterConfiguration configuration, QObject *parent)
    : QObject(parent), m_application(std::move(application))
{
    m_controller =
        std::make_unique<StandardUpdaterController>(false, this, std::move(userDriver), std::move(configuration));

    // The mirrors take the updater's values now, and each later value on the
    // next turn of the event loop, as the updater reports it.
    Updater &u = updater();
    m_canCheckForUpdates = u.canCheckForUpdates();
    m_automaticallyChecksForUpdates = u.automaticallyChecksForUpdates();
    m_lastCheckDate = u.lastUpdateCheckDate();
    connect(&u, &Updater::canCheckForUpdatesChanged, this, &SoftwareUpdateController::setCanCheck,
            Qt::QueuedConnection);
    connect(&u, &Updater::automaticallyChecksForUpdatesChanged, this, &SoftwareUpdateController::setAutomatic,
            Qt::QueuedConnection);
    connect(&u, &Updater::lastUpdateCheckDateChanged, this, &SoftwareUpdateController::setLastCheckDate,
            Qt::QueuedConnection);

    refreshWorkInProgress();
}

SoftwareUpdateController::~SoftwareUpdateController() = default;

bool SoftwareUpdateController::isBusy() const
{
    return m_application.isBusy && m_application.isBusy();
}

void SoftwareUpdateController::refreshWorkInProgress()
{
    const bool busy = isBusy();
    const bool changed = busy != m_workInProgress;
    m_workInProgress = busy;
    if (changed)
        Q_EMIT workInProgressChanged(busy);
}

void SoftwareUpdateController::start()
{
    if (m_started)
        return;
    if (auto started = updater().start(); started) {
        m_started = true;
    } else {
        m_startupError = started.error().message();
        Q_EMIT startupErrorChanged();
    }
}

void SoftwareUpdateController::checkForUpdates()
{
    if (!m_started || isBusy() || !updater().canCheckForUpdates())
        return;
    m_controller->checkForUpdates(nullptr);
}

void SoftwareUpdateController::setAutomaticallyChecksForUpdates(bool enabled)
{
    updater().setAutomaticallyChecksForUpdates(enabled);
}

UpdaterError SoftwareUpdateController::busyError()
{
    return UpdaterError::refused(QString::fromLatin1(errorDomain), busyErrorCode,
                                 tr("Updates will be available when Quillmere finishes its current task."));
}

std::expected<void, UpdaterError> SoftwareUpdateController::mayPerformUpdateCheck(Updater &)
{
    if (!isBusy())
        return {};
    return std::unexpected(busyError());
}

bool SoftwareUpdateController::shouldPostponeRelaunch(Updater &, const UpdateItem &, std::function<void()> relaunch)
{
    if (!isBusy()) {
        if (m_application.beginClosingProject)
            m_application.beginClosingProject();
        return false;
    }
    // A wait already under way keeps running; only the handle moves on.
    waitUntilIdleThenRelaunch(std::move(relaunch));
    return true;
}

void SoftwareUpdateController::waitUntilIdleThenRelaunch(std::function<void()> relaunch)
{
    m_hasPendingInstallation = true;
    QPointer<SoftwareUpdateController> self(this);
    // The first look waits for the event loop's next turn, so a relaunch never
    // runs inside the call that asked for it. The look that finds the
    // application idle also acts: closing, relaunching and clearing happen in
    // that one step, with nothing in between that could start new work.
    pollUntil(
        this, relaunchPollMilliseconds,
        [self, relaunch = std::move(relaunch)] {
            if (!self)
                return true;
            if (self->isBusy())
                return false;
            if (self->m_application.beginClosingProject)
                self->m_application.beginClosingProject();
            relaunch();
            self->m_hasPendingInstallation = false;
            return true;
        },
        FirstLook::nextTurn);
}

void SoftwareUpdateController::setCanCheck(bool)
{
    // Read afresh: queued reports can arrive after a later change.
    const bool value = updater().canCheckForUpdates();
    if (value == m_canCheckForUpdates)
        return;
    m_canCheckForUpdates = value;
    Q_EMIT canCheckForUpdatesChanged(value);
}

void SoftwareUpdateController::setAutomatic(bool)
{
    const bool value = updater().automaticallyChecksForUpdates();
    if (value == m_automaticallyChecksForUpdates)
        return;
    m_automaticallyChecksForUpdates = value;
    Q_EMIT automaticallyChecksForUpdatesChanged(value);
}

void SoftwareUpdateController::setLastCheckDate(const QDateTime &)
{
    m_lastCheckDate = updater().lastUpdateCheckDate();
    Q_EMIT lastCheckDateChanged();
}

} // namespace quillmere
