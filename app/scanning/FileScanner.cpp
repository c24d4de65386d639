#include "scanning/FileScanner.h"
#include "scanning/ScanWalk.h"

#include "catalogue/CancelToken.h"
#include "catalogue/Digest.h"
#include "platform/FileDescriptor.h"
#include "projects/ProjectPaths.h"

#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QCryptographicHash>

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

const QSet<QString> &supportedJPEGExtensions()
{
    static const QSet<QString> extensions{QStringLiteral("jpg"), QStringLiteral("jpeg")};
    return extensions;
}

namespace {

constexpr qint64 kSampleSize = 65536;

// The same value as shortHash of the sampled buffer (the size text, "|" and
// the samples): the first 32 hex digits of SHA-256. SHA-256 reads its input
// in order, so the pieces are hashed as they are read and the buffer is never
// assembled. The fingerprint hashes up to 192 KiB of every photograph at each
// opening, and libcrypto's SHA-256 (which uses the processor's SHA
// instructions) is many times faster at that than QCryptographicHash, which
// stays as the fallback. The context and the read buffer are kept for the
// thread: a walk fingerprints thousands of files, and allocating both for
// each shows.
class SampleHasher {
public:
    static SampleHasher &forThisThread()
    {
        thread_local SampleHasher hasher;
        return hasher;
    }

    char *buffer() { return m_buffer.data(); }

    // Starts a fingerprint; withQt says libcrypto is not to be used.
    void begin(bool withQt)
    {
        m_withQt = withQt || !m_context || EVP_DigestInit_ex2(m_context.get(), sha256(), nullptr) != 1;
        m_failed = false;
        if (m_withQt)
            m_qt.reset();
    }

    void add(const char *data, std::size_t size)
    {
        if (size == 0)
            return;
        if (m_withQt)
            m_qt.addData(QByteArrayView(data, static_cast<qsizetype>(size)));
        else if (!m_failed && EVP_DigestUpdate(m_context.get(), data, size) != 1)
            m_failed = true;
    }

    // The fingerprint, or nothing when libcrypto failed part way (begin again
    // with Qt then).
    std::optional<QString> finish()
    {
        if (m_withQt)
            return digestHex(m_qt.result()).left(32);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (m_failed || EVP_DigestFinal_ex(m_context.get(), digest, &length) != 1 || length != 32)
            return std::nullopt;
        return digestHex(QByteArrayView(reinterpret_cast<const char *>(digest), 16));
    }

private:
    SampleHasher() : m_context(sha256() ? EVP_MD_CTX_new() : nullptr, &EVP_MD_CTX_free), m_buffer(kSampleSize) {}

    // Fetched once: looking the algorithm up again for every file costs more
    // than hashing a small one.
    static EVP_MD *sha256()
    {
        static EVP_MD *const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return algorithm;
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_context;
    std::vector<char> m_buffer;
    bool m_withQt = false;
    bool m_failed = false;
    QCryptographicHash m_qt{QCryptographicHash::Sha256};
};

// The system error of errno for path; errno is read before the path is made.
PosixError currentError(std::string_view path)
{
    const int code = errno;
    std::filesystem::path made(path);
    errno = code;
    return PosixError::current(made);
}

// Reads up to kSampleSize bytes from offset, but not past the size the file
// had when it was opened (a file that grows meanwhile fails the second look
// anyway), into the hasher. A short read goes on; the end of the file stops.
std::expected<void, PosixError> hashSample(int fd, qint64 offset, qint64 size, SampleHasher &hasher,
                                           std::string_view path)
{
    const qint64 wanted = std::clamp<qint64>(size - offset, 0, kSampleSize);
    char *const buffer = hasher.buffer();
    qint64 done = 0;
    while (done < wanted) {
        const ssize_t n = ::pread(fd, buffer + done, static_cast<size_t>(wanted - done),
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(currentError(path));
        }
        if (n == 0)
            break;
        done += n;
    }
    hasher.add(buffer, static_cast<std::size_t>(done));
    return {};
}

bool sameTime(const struct stat &a, const struct stat &b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

using IdentityError = FileScanner::IdentityError;

// Fingerprints the entry name of the open folder dirfd (AT_FDCWD with a path
// works too) without following a link. afterSamples runs once the samples are
// read, before the file is looked at again. listedRegular says the folder
// listing has just classified the entry as a regular file, which then stands
// in for the look before opening.
std::expected<SourceFileIdentity, IdentityError>
identityAt(int dirfd, const char *name, std::string_view file,
           const std::function<std::expected<void, IdentityError>()> &afterSamples, bool listedRegular = false)
{
    // The path is made only for an error: a walk fingerprints thousands of
    // files that have none.
    const auto changed = [&] {
        return std::unexpected(FileReadError{FileReadError::Code::fileReadUnknown, std::filesystem::path(file)});
    };
    const auto invalid = [&] {
        return std::unexpected(FileReadError{FileReadError::Code::fileReadInvalidFileName, std::filesystem::path(file)});
    };
    const auto systemError = [&] { return std::unexpected(currentError(file)); };

    // Classify by the entry first so that nothing but a regular file is ever
    // opened (opening a device or a pipe can block or act on hardware).
    struct stat before {};
    if (!listedRegular) {
        if (::fstatat(dirfd, name, &before, AT_SYMLINK_NOFOLLOW) != 0)
            return systemError();
        if (!S_ISREG(before.st_mode))
            return invalid();
    }

    FileDescriptor fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return systemError();
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return systemError();
    if (listedRegular) {
        if (!S_ISREG(opened.st_mode))
            return invalid();
        before = opened;
    }
    if (!S_ISREG(opened.st_mode) || !sameFile(opened, before) || opened.st_size != before.st_size
        || !sameTime(opened, before))
        return changed();

    const qint64 size = static_cast<qint64>(before.st_size);
    SampleHasher &hasher = SampleHasher::forThisThread();
    std::optional<QString> hashShort;
    for (const bool withQt : {false, true}) {
        hasher.begin(withQt);
        char sizeText[24];
        const int sizeLength = std::snprintf(sizeText, sizeof sizeText, "%lld|", static_cast<long long>(size));
        hasher.add(sizeText, static_cast<std::size_t>(sizeLength));
        if (auto read = hashSample(fd.get(), 0, size, hasher, file); !read)
            return std::unexpected(read.error());
        if (size > kSampleSize) {
            if (auto read = hashSample(fd.get(), size / 2 - kSampleSize / 2, size, hasher, file); !read)
                return std::unexpected(read.error());
            if (auto read = hashSample(fd.get(), size - kSampleSize, size, hasher, file); !read)
                return std::unexpected(read.error());
        }
        if ((hashShort = hasher.finish()))
            break;
    }

    if (afterSamples) {
        if (auto ok = afterSamples(); !ok)
            return std::unexpected(ok.error());
    }

    // The name must still lead to the file that was read, unchanged. Once it
    // is the same inode, its status is also that of the open file.
    struct stat after {};
    if (::fstatat(dirfd, name, &after, AT_SYMLINK_NOFOLLOW) != 0)
        return systemError();
    if (!S_ISREG(after.st_mode) || !sameFile(after, opened) || after.st_size != before.st_size
        || !sameTime(after, before))
        return changed();

    return SourceFileIdentity{size, fileTimeFromStat(before), std::move(*hashShort)};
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
    if (auto guarded = ProjectService::pathGuard(file, root); !guarded)
        return std::unexpected(guarded.error());
    return identityAt(AT_FDCWD, file.c_str(), file.native(), [&]() -> std::expected<void, IdentityError> {
        if (betweenLooks)
            betweenLooks();
        if (auto guarded = ProjectService::pathGuard(file, root); !guarded)
            return std::unexpected(guarded.error());
        return {};
    });
}


QString FileScannerError::message() const
{
    switch (code) {
    case Code::rootDoesNotExist:
        return QStringLiteral("Folder does not exist: ") + displayPath(root);
    case Code::notADirectory:
        return QStringLiteral("Not a folder: ") + displayPath(root);
    case Code::rootIsSymbolicLink:
        return QStringLiteral("Folder is a symbolic link: ") + displayPath(root);
    case Code::cancelled:
        return QStringLiteral("Scan was cancelled");
    }
    return {};
}

bool ScanResult::sawEverything() const
{
    return std::none_of(issues.begin(), issues.end(),
                        [](const ScanIssue &issue) { return issue.kind == ScanIssue::Kind::walk; });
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

// The length of the well-formed UTF-8 sequence that bytes starts with, or 0
// (a stray or missing continuation byte, an overlong form, a surrogate or a
// value beyond U+10FFFF).
std::size_t utf8SequenceLength(std::string_view bytes)
{
    const auto lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

bool isValidUTF8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes.substr(at));
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// The text of a name or path for people to read: valid UTF-8 as it is, and
// each byte that is not part of it as "\xHH" (upper-case hex), so that a
// name the catalogue cannot hold is still shown exactly and unmistakably.
QString escapedText(std::string_view bytes)
{
    QString shown;
    std::size_t run = 0; // start of the valid run not yet appended
    const auto flush = [&](std::size_t end) {
        shown += QString::fromUtf8(bytes.data() + run, static_cast<qsizetype>(end - run));
    };
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes.substr(at));
        if (length > 0) {
            at += length;
            continue;
        }
        flush(at);
        shown += QStringLiteral("\\x")
                 + QString::number(static_cast<unsigned char>(bytes[at]), 16).rightJustified(2, u'0').toUpper();
        run = ++at;
    }
    flush(bytes.size());
    return shown;
}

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

namespace {

ScanResult notEnumerated(const std::string &standardRoot)
{
    ScanResult result;
    result.issues.push_back(ScanIssue{escapedText(standardRoot), QStringLiteral("The folder could not be enumerated.")});
    return result;
}

} // namespace

std::expected<ScanResult, FileScannerError>
ScanWalk::scan(const std::filesystem::path &root, const std::function<const QSet<QString> &()> &excludedCompanionPaths,
               const FileScanner::Progress &progress, const FileScanner::CancelCheck &isCancelled)
{
    // The folder the results name is the one opened: a trailing "/" would
    // make the kernel follow a link in the last place.
    const std::filesystem::path standard = standardizedPath(root);
    struct stat rootStat {};
    if (::lstat(standard.c_str(), &rootStat) != 0)
        return std::unexpected(FileScannerError::rootDoesNotExist(root));
    if (S_ISLNK(rootStat.st_mode))
        return std::unexpected(FileScannerError::rootIsSymbolicLink(root));
    if (!S_ISDIR(rootStat.st_mode))
        return std::unexpected(FileScannerError::notADirectory(root));
    // O_NOFOLLOW again: a link swapped in since the look is refused too.
    const FileDescriptor rootFd(::open(standard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd) {
        // With O_DIRECTORY a link fails as "not a folder", so look again.
        const int code = errno;
        struct stat now {};
        if (code == ELOOP || (code == ENOTDIR && ::lstat(standard.c_str(), &now) == 0 && S_ISLNK(now.st_mode)))
            return std::unexpected(FileScannerError::rootIsSymbolicLink(root));
        if (code == ENOENT)
            return std::unexpected(FileScannerError::rootDoesNotExist(root));
        if (code == ENOTDIR)
            return std::unexpected(FileScannerError::notADirectory(root));
        return notEnumerated(standard.native());
    }
    return scan(rootFd.get(), root, excludedCompanionPaths, progress, isCancelled);
}

std::expected<ScanResult, FileScannerError>
ScanWalk::scan(int rootFd, const std::filesystem::path &root,
               const std::function<const QSet<QString> &()> &excludedCompanionPaths,
               const FileScanner::Progress &progress, const FileScanner::CancelCheck &isCancelled)
{
    const auto cancelled = [&] { return isCancelled && isCancelled(); };

    struct stat rootStat {};
    if (::fstat(rootFd, &rootStat) != 0)
        return notEnumerated(standardizedPath(root).native());
    if (!S_ISDIR(rootStat.st_mode))
        return std::unexpected(FileScannerError::notADirectory(root));

    const std::string standardRoot = standardizedPath(root).native();
    ScanResult result;

    // Nothing below the root is reached through a link: every folder is
    // opened with O_NOFOLLOW from its parent's descriptor, which is what
    // keeps the walk inside the shoot.
    const int listFd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    auto rootFrame = listFd >= 0 ? openFrame(listFd, standardRoot, std::string())
                                 : std::expected<Frame, PosixError>(std::unexpect, PosixError::current(root));
    if (!rootFrame)
        return notEnumerated(standardRoot);
    // Declared before the pool below: its folders outlive the reads queued in them.
    FolderCache folders(rootFd);

    SidecarIndex sidecars;
    std::unordered_map<std::string, std::vector<PendingJPEG>> jpegs;
    std::vector<RawPlace> rawPlaces; // one per entry of files while the walk lists RAW files
    const auto report = [&](const QString &name) {
        if (progress)
            progress(name, static_cast<qint64>(result.files.size()));
    };
    const auto issue = [&](const std::string &path, const QString &message) {
        result.issues.push_back(ScanIssue{escapedText(path), message});
    };
    // A name the catalogue cannot hold as text: left out, and said so.
    const auto skipName = [&](const std::string &path, const std::string &name, bool folder) {
        result.issues.push_back(ScanIssue{
            escapedText(path),
            (folder ? QStringLiteral("Skipped with everything in it: the folder name ")
                    : QStringLiteral("Skipped: the file name "))
                + escapedText(name) + QStringLiteral(" is not valid UTF-8. Rename it to include it in the shoot."),
            ScanIssue::Kind::skipped});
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
            if (entry.type != DT_REG || entry.name.front() == '.' || !isValidUTF8(entry.name))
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
            if (!isValidUTF8(entry.name)) {
                skipName(path, entry.name, true);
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
        if (!isValidUTF8(entry.name)) {
            skipName(path, entry.name, false);
            continue;
        }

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
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        auto frame = openFrame(fd, folder, std::string());
        if (!frame)
            continue;
        for (const auto &entry : frame->entries) {
            if (entry.name.front() == '.' || !isValidUTF8(entry.name) || extensionOf(entry.name) != QLatin1String("xmp"))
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
