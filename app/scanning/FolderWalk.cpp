#include "scanning/ScanWalk.h"

#include "files/NoFollowWalk.h"
#include "files/ProjectPaths.h"
#include "files/SourceFileIdentity.h"
#include "platform/ErrorVariant.h"
#include "platform/FileDescriptor.h"
#include "platform/PathForms.h"
#include "platform/UsableCPUs.h"
#include "platform/WorkAhead.h"
#include "scanning/RatingImport.h"
#include "scanning/ScanNames.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

namespace quillmere {

namespace {

using IdentityError = SourceIdentityError;
using Identity = std::expected<SourceFileIdentity, IdentityError>;
using Step = NoFollowWalk::Step;

QString text(const std::string &bytes)
{
    return QString::fromStdString(bytes);
}

qint64 saturatingAdd(qint64 a, qint64 b)
{
    if (b > 0 && a > std::numeric_limits<qint64>::max() - b)
        return std::numeric_limits<qint64>::max();
    return a + b;
}

ScanResult notEnumerated(const std::string &standardRoot)
{
    ScanResult result;
    result.issues.push_back(
        ScanIssue{escapedText(standardRoot), QStringLiteral("The folder could not be enumerated.")});
    return result;
}

// Where a RAW file of the walk was found, kept beside its entry of files.
struct RawPlace {
    std::string folder; // standardised
    std::string name;
    std::string key;
};

// What the walk lists for a photograph: its entry of files (no companion or
// sidecar yet) and, for a RAW file, where it was found.
struct ListedFile {
    DiscoveredFile file;
    RawPlace place;
};

// A file fingerprinted ahead of the walk: the path that an issue names, and
// its listing or why it has none.
struct Fingerprint {
    std::string path;
    std::expected<ListedFile, IdentityError> listed;
};

using FingerprintAhead = WorkAhead<Fingerprint>;

// A photograph's identity, and whether the first bytes its fingerprint read
// settle that it holds no embedded XMP.
struct Looked {
    Identity identity;
    bool headShowsNoXMP = false;
};

Looked lookAt(int dirfd, const std::string &name, std::string_view path, bool listedRegular)
{
    bool noXMP = false;
    Identity identity = sourceIdentityAt(
        dirfd, name.c_str(), path, {}, listedRegular, [&noXMP](std::span<const std::uint8_t> head, qint64 size) {
            noXMP = RatingImport::headHoldsNoXMP(head, static_cast<std::uint64_t>(size));
        });
    return Looked{std::move(identity), noXMP};
}

DiscoveredFile discoveredFile(std::string path, const std::string &relative, std::string_view name, QString extension,
                              const Looked &looked)
{
    const SourceFileIdentity &identity = *looked.identity;
    DiscoveredFile file;
    file.sourcePath = std::filesystem::path(std::move(path));
    file.relativePath = text(relative);
    file.filename = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    file.fileExtension = std::move(extension);
    file.fileSize = identity.size;
    file.modifiedAt = identity.modifiedAt;
    file.hashShort = identity.hashShort;
    file.headShowsNoXMP = looked.headShowsNoXMP;
    return file;
}

// A folder the walk is in: the visible RAW files of its listing are queued
// to be fingerprinted ahead of the walk, and so are the JPEGs the listing
// already shows no RAW file can take (no RAW name shares their key, or more
// than one JPEG does). The walk still meets every entry in its order and
// takes each result where a walk fingerprinting each file itself would have
// read it, so what it reports, and in what order, is unchanged: only the
// reads and the hashing overlap. A RAW file is also made ready for the list
// there, so that the walk's own thread only has to append it. The folder
// keeps a descriptor of its own, so that the walk may go on to the next
// folders while the reads queued here finish; it is closed only once they
// are done.
class OpenFolder {
public:
    // outlive: whether to hold a descriptor of its own.
    OpenFolder(const ListedFolder &folder, FingerprintAhead &ahead, bool outlive)
        : m_own(outlive ? ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0) : -1), m_fd(m_own ? m_own.get() : folder.fd()),
          m_path(folder.path()), m_relative(folder.relative()), m_ahead(folder.entries().size()),
          m_extension(folder.entries().size())
    {
        const std::vector<FolderEntry> &entries = folder.entries();
        // Per stem: the names a RAW file may stand behind (regular, or of a
        // type the listing did not give) and the regular JPEGs.
        std::unordered_map<std::string_view, int> rawNames;
        std::unordered_map<std::string_view, int> jpegs;
        std::vector<std::size_t> jpegEntries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FolderEntry &entry = entries[i];
            if ((entry.type != DT_REG && entry.type != DT_UNKNOWN) || entry.name.front() == '.'
                || !isValidUTF8(entry.name))
                continue;
            QString extension = extensionOf(entry.name);
            const bool raw = supportedRAWExtensions().contains(extension);
            if (raw)
                ++rawNames[stemOf(entry.name)];
            if (entry.type != DT_REG)
                continue;
            if (!raw) {
                if (supportedJPEGExtensions().contains(extension)) {
                    ++jpegs[stemOf(entry.name)];
                    jpegEntries.push_back(i);
                }
                m_extension[i] = std::move(extension);
                continue;
            }
            m_ahead[i] = m_rawNames.size();
            m_rawNames.push_back(entry.name);
            m_rawExtensions.push_back(std::move(extension));
        }
        for (const std::size_t i : jpegEntries) {
            const std::string_view stem = stemOf(entries[i].name);
            if (!rawNames.contains(stem) || jpegs[stem] > 1)
                m_jpegAhead.emplace(i, std::nullopt);
        }
        // Queued once the lists are complete, in the listing's order: the
        // helpers read them.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (m_ahead[i]) {
                m_ahead[i] = ahead.add([this, raw = *m_ahead[i]] { return fingerprint(raw); });
                m_items.push_back(*m_ahead[i]);
            } else if (const auto jpeg = m_jpegAhead.find(i); jpeg != m_jpegAhead.end()) {
                jpeg->second = ahead.add([this, name = entries[i].name, extension = *m_extension[i]] {
                    return fingerprintJPEG(name, extension);
                });
                m_items.push_back(*jpeg->second);
            }
        }
        if (!m_rawNames.empty() || !m_jpegAhead.empty())
            ahead.release();
    }

    const std::string &path() const { return m_path; }
    const std::string &relative() const { return m_relative; }

    // The item of the entry at index in the walk's FingerprintAhead, when it
    // is a RAW file read ahead.
    std::optional<std::size_t> rawAhead(std::size_t index) const { return m_ahead[index]; }
    // The item of the entry at index in the walk's FingerprintAhead when it
    // is a JPEG read ahead; its result is taken once the JPEG-only
    // photographs are listed.
    std::optional<std::size_t> jpegAhead(std::size_t index) const
    {
        const auto found = m_jpegAhead.find(index);
        return found == m_jpegAhead.end() ? std::nullopt : found->second;
    }
    // The lower-cased extension of the entry at index, once worked out.
    std::optional<QString> takeExtension(std::size_t index) { return std::move(m_extension[index]); }

    // Whether the folder may stay open once the walk has left it: it holds
    // a descriptor of its own.
    bool canOutlive() const { return static_cast<bool>(m_own); }

    // Whether every read queued here is done.
    bool readsDone(const FingerprintAhead &ahead) const
    {
        return std::ranges::all_of(
            m_items, [&](std::size_t item) { return ahead.isDone(item); });
    }

    // Waits for the reads queued here, which read through this folder's
    // descriptor; their results stay for the walk to take.
    void finishReads(FingerprintAhead &ahead)
    {
        for (const std::size_t item : m_items)
            // Only waited for: the results stay with the walk.
            (void)ahead.take(item);
    }

private:
    Fingerprint fingerprint(std::size_t raw) const
    {
        const std::string &name = m_rawNames[raw];
        std::string path = joinPath(m_path, name);
        Looked looked = lookAt(m_fd, name, path, true);
        if (!looked.identity)
            return Fingerprint{std::move(path), std::unexpected(std::move(looked.identity.error()))};
        const std::string relative = m_relative.empty() ? name : m_relative + '/' + name;
        ListedFile listed{discoveredFile(path, relative, name, m_rawExtensions[raw], looked),
                          RawPlace{m_path, name, keyFor(m_path, stemOf(name))}};
        return Fingerprint{std::move(path), std::move(listed)};
    }

    Fingerprint fingerprintJPEG(const std::string &name, const QString &extension) const
    {
        std::string path = joinPath(m_path, name);
        Looked looked = lookAt(m_fd, name, path, true);
        if (!looked.identity)
            return Fingerprint{std::move(path), std::unexpected(std::move(looked.identity.error()))};
        const std::string relative = m_relative.empty() ? name : m_relative + '/' + name;
        return Fingerprint{path, ListedFile{discoveredFile(path, relative, name, extension, looked), {}}};
    }

    FileDescriptor m_own;   // a copy of the listing's descriptor; none when it could not be made
    int m_fd;               // m_own's, or else the listing's, which then outlives this
    std::string m_path;     // standardised absolute path
    std::string m_relative; // below the root; "" for the root
    std::vector<std::optional<std::size_t>> m_ahead; // per entry: its item in the walk's FingerprintAhead
    std::vector<std::optional<QString>> m_extension; // per entry
    std::vector<std::string> m_rawNames;
    std::vector<QString> m_rawExtensions;
    // Entries of JPEGs read ahead, and their items.
    std::unordered_map<std::size_t, std::optional<std::size_t>> m_jpegAhead;
    std::vector<std::size_t> m_items; // every read queued here
};

// A folder kept open after the walk left it holds a second descriptor, and
// up to 32 of them are kept besides one per folder the walk is
// in: only where the process may hold many files.
bool descriptorsAllowKeepingFoldersOpen()
{
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 1024);
}

// Opens folders below the root one component at a time without following a
// link, keeping the last one open: JPEG-only files come sorted by path, so
// neighbours share it.
class FolderCache {
public:
    explicit FolderCache(int rootFd) : m_rootFd(rootFd) {}

    [[nodiscard]] std::expected<int, PosixError> open(const std::string &relativeFolder,
                                                      const std::string &absoluteFolder)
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

// One scan of a shoot folder, in its four steps: the walk, the pairing, the
// JPEG-only photographs and the sidecars.
class ShootScan {
public:
    ShootScan(std::string standardRoot, const FileScanner::Progress &progress,
              const FileScanner::CancelCheck &isCancelled, const FileScanner::FolderCount &folders)
        : m_standardRoot(std::move(standardRoot)), m_progress(progress), m_folderEntered(folders),
          m_isCancelled(isCancelled), m_helpers(ScanWalk::helpersAhead()),
          m_keepsFoldersOpen(m_helpers > 0 && descriptorsAllowKeepingFoldersOpen()), m_ahead(std::in_place, m_helpers)
    {
    }

    // Walks every folder below rootFd: counts what it meets, lists and
    // fingerprints the RAW files, and gathers the JPEGs and sidecars. False
    // when the root itself could not be listed.
    [[nodiscard]] std::expected<bool, FileScannerError> walk(int rootFd)
    {
        NoFollowWalk walk({
            .visit = [this](const NoFollowWalk::Entry &entry) { return visit(entry); },
            .entered =
                [this](const ListedFolder &folder) {
                    m_open.push_back(std::make_unique<OpenFolder>(folder, *m_ahead, m_keepsFoldersOpen));
                },
            .left = [this](const ListedFolder &) { leave(); },
            .failed = [this](const std::string &path, int errnoValue) { return failed(path, errnoValue); },
        });
        walk.run(rootFd, m_standardRoot);
        if (m_cancelled)
            return std::unexpected(FileScannerError::cancelled());
        drain(true);
        releaseFolders(true);
        return !m_rootUnlisted;
    }

    // One RAW file and one JPEG under a key, and the JPEG not one the
    // catalogue holds as a photograph of its own.
    void pairCompanions(const QSet<QString> &excluded)
    {
        for (std::size_t i = 0; i < m_rawPlaces.size(); ++i) {
            const Stem &stem = *m_stemOfRaw[i];
            if (stem.raws != 1 || stem.jpegs.size() != 1)
                continue;
            PendingJPEG &jpeg = m_allJPEGs[stem.jpegs.front()];
            if (!excluded.isEmpty() && excluded.contains(text(jpeg.relative)))
                continue;
            m_result.files[i].jpegCompanionPath = std::filesystem::path(jpeg.path);
            ++m_result.jpegCompanionCount;
            jpeg.used = true;
        }
    }

    // Fingerprints and lists the JPEGs no RAW file took, by path, opening
    // their folders from rootFd.
    [[nodiscard]] std::expected<void, FileScannerError> addJPEGOnlyPhotographs(int rootFd)
    {
        std::vector<const PendingJPEG *> singles;
        for (const PendingJPEG &jpeg : m_allJPEGs)
            if (!jpeg.used)
                singles.push_back(&jpeg);
        // In walk order they are mostly sorted already.
        const auto byPath = [](const PendingJPEG *a, const PendingJPEG *b) { return a->path < b->path; };
        if (!std::is_sorted(singles.begin(), singles.end(), byPath))
            std::stable_sort(singles.begin(), singles.end(), byPath);
        const auto folderOf = [](const PendingJPEG *jpeg) {
            const auto slash = jpeg->relative.rfind('/');
            return slash == std::string::npos ? std::string_view() : std::string_view(jpeg->relative).substr(0, slash);
        };
        FolderCache &folders = m_folders.emplace(rootFd);
        for (std::size_t first = 0; first < singles.size();) {
            const std::string folder(folderOf(singles[first]));
            std::size_t end = first + 1;
            while (end < singles.size() && folderOf(singles[end]) == folder)
                ++end;
            if (auto added = addJPEGRun(folders, folder, std::span(singles).subspan(first, end - first)); !added)
                return added;
            first = end;
        }
        return {};
    }

    // Gives each RAW file the sidecar the walk found for it; each look stands
    // alone, so a big shoot's are spread over the helpers' number of threads.
    void attachSidecars()
    {
        if (m_sidecars.empty())
            return;
        forEachIndexAtOnce(m_rawPlaces.size(), m_helpers, [this](std::size_t i) {
            if (auto sidecar = sidecarIn(m_rawPlaces[i].folder, m_rawPlaces[i].name, m_sidecars)) {
                m_result.files[i].hasXMPSidecar = true;
                m_result.files[i].xmpSidecarPath = std::move(*sidecar);
            }
        });
    }

    ScanResult take() { return std::move(m_result); }

private:
    struct PendingJPEG {
        std::string path;
        std::string relative;
        std::optional<std::size_t> ahead; // its item in m_ahead, when it was read while the walk was in its folder
        bool used = false;
    };

    bool cancelled() const { return m_isCancelled && m_isCancelled(); }

    // What the walk met, kept in its order while an earlier RAW file's read
    // is still under way: exactly one of these.
    struct Deferred {
        std::optional<std::size_t> read; // a RAW file read ahead: its item in m_ahead
        std::optional<ListedFile> raw;   // a RAW file read on the walk's thread
        std::optional<ScanIssue> issue;
        std::optional<QString> progress; // a name for the progress report
    };

    // Adds what the walk met to the results, or, while reads it must follow
    // are still under way, puts it after them.
    void inOrder(Deferred found)
    {
        if (m_deferred.empty() && !found.read)
            apply(std::move(found));
        else
            m_deferred.push_back(std::move(found));
    }

    void apply(Deferred found)
    {
        if (found.read) {
            Fingerprint &read = m_ahead->take(*found.read);
            if (!read.listed)
                m_result.issues.push_back(ScanIssue{escapedText(read.path), errorMessage(read.listed.error())});
            else
                addRaw(std::move(*read.listed));
        } else if (found.raw) {
            addRaw(std::move(*found.raw));
        } else if (found.issue) {
            m_result.issues.push_back(std::move(*found.issue));
        } else if (found.progress && m_progress) {
            m_progress(*found.progress, static_cast<qint64>(m_result.files.size()));
        }
    }

    // Adds what waits in order, up to the first read not yet done, or all of
    // it when wait is set. With no helpers, a read is made here.
    void drain(bool wait)
    {
        while (!m_deferred.empty()) {
            const Deferred &front = m_deferred.front();
            if (!wait && m_helpers > 0 && front.read && !m_ahead->isDone(*front.read))
                return;
            Deferred found = std::move(m_deferred.front());
            m_deferred.pop_front();
            apply(std::move(found));
        }
    }

    // The folder just left is kept open while its reads go on; the oldest
    // ones kept are closed once theirs are done, and waited for when too
    // many are open, or all of them when the walk is over.
    void leave()
    {
        std::unique_ptr<OpenFolder> folder = std::move(m_open.back());
        m_open.pop_back();
        if (!m_ahead)
            return; // cancelled: the helpers have stopped
        if (!folder->canOutlive()) {
            folder->finishReads(*m_ahead);
            return;
        }
        m_retained.push_back(std::move(folder));
        releaseFolders(false);
    }

    void releaseFolders(bool all)
    {
        while (!m_retained.empty()) {
            OpenFolder &oldest = *m_retained.front();
            if (!oldest.readsDone(*m_ahead)) {
                if (!all && m_retained.size() <= retainedFolders)
                    return;
                oldest.finishReads(*m_ahead);
            }
            m_retained.pop_front();
        }
    }

    void report(const QString &name) { inOrder(Deferred{.progress = name}); }

    void issue(const std::string &path, const QString &message)
    {
        inOrder(Deferred{.issue = ScanIssue{escapedText(path), message}});
    }

    // A name the catalogue cannot hold as text: left out, and said so.
    void skipName(const std::string &path, const std::string &name, bool folder)
    {
        inOrder(Deferred{
            .issue = ScanIssue{escapedText(path),
                               (folder ? QStringLiteral("Skipped with everything in it: the folder name ")
                                       : QStringLiteral("Skipped: the file name "))
                                   + escapedText(name)
                                   + QStringLiteral(" is not valid UTF-8. Rename it to include it in the shoot."),
                               ScanIssue::Kind::skipped}});
    }

    // Called in the walk's order, once what comes before is in the results.
    void addFile(DiscoveredFile file)
    {
        m_result.totalBytes = saturatingAdd(m_result.totalBytes, file.fileSize);
        m_result.files.push_back(std::move(file));
        if (m_progress)
            m_progress(m_result.files.back().filename, static_cast<qint64>(m_result.files.size()));
    }

    void addRaw(ListedFile listed)
    {
        addFile(std::move(listed.file));
        Stem &stem = m_stems[listed.place.key];
        ++stem.raws;
        m_stemOfRaw.push_back(&stem);
        m_rawPlaces.push_back(std::move(listed.place));
    }

    bool failed(const std::string &path, int errnoValue)
    {
        if (m_open.empty()) {
            m_rootUnlisted = true;
            return true;
        }
        // A link put in the folder's place since it was listed is skipped
        // like any link.
        if (errnoValue != ELOOP && errnoValue != ENOTDIR)
            issue(path, PosixError::fromErrno(errnoValue, path).message());
        return false;
    }

    Step visit(const NoFollowWalk::Entry &entry)
    {
        if (cancelled()) {
            // The helpers stop before the walk closes the folders they read.
            m_ahead.reset();
            m_deferred.clear();
            m_cancelled = true;
            return Step::stop;
        }
        drain(false);
        OpenFolder &folder = *m_open.back();
        if (const std::optional<std::size_t> read = folder.rawAhead(entry.index)) {
            // A visible RAW file listed as a regular file, read ahead.
            inOrder(Deferred{.read = read});
            return Step::next;
        }

        std::string path = entry.path();
        const std::string &name = entry.entry.name;
        unsigned char type = entry.entry.type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(entry.folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                issue(path, PosixError::current(path).message());
                return Step::next;
            }
            type = S_ISLNK(st.st_mode) ? DT_LNK
                : S_ISDIR(st.st_mode)  ? DT_DIR
                : S_ISREG(st.st_mode)  ? DT_REG
                                       : DT_UNKNOWN;
        }
        if (type == DT_LNK)
            return Step::next; // never followed, counted or reported
        if (type == DT_DIR)
            return visitFolder(name, path);
        visitFile(entry, folder, type, std::move(path));
        return Step::next;
    }

    Step visitFolder(const std::string &name, const std::string &path)
    {
        if (name.front() == '.' || name == ProjectPaths::workingFolderName) {
            ++m_result.skippedHiddenCount;
            return Step::next;
        }
        if (!isValidUTF8(name)) {
            skipName(path, name, true);
            return Step::next;
        }
        ++m_result.foldersScanned;
        if (m_folderEntered)
            m_folderEntered(m_result.foldersScanned);
        report(text(name));
        return Step::descend;
    }

    void visitFile(const NoFollowWalk::Entry &entry, OpenFolder &folder, unsigned char type, std::string path)
    {
        const std::string &name = entry.entry.name;
        if (name.front() == '.') {
            ++m_result.skippedHiddenCount;
            return;
        }
        if (type != DT_REG)
            return; // sockets, devices, pipes
        if (!isValidUTF8(name)) {
            skipName(path, name, false);
            return;
        }

        std::optional<QString> known = folder.takeExtension(entry.index);
        const QString extension = known ? std::move(*known) : extensionOf(name);
        if (extension == QLatin1String("xmp")) {
            ++m_result.existingXMPCount;
            m_sidecars[keyFor(folder.path(), stemOf(name))].emplace_back(std::move(path));
        } else if (supportedJPEGExtensions().contains(extension)) {
            std::string relative = folder.relative().empty() ? name : folder.relative() + '/' + name;
            m_stems[keyFor(folder.path(), stemOf(name))].jpegs.push_back(m_allJPEGs.size());
            m_allJPEGs.push_back(PendingJPEG{std::move(path), std::move(relative), folder.jpegAhead(entry.index)});
        } else if (supportedRAWExtensions().contains(extension)) {
            // Not read ahead: the listing did not say it is a regular file.
            Looked looked = lookAt(entry.folder.fd(), name, path, type == entry.entry.type);
            if (!looked.identity) {
                issue(path, errorMessage(looked.identity.error()));
                return;
            }
            const std::string relative = folder.relative().empty() ? name : folder.relative() + '/' + name;
            inOrder(Deferred{.raw = ListedFile{discoveredFile(path, relative, name, extension, looked),
                                               RawPlace{folder.path(), name, keyFor(folder.path(), stemOf(name))}}});
        } else {
            ++m_result.unsupportedCount;
        }
    }

    // One folder's JPEG-only files. Those the walk did not read ahead are
    // queued once the folder is open; it stays open (in folders) until the
    // run's results are taken.
    [[nodiscard]] std::expected<void, FileScannerError> addJPEGRun(FolderCache &folders, const std::string &folder,
                                                                   std::span<const PendingJPEG *const> run)
    {
        std::vector<std::optional<std::size_t>> queued(run.size());
        bool opened = true;
        if (std::ranges::any_of(run, [](const PendingJPEG *jpeg) { return !jpeg->ahead; })) {
            const std::string &firstPath = run.front()->path;
            if (auto folderFd = folders.open(folder, firstPath.substr(0, firstPath.rfind('/')))) {
                for (std::size_t i = 0; i < run.size(); ++i) {
                    if (!run[i]->ahead)
                        queued[i] =
                            m_ahead->add([jpeg = run[i], fd = *folderFd] { return fingerprintJPEG(fd, *jpeg); });
                }
                m_ahead->release();
            } else {
                opened = false;
            }
        }
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (cancelled())
                return std::unexpected(FileScannerError::cancelled());
            if (run[i]->ahead) {
                addJPEG(m_ahead->take(*run[i]->ahead));
            } else if (!opened) {
                // The folder could not be opened for the run: each file tries
                // again and reports what it meets.
                const std::string &path = run[i]->path;
                auto folderFd = folders.open(folder, path.substr(0, path.rfind('/')));
                if (!folderFd) {
                    issue(path, folderFd.error().message());
                    continue;
                }
                Fingerprint found = fingerprintJPEG(*folderFd, *run[i]);
                addJPEG(found);
            } else {
                addJPEG(m_ahead->take(*queued[i]));
            }
        }
        return {};
    }

    static Fingerprint fingerprintJPEG(int folderFd, const PendingJPEG &jpeg)
    {
        const std::string &path = jpeg.path;
        const std::string name = path.substr(path.rfind('/') + 1);
        Looked looked = lookAt(folderFd, name, path, false);
        if (!looked.identity)
            return Fingerprint{path, std::unexpected(std::move(looked.identity.error()))};
        return Fingerprint{path, ListedFile{discoveredFile(path, jpeg.relative, name, extensionOf(name), looked), {}}};
    }

    void addJPEG(Fingerprint &found)
    {
        if (!found.listed)
            issue(found.path, errorMessage(found.listed.error()));
        else
            addFile(std::move(found.listed->file));
    }

    const std::string m_standardRoot;
    const FileScanner::Progress &m_progress;
    const FileScanner::FolderCount &m_folderEntered;
    const FileScanner::CancelCheck &m_isCancelled;
    const unsigned m_helpers;      // threads reading ahead of the walk
    const bool m_keepsFoldersOpen; // folders left stay open while their reads go on
    ScanResult m_result;
    SidecarIndex m_sidecars;
    // What the walk found under each pairing key: how many RAW files and
    // which JPEGs (in m_allJPEGs, in walk order).
    struct Stem {
        int raws = 0;
        std::vector<std::size_t> jpegs;
    };
    std::unordered_map<std::string, Stem> m_stems; // elements stay put while it grows
    std::deque<PendingJPEG> m_allJPEGs;            // likewise
    std::vector<const Stem *> m_stemOfRaw;         // one per entry of m_rawPlaces
    std::vector<RawPlace> m_rawPlaces;             // one per entry of files while the walk lists RAW files
    bool m_cancelled = false;
    bool m_rootUnlisted = false;
    // Folders left while their reads go on, at most this many.
    static constexpr std::size_t retainedFolders = 32;
    std::deque<Deferred> m_deferred;
    // What queued reads use, declared before the helpers so that they stop
    // first: the folders the walk is in (innermost last), the folders it left
    // whose reads go on (oldest first) and the folders of the JPEG-only files.
    std::vector<std::unique_ptr<OpenFolder>> m_open;
    std::deque<std::unique_ptr<OpenFolder>> m_retained;
    std::optional<FolderCache> m_folders;
    // One set of helpers for the whole scan; stopped early on cancellation.
    std::optional<FingerprintAhead> m_ahead;
};

} // namespace

// Opening and reading a file costs several system calls and its samples must
// be hashed or its metadata parsed; with files in the page cache that still
// scales at a dozen threads. The photographer is waiting for the scan, but
// two processors are left to the rest.
unsigned ScanWalk::helpersAhead()
{
    if (descriptorsAreScarce())
        return 0;
    const auto processors = static_cast<unsigned>(usableCPUCount());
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
               const FileScanner::Progress &progress, const FileScanner::CancelCheck &isCancelled,
               const FileScanner::FolderCount &folders)
{
    const std::string standardRoot = standardizedPath(root).native();
    struct stat rootStat {};
    if (::fstat(rootFd, &rootStat) != 0)
        return notEnumerated(standardRoot);
    if (!S_ISDIR(rootStat.st_mode))
        return std::unexpected(FileScannerError::notADirectory(root));

    ShootScan shoot(standardRoot, progress, isCancelled, folders);
    auto walked = shoot.walk(rootFd);
    if (!walked)
        return std::unexpected(walked.error());
    if (!*walked)
        return notEnumerated(standardRoot);
    shoot.pairCompanions(excludedCompanionPaths());
    if (auto added = shoot.addJPEGOnlyPhotographs(rootFd); !added)
        return std::unexpected(added.error());
    shoot.attachSidecars();
    return shoot.take();
}

} // namespace quillmere
