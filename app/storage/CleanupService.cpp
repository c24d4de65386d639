/*
 * Measures the working folder and deletes parts of it, with file and catalogue work on pool
 * threads and state changes back on the service's own context. Each delete method packs its job
 * into a function and gives it to runCleanup, which allows one at a time, runs it, measures the
 * sizes again and then reports. Preview deletions clear the catalogue's references before the
 * files, so a failure half way leaves no row naming a missing file. The sizes for display count
 * what they can, while measurePreviewStorage fails at an entry it cannot accept.
 */
#include "storage/CleanupService.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/ImageQueries.h"
#include "catalogue/PreviewQueries.h"
#include "catalogue/Timestamp.h"
#include "catalogue/ValueSets.h"
#include "files/NoFollowWalk.h"
#include "files/ProjectAccessLock.h"
#include "files/ProjectPaths.h"
#include "files/ShootRoot.h"
#include "platform/ErrorVariant.h"
#include "platform/MainThreadContinuation.h"
#include "storage/StorageManagerService.h"

#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>

#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

namespace quillmere {

namespace {

constexpr std::int64_t largestCount = std::numeric_limits<std::int64_t>::max();

// Adds b to a, negatives as 0, stopping at the largest 64-bit value.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    // Negatives are cleared first, so largestCount - a cannot overflow. With a = largestCount - 1
    // and b = 5, b exceeds the 1 left and the result is largestCount; with a = -5 and b = 7 it is
    // 7.
    if (a < 0)
        a = 0;
    if (b < 0)
        b = 0;
    return b > largestCount - a ? largestCount : a + b;
}

std::filesystem::path previewFolderPath(const std::filesystem::path &root)
{
    return root / ProjectPaths::previewsFolder;
}

using Step = NoFollowWalk::Step;

bool passesPathChecks(const std::filesystem::path &path, const std::filesystem::path &root)
{
    // A yes or no form of pathChecks, for measurements that skip a refused path instead of
    // reporting it.
    return ProjectPaths::requireInsideRoot(path, root) && ProjectPaths::rejectSymlinkedComponents(root, path);
}

} // namespace

// ---- Values -----------------------------------------------------------------

std::int64_t CleanupSizes::total() const
{
    // otherPreviews holds just what the five preview tiers leave over, so adding it to them counts
    // no preview twice.
    std::int64_t sum = 0;
    for (std::int64_t part : {fullPreviews, comparePreviews, nativePreviews, aiPreviews, focusCrops, otherPreviews,
                              database, logs, backups})
        sum = saturatingAdd(sum, part);
    return sum;
}

QString StorageMeasurementError::message() const
{
    switch (code) {
    case Code::cancelled: return QStringLiteral("The measurement was cancelled.");
    case Code::fileReadUnknown:
        return QStringLiteral("The file couldn’t be opened because of an unknown error: ") + displayPath(path);
    }
    return {};
}

QString PreviewCleanupFailure::message() const
{
    // The text says that the references are already cleared, so this error may be made only after
    // the catalogue write has succeeded.
    return QStringLiteral("Preview cleanup could not finish: ") + errorMessage(underlying)
        + QStringLiteral(" Remaining files may still use space. Preview references have been cleared; retry "
                         "cleanup or rebuild previews. Your ratings and originals are unchanged.");
}

// ---- Service ----------------------------------------------------------------

CleanupService::Operations CleanupService::defaultOperations()
{
    // The default empties no cache. Both operations must be callable from a pool thread, since the
    // deletions call them there.
    return {
        .removeTree = [](const ShootRoot &shoot, const std::filesystem::path &item) { return shoot.removeTree(item); },
        .removeAllCachedImages = [] {}};
}

// The gate may be null; then no ticket is taken.
CleanupService::CleanupService(CatalogueWorkGate *gate, QObject *parent) : QObject(parent), m_gate(gate) {}

void CleanupService::reset()
{
    // Dropping the token makes a measurement that is still running discard its result, which would
    // otherwise fill in sizes again after the reset.
    m_sizeComputationID.reset();
    setSizes(CleanupSizes{});
    setError(std::nullopt);
    setLastMessage(std::nullopt);
    setIsWorking(false);
}

QFuture<void> CleanupService::refreshSizes(const std::filesystem::path &root)
{
    // Each call gets a fresh token and the newest one wins: if A starts and then B, A's result
    // finds B's token and is dropped, whichever ends first. The returned future belongs to its
    // call and finishes even when the result was dropped.
    const QUuid token = QUuid::createUuid();
    m_sizeComputationID = token;
    return continueOnContext(QtConcurrent::run([root] { return measureWorkingFolder(root); }), this,
                             [this, token](CleanupSizes measured) {
                                 if (m_sizeComputationID != token)
                                     return;
                                 // A message about the last deletion no longer fits once the sizes
                                 // move. runCleanup allows for this and sets its message after the
                                 // refresh.
                                 if (measured != m_sizes)
                                     setLastMessage(std::nullopt);
                                 setSizes(measured);
                             });
}

void CleanupService::setSizes(CleanupSizes value)
{
    const bool changed = value != m_sizes;
    m_sizes = value;
    if (changed)
        Q_EMIT sizesChanged();
}

void CleanupService::setIsWorking(bool value)
{
    // Without this check a second true would ask for a second ticket.
    if (value == m_isWorking)
        return;
    m_isWorking = value;
    // The ticket changes before the signal goes out, so listeners that ask the gate see the new
    // state.
    if (m_gate && value)
        m_work = m_gate->tryBegin(WorkKind::cleanup);
    else
        m_work.end();
    Q_EMIT isWorkingChanged();
}

void CleanupService::setError(std::optional<QString> value)
{
    if (value == m_error)
        return;
    m_error = std::move(value);
    Q_EMIT errorChanged();
}

void CleanupService::setLastMessage(std::optional<QString> value)
{
    if (value == m_lastMessage)
        return;
    m_lastMessage = std::move(value);
    Q_EMIT lastMessageChanged();
}

// ---- Measurements -------------------------------------------------------------

CleanupSizes CleanupService::measureWorkingFolder(const std::filesystem::path &root)
{
    // Works from the root alone and touches no member, so it can run on a pool thread while the
    // service goes on.
    const std::filesystem::path working = ProjectPaths::workingFolderPath(root);
    const auto tier = [&](PreviewStorageTier t) { return ProjectPaths::previewTierFolderPath(root, t); };
    CleanupSizes sizes;
    sizes.fullPreviews = directorySize(tier(PreviewStorageTier::screen), root);
    sizes.comparePreviews = directorySize(tier(PreviewStorageTier::compare), root);
    sizes.nativePreviews = directorySize(tier(PreviewStorageTier::native), root);
    sizes.aiPreviews = directorySize(tier(PreviewStorageTier::ai), root);
    sizes.focusCrops = directorySize(tier(PreviewStorageTier::focus), root);

    std::int64_t tiers = 0;
    for (std::int64_t part :
         {sizes.fullPreviews, sizes.comparePreviews, sizes.nativePreviews, sizes.aiPreviews, sizes.focusCrops})
        tiers = saturatingAdd(tiers, part);
    // The whole folder is walked separately, and files may come or go between the walks, so the
    // remainder is held at 0: 100 against tiers of 90 gives 10, 80 against 90 gives 0.
    const std::int64_t whole = directorySize(previewFolderPath(root), root);
    sizes.otherPreviews = whole > tiers ? whole - tiers : 0;

    const std::filesystem::path catalogue = ProjectPaths::cataloguePath(root);
    // The companion files sit beside the catalogue under its name with a suffix added; one that
    // does not exist counts as 0.
    std::int64_t database = fileSize(catalogue, root);
    for (std::string_view suffix : ProjectPaths::catalogueCompanionSuffixes)
        database = saturatingAdd(database, fileSize(catalogue.native() + std::string(suffix), root));
    sizes.database = database;

    sizes.logs = directorySize(working / "logs", root);
    sizes.backups = directorySize(working / "backups", root);
    return sizes;
}

std::int64_t CleanupService::directorySize(const std::filesystem::path &folder, const std::filesystem::path &root)
{
    // A best effort figure for display: a refused folder or a failed walk counts as 0, and entries
    // that are refused, unreadable, links or special files are left out of the total.
    if (!passesPathChecks(folder, root))
        return 0;
    std::int64_t total = 0;
    NoFollowWalk walk({.visit =
                           [&](const NoFollowWalk::Entry &entry) {
                               // The check of the folder above says nothing about the entries
                               // below it, so each path is checked on its own.
                               if (!passesPathChecks(entry.path(), root))
                                   return Step::next;
                               if (!entry.status)
                                   return Step::next;
                               const mode_t mode = entry.status->st_mode;
                               if (S_ISLNK(mode))
                                   return Step::next;
                               if (S_ISREG(mode)) {
                                   const std::int64_t size = entry.status->st_size;
                                   if (size >= 0) {
                                       // Compared with the room left before adding, so the sum
                                       // cannot overflow; once it is full, more files cannot
                                       // change it and the walk stops.
                                       if (size > largestCount - total) {
                                           total = largestCount;
                                           return Step::stop;
                                       }
                                       total += size;
                                   }
                                   return Step::next;
                               }
                               return S_ISDIR(mode) ? Step::descend : Step::next;
                           }},
                      true);
    if (!walk.run(folder))
        return 0;
    return total;
}

std::int64_t CleanupService::fileSize(const std::filesystem::path &file, const std::filesystem::path &root)
{
    if (!passesPathChecks(file, root))
        return 0;
    // lstat does not follow a link at the end of the path, so a link counts as 0 and not as its
    // target's size.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return 0;
    if (!S_ISREG(st.st_mode) || st.st_size < 1)
        return 0;
    return st.st_size;
}

std::expected<PreviewStorageUsage, CleanupService::MeasurementError>
CleanupService::measurePreviewStorage(const std::filesystem::path &root, const CancelToken *cancelToken)
{
    using Result = std::expected<PreviewStorageUsage, MeasurementError>;
    const auto cancelled = [cancelToken] { return cancelToken && cancelToken->isCancelled(); };

    if (cancelled())
        return Result(std::unexpect, StorageMeasurementError::cancelled());

    struct stat rootStatus {};
    // Unlike directorySize, this measurement ends with an error at a link, a special file or an
    // unreadable entry, because clearProjectPreviews takes its success as leave to delete.
    if (::lstat(root.c_str(), &rootStatus) != 0)
        return Result(std::unexpect, PosixError::current(root));
    if (S_ISLNK(rootStatus.st_mode) || !S_ISDIR(rootStatus.st_mode))
        return Result(std::unexpect, ProjectServiceError::unsafeStoragePath(root));

    const std::filesystem::path previews = previewFolderPath(root);
    if (auto inside = ProjectPaths::requireInsideRoot(previews, root); !inside)
        return Result(std::unexpect, inside.error());
    if (auto plain = ProjectPaths::rejectSymlinkedComponents(root, previews); !plain)
        return Result(std::unexpect, plain.error());

    struct stat previewStatus {};
    if (::lstat(previews.c_str(), &previewStatus) != 0) {
        // No preview folder yet (or no working folder): nothing is stored.
        if (errno == ENOENT)
            return PreviewStorageUsage{};
        return Result(std::unexpect, PosixError::current(previews));
    }
    if (!S_ISDIR(previewStatus.st_mode))
        return Result(std::unexpect, ProjectServiceError::unsafeStoragePath(previews));

    PreviewStorageUsage usage;
    std::optional<MeasurementError> failure;
    NoFollowWalk walk({.visit =
                           [&](const NoFollowWalk::Entry &entry) {
                               // Asked at each entry, so cancelling takes effect in the middle of
                               // a large tree.
                               if (cancelled()) {
                                   // The reason is kept in failure, since the step value can only
                                   // stop the walk and not carry an error.
                                   failure = StorageMeasurementError::cancelled();
                                   return Step::stop;
                               }
                               const std::filesystem::path path = entry.path();
                               if (auto inside = ProjectPaths::requireInsideRoot(path, root); !inside) {
                                   failure = inside.error();
                                   return Step::stop;
                               }
                               if (auto plain = ProjectPaths::rejectSymlinkedComponents(root, path); !plain) {
                                   failure = plain.error();
                                   return Step::stop;
                               }
                               if (!entry.status) {
                                   failure = PosixError::fromErrno(entry.statusErrno, path);
                                   return Step::stop;
                               }
                               const mode_t mode = entry.status->st_mode;
                               if (S_ISLNK(mode)) {
                                   failure = ProjectServiceError::unsafeStoragePath(path);
                                   return Step::stop;
                               }
                               if (S_ISDIR(mode))
                                   return Step::descend;
                               if (!S_ISREG(mode)) {
                                   failure = ProjectServiceError::unsafeStoragePath(path);
                                   return Step::stop;
                               }
                               const std::int64_t size = entry.status->st_size;
                               if (size < 0) {
                                   failure = StorageMeasurementError::fileReadUnknown(path);
                                   return Step::stop;
                               }
                               // A file directly in the preview folder, or in a folder that
                               // names no tier, belongs to "other".
                               PreviewStorageTier tier = PreviewStorageTier::other;
                               // The first component of the folder names the tier: a file in x/y/z
                               // is looked up as x. Without a slash find gives npos, and substr
                               // then takes the whole name.
                               if (const std::string &below = entry.folder.relative(); !below.empty())
                                   tier = previewStorageTierFromString(below.substr(0, below.find('/')))
                                              .value_or(PreviewStorageTier::other);
                               PreviewStorageBucket &bucket = usage.tiers[tier];
                               bucket.bytes = saturatingAdd(bucket.bytes, size);
                               bucket.files = saturatingAdd(bucket.files, 1);
                               return Step::next;
                           },
                       .failed =
                           [&](const std::string &path, int errnoValue) {
                               if (!failure)
                                   failure = PosixError::fromErrno(errnoValue, path);
                               return true;
                           }},
                      true);
    if (!walk.run(previews))
        return Result(std::unexpect, StorageMeasurementError::fileReadUnknown(previews));
    // Usage collected up to a failure is partial, so it is dropped and the error returned in its
    // place.
    if (failure)
        return Result(std::unexpect, *failure);
    return usage;
}

} // namespace quillmere

// ---- Deletions ----------------------------------------------------------------

namespace quillmere {

namespace {

using DeletionError = CleanupService::DeletionError;
using DeletionOutcome = std::expected<QString, DeletionError>;

// The catalogue columns and folder of a tier that can be deleted on its own.
struct TierColumns {
    PreviewStorageTier tier;
    // Clears the tier's references of one project inside the caller's write; the number it returns
    // on success is not used.
    std::expected<int, AppDatabaseError> (*clear)(CatalogueConnection &, const std::string &);
    QString message;
};

const TierColumns &nativeTier()
{
    // A function-local static is set up once, even when several threads arrive together.
    static const TierColumns columns{PreviewStorageTier::native, &PreviewQueries::clearNativeTier,
                                     QStringLiteral("Native-resolution previews deleted.")};
    return columns;
}

const TierColumns &focusTier()
{
    static const TierColumns columns{PreviewStorageTier::focus, &PreviewQueries::clearFocusTier,
                                     QStringLiteral("Focus crops deleted.")};
    return columns;
}

std::expected<void, ProjectServiceError> pathChecks(const std::filesystem::path &path,
                                                    const std::filesystem::path &root)
{
    if (auto inside = ProjectPaths::requireInsideRoot(path, root); !inside)
        return inside;
    return ProjectPaths::rejectSymlinkedComponents(root, path);
}

// The tier's references first, in one write, then its files: a removal that
// fails leaves no row naming a file that may be gone.
DeletionOutcome removeTier(const TierColumns &columns, const std::filesystem::path &root, const QString &projectID,
                           AppDatabase &database, const CleanupService::Operations &operations)
{
    const std::filesystem::path folder = ProjectPaths::previewTierFolderPath(root, columns.tier);
    if (auto checked = pathChecks(folder, root); !checked)
        return std::unexpected(checked.error());

    const std::string project = projectID.toStdString();
    // The clear function returns a number the write has no use for, so the lambda turns it into a
    // result without a value. An error is passed on, and the files are then left alone.
    auto written = database.dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        if (auto done = columns.clear(db, project); !done)
            return std::unexpected(done.error());
        return {};
    });
    if (!written)
        return std::unexpected(written.error());

    // From here on the references are gone, so a file error becomes a PreviewCleanupFailure, whose
    // type tells runCleanup and whose text tells the user so.
    std::optional<PreviewCleanupFailure> failure;
    if (auto removed = CleanupService::removeItemIfPresent(folder, root, operations); !removed)
        failure = PreviewCleanupFailure{removed.error()};
    else if (auto prepared = ProjectPaths::prepareWorkingFolder(root); !prepared)
        failure = PreviewCleanupFailure{prepared.error()};
    // Emptied on failure too, since some of the files may already have been removed.
    operations.removeAllCachedImages();
    if (failure)
        return std::unexpected(*failure);
    return columns.message;
}

// Closes the catalogue and removes the working folder under a session lock
// taken again in the close's place, the lock file itself last of all.
DeletionOutcome removeWorkingFolder(const std::filesystem::path &root, AppDatabase &database,
                                    const CleanupService::Operations &operations)
{
    const std::filesystem::path working = ProjectPaths::workingFolderPath(root);
    if (auto checked = pathChecks(working, root); !checked)
        return std::unexpected(checked.error());
    operations.removeAllCachedImages();
    // Closing comes before the removal, so a catalogue that cannot close ends the deletion with
    // the files in place. After this point a failure leaves it closed, which CleanupController
    // looks for in order to re-open the project.
    if (auto closed = database.close(); !closed)
        return std::unexpected(closed.error());

    // The lock is taken in the very folder the removal then works in.
    auto shoot = ShootRoot::open(root);
    if (!shoot)
        return std::unexpected(shoot.error());
    // The lock object stays alive until the function returns, so the session lock covers the whole
    // removal. If it cannot be taken, nothing has been removed yet.
    auto lock = ProjectAccessLock::create(*shoot);
    if (!lock)
        return std::unexpected(widenError<DeletionError>(std::move(lock).error()));
    const std::filesystem::path workingName(ProjectPaths::workingFolderName);
    auto folder = shoot->openFile(workingName, O_RDONLY | O_DIRECTORY);
    if (!folder)
        return std::unexpected(folder.error());
    // release hands the open descriptor over to the list. The entries are listed before the first
    // one is removed, so the loop does not depend on a folder that is changing under it.
    auto listed = ListedFolder::list(folder->release(), working.native());
    if (!listed)
        return std::unexpected(listed.error());

    const std::string_view lockName = ProjectPaths::sessionLockFileName;
    for (const FolderEntry &entry : listed->entries()) {
        // Left for the last step: with the file gone, another process could create and lock a new
        // one of that name in a half removed folder.
        if (entry.name == lockName)
            continue;
        if (auto removed = operations.removeTree(*shoot, workingName / entry.name); !removed)
            return std::unexpected(removed.error());
    }
    // First the lock file, then the folder that held it. Either may be gone already, so ENOENT
    // counts as done.
    for (const std::filesystem::path &last : {workingName / std::string(lockName), workingName})
        if (auto removed = operations.removeTree(*shoot, last); !removed && removed.error().code != ENOENT)
            return std::unexpected(removed.error());
    return QStringLiteral("Quillmere project folder deleted. Run a fresh scan to start over.");
}

} // namespace

QFuture<bool> CleanupService::runCleanup(const std::filesystem::path &root, Work work,
                                         std::function<void()> onReferencesCleared)
{
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> done = promise->future();
    promise->start();
    // A second request gets false at once and leaves the error, message and ticket of the running
    // one untouched.
    if (m_isWorking) {
        promise->addResult(false);
        promise->finish();
        return done;
    }
    setIsWorking(true);
    setError(std::nullopt);
    setLastMessage(std::nullopt);

    const auto finish = [this, promise](bool succeeded) {
        // The service is idle before the future finishes, so a continuation may start the next
        // deletion.
        setIsWorking(false);
        promise->addResult(succeeded);
        promise->finish();
    };
    // The work runs on a pool thread and must not touch the service; its outcome comes back on the
    // service's context, where members may be changed.
    continueOnContext(
        QtConcurrent::run(std::move(work)), this,
        [this, root, finish, onReferencesCleared = std::move(onReferencesCleared)](DeletionOutcome outcome) {
            if (outcome) {
                // Called before the refresh and before the future finishes, so the host's preview
                // record is reset by the time the caller goes on.
                if (onReferencesCleared)
                    onReferencesCleared();
                // The message comes after the new sizes, whose change would clear it.
                continueOnContext(refreshSizes(root), this, [this, finish, message = *outcome] {
                    setLastMessage(message);
                    finish(true);
                });
                return;
            }
            // A PreviewCleanupFailure means that the catalogue was cleared though files may
            // remain, so the callback is due here as well. With another error it is not called.
            if (onReferencesCleared && std::holds_alternative<PreviewCleanupFailure>(outcome.error()))
                onReferencesCleared();
            setError(errorMessage(outcome.error()));
            // The sizes are measured after a failure too, because part of the files may be gone.
            continueOnContext(refreshSizes(root), this, [finish] { finish(false); });
        });
    return done;
}

QFuture<bool> CleanupService::deleteAllPreviews(const std::filesystem::path &root, const QString &projectID,
                                                std::shared_ptr<AppDatabase> database,
                                                std::function<void()> onReferencesCleared)
{
    // The operations are copied and the catalogue is shared, so the job reads no member of the
    // service from the pool thread and the catalogue object outlives it.
    Work work = [root, projectID, database, operations = m_operations]() -> DeletionOutcome {
        if (auto cleared = clearProjectPreviews(root, projectID, *database, operations); !cleared)
            return std::unexpected(cleared.error());
        return QStringLiteral("All generated previews and focus crops deleted from this project.");
    };
    return runCleanup(root, std::move(work), std::move(onReferencesCleared));
}

QFuture<bool> CleanupService::deleteNativePreviews(const std::filesystem::path &root, const QString &projectID,
                                                   std::shared_ptr<AppDatabase> database)
{
    return runCleanup(
        root,
        [root, projectID, database, operations = m_operations] {
            return removeTier(nativeTier(), root, projectID, *database, operations);
        },
        {});
}

QFuture<bool> CleanupService::deleteFocusCrops(const std::filesystem::path &root, const QString &projectID,
                                               std::shared_ptr<AppDatabase> database)
{
    return runCleanup(
        root,
        [root, projectID, database, operations = m_operations] {
            return removeTier(focusTier(), root, projectID, *database, operations);
        },
        {});
}

QFuture<bool> CleanupService::deleteProjectFolder(const std::filesystem::path &root,
                                                  std::shared_ptr<AppDatabase> database)
{
    // Unlike the other deletions this one closes the catalogue, so on success the caller is left
    // with a closed database and must drop it.
    return runCleanup(
        root, [root, database, operations = m_operations] { return removeWorkingFolder(root, *database, operations); },
        {});
}

std::expected<void, DeletionError> CleanupService::clearProjectPreviews(const std::filesystem::path &root,
                                                                        const QString &projectID, AppDatabase &database,
                                                                        const Operations &operations)
{
    // A preview folder the measurement refuses (a link, a special file, an
    // unreadable entry) is never cleared.
    if (auto measured = measurePreviewStorage(root); !measured)
        return std::unexpected(widenError<DeletionError>(std::move(measured).error()));

    // Both the open catalogue and the folder on disk must name this project. If another project's
    // folder had come to lie at this path, its previews would be deleted while the rows of the
    // open one were cleared.
    auto row = database.fetchProject();
    if (!row)
        return std::unexpected(row.error());
    if (!*row || QString::fromStdString((*row)->id) != projectID)
        return std::unexpected(StorageManagerError::projectChanged());

    auto onDisk = StorageManagerService::readProjectIdentity(root);
    if (!onDisk)
        return std::unexpected(widenError<DeletionError>(std::move(onDisk).error()));
    if (*onDisk != projectID)
        return std::unexpected(StorageManagerError::projectChanged());

    const std::string project = projectID.toStdString();
    // No file is touched until this write has succeeded; the file errors after it are reported as
    // PreviewCleanupFailure.
    if (auto reset =
            database.dbWriter().write([&](CatalogueConnection &db) { return resetPreviewReferences(db, project); });
        !reset)
        return std::unexpected(reset.error());

    std::optional<PreviewCleanupFailure> failure;
    const std::filesystem::path previews = root / ProjectPaths::previewsFolder;
    if (auto removed = removeItemIfPresent(previews, root, operations); !removed)
        failure = PreviewCleanupFailure{removed.error()};
    else if (auto prepared = ProjectPaths::prepareWorkingFolder(root); !prepared)
        failure = PreviewCleanupFailure{prepared.error()};
    operations.removeAllCachedImages();
    if (failure)
        return std::unexpected(*failure);
    return {};
}

std::expected<void, AppDatabaseError> CleanupService::resetPreviewReferences(CatalogueConnection &db,
                                                                             const std::string &projectID)
{
    // Runs inside the caller's write, so that tier references and image statuses are reset
    // together. An error in the first skips the second and is passed out through the write.
    if (auto done = PreviewQueries::resetAllTiers(db, projectID); !done)
        return std::unexpected(done.error());
    if (auto done = ImageQueries::resetPreviewStatuses(db, projectID, catalogueNow()); !done)
        return std::unexpected(done.error());
    return {};
}

std::expected<void, std::variant<ProjectServiceError, PosixError>>
CleanupService::removeItemIfPresent(const std::filesystem::path &item, const std::filesystem::path &root,
                                    const Operations &operations)
{
    if (auto checked = pathChecks(item, root); !checked)
        return std::unexpected(checked.error());
    auto shoot = ShootRoot::open(root);
    if (!shoot)
        return std::unexpected(shoot.error());
    // A missing item counts as removed, so a cleanup that failed half way can be repeated. Other
    // errors go back to the caller.
    if (auto removed = operations.removeTree(*shoot, item); !removed && removed.error().code != ENOENT)
        return std::unexpected(removed.error());
    return {};
}

} // namespace quillmere
