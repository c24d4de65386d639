#include "storage/CleanupService.h"

#include "platform/FileDescriptor.h"
#include "platform/MainThreadContinuation.h"
#include "files/ProjectPaths.h"

#include <QtConcurrent/QtConcurrentRun>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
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
    return ProjectService::workingFolderURL(root) / "previews";
}

// ---- No-follow walk -------------------------------------------------------
// Every folder is opened relative to its parent's descriptor without following
// a link, and checked to be the folder that was examined, so nothing swapped
// in between the look and the descent can lead the walk elsewhere.

enum class WalkStep { next, descend, stop };

struct WalkEntry {
    const std::filesystem::path &path;
    const std::vector<std::string> &relative; // components below the walked folder
    const struct stat *status;                // none when it could not be read
    int statusErrno;
};

using WalkVisitor = std::function<WalkStep(const WalkEntry &)>;
// Told of a folder that could not be opened or read; true stops the walk.
using WalkErrorHandler = std::function<bool(const std::filesystem::path &, int errnoValue)>;

class NoFollowWalk {
public:
    NoFollowWalk(WalkVisitor visitor, WalkErrorHandler onError)
        : m_visitor(std::move(visitor)), m_onError(std::move(onError))
    {
    }

    // False when the folder itself cannot be opened as a folder.
    bool run(const std::filesystem::path &folder)
    {
        FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return false;
        std::vector<std::string> relative;
        walkFolder(std::move(fd), folder, relative);
        return true;
    }

private:
    // False once the walk is to stop.
    bool report(const std::filesystem::path &path, int errnoValue)
    {
        if (m_onError && m_onError(path, errnoValue)) {
            m_stopped = true;
            return false;
        }
        return true;
    }

    bool walkFolder(FileDescriptor fd, const std::filesystem::path &folder, std::vector<std::string> &relative)
    {
        const int dirfd = fd.get();
        DIR *dir = ::fdopendir(fd.release());
        if (!dir) {
            ::close(dirfd);
            return report(folder, errno);
        }
        struct Closer {
            DIR *d;
            ~Closer() { ::closedir(d); }
        } closer{dir};

        for (;;) {
            errno = 0;
            const dirent *item = ::readdir(dir);
            if (!item) {
                if (errno != 0)
                    return report(folder, errno);
                return true;
            }
            const std::string name = item->d_name;
            if (name == "." || name == "..")
                continue;

            const std::filesystem::path path = folder / name;
            relative.push_back(name);
            struct stat st {};
            const bool haveStatus = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            const int statusErrno = haveStatus ? 0 : errno;
            const WalkStep step = m_visitor(WalkEntry{path, relative, haveStatus ? &st : nullptr, statusErrno});
            bool goOn = true;
            if (step == WalkStep::stop) {
                m_stopped = true;
                goOn = false;
            } else if (step == WalkStep::descend && haveStatus && S_ISDIR(st.st_mode)) {
                goOn = descend(dirfd, name, st, path, relative);
            }
            relative.pop_back();
            if (!goOn || m_stopped)
                return false;
        }
    }

    bool descend(int parentfd, const std::string &name, const struct stat &seen, const std::filesystem::path &path,
                 std::vector<std::string> &relative)
    {
        FileDescriptor child(::openat(parentfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child)
            return report(path, errno);
        struct stat opened {};
        if (::fstat(child.get(), &opened) != 0)
            return report(path, errno);
        if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
            return report(path, ESTALE);
        return walkFolder(std::move(child), path, relative);
    }

    WalkVisitor m_visitor;
    WalkErrorHandler m_onError;
    bool m_stopped = false;
};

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
    case Code::cancelled:
        return QStringLiteral("The measurement was cancelled.");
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
    return continueOnContext(
        QtConcurrent::run([root] { return measureWorkingFolder(root); }), this, [this, token](CleanupSizes measured) {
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
    const std::filesystem::path previews = working / "previews";
    CleanupSizes sizes;
    sizes.fullPreviews = directorySize(previews / "full", root);
    sizes.comparePreviews = directorySize(previews / "compare", root);
    sizes.nativePreviews = directorySize(previews / "native", root);
    sizes.aiPreviews = directorySize(previews / "ai", root);
    sizes.focusCrops = directorySize(previews / "focus-crops", root);

    std::int64_t tiers = 0;
    for (std::int64_t part :
         {sizes.fullPreviews, sizes.comparePreviews, sizes.nativePreviews, sizes.aiPreviews, sizes.focusCrops})
        tiers = saturatingAdd(tiers, part);
    const std::int64_t whole = directorySize(previews, root);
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
    NoFollowWalk walk(
        [&](const WalkEntry &entry) {
            if (!passesPathChecks(entry.path, root))
                return WalkStep::next;
            if (!entry.status)
                return WalkStep::next;
            const mode_t mode = entry.status->st_mode;
            if (S_ISLNK(mode))
                return WalkStep::next;
            if (S_ISREG(mode)) {
                const std::int64_t size = entry.status->st_size;
                if (size >= 0) {
                    if (size > largestCount - total) {
                        total = largestCount;
                        return WalkStep::stop;
                    }
                    total += size;
                }
                return WalkStep::next;
            }
            return S_ISDIR(mode) ? WalkStep::descend : WalkStep::next;
        },
        {});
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
    NoFollowWalk walk(
        [&](const WalkEntry &entry) {
            if (cancelled()) {
                failure = StorageMeasurementError::cancelled();
                return WalkStep::stop;
            }
            if (auto inside = ProjectService::requireInsideRoot(entry.path, root); !inside) {
                failure = inside.error();
                return WalkStep::stop;
            }
            if (auto plain = ProjectService::rejectSymlinkedComponents(root, entry.path); !plain) {
                failure = plain.error();
                return WalkStep::stop;
            }
            if (!entry.status) {
                failure = PosixError::fromErrno(entry.statusErrno, entry.path);
                return WalkStep::stop;
            }
            const mode_t mode = entry.status->st_mode;
            if (S_ISLNK(mode)) {
                failure = ProjectServiceError::unsafeStoragePath(entry.path);
                return WalkStep::stop;
            }
            if (S_ISDIR(mode))
                return WalkStep::descend;
            if (!S_ISREG(mode)) {
                failure = ProjectServiceError::unsafeStoragePath(entry.path);
                return WalkStep::stop;
            }
            const std::int64_t size = entry.status->st_size;
            if (size < 0) {
                failure = StorageMeasurementError::fileReadUnknown(entry.path);
                return WalkStep::stop;
            }
            // A file directly in the preview folder, or in a folder that names
            // no tier, belongs to "other".
            PreviewStorageTier tier = PreviewStorageTier::other;
            if (entry.relative.size() >= 2)
                tier = previewStorageTierFromString(entry.relative.front()).value_or(PreviewStorageTier::other);
            PreviewStorageBucket &bucket = usage.tiers[tier];
            bucket.bytes = saturatingAdd(bucket.bytes, size);
            bucket.files = saturatingAdd(bucket.files, 1);
            return WalkStep::next;
        },
        [&](const std::filesystem::path &path, int errnoValue) {
            if (!failure)
                failure = PosixError::fromErrno(errnoValue, path);
            return true;
        });
    if (!walk.run(previews))
        return Result(std::unexpect, StorageMeasurementError::fileReadUnknown(previews));
    if (failure)
        return Result(std::unexpect, *failure);
    return usage;
}

} // namespace quillmere
