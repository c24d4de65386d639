/*
 * Lists, finds, relocates and clears the shoots kept in the registry. Slow work runs in
 * QtConcurrent jobs that hold copies of what they need; their results come back to the service's
 * thread, where the members change and the signals go out. m_isWorking admits one search,
 * relocation or clearing run at a time, and m_refreshID lets just the newest list load publish its
 * result. A clearing run marks its projects pending, drains the focus work, then clears and
 * records one project after another before it reloads the list.
 */
#include "storage/StorageManagerService.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/ProjectQueries.h"
#include "files/NoFollowWalk.h"
#include "files/ProjectAccessLock.h"
#include "files/ProjectPaths.h"
#include "platform/ErrorVariant.h"
#include "platform/FinishedFuture.h"
#include "platform/MainThreadContinuation.h"
#include "platform/PathConversion.h"
#include "platform/PathForms.h"
#include "storage/StorageManagerHost.h"

#include <QFile>
#include <QPromise>
#include <QTextBoundaryFinder>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

namespace {

// Runs `apply` on the context's thread once `future` has finished; the
// returned future finishes when the future that `apply` returns has.
template <typename T, typename F>
QFuture<void> thenAwait(QFuture<T> future, QObject *context, F &&apply)
{
    // Two nested continuations need the promise, and QPromise can only be moved, so it is shared.
    // Should the last holder go before finish() is called, QPromise cancels and finishes the
    // future, so a waiter is not left hanging.
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    continueOnContext(std::move(future), context, [context, promise, apply = std::forward<F>(apply)](auto &&...value) {
        QFuture<void> next = apply(std::forward<decltype(value)>(value)...);
        // `next` stands for follow-up work such as a list reload. Finishing the promise here and
        // not right after `apply` is what lets a caller wait for both stages with one future.
        continueOnContext(std::move(next), context, [promise] { promise->finish(); });
    });
    return done;
}

// "Wedding: <why>": the place a search could not look at, by its last name.
QString placeIssue(const std::filesystem::path &place, const QString &description)
{
    // The last name is enough for a short message: "/photos/Wedding" gives "Wedding". The file
    // system root has no last name, so "/" falls back to the whole path and the text does not
    // start with a bare colon.
    std::filesystem::path tidy = standardizedPath(place);
    QString name = qPath(tidy.filename());
    if (name.isEmpty())
        name = qPath(tidy);
    return name + QStringLiteral(": ") + description;
}

} // namespace

// The registry holds just a file path, so the copies that jobs take of m_registry work on the same
// file and meet at the same lock.
StorageManagerService::StorageManagerService(ProjectStorageRegistry registry, CatalogueWorkGate &gate, QObject *parent)
    : QObject(parent), m_registry(std::move(registry)), m_gate(gate)
{
}

// As in the setters below, the value is stored before the signal goes out, so a slot that reads
// the property sees the new one. There is no comparison with the old value: setting an equal value
// signals again.
void StorageManagerService::setItems(std::vector<ProjectStorageItem> value)
{
    m_items = std::move(value);
    Q_EMIT itemsChanged();
}

void StorageManagerService::setIsWorking(bool value)
{
    m_isWorking = value;
    Q_EMIT isWorkingChanged();
}

void StorageManagerService::setIsRefreshing(bool value)
{
    m_isRefreshing = value;
    Q_EMIT isRefreshingChanged();
}

void StorageManagerService::setError(std::optional<QString> value)
{
    m_error = std::move(value);
    Q_EMIT errorChanged();
}

void StorageManagerService::setMessage(std::optional<QString> value)
{
    m_message = std::move(value);
    Q_EMIT messageChanged();
}

// With the token gone, the continuation of a load still running finds a mismatch and publishes
// nothing. It will not lower isRefreshing either, so that happens here. The job itself is not
// stopped, and sizes it measures may still be written to the registry.
void StorageManagerService::dropRefreshInFlight()
{
    m_refreshID.reset();
    setIsRefreshing(false);
}

// ---- Known projects --------------------------------------------------------------

QFuture<void> StorageManagerService::refresh()
{
    // A run under way refreshes by itself when it ends.
    if (m_isWorking)
        return finishedFuture();
    // Callers that lower isWorking must do so before they call refresh(), or the check above turns
    // the reload away.
    return refreshList();
}

// Reloads the list whatever isWorking says, which the end of a clearing run relies on. Each call
// takes a new token: if load A is followed by load B, A's result is dropped even when it arrives
// last, and B alone publishes and lowers isRefreshing.
QFuture<void> StorageManagerService::refreshList()
{
    const QUuid token = QUuid::createUuid();
    m_refreshID = token;
    setIsRefreshing(true);
    // The job is given a registry copy and no pointer to the service, so it touches no member from
    // the worker thread.
    auto job = QtConcurrent::run([registry = m_registry] { return loadItems(registry); });
    return continueOnContext(
        std::move(job), this,
        [this, token](std::expected<std::vector<ProjectStorageItem>, ProjectRegistryError> loaded) {
            // Whoever replaced the token owns isRefreshing now.
            if (m_refreshID != token)
                return;
            setIsRefreshing(false);
            if (loaded) {
                setItems(std::move(*loaded));
                setError(std::nullopt);
            } else {
                // A failed load leaves the items already shown in place and sets just the error.
                setError(errorMessage(loaded.error()));
            }
        });
}

// Runs in a job, since it waits for the registry lock and walks preview folders. A registry that
// cannot be read fails the whole load, while a shoot that cannot be measured still yields an item,
// with its issue filled in.
std::expected<std::vector<ProjectStorageItem>, ProjectRegistryError>
StorageManagerService::loadItems(ProjectStorageRegistry registry)
{
    // The lock is held for this read and released again; each measurement below takes it anew for
    // its own write. Other instances can therefore use the registry while sizes are being
    // measured.
    auto entries = registry.allProjects();
    if (!entries)
        return std::unexpected(std::move(entries).error());
    // Newest first; entries with equal times keep the order they have in the registry.
    std::stable_sort(entries->begin(), entries->end(),
                     [](const StoredProject &a, const StoredProject &b) { return a.lastOpenedAt > b.lastOpenedAt; });
    std::vector<ProjectStorageItem> items;
    items.reserve(entries->size());
    for (const StoredProject &entry : *entries)
        items.push_back(measureStoredProject(entry, registry));
    return items;
}

ProjectStorageItem StorageManagerService::measureStoredProject(const StoredProject &project,
                                                               ProjectStorageRegistry registry)
{
    // A shoot that cannot be reached or measured keeps its last recorded size next to the reason,
    // so it stays in the list instead of vanishing.
    const auto unavailable = [&](QString issue) {
        return ProjectStorageItem{project, project.previewBytes, std::move(issue)};
    };
    const std::filesystem::path root = fsPath(project.rootPath);
    // The checks go from the folder to its contents: bookmark, stored entry, then the identifier
    // read from the catalogue. Measuring comes last, so the size of another shoot now found at the
    // same path is not recorded under this entry.
    if (auto checked = FolderBookmark::check(project.folderBookmark, root); !checked)
        return unavailable(errorMessage(checked.error()));
    if (auto verified = project.verify(); !verified)
        return unavailable(errorMessage(verified.error()));
    auto identity = readProjectIdentity(root);
    if (!identity)
        return unavailable(errorMessage(identity.error()));
    if (*identity != project.projectID)
        return unavailable(StorageManagerError::projectChanged().message());
    auto usage = CleanupService::measurePreviewStorage(root);
    if (!usage)
        return unavailable(errorMessage(usage.error()));
    const qint64 bytes = usage->totalBytes();
    // Measuring is done before the lock is taken, so a large preview folder does not keep other
    // instances waiting. clearPending is false because looking at a size does not complete a
    // cleanup; a successful clearing passes true.
    auto recorded = registry.withLockedDocument(
        true, [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
            ProjectStorageRegistry::recordMeasurement(document, project, bytes, /*clearPending=*/false);
            return {};
        });
    if (!recorded)
        return unavailable(errorMessage(recorded.error()));
    // The item carries the entry as it was read at the start of the load, with the fresh byte
    // count beside it.
    return ProjectStorageItem{project, bytes, std::nullopt};
}

QFuture<void> StorageManagerService::rememberProject(const std::filesystem::path &folder, const QString &projectID)
{
    ProjectStorageRegistry registry = m_registry;
    const QString folderPath = qPath(folder);
    auto job = [registry, folderPath, projectID]() mutable -> std::expected<void, ProjectRegistryError> {
        // The entry and its bookmark are built before the lock is taken, so the lock covers just
        // the upsert and the write of the file. If building fails, the registry is not touched.
        auto entry = StoredProject::init(projectID, folderPath, /*includeBookmark=*/true);
        if (!entry)
            return std::unexpected(std::move(entry).error());
        return registry.withLockedDocument(
            true, [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
                ProjectStorageRegistry::upsert(document, *entry);
                return {};
            });
    };
    return continueOnContext(
        QtConcurrent::run(std::move(job)), this, [this](std::expected<void, ProjectRegistryError> outcome) {
            // On success nothing is published: no message, and no refresh.
            if (!outcome)
                setError(QStringLiteral("Could not remember this project: ") + errorMessage(outcome.error()));
        });
}

// Takes the shoot out of the registry; nothing here touches the shoot's folder. As with
// rememberProject, success publishes nothing, so a list already shown stays as it is until the
// next refresh.
QFuture<void> StorageManagerService::forgetProject(const std::filesystem::path &folder, const QString &projectID)
{
    ProjectStorageRegistry registry = m_registry;
    const QString folderPath = qPath(folder);
    auto job = [registry, folderPath, projectID]() mutable -> std::expected<void, ProjectRegistryError> {
        return registry.withLockedDocument(
            true,
            [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
                ProjectStorageRegistry::forget(document, folderPath, projectID);
                return {};
            });
    };
    return continueOnContext(QtConcurrent::run(std::move(job)), this,
                             [this](std::expected<void, ProjectRegistryError> outcome) {
                                 if (!outcome)
                                     setError(errorMessage(outcome.error()));
                             });
}

// Opens the shoot folder and leaves the reading to the overload below. Callers that already hold
// the folder open, such as clearStoredProject under its lock, use that overload directly, so the
// path is not looked up a second time.
std::expected<QString, StorageManagerService::IdentityError>
StorageManagerService::readProjectIdentity(const std::filesystem::path &projectFolder)
{
    // Every path below is built from the resolved folder, never from the one
    // passed in, and everything is read through that folder held open.
    const std::filesystem::path root = resolvingSymlinksInPath(standardizedPath(projectFolder));
    if (auto checked = ProjectPaths::checkDatabaseFiles(ProjectPaths::cataloguePath(root), root); !checked)
        return std::unexpected(widenError<IdentityError>(std::move(checked).error()));
    auto shoot = ShootRoot::open(root);
    if (!shoot) {
        // A folder that is not there, say on an unplugged drive, is reported as unavailable. Other
        // errors, such as a refused permission, keep their own error.
        if (shoot.error().code == ENOENT)
            return std::unexpected(StorageManagerError::unavailable());
        return std::unexpected(shoot.error());
    }
    return readProjectIdentity(*shoot);
}

std::expected<QString, StorageManagerService::IdentityError>
StorageManagerService::readProjectIdentity(const ShootRoot &shoot)
{
    // The path serves the file check and the error texts; the reading itself goes through the
    // descriptor opened below.
    const std::filesystem::path catalogue = ProjectPaths::cataloguePath(shoot.path());
    if (auto checked = ProjectPaths::checkDatabaseFiles(catalogue, shoot.path()); !checked)
        return std::unexpected(widenError<IdentityError>(std::move(checked).error()));

    // The working folder is held beneath the shoot's descriptor and SQLite
    // reaches the catalogue, its -wal and -shm through it: a folder swapped
    // for a link after the checks above cannot send the read elsewhere.
    auto folder = shoot.openFile(std::filesystem::path(ProjectPaths::workingFolderName), O_RDONLY | O_DIRECTORY);
    if (!folder) {
        if (folder.error().code == ENOENT)
            return std::unexpected(StorageManagerError::unavailable());
        return std::unexpected(folder.error());
    }
    const std::string name(ProjectPaths::catalogueFileName);
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW looks at the entry itself: a link in the catalogue's place is not a
    // regular file and is refused below, even if it points at one. A failure of the call, a
    // missing catalogue included, counts as unavailable.
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(StorageManagerError::unavailable());
    if (!S_ISREG(st.st_mode))
        return std::unexpected(ProjectServiceError::unsafeStoragePath(catalogue));

    // The timeout bounds the wait for a busy catalogue. A list load probes its shoots one after
    // another, so a long wait here would hold up the whole list.
    auto ids = ProjectQueries::readIdentifiers(*folder, name, catalogue, identityProbeBusyTimeoutMs);
    if (!ids)
        return std::unexpected(ids.error());
    // A catalogue must name exactly one project. No identifier, two of them or an empty one cannot
    // be matched to a registry entry, so each of these is reported as a changed project.
    if (ids->size() != 1 || ids->front().empty())
        return std::unexpected(StorageManagerError::projectChanged());
    return QString::fromStdString(ids->front());
}

// ---- Finding projects ------------------------------------------------------------

QFuture<void> StorageManagerService::findProjects(const std::filesystem::path &folder)
{
    if (m_isWorking)
        return finishedFuture();
    // isWorking goes up before the refresh is dropped: dropping emits isRefreshingChanged, and a
    // slot that answered with refresh() would otherwise start a new load beside the search.
    setIsWorking(true);
    dropRefreshInFlight();
    // The token is shared with clearing runs, so a stop asked of an earlier run is wiped before
    // this job starts; otherwise the search would end at its first entry.
    m_cancelToken->reset();

    auto job = [folder, token = m_cancelToken,
                registry = m_registry]() mutable -> std::expected<ProjectDiscoveryResult, ProjectRegistryError> {
        // A cancelled or limited search is not an error: it returns the projects found so far with
        // an issue saying why it ended, and those projects are registered below like any others.
        auto found = scanForProjects(folder, *token);
        if (!found)
            return std::unexpected(std::move(found).error());
        // One locked write per project, so other instances can interleave;
        // those written before a failing one stay written.
        for (const StoredProject &project : found->projects) {
            auto written = registry.withLockedDocument(
                true,
                [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
                    ProjectStorageRegistry::upsert(document, project);
                    return {};
                });
            if (!written)
                return std::unexpected(std::move(written).error());
        }
        return found;
    };
    // The returned future covers the search, its message and the list reload that follows.
    return thenAwait(QtConcurrent::run(std::move(job)), this,
                     [this](std::expected<ProjectDiscoveryResult, ProjectRegistryError> outcome) {
                         // Lowered before refresh() is called below, which does nothing while
                         // isWorking is raised.
                         setIsWorking(false);
                         if (!outcome) {
                             setMessage(QStringLiteral("Search stopped: ") + errorMessage(outcome.error()));
                         } else {
                             QString text = QStringLiteral("Found ") + QString::number(outcome->projects.size())
                                 + QStringLiteral(" projects. No files were deleted.");
                             // The message names the first two issues and leaves out the rest:
                             // with 3 projects and 5 issues it reads "Found 3 projects. No files
                             // were deleted. Some locations were not searched: ", then two issues
                             // joined by a middle dot.
                             if (!outcome->issues.empty()) {
                                 QStringList shown;
                                 for (std::size_t i = 0; i < std::min<std::size_t>(2, outcome->issues.size()); ++i)
                                     shown << outcome->issues[i];
                                 text += QStringLiteral(" Some locations were not searched: ")
                                     + shown.join(QStringLiteral(" \u00B7 "));
                             }
                             setMessage(text);
                         }
                         return refresh();
                     });
}

std::expected<ProjectDiscoveryResult, StorageManagerService::ScanError>
StorageManagerService::scanForProjects(const std::filesystem::path &folder, const CancelToken &cancelToken)
{
    // A relative folder is taken from the working directory: "shoots" under "/home/u" becomes
    // "/home/u/shoots". The root is then resolved once, so the paths built from it during the walk
    // can be compared with it.
    std::filesystem::path given = folder;
    if (!given.is_absolute())
        given = std::filesystem::current_path() / given;
    const std::filesystem::path root = resolvingSymlinksInPath(standardizedPath(given));

    struct stat rootStatus {};
    // Trouble with the chosen folder itself fails the whole search, while trouble with a place
    // below it is added to the issues and the rest is still searched.
    if (::stat(root.c_str(), &rootStatus) != 0)
        return std::unexpected(PosixError::current(root));
    if (!S_ISDIR(rootStatus.st_mode))
        return std::unexpected(StorageManagerError::unavailable());

    ProjectDiscoveryResult result;
    // The chosen folder may itself be a project.
    probeProjectFolder(root, result);

    qint64 examined = 0;
    NoFollowWalk::Visitor visitor;
    // The lambdas hold `result`, `examined` and `root` by reference; these locals outlive the
    // walk, which runs to its end within this function.
    visitor.failed = [&](const std::string &path, int errnoValue) {
        appendIssue(placeIssue(path, PosixError::fromErrno(errnoValue, path).message()), result);
        return false;
    };
    visitor.visit = [&](const NoFollowWalk::Entry &entry) -> NoFollowWalk::Step {
        // Cancelling is noticed between entries, so a probe of one folder already under way is
        // completed first.
        if (cancelToken.isCancelled()) {
            appendIssue(QStringLiteral("Search cancelled."), result);
            return NoFollowWalk::Step::stop;
        }
        // The limits are tested before the entry is counted: maxScannedEntries entries are
        // examined and the one after them stops the walk. The probe of the chosen folder does not
        // raise `examined`, but a project found there counts towards maxFoundProjects.
        if (examined >= maxScannedEntries || std::ssize(result.projects) >= maxFoundProjects) {
            appendIssue(StorageManagerError::scanLimit().message(), result);
            return NoFollowWalk::Step::stop;
        }
        ++examined;
        const std::filesystem::path path = entry.path();
        // Without a status the entry's type is unknown, so it is reported and passed over before
        // st_mode is read below.
        if (!entry.status) {
            appendIssue(placeIssue(path, PosixError::fromErrno(entry.statusErrno, path).message()), result);
            return NoFollowWalk::Step::next;
        }
        // Links are never followed, whatever they point at.
        if (S_ISLNK(entry.status->st_mode) || !S_ISDIR(entry.status->st_mode))
            return NoFollowWalk::Step::next;
        // A working folder is never a shoot; hidden folders are not searched.
        if (entry.entry.name == ProjectPaths::workingFolderName || entry.entry.name.starts_with('.'))
            return NoFollowWalk::Step::next;
        // The probe opens the folder by its path, so the path is checked first: it must lie inside
        // the root and have no link among its components. A folder that fails is reported and not
        // descended into, which leaves its subfolders unsearched as well.
        if (auto inside = ProjectPaths::requireInsideRoot(path, root); !inside) {
            appendIssue(placeIssue(path, inside.error().message()), result);
            return NoFollowWalk::Step::next;
        }
        if (auto unlinked = ProjectPaths::rejectSymlinkedComponents(root, path); !unlinked) {
            appendIssue(placeIssue(path, unlinked.error().message()), result);
            return NoFollowWalk::Step::next;
        }
        probeProjectFolder(path, result);
        // Projects nested inside a project are found too.
        return NoFollowWalk::Step::descend;
    };
    NoFollowWalk walk(std::move(visitor), /*readsStatus=*/true);
    if (!walk.run(root))
        return std::unexpected(StorageManagerError::unavailable());
    return result;
}

// Adds either one project or one issue to the result, or nothing for an ordinary folder. One
// damaged catalogue therefore does not end the search.
void StorageManagerService::probeProjectFolder(const std::filesystem::path &folder, ProjectDiscoveryResult &result)
{
    // lstat also succeeds for a link, even a dangling one. A catalogue replaced by a link thus
    // gets as far as readProjectIdentity and shows up as an issue, where stat would have passed
    // over a dangling one in silence.
    struct stat st {};
    if (::lstat(ProjectPaths::cataloguePath(folder).c_str(), &st) != 0)
        return; // no catalogue: not a project
    auto identity = readProjectIdentity(folder);
    if (!identity) {
        appendIssue(placeIssue(folder, errorMessage(identity.error())), result);
        return;
    }
    // The stored path comes from the resolved root, so the registry receives the real location
    // even if the search was started through a link.
    auto entry = StoredProject::init(*identity, qPath(folder), /*includeBookmark=*/true);
    if (!entry) {
        appendIssue(placeIssue(folder, errorMessage(entry.error())), result);
        return;
    }
    result.projects.push_back(std::move(*entry));
}

// Bounds both the number of issues and the length of each, so a search over many unreadable
// folders cannot grow the result without limit. Once maxIssues are held, later ones are dropped.
void StorageManagerService::appendIssue(const QString &issue, ProjectDiscoveryResult &result)
{
    if (std::ssize(result.issues) >= ProjectDiscoveryResult::maxIssues)
        return;
    // Cut at a character as people see it, never inside one.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, issue);
    // Each boundary ends one visible character, so the count reaches the maximum at the end of the
    // last one that fits. A letter followed by a combining accent is two QChars but counts once
    // and is kept whole. Shorter texts run out of boundaries first and stay uncut.
    int count = 0;
    qsizetype end = issue.size();
    while (graphemes.toNextBoundary() != -1) {
        if (++count == ProjectDiscoveryResult::maxIssueCharacters) {
            end = graphemes.position();
            break;
        }
    }
    result.issues.push_back(issue.left(end));
}

// ---- Locating ------------------------------------------------------------------

QFuture<void> StorageManagerService::locateProject(const StoredProject &project, const std::filesystem::path &folder)
{
    if (m_isWorking)
        return finishedFuture();
    setIsWorking(true);

    // Points an existing entry at the folder the user chose. The registry changes just when that
    // folder's catalogue carries the same project identifier as the entry; a different shoot is
    // refused and the old location stays.
    auto job = [project, folder, registry = m_registry]() mutable -> std::expected<void, IdentityError> {
        auto identity = readProjectIdentity(folder);
        if (!identity)
            return std::unexpected(std::move(identity).error());
        if (*identity != project.projectID)
            return std::unexpected(StorageManagerError::projectChanged());
        auto fresh = StoredProject::init(*identity, qPath(folder), /*includeBookmark=*/true);
        if (!fresh)
            return std::unexpected(widenError<IdentityError>(std::move(fresh).error()));
        auto moved = registry.withLockedDocument(
            true, [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
                // The old entry is found by its own id, because `fresh` was built anew from the
                // folder and the two need not share one.
                return ProjectStorageRegistry::relocate(document, project.id, *fresh);
            });
        if (!moved)
            return std::unexpected(widenError<IdentityError>(std::move(moved).error()));
        return {};
    };
    return thenAwait(QtConcurrent::run(std::move(job)), this, [this](std::expected<void, IdentityError> outcome) {
        setMessage(outcome ? QStringLiteral("Project location updated. Retry pending cleanup when ready.")
                           : errorMessage(outcome.error()));
        // As in findProjects, isWorking has to be down before refresh() or the new location would
        // not be loaded into the list.
        setIsWorking(false);
        return refresh();
    });
}

// ---- Clearing ------------------------------------------------------------------

std::expected<void, StorageManagerService::ClearError>
StorageManagerService::clearStoredProject(const StoredProject &project,
                                          const std::shared_ptr<AppDatabase> &openCatalogue,
                                          const CleanupService::Operations &operations)
{
    // Clears one shoot's previews on a worker thread. `openCatalogue` is the running application's
    // own connection when the shoot is open here, and null otherwise, in which case the catalogue
    // is locked, opened and closed within this call. Nothing is deleted until the bookmark, the
    // stored entry and the project identifier have been checked.
    const std::filesystem::path root = fsPath(project.rootPath);
    if (auto checked = FolderBookmark::check(project.folderBookmark, root); !checked)
        return std::unexpected(widenError<ClearError>(std::move(checked).error()));

    // Without an argument the identity is read by path; with a held folder it is read through that
    // folder, which ties the answer to the same folder the lock was taken in.
    const auto sameShoot = [&](const ShootRoot *shoot = nullptr) -> std::expected<void, ClearError> {
        if (auto verified = project.verify(); !verified)
            return std::unexpected(widenError<ClearError>(std::move(verified).error()));
        auto identity = shoot ? readProjectIdentity(*shoot) : readProjectIdentity(root);
        if (!identity)
            return std::unexpected(widenError<ClearError>(std::move(identity).error()));
        if (*identity != project.projectID)
            return std::unexpected(StorageManagerError::projectChanged());
        return {};
    };
    if (auto same = sameShoot(); !same)
        return same;

    // `opened` is set just for a connection made here, which is how the end of the function knows
    // whether there is one to close. A connection passed in stays open for its owner.
    std::shared_ptr<AppDatabase> catalogue = openCatalogue;
    std::shared_ptr<AppDatabase> opened;
    if (!catalogue) {
        // A shoot open in another instance holds its session lock. The lock
        // and the second look at the identity go through one held folder.
        auto shoot = ShootRoot::open(root);
        if (!shoot)
            return std::unexpected(shoot.error());
        // Another instance may have changed the shoot between the first check and the moment the
        // lock is held, so the first check alone does not suffice. Failing to get the lock ends
        // the call before anything is opened or deleted.
        auto lock = ProjectAccessLock::create(*shoot);
        if (!lock)
            return std::unexpected(widenError<ClearError>(std::move(lock).error()));
        // Checked again under the lock; a failure releases it with the object.
        if (auto same = sameShoot(&*shoot); !same)
            return same;
        // The lock moves into the database object, so it is handed on to the connection without
        // being released in between.
        auto database = AppDatabase::open(ProjectPaths::cataloguePath(root), std::move(*lock));
        if (!database)
            return std::unexpected(std::move(database).error());
        opened = std::move(*database);
        catalogue = opened;
    }

    // Wrapped in a lambda that is called at once, so each early return lands in `cleared` and
    // still passes the close below. The entry and the database files are checked once more because
    // opening the catalogue takes time, and for a shoot open here no lock was taken above.
    auto cleared = [&]() -> std::expected<void, ClearError> {
        if (auto verified = project.verify(); !verified)
            return std::unexpected(widenError<ClearError>(std::move(verified).error()));
        if (auto files = ProjectPaths::checkDatabaseFiles(ProjectPaths::cataloguePath(root), root); !files)
            return std::unexpected(widenError<ClearError>(std::move(files).error()));
        if (auto done = CleanupService::clearProjectPreviews(root, project.projectID, *catalogue, operations); !done)
            return std::unexpected(widenError<ClearError>(std::move(done).error()));
        return {};
    }();
    // Only a catalogue opened here is closed here; a failed close changes
    // nothing about the outcome.
    if (opened)
        (void)opened->close();
    return cleared;
}

// The state of one clearing run, kept alive by the shared pointer that each pending continuation
// holds. Its fields are read and changed on the service's thread; jobs get copies of what they
// need, so no lock is used. The service and the host are held by reference and must outlive the
// run. Control goes from start to clearNext, which alternates with recordOutcome, then through
// afterLoop to end.
struct StorageManagerService::ClearingRun {
    StorageManagerService &service;
    StorageManagerHost &host;
    // Storage is managed for as long as the run lasts: ended with the last
    // step, or with the run itself should a step never come.
    CatalogueWorkTicket storage;
    std::vector<StoredProject> projects;
    std::optional<QString> openRoot;
    std::shared_ptr<AppDatabase> openDatabase;
    CleanupService::Operations operations;
    // On each entry to clearNext, `next` equals `cleared` plus `pending`. With three projects, one
    // cleared, one failed and a stop before the third, `next` is 3 and the message reports 1
    // cleared and 2 pending.
    std::size_t next = 0;
    qint64 cleared = 0;
    qint64 pending = 0;
    std::shared_ptr<QPromise<void>> done = std::make_shared<QPromise<void>>();

    // Compares path strings, so openRoot is stored in the same qPath form that registry entries
    // are built with.
    bool isOpenShoot(const StoredProject &project) const { return openRoot && project.rootPath == *openRoot; }

    // Marks the whole selection as pending in one write before anything is deleted. If the run is
    // cut short, the registry still shows which projects are left to clear.
    static void start(const std::shared_ptr<ClearingRun> &run)
    {
        auto mark = [registry = run->service.m_registry,
                     projects = run->projects]() mutable -> std::expected<void, ProjectRegistryError> {
            return registry.withLockedDocument(
                true,
                [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
                    return ProjectStorageRegistry::markPendingCleanup(document, projects);
                });
        };
        continueOnContext(
            QtConcurrent::run(std::move(mark)), &run->service, [run](std::expected<void, ProjectRegistryError> marked) {
                if (!marked) {
                    // Nothing was stopped yet, so nothing is resumed.
                    run->service.setMessage(QStringLiteral("Cleanup stopped: ") + errorMessage(marked.error()));
                    end(run);
                    return;
                }
                // Deleting waits until no focus operation is running, since such work could still
                // be using the previews. From here on the run has to end through afterLoop, which
                // resumes the focus work.
                continueOnContext(run->host.drainFocusWork(), &run->service, [run] {
                    if (std::ranges::any_of(run->projects, [&](const StoredProject &p) { return run->isOpenShoot(p); }))
                        run->host.showCleanupStep();
                    clearNext(run);
                });
            });
    }

    // One turn of a loop spread over callbacks: pick a project, clear it in a job, record the
    // outcome, come back here. Projects are cleared one at a time, and the stop request is looked
    // at between them, so the one in progress is completed.
    static void clearNext(const std::shared_ptr<ClearingRun> &run)
    {
        // "Stop after current project": every later one stays pending.
        while (run->next < run->projects.size() && run->service.m_cancelToken->isCancelled()) {
            ++run->next;
            ++run->pending;
        }
        if (run->next == run->projects.size()) {
            run->service.setMessage(QStringLiteral("Cleared ") + QString::number(run->cleared)
                                    + QStringLiteral(" projects. ") + QString::number(run->pending)
                                    + QStringLiteral(" pending. Ratings, originals and XMP sidecars were kept."));
            afterLoop(run);
            return;
        }
        // Copied out of the vector so that the job and its continuation each own their data.
        // `next` already points past this project, so a failure moves on instead of trying it
        // again.
        const StoredProject project = run->projects[run->next++];
        const bool open = run->isOpenShoot(project);
        // For the open shoot the existing connection is passed on, because its session lock is
        // already held and clearStoredProject would fail to take it again. Null makes
        // clearStoredProject lock and open the catalogue itself.
        std::shared_ptr<AppDatabase> catalogue = open ? run->openDatabase : nullptr;
        auto job = [project, catalogue, operations = run->operations] {
            return clearStoredProject(project, catalogue, operations);
        };
        continueOnContext(QtConcurrent::run(std::move(job)), &run->service,
                          [run, project, open](std::expected<void, ClearError> outcome) {
                              // What to write is decided here, where the counters and the host may
                              // be touched, but applied later in a job under the registry lock.
                              // The closures therefore capture copies and not the run.
                              std::function<void(ProjectStorageRegistry::Document &)> record;
                              if (outcome) {
                                  ++run->cleared;
                                  if (open)
                                      run->host.resetPreviewProgress();
                                  // Success records a size of 0 bytes and takes back the pending
                                  // mark set at the start.
                                  record = [project](ProjectStorageRegistry::Document &document) {
                                      ProjectStorageRegistry::recordMeasurement(document, project, 0,
                                                                                /*clearPending=*/true);
                                  };
                              } else {
                                  // The references went before the files did.
                                  if (open && std::holds_alternative<PreviewCleanupFailure>(outcome.error()))
                                      run->host.resetPreviewProgress();
                                  ++run->pending;
                                  // A failure stores its text with the entry and leaves the
                                  // pending mark alone, so the project can be retried later. The
                                  // run goes on with the next project.
                                  record = [id = project.id, text = errorMessage(outcome.error())](
                                               ProjectStorageRegistry::Document &document) {
                                      ProjectStorageRegistry::recordCleanupError(document, id, text);
                                  };
                              }
                              recordOutcome(run, std::move(record));
                          });
    }

    // Writes one project's outcome before the next is started, so an interrupted run loses at most
    // the outcome of the project in progress. If the registry cannot be written, the run stops:
    // going on would delete previews without a record of it.
    static void recordOutcome(const std::shared_ptr<ClearingRun> &run,
                              std::function<void(ProjectStorageRegistry::Document &)> record)
    {
        auto write = [registry = run->service.m_registry,
                      record = std::move(record)]() mutable -> std::expected<void, ProjectRegistryError> {
            return registry.withLockedDocument(
                true, [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
                    record(document);
                    return {};
                });
        };
        continueOnContext(QtConcurrent::run(std::move(write)), &run->service,
                          [run](std::expected<void, ProjectRegistryError> written) {
                              if (!written) {
                                  // The rest stay pending from the mark.
                                  run->service.setMessage(QStringLiteral("Cleanup stopped: ")
                                                          + errorMessage(written.error()));
                                  afterLoop(run);
                                  return;
                              }
                              clearNext(run);
                          });
    }

    // The common way out once the focus work has been drained, used both after the last project
    // and after a failed registry write. Focus work is resumed if a shoot is open at this moment.
    static void afterLoop(const std::shared_ptr<ClearingRun> &run)
    {
        if (run->host.hasOpenProject())
            run->host.resumeFocusWork();
        end(run);
    }

    // isWorking stays raised through the last refreshes, so that nothing
    // started meanwhile has its own flag lowered by this run's ending.
    static void end(const std::shared_ptr<ClearingRun> &run)
    {
        // refreshList() and not refresh(), because isWorking is still raised and refresh() would
        // return without loading, leaving the old sizes in the list.
        continueOnContext(
            run->service.refreshList(), &run->service,
            [run] {
                // Shared by both ways out below. The promise is finished last, so whoever waits on
                // the run finds isWorking lowered and the storage ticket ended.
                const auto finish = [run] {
                    run->service.setIsWorking(false);
                    run->storage.end();
                    run->done->finish();
                };
                // With a shoot open, its own size display is brought up to date before the run
                // counts as finished; without one there is nothing more to wait for.
                if (const auto &root = run->host.rootPath()) {
                    continueOnContext(run->host.cleanupService().refreshSizes(*root), &run->service, finish);
                    return;
                }
                finish();
            });
    }
};

// Starts a run and returns a future that finishes after its last refresh. A call made while work
// is under way, with no projects, with a busy host or without a ticket gets a finished future and
// no message, so a finished future does not prove that anything was cleared.
QFuture<void> StorageManagerService::clearPreviews(std::vector<StoredProject> projects, StorageManagerHost &host)
{
    if (m_isWorking || projects.empty() || !host.isIdle())
        return finishedFuture();
    // Taken before any state changes, so a refusal leaves isWorking, the current refresh and the
    // cancel token as they were.
    CatalogueWorkTicket storage = m_gate.tryBegin(WorkKind::storage);
    if (!storage)
        return finishedFuture();
    setIsWorking(true);
    dropRefreshInFlight();
    m_cancelToken->reset();

    // The ticket moves into the run, which keeps storage work reserved across all the callbacks
    // after this function has returned.
    auto run = std::make_shared<ClearingRun>(
        ClearingRun{.service = *this, .host = host, .storage = std::move(storage), .projects = std::move(projects)});
    // The open shoot's path, connection and operations are taken once, here on the calling thread,
    // and used for the whole run, so the jobs do not call the host.
    if (const auto &root = host.rootPath())
        run->openRoot = qPath(*root);
    run->openDatabase = host.database();
    run->operations = host.cleanupService().operations();
    run->done->start();
    QFuture<void> done = run->done->future();
    ClearingRun::start(run);
    return done;
}

} // namespace quillmere
