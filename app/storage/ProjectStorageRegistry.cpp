/*
 * Keeps a list of projects in one JSON file that several processes may use at once. lockedAccess
 * is the core: it takes an exclusive lock, loads and checks the whole document, hands it to a
 * callback and, for a write, encodes the result and swaps it in by rename. The editing functions
 * at the end change only a Document in memory, so their work lasts only if it happens inside such
 * a write access. A damaged file is refused as a whole, not partly read, while a missing one
 * counts as a fresh document.
 */
#include "storage/ProjectStorageRegistry.h"

#include "platform/FileIO.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextBoundaryFinder>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

using Error = ProjectRegistryError;

PosixError posixError(int errnoValue, const QString &path)
{
    return PosixError::fromErrno(errnoValue, QFile::encodeName(path).toStdString());
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

void closeQuietly(int fd)
{
    // The descriptor is gone whatever close answers; a read-only handle has
    // nothing left to lose.
    if (fd >= 0)
        ::close(fd);
}

// Repeats the open when a signal interrupts it. For other failures errno is left as open set it,
// so callers must read it before making another call. The mode matters only together with O_CREAT.
int openRetrying(const QByteArray &path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path.constData(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Holds the registry lock for one access; the lock file is never removed.
class LockHolder {
public:
    // Takes over a descriptor that is already locked; it does not lock anything itself.
    explicit LockHolder(int fd) : m_fd(fd) {}
    ~LockHolder()
    {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    // A copy would unlock and close the same descriptor a second time, by which point the number
    // might belong to another file.
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

private:
    int m_fd;
};

// Uses lstat, which looks at the link itself where stat would follow it. A path that does not
// exist gives false, so a first run passes this check.
bool isSymlink(const QByteArray &path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// --- JSON form -----------------------------------------------------------

bool isCanonicalUuidText(const std::string &text)
{
    // 32 hex digits and four dashes.
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails in both directions: a dash outside the four positions, or another character at one
        // of them. Hex digits of either case are accepted.
        if (dash != (text[i] == '-'))
            return false;
        // The cast is needed because isxdigit is undefined for negative values, which a plain char
        // can hold.
        if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

using Json = nlohmann::json;

// An optional key may be absent or null.
const Json *optionalKey(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The parser stores non-negative integers as unsigned, and is_number_integer is true for those as
// well, so the unsigned case must be tested first. A value above 9223372036854775807 is refused
// here instead of wrapping to a negative one. Fractions, and even 1.0, give no value.
std::optional<std::int64_t> integerValue(const Json &value)
{
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// Covers the full unsigned 64-bit range, which integerValue would cut in half. A negative number
// such as -1 gives no value.
std::optional<std::uint64_t> unsignedValue(const Json &value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Refuses the entry at the first missing required key or wrong type, and decode then refuses the
// whole file. Keys it does not know are ignored, and are lost at the next write because encode
// writes only the known ones.
std::optional<StoredProject> decodeEntry(const Json &object)
{
    if (!object.is_object())
        return std::nullopt;
    StoredProject entry;
    const auto id = object.find("id");
    const auto projectID = object.find("projectID");
    const auto rootPath = object.find("rootPath");
    const auto folderID = object.find("folderID");
    const auto lastOpenedAt = object.find("lastOpenedAt");
    const auto pendingCleanup = object.find("pendingCleanup");
    if (id == object.end() || !id->is_string() || !isCanonicalUuidText(id->get_ref<const std::string &>()))
        return std::nullopt;
    if (projectID == object.end() || !projectID->is_string() || rootPath == object.end() || !rootPath->is_string())
        return std::nullopt;
    if (folderID == object.end() || lastOpenedAt == object.end() || !lastOpenedAt->is_number()
        || pendingCleanup == object.end() || !pendingCleanup->is_boolean())
        return std::nullopt;
    const auto folder = unsignedValue(*folderID);
    if (!folder)
        return std::nullopt;

    // The check above leaves only 36 ASCII characters, so reading them as Latin-1 is exact and no
    // embedded null can cut the text short.
    entry.id = QUuid::fromString(QLatin1String(id->get_ref<const std::string &>().c_str()));
    entry.projectID = QString::fromStdString(projectID->get<std::string>());
    entry.rootPath = QString::fromStdString(rootPath->get<std::string>());
    entry.folderID = *folder;
    entry.lastOpenedAt = lastOpenedAt->get<double>();
    entry.pendingCleanup = pendingCleanup->get<bool>();

    if (const Json *v = optionalKey(object, "volumeID")) {
        if (!v->is_string())
            return std::nullopt;
        entry.volumeID = QString::fromStdString(v->get<std::string>());
    }
    if (const Json *v = optionalKey(object, "previewBytes")) {
        const auto bytes = integerValue(*v);
        if (!bytes)
            return std::nullopt;
        entry.previewBytes = *bytes;
    }
    if (const Json *v = optionalKey(object, "checkedAt")) {
        if (!v->is_number())
            return std::nullopt;
        entry.checkedAt = v->get<double>();
    }
    if (const Json *v = optionalKey(object, "lastCleanupError")) {
        if (!v->is_string())
            return std::nullopt;
        entry.lastCleanupError = QString::fromStdString(v->get<std::string>());
    }
    if (const Json *v = optionalKey(object, "folderBookmark")) {
        if (!v->is_string())
            return std::nullopt;
        // Without the abort option, invalid characters would be skipped and damaged text would
        // decode to different bytes instead of failing.
        auto bytes = QByteArray::fromBase64Encoding(QByteArray::fromStdString(v->get<std::string>()),
                                                    QByteArray::AbortOnBase64DecodingErrors);
        if (!bytes)
            return std::nullopt;
        entry.folderBookmark = *bytes;
    }
    return entry;
}

// Compares what identifies a folder and leaves out the entry's own id. Two unset volume ids are
// equal, but an unset and a set one differ. A folder replaced by another at the same path has a
// new folderID and so does not match.
bool sameFolder(const StoredProject &a, const StoredProject &b)
{
    return a.rootPath == b.rootPath && a.projectID == b.projectID && a.volumeID == b.volumeID
        && a.folderID == b.folderID;
}

// Makes sure the caller gets a positive errno, with EIO standing in when the code holds none.
int registryErrno(const std::error_code &ec)
{
    return ec.value() > 0 ? ec.value() : EIO;
}

// Writes `bytes` to a temporary sibling, flushes it and renames it over
// `path`, so readers see the old file or the new one, never a part.
std::expected<void, Error> writeAtomically(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    // The temporary file must sit in the same folder, since rename cannot cross file systems. For
    // "projects.json" the pattern is ".projects.json.XXXXXX"; mkostemp replaces the X's in place,
    // so from then on pattern holds the real name for unlink and rename.
    QByteArray pattern =
        encoded(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return std::unexpected(posixError(error, path));
    }
    // For use only while fd is still open. The failures after the close below clean up by
    // themselves, because closing the number again could hit an unrelated file.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(pattern.constData());
        return std::unexpected(posixError(error, path));
    };
    if (const int error = writeAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())); error != 0)
        return fail(error);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        // errno is saved first because unlink may overwrite it.
        const int error = errno;
        ::unlink(pattern.constData());
        return std::unexpected(posixError(error, path));
    }
    if (::rename(pattern.constData(), encoded(path).constData()) != 0) {
        const int error = errno;
        ::unlink(pattern.constData());
        return std::unexpected(posixError(error, path));
    }
    // Make the rename itself durable; the data is already in place, so a
    // failure here is not worth failing the access for.
    if (const int dir = openRetrying(encoded(info.absolutePath()), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

} // namespace

ProjectStorageRegistry::ProjectStorageRegistry(QString filePath) : m_filePath(std::move(filePath)) {}

QString ProjectStorageRegistry::defaultFilePath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Without a data location (no HOME), fall back to the XDG default.
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Quillmere/projects.json");
}

// The instance is built on the first call, which the language makes thread-safe, and shared by
// later callers in this process.
ProjectStorageRegistry &ProjectStorageRegistry::shared()
{
    static ProjectStorageRegistry registry(defaultFilePath());
    return registry;
}

std::expected<ProjectStorageRegistry::Document, ProjectRegistryError>
ProjectStorageRegistry::decode(const QByteArray &bytes)
{
    // Bounds the parsing work. lockedAccess reads at most one byte past the limit, so an oversized
    // file is caught here.
    if (bytes.size() > maxFileBytes)
        return std::unexpected(StorageManagerError::registryInvalid());
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    // Empty input is malformed too: an existing empty file is refused, unlike a missing one.
    const Json json = Json::parse(bytes.cbegin(), bytes.cend(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::unexpected(StorageManagerError::registryInvalid());
    const auto version = json.find("version");
    const auto projects = json.find("projects");
    // An unusable version gives an empty optional, which also differs from 1, so "1" as a string
    // or 1.5 is refused just like 2.
    if (version == json.end() || integerValue(*version) != 1 || projects == json.end() || !projects->is_array())
        return std::unexpected(StorageManagerError::registryInvalid());

    Document document;
    std::set<QUuid> ids;
    document.projects.reserve(projects->size());
    for (const Json &item : *projects) {
        auto entry = decodeEntry(item);
        // Ids must be unique because the editing functions look entries up by id. They are
        // compared as parsed values, so two that differ only in letter case count as duplicates.
        if (!entry || !ids.insert(entry->id).second)
            return std::unexpected(StorageManagerError::registryInvalid());
        document.projects.push_back(std::move(*entry));
    }
    return document;
}

// The ordered JSON type keeps keys in the order they are added, so the same document gives the
// same bytes. Unset optional values are left out, which decodeEntry reads back as unset.
QByteArray ProjectStorageRegistry::encode(const Document &document)
{
    using Ordered = nlohmann::ordered_json;
    Ordered projects = Ordered::array();
    for (const StoredProject &p : document.projects) {
        Ordered entry = Ordered::object();
        entry["id"] = p.idText().toStdString();
        entry["projectID"] = p.projectID.toStdString();
        entry["rootPath"] = p.rootPath.toStdString();
        if (p.volumeID)
            entry["volumeID"] = p.volumeID->toStdString();
        entry["folderID"] = p.folderID;
        entry["lastOpenedAt"] = p.lastOpenedAt;
        if (p.previewBytes)
            entry["previewBytes"] = static_cast<std::int64_t>(*p.previewBytes);
        if (p.checkedAt)
            entry["checkedAt"] = *p.checkedAt;
        entry["pendingCleanup"] = p.pendingCleanup;
        if (p.lastCleanupError)
            entry["lastCleanupError"] = p.lastCleanupError->toStdString();
        if (p.folderBookmark)
            entry["folderBookmark"] = p.folderBookmark->toBase64().toStdString();
        projects.push_back(std::move(entry));
    }
    Ordered root = Ordered::object();
    root["version"] = document.version;
    root["projects"] = std::move(projects);
    // Writes compact text. Invalid UTF-8 is replaced by a substitute character, where the default
    // handler would throw.
    const std::string text = root.dump(-1, ' ', false, Ordered::error_handler_t::replace);

    // Outside strings compact JSON has no "/", so every one is escaped, as
    // the file has always been written.
    QByteArray out;
    out.reserve(static_cast<qsizetype>(text.size()) + 64);
    for (char c : text) {
        // "/a/b" becomes "\/a\/b", which JSON readers turn back into "/a/b".
        if (c == '/')
            out.append('\\');
        out.append(c);
    }
    return out;
}

// Runs body on the document while holding the lock. The body must not start another access to the
// same registry: that access would open the lock file anew and wait for this lock forever.
std::expected<void, ProjectRegistryError>
ProjectStorageRegistry::lockedAccess(bool write,
                                     const std::function<std::expected<void, ProjectRegistryError>(Document &)> &body)
{
    const QString folder = QFileInfo(m_filePath).absolutePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(encoded(folder).toStdString()), ec);
    if (ec)
        return std::unexpected(posixError(registryErrno(ec), folder));

    const QByteArray filePath = encoded(m_filePath);
    // The lock sits on a file of its own because each write replaces the registry file by rename.
    // A lock on the registry itself would stay with the replaced file, and a newcomer could lock
    // the new one at the same time.
    const QByteArray lockPath = encoded(lockFilePath());
    if (isSymlink(filePath) || isSymlink(lockPath))
        return std::unexpected(StorageManagerError::registryInvalid());

    // O_NOFOLLOW repeats the link check at the moment of opening, in case a link has appeared
    // since the test above.
    const int lockFd = openRetrying(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return std::unexpected(StorageManagerError::registryInvalid());
    int locked;
    do {
        locked = ::flock(lockFd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(lockFd);
        return std::unexpected(StorageManagerError::registryInvalid());
    }
    // From here on each return releases the lock, and for a write that happens only after the new
    // file is in place.
    LockHolder holder(lockFd);

    Document document;
    // Non-blocking so that a FIFO put in the file's place cannot hang the open.
    const int fd = openRetrying(filePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // With ENOENT the document keeps its defaults and the loading below is skipped. ELOOP is how
    // O_NOFOLLOW reports a symlink, so it gets the same answer as the earlier link check.
    if (fd < 0 && errno != ENOENT) {
        const int error = errno;
        if (error == ELOOP)
            return std::unexpected(StorageManagerError::registryInvalid());
        return std::unexpected(posixError(error, m_filePath));
    }
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int error = errno;
            closeQuietly(fd);
            return std::unexpected(posixError(error, m_filePath));
        }
        // Opening a directory, FIFO or device for reading can succeed, so the type is checked on
        // the open descriptor, where it cannot change between check and use.
        if (!S_ISREG(st.st_mode)) {
            closeQuietly(fd);
            return std::unexpected(StorageManagerError::registryInvalid());
        }
        // The extra byte tells a file of exactly the limit, which is accepted, from a longer one,
        // which decode refuses. Memory stays bounded however large the file is.
        QByteArray bytes(maxFileBytes + 1, Qt::Uninitialized);
        const auto got = readFull(fd, bytes.data(), static_cast<std::size_t>(bytes.size()));
        if (!got) {
            closeQuietly(fd);
            return std::unexpected(posixError(got.error(), m_filePath));
        }
        const auto total = static_cast<qsizetype>(*got);
        closeQuietly(fd);
        bytes.truncate(total);
        auto decoded = decode(bytes);
        if (!decoded)
            return std::unexpected(decoded.error());
        document = std::move(*decoded);
    }

    // A failing body returns before the write, so the stored file stays as it was, whatever the
    // body had already changed in the document.
    if (auto outcome = body(document); !outcome)
        return outcome;

    if (write) {
        const QByteArray bytes = encode(document);
        // Refuses to store a file that the next read would reject for its size, which would lock
        // users out of the whole list.
        if (bytes.size() > maxFileBytes)
            return std::unexpected(StorageManagerError::registryInvalid());
        if (auto stored = writeAtomically(m_filePath, bytes); !stored)
            return stored;
    }
    return {};
}

// Returns a copy taken under the lock; the file may change as soon as the call returns.
std::expected<std::vector<StoredProject>, ProjectRegistryError> ProjectStorageRegistry::allProjects()
{
    return withLockedDocument(
        false,
        [](Document &document) -> std::expected<std::vector<StoredProject>, Error> { return document.projects; });
}

// Newest first, with one entry for each path. With A opened at 30, B at 20 and A again at 10, a
// limit of 2 gives A (30) and B.
std::expected<std::vector<StoredProject>, ProjectRegistryError> ProjectStorageRegistry::recentProjects(int limit)
{
    auto all = allProjects();
    if (!all)
        return all;
    std::vector<StoredProject> sorted = std::move(*all);
    std::stable_sort(sorted.begin(), sorted.end(), [](const StoredProject &a, const StoredProject &b) {
        if (a.lastOpenedAt != b.lastOpenedAt)
            return a.lastOpenedAt > b.lastOpenedAt;
        // Entries opened at the same time are ordered by id, so the result does not depend on
        // their order in the file.
        return a.idText() < b.idText();
    });
    // A negative limit becomes 0 and gives an empty list; one above maxRecentProjects is cut to
    // it.
    const auto count = static_cast<std::size_t>(std::clamp(limit, 0, maxRecentProjects));
    std::vector<StoredProject> recent;
    std::set<QString> folders;
    for (StoredProject &entry : sorted) {
        if (recent.size() == count)
            break;
        // The list is sorted already, so the first entry seen for a path is the newest and later
        // ones are dropped.
        if (folders.insert(entry.rootPath).second)
            recent.push_back(std::move(entry));
    }
    return recent;
}

// A known folder keeps its stored id, measurements and cleanup state; only the opening time and,
// if the new entry has one, the bookmark are taken over.
void ProjectStorageRegistry::upsert(Document &document, const StoredProject &entry)
{
    const auto it = std::find_if(document.projects.begin(), document.projects.end(),
                                 [&](const StoredProject &stored) { return sameFolder(stored, entry); });
    if (it == document.projects.end()) {
        document.projects.push_back(entry);
        return;
    }
    it->lastOpenedAt = entry.lastOpenedAt;
    if (entry.folderBookmark)
        it->folderBookmark = entry.folderBookmark;
}

// Works in two passes, so that one outdated entry fails the call before anything is marked. An
// empty list succeeds and changes nothing.
std::expected<void, ProjectRegistryError>
ProjectStorageRegistry::markPendingCleanup(Document &document, const std::vector<StoredProject> &entries)
{
    for (const StoredProject &entry : entries) {
        const bool present =
            std::any_of(document.projects.begin(), document.projects.end(), [&](const StoredProject &stored) {
                return stored.id == entry.id && sameFolder(stored, entry);
            });
        if (!present)
            return std::unexpected(StorageManagerError::projectChanged());
    }
    for (StoredProject &stored : document.projects) {
        // The id alone is enough here, since the first pass has matched the folder as well.
        const bool marked = std::any_of(entries.begin(), entries.end(),
                                        [&](const StoredProject &entry) { return entry.id == stored.id; });
        if (marked) {
            stored.pendingCleanup = true;
            stored.lastCleanupError.reset();
        }
    }
    return {};
}

// Does nothing when the entry is gone or now describes another folder, so a late result is not
// attached to the wrong one. Without clearPending, the cleanup mark and the last error stay.
void ProjectStorageRegistry::recordMeasurement(Document &document, const StoredProject &entry, qint64 bytes,
                                               bool clearPending)
{
    const auto it = std::find_if(document.projects.begin(), document.projects.end(), [&](const StoredProject &s) {
        return s.id == entry.id && s.rootPath == entry.rootPath && s.folderID == entry.folderID;
    });
    if (it == document.projects.end())
        return;
    it->previewBytes = bytes;
    it->checkedAt = referenceTimeNow();
    if (clearPending) {
        it->pendingCleanup = false;
        it->lastCleanupError.reset();
    }
}

void ProjectStorageRegistry::recordCleanupError(Document &document, const QUuid &id, const QString &message)
{
    const auto it = std::find_if(document.projects.begin(), document.projects.end(),
                                 [&](const StoredProject &s) { return s.id == id; });
    if (it == document.projects.end())
        return;
    // Cut at a character boundary as the reader sees characters, so a
    // combined letter or emoji is never split.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, message);
    int characters = 0;
    // Starts at the full length, so a message with fewer characters than the limit is kept whole.
    qsizetype end = message.size();
    while (finder.toNextBoundary() >= 0) {
        // The search starts at position 0, so the nth boundary found is the end of the nth
        // character.
        if (++characters == maxCleanupErrorCharacters) {
            end = finder.position();
            break;
        }
    }
    it->lastCleanupError = message.left(end);
}

// Moves the entry oldID to the folder described by entry. The project must be the same one;
// otherwise the document is left untouched.
std::expected<void, ProjectRegistryError> ProjectStorageRegistry::relocate(Document &document, const QUuid &oldID,
                                                                           const StoredProject &entry)
{
    const auto old = std::find_if(document.projects.begin(), document.projects.end(),
                                  [&](const StoredProject &s) { return s.id == oldID; });
    if (old == document.projects.end() || old->projectID != entry.projectID)
        return std::unexpected(StorageManagerError::projectChanged());

    // Must be worked out before the erase below, which removes the entries it reads and
    // invalidates old. A pending cleanup at the new path counts even if it belongs to another
    // project's entry.
    const bool pending = old->pendingCleanup
        || std::any_of(
                             document.projects.begin(), document.projects.end(),
                             [&](const StoredProject &s) { return s.rootPath == entry.rootPath && s.pendingCleanup; });
    // Also drops an entry the same project already has at the new path, which would otherwise be
    // listed twice. Another project's entry at that path stays.
    std::erase_if(document.projects, [&](const StoredProject &s) {
        return s.id == oldID || (s.rootPath == entry.rootPath && s.projectID == entry.projectID);
    });
    StoredProject moved = entry;
    // Keeps the old id, so lookups by it still find the project. For example, if A moves to a path
    // where the same project is listed as B, a single entry A remains there.
    moved.id = oldID;
    moved.pendingCleanup = pending;
    document.projects.push_back(std::move(moved));
    return {};
}

// Removes each entry that matches both values; finding none is not an error.
void ProjectStorageRegistry::forget(Document &document, const QString &rootPath, const QString &projectID)
{
    std::erase_if(
        document.projects, [&](const StoredProject &s) { return s.rootPath == rootPath && s.projectID == projectID; });
}

} // namespace quillmere
