#include "scanning/FileScanner.h"

#include "catalogue/CancelToken.h"
#include "catalogue/Digest.h"
#include "platform/FileDescriptor.h"
#include "projects/ProjectPaths.h"

#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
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

// Appends up to count bytes from offset; fewer only at the end of the file.
std::expected<void, PosixError> appendSample(int fd, qint64 offset, QByteArray &buffer,
                                             const std::filesystem::path &path)
{
    const qsizetype start = buffer.size();
    buffer.resize(start + kSampleSize);
    qint64 done = 0;
    while (done < kSampleSize) {
        const ssize_t n = ::pread(fd, buffer.data() + start + done, static_cast<size_t>(kSampleSize - done),
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            buffer.resize(start + done);
            return std::unexpected(PosixError::current(path));
        }
        if (n == 0)
            break;
        done += n;
    }
    buffer.resize(start + done);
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
identityAt(int dirfd, const char *name, const std::filesystem::path &file,
           const std::function<std::expected<void, IdentityError>()> &afterSamples, bool listedRegular = false)
{
    const auto changed = [&] { return std::unexpected(FileReadError{FileReadError::Code::fileReadUnknown, file}); };

    // Classify by the entry first so that nothing but a regular file is ever
    // opened (opening a device or a pipe can block or act on hardware).
    struct stat before {};
    if (!listedRegular) {
        if (::fstatat(dirfd, name, &before, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(PosixError::current(file));
        if (!S_ISREG(before.st_mode))
            return std::unexpected(FileReadError{FileReadError::Code::fileReadInvalidFileName, file});
    }

    FileDescriptor fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::unexpected(PosixError::current(file));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(PosixError::current(file));
    if (listedRegular) {
        if (!S_ISREG(opened.st_mode))
            return std::unexpected(FileReadError{FileReadError::Code::fileReadInvalidFileName, file});
        before = opened;
    }
    if (!S_ISREG(opened.st_mode) || !sameFile(opened, before) || opened.st_size != before.st_size
        || !sameTime(opened, before))
        return changed();

    const qint64 size = static_cast<qint64>(before.st_size);
    QByteArray buffer;
    buffer.reserve(3 * kSampleSize + 24);
    buffer += QByteArray::number(size) + '|';
    if (auto read = appendSample(fd.get(), 0, buffer, file); !read)
        return std::unexpected(read.error());
    if (size > kSampleSize) {
        if (auto read = appendSample(fd.get(), size / 2 - kSampleSize / 2, buffer, file); !read)
            return std::unexpected(read.error());
        if (auto read = appendSample(fd.get(), size - kSampleSize, buffer, file); !read)
            return std::unexpected(read.error());
    }

    if (afterSamples) {
        if (auto ok = afterSamples(); !ok)
            return std::unexpected(ok.error());
    }

    // The name must still lead to the file that was read, unchanged. Once it
    // is the same inode, its status is also that of the open file.
    struct stat after {};
    if (::fstatat(dirfd, name, &after, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(PosixError::current(file));
    if (!S_ISREG(after.st_mode) || !sameFile(after, opened) || after.st_size != before.st_size
        || !sameTime(after, before))
        return changed();

    return SourceFileIdentity{size, fileTimeFromStat(before), shortHash(buffer)};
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
    return identityAt(AT_FDCWD, file.c_str(), file, [&]() -> std::expected<void, IdentityError> {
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

struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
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

// Where a RAW file of the walk was found, kept beside its entry of files.
struct RawPlace {
    std::string folder; // standardised
    std::string name;
    std::string key;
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
    const auto addFile = [&](const std::string &path, const std::string &relative, std::string_view name,
                             const QString &extension, const SourceFileIdentity &identity) {
        DiscoveredFile file;
        file.sourceURL = std::filesystem::path(path);
        file.relativePath = text(relative);
        file.filename = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        file.fileExtension = extension;
        file.fileSize = identity.size;
        file.modifiedAt = identity.modifiedAt;
        file.hashShort = identity.hashShort;
        result.totalBytes = saturatingAdd(result.totalBytes, identity.size);
        result.files.push_back(std::move(file));
        report(result.files.back().filename);
    };

    std::vector<Frame> stack;
    stack.push_back(std::move(*rootFrame));
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Entry entry = frame.entries[frame.next++];
        if (cancelled())
            return std::unexpected(FileScannerError::cancelled());

        const std::string path = joinPath(frame.path, entry.name);
        const std::string relative = frame.relative.empty() ? entry.name : frame.relative + '/' + entry.name;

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
            continue;
        }
        if (hidden) {
            ++result.skippedHiddenCount;
            continue;
        }
        if (type != DT_REG)
            continue; // sockets, devices, pipes

        const QString extension = extensionOf(entry.name);
        if (extension == QLatin1String("xmp")) {
            ++result.existingXMPCount;
            sidecars[keyFor(frame.path, stemOf(entry.name))].emplace_back(path);
        } else if (supportedJPEGExtensions().contains(extension)) {
            jpegs[keyFor(frame.path, stemOf(entry.name))].push_back(PendingJPEG{path, relative, false});
        } else if (supportedRAWExtensions().contains(extension)) {
            auto identity = identityAt(frame.fd(), entry.name.c_str(), path, {}, type == entry.type);
            if (!identity) {
                issue(path, errorMessage(identity.error()));
                continue;
            }
            addFile(path, relative, entry.name, extension, *identity);
            rawPlaces.push_back(RawPlace{frame.path, entry.name, keyFor(frame.path, stemOf(entry.name))});
        } else {
            ++result.unsupportedCount;
        }
    }

    // Pairing: one RAW file and one JPEG under a key, and the JPEG not one the
    // catalogue holds as a photograph of its own.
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
        if (excludedCompanionPaths.contains(text(jpeg.relative)))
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
    FolderCache folders(rootHold.get());
    for (const PendingJPEG *jpeg : singles) {
        if (cancelled())
            return std::unexpected(FileScannerError::cancelled());
        const std::string &path = jpeg->url;
        const std::string name = path.substr(path.rfind('/') + 1);
        const auto slash = jpeg->relative.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : jpeg->relative.substr(0, slash);
        auto folderFd = folders.open(folder, path.substr(0, path.rfind('/')));
        if (!folderFd) {
            issue(path, folderFd.error().message());
            continue;
        }
        auto identity = identityAt(*folderFd, name.c_str(), std::filesystem::path(path), {});
        if (!identity) {
            issue(path, errorMessage(identity.error()));
            continue;
        }
        addFile(path, jpeg->relative, name, extensionOf(name), *identity);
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
