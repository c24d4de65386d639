#include "scanning/FileScanner.h"
#include "scanning/ScanWalk.h"

#include "files/CancelToken.h"
#include "platform/FileDescriptor.h"
#include "files/ProjectPaths.h"

#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdio>
#include <memory>
#include <limits>
#include <unordered_set>

namespace quillmere {

const QSet<QString> &supportedRAWExtensions()
{
    static const QSet<QString> extensions{
        QStringLiteral("arw"), QStringLiteral("cr2"), QStringLiteral("cr3"), QStringLiteral("nef"),
        QStringLiteral("nrw"), QStringLiteral("raf"), QStringLiteral("orf"), QStringLiteral("rw2"),
        QStringLiteral("dng"), QStringLiteral("pef"), QStringLiteral("srw"), QStringLiteral("3fr"),
        QStringLiteral("iiq"), QStringLiteral("erf"), QStringLiteral("mef"), QStringLiteral("mrw"),
        QStringLiteral("rwl"), QStringLiteral("x3f"), QStringLiteral("kdc"), QStringLiteral("k25"),
        QStringLiteral("dcr"), QStringLiteral("crw"),
    };
    return extensions;
}

namespace {

using IdentityError = FileScanner::IdentityError;

// The walk fingerprints each entry as a single file is fingerprinted.
std::expected<SourceFileIdentity, IdentityError>
identityAt(int dirfd, const char *name, std::string_view file,
           const std::function<std::expected<void, IdentityError>()> &afterSamples, bool listedRegular = false)
{
    return sourceIdentityAt(dirfd, name, file, afterSamples, listedRegular);
}

} // namespace

std::expected<SourceFileIdentity, FileScanner::IdentityError>
FileScanner::sourceIdentity(const std::filesystem::path &file, const std::filesystem::path &root)
{
    return sourceIdentity(file, root, {});
}

std::expected<SourceFileIdentity, FileScanner::IdentityError>
FileScanner::sourceIdentity(const std::filesystem::path &file, const std::filesystem::path &root,
                            const std::function<void()> &betweenLooks)
{
    return readSourceIdentity(file, root, betweenLooks);
}


QString FileScannerError::message() const
{
    switch (code) {
    case Code::rootDoesNotExist:
        return QStringLiteral("Folder does not exist: ") + displayPath(root);
    case Code::notADirectory:
        return QStringLiteral("Not a folder: ") + displayPath(root);
    case Code::cancelled:
        return QStringLiteral("Scan was cancelled");
    }
    return {};
}

std::vector<DiscoveredFile> ScanResult::jpegFiles() const
{
    std::vector<DiscoveredFile> jpegs;
    for (const auto &file : files) {
        if (supportedJPEGExtensions().contains(file.fileExtension.toLower()))
            jpegs.push_back(file);
    }
    return jpegs;
}

namespace {

QString text(const std::string &bytes) { return QString::fromStdString(bytes); }

// "IMG_1.CR2" -> "IMG_1"; a name without a dot (or only a leading one) is its own stem.
std::string_view stemOf(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// The lower-cased extension of a file name, "" when it has none.
QString extensionOf(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    const std::string_view ext = name.substr(dot + 1);
    // Most names are ASCII; lower-case those without a round trip through
    // Unicode case mapping, which gives the same answer for them.
    if (std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        QString lowered(static_cast<qsizetype>(ext.size()), Qt::Uninitialized);
        for (qsizetype i = 0; i < lowered.size(); ++i) {
            const char c = ext[static_cast<std::size_t>(i)];
            lowered[i] = QLatin1Char(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
        }
        return lowered;
    }
    return QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size())).toLower();
}

std::string keyFor(const std::string &standardParent, std::string_view stem)
{
    std::string key;
    key.reserve(standardParent.size() + 1 + stem.size());
    key += standardParent;
    key += '|';
    key += stem;
    return key;
}

qint64 saturatingAdd(qint64 a, qint64 b)
{
    if (b > 0 && a > std::numeric_limits<qint64>::max() - b)
        return std::numeric_limits<qint64>::max();
    return a + b;
}

std::string joinPath(const std::string &folder, std::string_view name)
{
    std::string joined = folder;
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    joined += name;
    return joined;
}

// Where a RAW file of the walk was found, kept beside its entry of files.
struct RawPlace {
    std::string folder; // standardised
    std::string name;
    std::string key;
};

// A folder of the walk, kept in place for the files queued in it.
struct WalkFolder {
    std::string path;     // standardised absolute path
    std::string relative; // below the root; "" for the root
};

// What the walk lists for a RAW file: its photograph (no companion or
// sidecar yet) and where it was found.
struct ListedRaw {
    DiscoveredFile file;
    RawPlace place;
};

DiscoveredFile discoveredFile(std::string path, const std::string &relative, std::string_view name,
                              QString extension, const SourceFileIdentity &identity)
{
    DiscoveredFile file;
    file.sourceURL = std::filesystem::path(std::move(path));
    file.relativePath = text(relative);
    file.filename = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    file.fileExtension = std::move(extension);
    file.fileSize = identity.size;
    file.modifiedAt = identity.modifiedAt;
    file.hashShort = identity.hashShort;
    return file;
}

// Fingerprints the files of a walk ahead of it on a few threads of its own.
// The walk still meets every entry in its order and takes each result there,
// so what it reports, and in what order, is what a walk fingerprinting each
// file itself reports: only the reads and the hashing overlap. A result the
// walk needs before a helper has started on it is computed by the walk itself.
// A RAW file of the walk is also made ready for the list there, so that the
// walk's own thread only has to append it. A folder given with a file must
// stay open until the file's result is taken or the pool is gone.
class FingerprintAhead {
public:
    using Result = std::expected<SourceFileIdentity, IdentityError>;

    struct Job {
        Job(int dirfd, std::string name, std::string path, bool listedRegular, const WalkFolder *folder,
            QString extension)
            : dirfd(dirfd), name(std::move(name)), path(std::move(path)), listedRegular(listedRegular),
              folder(folder), extension(std::move(extension))
        {
        }
        int dirfd;
        std::string name;
        std::string path; // made from the folder for a RAW file of the walk
        bool listedRegular;
        const WalkFolder *folder; // a RAW file of the walk; null for others
        QString extension;        // lower-cased, for a RAW file of the walk
        std::atomic<int> state{pending};
        std::optional<Result> result;
        std::optional<ListedRaw> listed; // a RAW file of the walk that could be fingerprinted
    };

    explicit FingerprintAhead(unsigned helpers) : m_helpers(helpers) {}
    ~FingerprintAhead()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        // A file being read is finished first; nothing else is started.
        for (std::thread &thread : m_threads)
            thread.join();
    }
    FingerprintAhead(const FingerprintAhead &) = delete;
    FingerprintAhead &operator=(const FingerprintAhead &) = delete;

    // Queues the entry name of the open folder dirfd (see identityAt for
    // listedRegular); the helpers start on it after the next release().
    std::size_t add(int dirfd, std::string name, std::string path, bool listedRegular)
    {
        return push(dirfd, std::move(name), std::move(path), listedRegular, nullptr, QString());
    }

    // Queues a RAW file of the walk, listed as a regular file in folder.
    std::size_t addListed(int dirfd, std::string name, const WalkFolder &folder, QString extension)
    {
        return push(dirfd, std::move(name), std::string(), true, &folder, std::move(extension));
    }

    void release()
    {
        if (m_helpers == 0)
            return;
        if (!m_started) {
            // Started with the first files, so walks without photographs
            // start no threads. Without threads the walk does all the work.
            m_started = true;
            try {
                for (unsigned i = 0; i < m_helpers; ++i)
                    m_threads.emplace_back([this] { run(); });
            } catch (const std::system_error &) {
            }
        }
        m_wake.notify_all();
    }

    // The job, done. Its results are the caller's to move from.
    Job &take(std::size_t index)
    {
        // Only the walk's thread adds jobs, and it is the one asking, so the
        // queue cannot grow under this look-up.
        Job &job = m_jobs[index];
        int state = pending;
        if (job.state.compare_exchange_strong(state, running)) {
            compute(job);
            return job;
        }
        // A file takes microseconds: the walk looks again for a while before
        // it sleeps. Helpers wake it only while it sleeps, which it rarely
        // does: a wake for every file would cost a system call each.
        for (int look = 0; look < 200 && job.state.load(std::memory_order_acquire) != done; ++look)
            std::this_thread::yield();
        if (job.state.load() != done) {
            std::unique_lock lock(m_mutex);
            m_walkWaits.store(true);
            m_finished.wait(lock, [&job] { return job.state.load() == done; });
            m_walkWaits.store(false);
        }
        return job;
    }

private:
    enum : int { pending, running, done };

    std::size_t push(int dirfd, std::string name, std::string path, bool listedRegular, const WalkFolder *folder,
                     QString extension)
    {
        std::lock_guard lock(m_mutex);
        m_jobs.emplace_back(dirfd, std::move(name), std::move(path), listedRegular, folder, std::move(extension));
        return m_jobs.size() - 1;
    }

    static void compute(Job &job)
    {
        if (job.folder)
            job.path = joinPath(job.folder->path, job.name);
        Result identity = identityAt(job.dirfd, job.name.c_str(), job.path, {}, job.listedRegular);
        if (identity && job.folder) {
            const WalkFolder &folder = *job.folder;
            const std::string relative = folder.relative.empty() ? job.name : folder.relative + '/' + job.name;
            job.listed.emplace(ListedRaw{
                discoveredFile(job.path, relative, job.name, std::move(job.extension), *identity),
                RawPlace{folder.path, job.name, keyFor(folder.path, stemOf(job.name))}});
        }
        job.result.emplace(std::move(identity));
    }

    void run()
    {
        for (;;) {
            Job *job = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || m_next < m_jobs.size(); });
                if (m_stopping)
                    return;
                job = &m_jobs[m_next++];
            }
            int state = pending;
            if (!job->state.compare_exchange_strong(state, running))
                continue; // the walk got there first
            compute(*job);
            // Sequentially consistent, with the walk's look at the state
            // after it says it waits: either it sees the job done, or this
            // sees it waiting.
            job->state.store(done);
            if (m_walkWaits.load()) {
                std::lock_guard lock(m_mutex);
                m_finished.notify_all();
            }
        }
    }

    const unsigned m_helpers;
    bool m_started = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;     // helpers: jobs were queued, or the pool stops
    std::condition_variable m_finished; // the walk: a job it waits for may be done
    std::atomic<bool> m_walkWaits{false};
    std::deque<Job> m_jobs; // grows at the back only, so a job stays where it is
    std::size_t m_next = 0; // the first job no helper has looked at
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};


struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    std::optional<std::size_t> ahead; // its fingerprint job, when one was queued
    std::optional<QString> extension; // lower-cased, once looked at
};

// One open folder of the walk and the entries still to visit in it.
struct Frame {
    DIR *dir = nullptr;
    std::string path;     // standardised absolute path
    std::string relative; // below the root; "" for the root
    std::vector<Entry> entries;
    std::size_t next = 0;

    Frame() = default;
    Frame(Frame &&other) noexcept
        : dir(std::exchange(other.dir, nullptr)), path(std::move(other.path)), relative(std::move(other.relative)),
          entries(std::move(other.entries)), next(other.next)
    {
    }
    Frame &operator=(Frame &&) = delete;
    ~Frame()
    {
        if (dir)
            ::closedir(dir);
    }
    int fd() const { return ::dirfd(dir); }
};

// Lists a folder opened from fd (taken over) in name order, so that a walk of
// the same tree always meets its files in the same order.
std::expected<Frame, PosixError> openFrame(int fd, std::string path, std::string relative)
{
    Frame frame;
    frame.path = std::move(path);
    frame.relative = std::move(relative);
    frame.dir = ::fdopendir(fd);
    if (!frame.dir) {
        const PosixError error = PosixError::current(frame.path);
        ::close(fd);
        return std::unexpected(error);
    }
    for (;;) {
        errno = 0;
        const dirent *item = ::readdir(frame.dir);
        if (!item) {
            if (errno != 0)
                return std::unexpected(PosixError::current(frame.path));
            break;
        }
        const std::string_view name(item->d_name);
        if (name == "." || name == "..")
            continue;
        frame.entries.push_back(Entry{std::string(name), item->d_type});
    }
    std::sort(frame.entries.begin(), frame.entries.end(),
              [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return frame;
}

// Opens folders below the root one component at a time without following a
// link, keeping the last one open: JPEG-only files come sorted by path, so
// neighbours share it.
class FolderCache {
public:
    explicit FolderCache(int rootFd) : m_rootFd(rootFd) {}

    std::expected<int, PosixError> open(const std::string &relativeFolder, const std::string &absoluteFolder)
    {
        if (relativeFolder.empty())
            return m_rootFd;
        if (m_fd && relativeFolder == m_relative)
            return m_fd.get();
        m_fd.reset();
        FileDescriptor current;
        int at = m_rootFd;
        std::size_t start = 0;
        while (start < relativeFolder.size()) {
            std::size_t end = relativeFolder.find('/', start);
            if (end == std::string::npos)
                end = relativeFolder.size();
            const std::string part = relativeFolder.substr(start, end - start);
            FileDescriptor next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next)
                return std::unexpected(PosixError::current(absoluteFolder));
            current = std::move(next);
            at = current.get();
            start = end + 1;
        }
        m_fd = std::move(current);
        m_relative = relativeFolder;
        return m_fd.get();
    }

private:
    int m_rootFd;
    FileDescriptor m_fd;
    std::string m_relative;
};

struct PendingJPEG {
    std::string url;
    std::string relative;
    bool used = false;
};

std::array<std::string, 4> wantedSidecarNames(const std::string &name)
{
    const std::string base(stemOf(name));
    return {base + ".xmp", name + ".xmp", base + ".XMP", name + ".XMP"};
}

std::optional<std::filesystem::path> sidecarIn(const std::string &folder, const std::string &name,
                                               const SidecarIndex &index)
{
    std::array<const std::vector<std::filesystem::path> *, 2> lists{};
    std::size_t n = 0;
    for (const std::string &key : {keyFor(folder, stemOf(name)), keyFor(folder, name)}) {
        const auto found = index.find(key);
        lists[n++] = found == index.end() ? nullptr : &found->second;
    }
    if (!lists[0] && !lists[1])
        return std::nullopt;
    for (const std::string &wanted : wantedSidecarNames(name)) {
        for (const auto *list : lists) {
            if (!list)
                continue;
            for (const auto &candidate : *list) {
                if (candidate.filename().native() == wanted)
                    return candidate;
            }
        }
    }
    for (const auto *list : lists) {
        if (list && !list->empty())
            return list->front();
    }
    return std::nullopt;
}

} // namespace

std::expected<ScanResult, FileScannerError> FileScanner::scan(const std::filesystem::path &root,
                                                              const QSet<QString> &excludedCompanionPaths,
                                                              const Progress &progress,
                                                              const CancelToken &cancelToken)
{
    return scan(root, excludedCompanionPaths, progress, [&cancelToken] { return cancelToken.isCancelled(); });
}

std::string FileScanner::pairingKey(const std::filesystem::path &file)
{
    const std::filesystem::path standard = standardizedPath(file);
    return keyFor(standard.parent_path().native(), stemOf(standard.filename().native()));
}

std::expected<ScanResult, FileScannerError> FileScanner::scan(const std::filesystem::path &root,
                                                              const QSet<QString> &excludedCompanionPaths,
                                                              const Progress &progress,
                                                              const CancelCheck &isCancelled)
{
    return ScanWalk::scan(
        root, [&excludedCompanionPaths]() -> const QSet<QString> & { return excludedCompanionPaths; }, progress,
        isCancelled);
}

// Opening and reading a file costs several system calls and its samples must
// be hashed or its metadata parsed; with files in the page cache that still
// scales at a dozen threads. The photographer is waiting for the scan, but
// two processors are left to the rest.
unsigned ScanWalk::helpersAhead()
{
    if (descriptorsAreScarce())
        return 0;
    const unsigned processors = std::thread::hardware_concurrency();
    return processors <= 1 ? 0 : std::clamp(processors - 2, 1u, 12u);
}

bool ScanWalk::descriptorsAreScarce()
{
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 256;
}

std::expected<ScanResult, FileScannerError>
ScanWalk::scan(const std::filesystem::path &root, const std::function<const QSet<QString> &()> &excludedCompanionPaths,
               const FileScanner::Progress &progress, const FileScanner::CancelCheck &isCancelled)
{
    const auto cancelled = [&] { return isCancelled && isCancelled(); };

    struct stat rootStat {};
    if (::stat(root.c_str(), &rootStat) != 0)
        return std::unexpected(FileScannerError::rootDoesNotExist(root));
    if (!S_ISDIR(rootStat.st_mode))
        return std::unexpected(FileScannerError::notADirectory(root));

    const std::string standardRoot = standardizedPath(root).native();
    ScanResult result;

    // Followed as given: the caller chose this folder, links to it included.
    // Nothing below it is reached through a link: every folder is opened
    // with O_NOFOLLOW from its parent's descriptor, which is what keeps the
    // walk inside the shoot.
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto rootFrame = rootFd >= 0 ? openFrame(rootFd, standardRoot, std::string())
                                 : std::expected<Frame, PosixError>(std::unexpect, PosixError::current(root));
    if (!rootFrame) {
        result.issues.push_back(ScanIssue{text(standardRoot), QStringLiteral("The folder could not be enumerated.")});
        return result;
    }
    FileDescriptor rootHold(::dup(rootFrame->fd()));
    // Declared before the pool below: its folders outlive the reads queued in them.
    FolderCache folders(rootHold.get());

    SidecarIndex sidecars;
    std::unordered_map<std::string, std::vector<PendingJPEG>> jpegs;
    std::vector<RawPlace> rawPlaces; // one per entry of files while the walk lists RAW files
    const auto report = [&](const QString &name) {
        if (progress)
            progress(name, static_cast<qint64>(result.files.size()));
    };
    const auto issue = [&](const std::string &path, const QString &message) {
        result.issues.push_back(ScanIssue{text(path), message});
    };
    const auto addFile = [&](DiscoveredFile file) {
        result.totalBytes = saturatingAdd(result.totalBytes, file.fileSize);
        result.files.push_back(std::move(file));
        report(result.files.back().filename);
    };

    // Declared before the pool below, like the open folders.
    std::deque<WalkFolder> walkFolders;
    std::vector<Frame> stack;
    // Declared after the open folders, so that it is gone before any of them
    // closes. A frame is left only once the walk has taken every result queued
    // for it.
    FingerprintAhead ahead(ScanWalk::helpersAhead());
    const auto queueAhead = [&](Frame &frame) {
        const WalkFolder *folder = nullptr;
        for (Entry &entry : frame.entries) {
            if (entry.type != DT_REG || entry.name.front() == '.')
                continue;
            QString extension = extensionOf(entry.name);
            if (!supportedRAWExtensions().contains(extension)) {
                entry.extension = std::move(extension);
                continue;
            }
            if (!folder)
                folder = &walkFolders.emplace_back(WalkFolder{frame.path, frame.relative});
            entry.ahead = ahead.addListed(frame.fd(), entry.name, *folder, std::move(extension));
        }
        if (folder)
            ahead.release();
    };
    stack.push_back(std::move(*rootFrame));
    queueAhead(stack.back());
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        Entry entry = std::move(frame.entries[frame.next++]);
        if (cancelled())
            return std::unexpected(FileScannerError::cancelled());

        if (entry.ahead) {
            // A visible RAW file listed as a regular file, already read.
            FingerprintAhead::Job &job = ahead.take(*entry.ahead);
            if (!*job.result) {
                issue(job.path, errorMessage(job.result->error()));
                continue;
            }
            addFile(std::move(job.listed->file));
            rawPlaces.push_back(std::move(job.listed->place));
            continue;
        }

        std::string path = joinPath(frame.path, entry.name);
        std::string relative = frame.relative.empty() ? entry.name : frame.relative + '/' + entry.name;

        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(frame.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                issue(path, PosixError::current(path).message());
                continue;
            }
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_LNK)
            continue; // never followed, counted or reported

        const bool hidden = entry.name.front() == '.';
        if (type == DT_DIR) {
            if (hidden || entry.name == ProjectService::workingFolderName) {
                ++result.skippedHiddenCount;
                continue;
            }
            ++result.foldersScanned;
            report(text(entry.name));
            const int fd = ::openat(frame.fd(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                // A link put in the folder's place since it was listed is
                // skipped like any link.
                if (errno != ELOOP && errno != ENOTDIR)
                    issue(path, PosixError::current(path).message());
                continue;
            }
            auto child = openFrame(fd, path, relative);
            if (!child) {
                issue(path, child.error().message());
                continue;
            }
            stack.push_back(std::move(*child));
            queueAhead(stack.back());
            continue;
        }
        if (hidden) {
            ++result.skippedHiddenCount;
            continue;
        }
        if (type != DT_REG)
            continue; // sockets, devices, pipes

        const QString extension = entry.extension ? std::move(*entry.extension) : extensionOf(entry.name);
        if (extension == QLatin1String("xmp")) {
            ++result.existingXMPCount;
            sidecars[keyFor(frame.path, stemOf(entry.name))].emplace_back(path);
        } else if (supportedJPEGExtensions().contains(extension)) {
            jpegs[keyFor(frame.path, stemOf(entry.name))].push_back(PendingJPEG{std::move(path), std::move(relative), false});
        } else if (supportedRAWExtensions().contains(extension)) {
            auto identity = identityAt(frame.fd(), entry.name.c_str(), path, {}, type == entry.type);
            if (!identity) {
                issue(path, errorMessage(identity.error()));
                continue;
            }
            addFile(discoveredFile(path, relative, entry.name, extension, *identity));
            rawPlaces.push_back(RawPlace{frame.path, entry.name, keyFor(frame.path, stemOf(entry.name))});
        } else {
            ++result.unsupportedCount;
        }
    }

    // Pairing: one RAW file and one JPEG under a key, and the JPEG not one the
    // catalogue holds as a photograph of its own.
    const QSet<QString> &excluded = excludedCompanionPaths();
    std::unordered_map<std::string_view, int> rawPerKey;
    for (const RawPlace &place : rawPlaces)
        ++rawPerKey[place.key];
    for (std::size_t i = 0; i < rawPlaces.size(); ++i) {
        const RawPlace &place = rawPlaces[i];
        if (rawPerKey[place.key] != 1)
            continue;
        const auto found = jpegs.find(place.key);
        if (found == jpegs.end() || found->second.size() != 1)
            continue;
        PendingJPEG &jpeg = found->second.front();
        if (!excluded.isEmpty() && excluded.contains(text(jpeg.relative)))
            continue;
        result.files[i].jpegCompanionURL = std::filesystem::path(jpeg.url);
        ++result.jpegCompanionCount;
        jpeg.used = true;
    }

    // JPEG-only photographs, by path.
    std::vector<const PendingJPEG *> singles;
    for (const auto &[key, list] : jpegs) {
        for (const auto &jpeg : list) {
            if (!jpeg.used)
                singles.push_back(&jpeg);
        }
    }
    std::stable_sort(singles.begin(), singles.end(),
                     [](const PendingJPEG *a, const PendingJPEG *b) { return a->url < b->url; });
    // In runs of one folder: the run's files are queued once its folder is
    // open, and the folder stays open (in folders) until the run is done.
    const auto folderOf = [](const PendingJPEG *jpeg) {
        const auto slash = jpeg->relative.rfind('/');
        return slash == std::string::npos ? std::string_view() : std::string_view(jpeg->relative).substr(0, slash);
    };
    for (std::size_t first = 0; first < singles.size();) {
        const std::string folder(folderOf(singles[first]));
        std::size_t end = first + 1;
        while (end < singles.size() && folderOf(singles[end]) == folder)
            ++end;
        std::vector<std::optional<std::size_t>> jobs(end - first);
        const std::string &firstPath = singles[first]->url;
        if (auto folderFd = folders.open(folder, firstPath.substr(0, firstPath.rfind('/')))) {
            for (std::size_t i = first; i < end; ++i) {
                const std::string &path = singles[i]->url;
                jobs[i - first] = ahead.add(*folderFd, path.substr(path.rfind('/') + 1), path, false);
            }
            ahead.release();
        }
        for (std::size_t i = first; i < end; ++i) {
            if (cancelled())
                return std::unexpected(FileScannerError::cancelled());
            const PendingJPEG *jpeg = singles[i];
            const std::string &path = jpeg->url;
            const std::string name = path.substr(path.rfind('/') + 1);
            std::optional<FingerprintAhead::Result> identity;
            if (jobs[i - first]) {
                identity.emplace(std::move(*ahead.take(*jobs[i - first]).result));
            } else {
                // The folder could not be opened for the run: each file tries
                // again and reports what it meets.
                auto folderFd = folders.open(folder, path.substr(0, path.rfind('/')));
                if (!folderFd) {
                    issue(path, folderFd.error().message());
                    continue;
                }
                identity.emplace(identityAt(*folderFd, name.c_str(), path, {}));
            }
            if (!*identity) {
                issue(path, errorMessage(identity->error()));
                continue;
            }
            addFile(discoveredFile(path, jpeg->relative, name, extensionOf(name), **identity));
        }
        first = end;
    }

    if (!sidecars.empty()) {
        for (std::size_t i = 0; i < rawPlaces.size(); ++i) {
            if (auto sidecar = sidecarIn(rawPlaces[i].folder, rawPlaces[i].name, sidecars)) {
                result.files[i].hasXMPSidecar = true;
                result.files[i].xmpSidecarURL = std::move(*sidecar);
            }
        }
    }
    return result;
}

std::optional<std::filesystem::path> FileScanner::indexedSidecar(const std::filesystem::path &source,
                                                                 const SidecarIndex &index)
{
    const std::filesystem::path standard = standardizedPath(source);
    return sidecarIn(standard.parent_path().native(), standard.filename().native(), index);
}

SidecarIndex FileScanner::sidecarIndex(const std::vector<std::filesystem::path> &sources)
{
    SidecarIndex index;
    std::unordered_set<std::string> seen;
    for (const auto &source : sources) {
        const std::string folder = standardizedPath(source).parent_path().native();
        if (!seen.insert(folder).second)
            continue;
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        auto frame = openFrame(fd, folder, std::string());
        if (!frame)
            continue;
        for (const auto &entry : frame->entries) {
            if (entry.name.front() == '.' || extensionOf(entry.name) != QLatin1String("xmp"))
                continue;
            index[keyFor(folder, stemOf(entry.name))].emplace_back(joinPath(folder, entry.name));
        }
    }
    return index;
}

std::filesystem::path FileScanner::sidecarURL(const std::filesystem::path &source, const SidecarIndex &index)
{
    const std::filesystem::path standard = standardizedPath(source);
    const auto names = wantedSidecarNames(standard.filename().native());
    for (const auto &name : names) {
        const std::filesystem::path candidate = standard.parent_path() / name;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) == 0)
            return candidate;
    }
    if (auto found = indexedSidecar(standard, index))
        return *found;
    return standard.parent_path() / names.front();
}

} // namespace quillmere
