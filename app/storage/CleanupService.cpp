#include "storage/CleanupService.h"

#include "files/NoFollowWalk.h"
#include "files/ProjectPaths.h"
#include "platform/MainThreadContinuation.h"

#include <QtConcurrent/QtConcurrentRun>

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
    if (a < 0)
        a = 0;
    if (b < 0)
        b = 0;
    return b > largestCount - a ? largestCount : a + b;
}

std::filesystem::path previewFolderURL(const std::filesystem::path &root)
{
    return root / ProjectService::previewsFolder;
}

using Step = NoFollowWalk::Step;

bool passesPathChecks(const std::filesystem::path &path, const std::filesystem::path &root)
{
    return ProjectService::requireInsideRoot(path, root) && ProjectService::rejectSymlinkedComponents(root, path);
}

} // namespace

// ---- Values -----------------------------------------------------------------

std::int64_t CleanupSizes::total() const
{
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

// ---- Service ----------------------------------------------------------------

CleanupService::CleanupService(QObject *parent) : QObject(parent) {}

void CleanupService::reset()
{
    m_sizeComputationID.reset();
    setSizes(CleanupSizes{});
    setError(std::nullopt);
    setLastMessage(std::nullopt);
    setIsWorking(false);
}

QFuture<void> CleanupService::refreshSizes(const std::filesystem::path &root)
{
    const QUuid token = QUuid::createUuid();
    m_sizeComputationID = token;
    return continueOnContext(QtConcurrent::run([root] { return measureWorkingFolder(root); }), this,
                             [this, token](CleanupSizes measured) {
                                 if (m_sizeComputationID != token)
                                     return;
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
    if (value == m_isWorking)
        return;
    m_isWorking = value;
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
    const std::filesystem::path working = ProjectService::workingFolderURL(root);
    const auto tier = [&](PreviewStorageTier t) { return ProjectService::previewTierFolderURL(root, t); };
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
    const std::int64_t whole = directorySize(previewFolderURL(root), root);
    sizes.otherPreviews = whole > tiers ? whole - tiers : 0;

    const std::filesystem::path catalogue = ProjectService::catalogueURL(root);
    std::int64_t database = fileSize(catalogue, root);
    for (std::string_view suffix : ProjectService::catalogueCompanionSuffixes)
        database = saturatingAdd(database, fileSize(catalogue.native() + std::string(suffix), root));
    sizes.database = database;

    sizes.logs = directorySize(working / "logs", root);
    sizes.backups = directorySize(working / "backups", root);
    return sizes;
}

std::int64_t CleanupService::directorySize(const std::filesystem::path &folder, const std::filesystem::path &root)
{
    if (!passesPathChecks(folder, root))
        return 0;
    std::int64_t total = 0;
    NoFollowWalk walk({.visit =
                           [&](const NoFollowWalk::Entry &entry) {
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
    if (::lstat(root.c_str(), &rootStatus) != 0)
        return Result(std::unexpect, PosixError::current(root));
    if (S_ISLNK(rootStatus.st_mode) || !S_ISDIR(rootStatus.st_mode))
        return Result(std::unexpect, ProjectServiceError::unsafeStoragePath(root));

    const std::filesystem::path previews = previewFolderURL(root);
    if (auto inside = ProjectService::requireInsideRoot(previews, root); !inside)
        return Result(std::unexpect, inside.error());
    if (auto plain = ProjectService::rejectSymlinkedComponents(root, previews); !plain)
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
                               if (cancelled()) {
                                   failure = StorageMeasurementError::cancelled();
                                   return Step::stop;
                               }
                               const std::filesystem::path path = entry.path();
                               if (auto inside = ProjectService::requireInsideRoot(path, root); !inside) {
                                   failure = inside.error();
                                   return Step::stop;
                               }
                               if (auto plain = ProjectService::rejectSymlinkedComponents(root, path); !plain) {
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
    if (failure)
        return Result(std::unexpect, *failure);
    return usage;
}

} // namespace quillmere
