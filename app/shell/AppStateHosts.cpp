/*
 * Passes what the pages, background runs and the opening flow ask for on to one shared AppState,
 * the services it hands out, and shared objects such as the preferences and the image cache. Each
 * class implements one narrow host interface and holds a reference to the state, with no copy of
 * project data, so a write through one host is what the others read next. Calls go straight
 * through to the state; changes come back as signals that the constructors connect to the host's
 * own. The state must therefore exist before a host is built and outlive it. A template carries
 * the part that four page hosts share.
 */
#include "shell/AppStateHosts.h"

#include "culling/ImageCache.h"
#include "design/QMAnnouncer.h"
#include "focus/FocusService.h"
#include "handoff/RatingsHandoff.h"
#include "platform/ErrorVariant.h"
#include "platform/SystemSounds.h"
#include "preferences/Preferences.h"
#include "previews/PreviewService.h"
#include "projects/ProjectOpeningFlow.h"
#include "scanning/ScanService.h"
#include "shell/AppState.h"
#include "storage/CleanupService.h"
#include "storage/StorageManagerService.h"
#include "sync/XMPSyncService.h"

#include <QMetaMethod>

namespace quillmere {

// The gate comes back mutable from a const method: m_state is a reference, so the host being const
// does not make the state const. All hosts hand out the state's own gate, which is how work
// started from different pages meets at the same one.
CatalogueWorkGate &AppStatePreviewHost::catalogueWork() const
{
    return m_state.catalogueWork();
}

const PreviewProgress &AppStatePreviewHost::previewProgress() const
{
    return m_state.previewProgress();
}

void AppStatePreviewHost::setPreviewProgress(const PreviewProgress &progress)
{
    m_state.setPreviewProgress(progress);
}

std::optional<std::string> AppStatePreviewHost::openProjectID() const
{
    // The project is optional and must be tested before its id is read. With no project open the
    // answer is nullopt, which a caller can tell apart from an id that happens to be empty.
    if (!m_state.project())
        return std::nullopt;
    return m_state.project()->id;
}

void AppStatePreviewHost::clearCleanupMessage()
{
    m_state.cleanupService().setLastMessage(std::nullopt);
}

void AppStatePreviewHost::invalidateCachedImage(const std::string &path)
{
    // The image cache is shared by the whole application and does not belong to the state. One
    // path is dropped here; the cleanup host's removeAllCachedImages empties it entirely.
    ImageCache::shared().invalidate(path);
}

void AppStateScanHost::invalidateCachedImage(const std::string &path)
{
    ImageCache::shared().invalidate(path);
}

std::shared_ptr<AppDatabase> AppStateCullHost::database() const
{
    return m_state.database();
}

// Returned by value, unlike in the page hosts: the caller gets its own copy, which stays as it was
// when the state later moves to another project.
std::optional<ProjectRecord> AppStateCullHost::project() const
{
    return m_state.project();
}

std::optional<std::filesystem::path> AppStateCullHost::rootPath() const
{
    return m_state.rootPath();
}

CatalogueWorkGate &AppStateCullHost::catalogueWork() const
{
    return m_state.catalogueWork();
}

RatingWriteQueue &AppStateCullHost::ratingWrites() const
{
    return m_state.ratingWrites();
}

bool AppStateCullHost::soundFeedbackEnabled() const
{
    // Asked of the shared preferences on each call and not remembered here, so a changed setting
    // counts from the next call on.
    return Preferences::shared().soundFeedbackEnabled();
}

void AppStateCullHost::playSystemSound(const QString &name)
{
    SystemSounds::shared().play(name);
}

void AppStateCullHost::announce(const QString &text)
{
    QMAnnouncer::shared().announce(text);
}

bool AppStateCullHost::isIdle() const
{
    return m_state.isIdle();
}

QObject *AppStateScanHost::context()
{
    // The state itself serves as the context object. Qt drops connections and queued calls bound
    // to a context when it is destroyed, so whatever a scan binds to it lasts as long as the
    // state, not as long as a page.
    return &m_state;
}

CatalogueWorkGate &AppStateScanHost::catalogueWork() const
{
    return m_state.catalogueWork();
}

const ScanProgress &AppStateScanHost::scanProgress() const
{
    return m_state.scanProgress();
}

void AppStateScanHost::setScanProgress(ScanProgress progress)
{
    // The progress arrives by value and is moved on, so a caller that gives up its own copy pays
    // for no further one.
    m_state.setScanProgress(std::move(progress));
}

std::optional<std::string> AppStateScanHost::openProjectID() const
{
    if (!m_state.project())
        return std::nullopt;
    return m_state.project()->id;
}

// ---- Both pages -----------------------------------------------------------

template <class Host>
AppStateShootState<Host>::AppStateShootState(AppState &state) : m_state(state)
{
    // Signals are connected straight to signals, so a listener on the host hears the state without
    // a slot in between. Host is a template parameter, so each interface used here must declare
    // all six signals under these names. The QObject:: prefix is needed because the base class
    // depends on that parameter, and a plain connect would not be looked up there. Derived
    // constructors run after this and add only their own extra connections.
    QObject::connect(&state, &AppState::rootPathChanged, this, &Host::rootPathChanged);
    QObject::connect(&state, &AppState::projectChanged, this, &Host::projectChanged);
    QObject::connect(&state, &AppState::databaseChanged, this, &Host::databaseChanged);
    QObject::connect(&state, &AppState::scanProgressChanged, this, &Host::scanProgressChanged);
    QObject::connect(&state, &AppState::previewProgressChanged, this, &Host::previewProgressChanged);
    QObject::connect(&state, &AppState::optionalCapabilityWorkInProgressChanged, this,
                     &Host::optionalCapabilityWorkInProgressChanged);
}

// Handed out by reference, as are the project and the database below. A caller that needs the old
// value across a change of project must copy it first.
template <class Host>
const std::optional<std::filesystem::path> &AppStateShootState<Host>::rootPath() const
{
    return m_state.rootPath();
}

template <class Host>
const std::optional<ProjectRecord> &AppStateShootState<Host>::project() const
{
    return m_state.project();
}

template <class Host>
const std::shared_ptr<AppDatabase> &AppStateShootState<Host>::database() const
{
    return m_state.database();
}

template <class Host>
const ScanProgress &AppStateShootState<Host>::scanProgress() const
{
    return m_state.scanProgress();
}

template <class Host>
CatalogueWorkGate &AppStateShootState<Host>::catalogueWork() const
{
    return m_state.catalogueWork();
}

template <class Host>
bool AppStateShootState<Host>::optionalCapabilityWorkInProgress() const
{
    return m_state.optionalCapabilityWorkInProgress();
}

// The template's bodies live in this source file, so other sources can link only against the
// versions instantiated here. A further page host built on the template needs its own line, or its
// constructor and getters stay undefined at link time.
template class AppStateShootState<ScanPageHost>;
template class AppStateShootState<PreviewPageHost>;
template class AppStateShootState<CleanupHost>;
template class AppStateShootState<CullScreenHost>;

// ---- Scan page ------------------------------------------------------------

ScanHost &AppStateScanPageHost::scanHost()
{
    return m_state.scanHost();
}

void AppStateScanPageHost::showGenerateStep()
{
    m_state.setWorkflowStep(WorkflowStep::generate);
}

// ---- Culling screen ---------------------------------------------------------

AppStateCullScreenHost::AppStateCullScreenHost(AppState &state) : AppStateShootState(state)
{
    // Idleness is announced through the gate's busyChanged, while isIdle() asks the state anew.
    // The gate is reached through the state during construction, so it must already exist by then.
    connect(&state.catalogueWork(), &CatalogueWorkGate::busyChanged, this, &CullScreenHost::isIdleChanged);
    connect(&state, &AppState::keeperModeEntryRequestedChanged, this, &CullScreenHost::keeperModeEntryRequestedChanged);
    connect(&state, &AppState::previewCatalogueRevisionChanged, this, &CullScreenHost::previewCatalogueRevisionChanged);
}

CullHost &AppStateCullScreenHost::cullHost()
{
    return m_state.cullHost();
}

const PreviewProgress &AppStateCullScreenHost::previewProgress() const
{
    return m_state.previewProgress();
}

bool AppStateCullScreenHost::isIdle() const
{
    return m_state.isIdle();
}

bool AppStateCullScreenHost::keeperModeEntryRequested() const
{
    return m_state.keeperModeEntryRequested();
}

void AppStateCullScreenHost::setKeeperModeEntryRequested(bool requested)
{
    m_state.setKeeperModeEntryRequested(requested);
}

quint64 AppStateCullScreenHost::previewCatalogueRevision() const
{
    return m_state.previewCatalogueRevision();
}

FocusService &AppStateCullScreenHost::focusService()
{
    return m_state.focusService();
}

void AppStateCullScreenHost::showScanStep()
{
    m_state.setWorkflowStep(WorkflowStep::scan);
}

void AppStateCullScreenHost::showGenerateStep()
{
    m_state.setWorkflowStep(WorkflowStep::generate);
}

// ---- Generate page ----------------------------------------------------------

AppStatePreviewPageHost::AppStatePreviewPageHost(AppState &state) : AppStateShootState(state)
{
    // The state announces every check of the folder, not only changes.
    connect(&state, &AppState::isOfflineChanged, this, [this, &state, wasOffline = state.isOffline()]() mutable {
        // Only the step from offline to online counts. The remembered value starts from the state
        // at construction: if that was online and the checks then give online, offline, offline,
        // online, online, the signal goes out once, on the fourth check.
        const bool reconnected = wasOffline && !state.isOffline();
        // Stored before the signal is sent, so a listener that sets off another check while
        // handling it finds the host already online and causes no second signal.
        wasOffline = state.isOffline();
        if (reconnected)
            Q_EMIT shootReconnected();
    });
}

void AppStatePreviewPageHost::connectNotify(const QMetaMethod &signal)
{
    // The shared preferences are made on their first use, once the settings
    // location is known; a page that follows the keep-awake setting is that
    // first use, not the making of the state.
    if (!m_followsPreferences
        && signal == QMetaMethod::fromSignal(&PreviewPageHost::preventSleepDuringPreviewChanged)) {
        // Qt calls connectNotify for each new listener, so the flag limits the forwarding to one
        // connection. Without it, two listeners would add two forwards and each would hear every
        // change twice. The flag is never cleared: the forwarding stays even after the last
        // listener has gone.
        m_followsPreferences = true;
        connect(&Preferences::shared(), &Preferences::preventSleepDuringPreviewChanged, this,
                &PreviewPageHost::preventSleepDuringPreviewChanged);
    }
    // The base class is still told of each connection, whichever signal it concerns.
    PreviewPageHost::connectNotify(signal);
}

// Takes a record and not an optional, so the page can replace the open project's record but cannot
// close the project through this call.
void AppStatePreviewPageHost::setProject(ProjectRecord project)
{
    m_state.setProject(std::move(project));
}

const PreviewProgress &AppStatePreviewPageHost::previewProgress() const
{
    return m_state.previewProgress();
}

void AppStatePreviewPageHost::setPreviewProgress(PreviewProgress progress)
{
    m_state.setPreviewProgress(std::move(progress));
}

bool AppStatePreviewPageHost::preventSleepDuringPreview() const
{
    return Preferences::shared().preventSleepDuringPreview();
}

void AppStatePreviewPageHost::setPreventSleepDuringPreview(bool prevent)
{
    Preferences::shared().setPreventSleepDuringPreview(prevent);
}

PreviewHost &AppStatePreviewPageHost::previewHost()
{
    return m_state.previewHost();
}

void AppStatePreviewPageHost::showScanStep()
{
    m_state.setWorkflowStep(WorkflowStep::scan);
}

void AppStatePreviewPageHost::showCullStep()
{
    m_state.setWorkflowStep(WorkflowStep::cull);
}

// ---- Clean Up page -----------------------------------------------------------

void AppStateCleanupHost::resetPreviewProgress()
{
    m_state.resetPreviewProgress();
}

void AppStateCleanupHost::resetProjectState()
{
    m_state.resetProjectState();
}

void AppStateCleanupHost::clearDatabase()
{
    // The state gives up its share of the database. The object itself lives on for as long as
    // anyone else holds a copy of the shared pointer.
    m_state.setDatabase(nullptr);
}

std::expected<void, QString> AppStateCleanupHost::reopenProject(const std::filesystem::path &root)
{
    // Reopening works through the state's own project host, so its results reach the state by the
    // same setters as in the opening flow. A failure is turned into message text for the page;
    // success carries no value.
    if (auto reopened = ProjectService::reopen(root, m_state.projectHost()); !reopened)
        return std::unexpected(errorMessage(reopened.error()));
    return {};
}

void AppStateCleanupHost::showStorageManager()
{
    m_state.setShowStorageManager(true);
}

QFuture<void> AppStateCleanupHost::drainFocusWork()
{
    // The future is the caller's to wait for: focus work counts as drained only once it has
    // finished. Nothing here starts the work again, so each drain needs a later resumeFocusWork,
    // also on paths that fail.
    return m_state.focusService().cancelAllAndWait();
}

void AppStateCleanupHost::resumeFocusWork()
{
    m_state.focusService().resumeOperations();
}

void AppStateCleanupHost::removeAllCachedImages()
{
    ImageCache::shared().removeAll();
}

StorageManagerService &AppStateCleanupHost::storageManager()
{
    return m_state.storageManager();
}

// ---- Storage manager ----------------------------------------------------------

AppStateStorageManagerHost::AppStateStorageManagerHost(AppState &state) : m_state(state)
{
    // The same forwarding as for the culling screen: the gate's busy signal tells listeners to ask
    // isIdle() again.
    connect(&state.catalogueWork(), &CatalogueWorkGate::busyChanged, this, &StorageManagerHost::isIdleChanged);
}

const std::optional<std::filesystem::path> &AppStateStorageManagerHost::rootPath() const
{
    return m_state.rootPath();
}

const std::shared_ptr<AppDatabase> &AppStateStorageManagerHost::database() const
{
    return m_state.database();
}

bool AppStateStorageManagerHost::hasOpenProject() const
{
    return m_state.hasOpenProject();
}

bool AppStateStorageManagerHost::isIdle() const
{
    return m_state.isIdle();
}

void AppStateStorageManagerHost::showCleanupStep()
{
    // Moves only the workflow step; whether the storage manager is shown is a separate value, not
    // touched here.
    m_state.setWorkflowStep(WorkflowStep::cleanup);
}

void AppStateStorageManagerHost::resetPreviewProgress()
{
    m_state.resetPreviewProgress();
}

QFuture<void> AppStateStorageManagerHost::drainFocusWork()
{
    return m_state.focusService().cancelAllAndWait();
}

void AppStateStorageManagerHost::resumeFocusWork()
{
    m_state.focusService().resumeOperations();
}

CleanupService &AppStateStorageManagerHost::cleanupService()
{
    return m_state.cleanupService();
}

// ---- Opening flow and start page --------------------------------------------

AppStateProjectHost::AppStateProjectHost(AppState &state) : m_state(state)
{
    connect(&state, &AppState::isManagingStorageChanged, this, &ProjectHost::isManagingStorageChanged);
    connect(&state, &AppState::isOpeningProjectChanged, this, &ProjectHost::isOpeningProjectChanged);
    connect(&state, &AppState::scanProgressChanged, this, &ProjectHost::scanProgressChanged);
    connect(&state, &AppState::recentProjectsChanged, this, &ProjectHost::recentProjectsChanged);
    connect(&state, &AppState::recentProjectsErrorChanged, this, &ProjectHost::recentProjectsErrorChanged);
    // The cleanup error belongs to the cleanup service, so its signal is taken from there and
    // cleanupError() reads it from there too. The service must exist before this host is built.
    connect(&state.cleanupService(), &CleanupService::errorChanged, this, &ProjectHost::cleanupErrorChanged);
}

bool AppStateProjectHost::hasOpenProject() const
{
    return m_state.hasOpenProject();
}

bool AppStateProjectHost::isIdle() const
{
    return m_state.isIdle();
}

bool AppStateProjectHost::isManagingStorage() const
{
    return m_state.isManagingStorage();
}

const std::shared_ptr<AppDatabase> &AppStateProjectHost::database() const
{
    return m_state.database();
}

bool AppStateProjectHost::isOpeningProject() const
{
    return m_state.isOpeningProject();
}

void AppStateProjectHost::setIsOpeningProject(bool opening)
{
    // Separate from the opening progress and the task handle below. Setting one does not set the
    // others here, so a flow that ends has to settle each of them.
    m_state.setIsOpeningProject(opening);
}

const std::optional<ProjectOpeningProgress> &AppStateProjectHost::projectOpening() const
{
    return m_state.projectOpening();
}

void AppStateProjectHost::setProjectOpening(std::optional<ProjectOpeningProgress> opening)
{
    m_state.setProjectOpening(std::move(opening));
}

const std::shared_ptr<TaskHandle> &AppStateProjectHost::projectOpenTask() const
{
    return m_state.projectOpenTask();
}

void AppStateProjectHost::setProjectOpenTask(std::shared_ptr<TaskHandle> task)
{
    m_state.setProjectOpenTask(std::move(task));
}

const ScanProgress &AppStateProjectHost::scanProgress() const
{
    return m_state.scanProgress();
}

void AppStateProjectHost::setScanProgress(ScanProgress progress)
{
    m_state.setScanProgress(std::move(progress));
}

void AppStateProjectHost::setPreviewProgress(PreviewProgress progress)
{
    m_state.setPreviewProgress(std::move(progress));
}

void AppStateProjectHost::setProjectOpenNotice(std::optional<QString> notice)
{
    m_state.setProjectOpenNotice(std::move(notice));
}

void AppStateProjectHost::setWorkflowStep(WorkflowStep step)
{
    m_state.setWorkflowStep(step);
}

void AppStateProjectHost::setRootPath(std::optional<std::filesystem::path> root)
{
    // Root, database and project are set by three separate calls. Between them the state can hold
    // a new root beside the previous database, and listeners may be told at that moment, so the
    // order of the calls matters to the opening flow.
    m_state.setRootPath(std::move(root));
}

void AppStateProjectHost::setDatabase(std::shared_ptr<AppDatabase> database)
{
    m_state.setDatabase(std::move(database));
}

void AppStateProjectHost::setProject(std::optional<ProjectRecord> project)
{
    m_state.setProject(std::move(project));
}

void AppStateProjectHost::setIsOffline(bool offline)
{
    m_state.setIsOffline(offline);
}

void AppStateProjectHost::resetSyncService()
{
    // Resets the one service that the state hands out, not a copy private to the opening flow, so
    // everyone who uses it is affected. The same holds for the cleanup service below.
    m_state.syncService().reset();
}

void AppStateProjectHost::resetCleanupService()
{
    m_state.cleanupService().reset();
}

void AppStateProjectHost::resumeFocusOperations()
{
    m_state.focusService().resumeOperations();
}

const std::optional<QString> &AppStateProjectHost::cleanupError() const
{
    return m_state.cleanupService().error();
}

QFuture<void> AppStateProjectHost::rememberProject(const std::filesystem::path &root, const QString &projectID)
{
    // Done by the storage manager and not by the state; the returned future tells when it has
    // finished.
    return m_state.storageManager().rememberProject(root, projectID);
}

const std::vector<StoredProject> &AppStateProjectHost::recentProjects() const
{
    return m_state.recentProjects();
}

const std::optional<QString> &AppStateProjectHost::recentProjectsError() const
{
    return m_state.recentProjectsError();
}

QFuture<void> AppStateProjectHost::refreshRecentProjects(std::shared_ptr<const TaskHandle> caller)
{
    // The caller's share in its task handle is moved along. The handle is const, so the refresh
    // can look at the task but not change it through this pointer.
    return m_state.refreshRecentProjects(std::move(caller));
}

void AppStateProjectHost::showStorageManager()
{
    m_state.setShowStorageManager(true);
}

AppStateRatingsTransferHost::AppStateRatingsTransferHost(AppState &state) : m_state(state)
{
    // Only these two signals are passed on. The database and idleness are to be read at the moment
    // they are needed, not remembered from an earlier read.
    connect(&m_state, &AppState::projectChanged, this, &RatingsTransferHost::projectChanged);
    connect(&m_state, &AppState::rootPathChanged, this, &RatingsTransferHost::rootPathChanged);
}

const std::optional<ProjectRecord> &AppStateRatingsTransferHost::project() const
{
    return m_state.project();
}

const std::optional<std::filesystem::path> &AppStateRatingsTransferHost::rootPath() const
{
    return m_state.rootPath();
}

const std::shared_ptr<AppDatabase> &AppStateRatingsTransferHost::database() const
{
    return m_state.database();
}

bool AppStateRatingsTransferHost::isIdle() const
{
    return m_state.isIdle();
}

CatalogueWorkGate &AppStateRatingsTransferHost::catalogueWork() const
{
    return m_state.catalogueWork();
}

AppStateSyncHost::AppStateSyncHost(AppState &state) : m_state(state)
{
    connect(&m_state, &AppState::rootPathChanged, this, &SyncHost::rootPathChanged);
    connect(&m_state, &AppState::projectChanged, this, &SyncHost::projectChanged);
    connect(&m_state, &AppState::databaseChanged, this, &SyncHost::databaseChanged);
    // Building this host reaches the shared preferences at once, so it must come after the
    // settings location is known. Both settings lead to the same signal: changing the destination
    // and then the method gives two signals, and at the first one storedRoute() still pairs the
    // new destination with the old method.
    connect(&Preferences::shared(), &Preferences::syncDestinationChanged, this, &SyncHost::storedRouteChanged);
    connect(&Preferences::shared(), &Preferences::syncMethodChanged, this, &SyncHost::storedRouteChanged);
}

const std::optional<std::filesystem::path> &AppStateSyncHost::rootPath() const
{
    return m_state.rootPath();
}

const std::optional<ProjectRecord> &AppStateSyncHost::project() const
{
    return m_state.project();
}

const std::shared_ptr<AppDatabase> &AppStateSyncHost::database() const
{
    return m_state.database();
}

CatalogueWorkGate &AppStateSyncHost::catalogueWork() const
{
    return m_state.catalogueWork();
}

SyncRoute AppStateSyncHost::storedRoute() const
{
    return {Preferences::shared().syncDestination(), Preferences::shared().syncMethod()};
}

void AppStateSyncHost::setSyncDestination(SyncDestination destination)
{
    // Nothing is emitted here. The page hears of the change when the preferences announce it, just
    // as it would if the setting were changed elsewhere.
    Preferences::shared().setSyncDestination(destination);
}

void AppStateSyncHost::setSyncMethod(SyncMethod method)
{
    Preferences::shared().setSyncMethod(method);
}

std::filesystem::path AppStateSyncHost::handoffSupportPath() const
{
    // Does not consult the state, so the answer does not depend on whether a project is open.
    return RatingsHandoff::applicationSupportFolder();
}

RatingsTransferHost &AppStateSyncHost::ratingsTransferHost()
{
    return m_state.ratingsTransferHost();
}

} // namespace quillmere
