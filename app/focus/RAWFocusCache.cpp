/*
 * Turns the inputs of a native focus crop into a file name, and reads or publishes the crop under
 * that name beneath the shoot. keyDocument() writes the key as text, filePath() hashes it, and
 * read() and write() take the path through checkLocation() before they open anything. read()
 * answers a miss with an empty optional and keeps errors for failed checks and system calls;
 * write() fills a stage file and renames it last. The remaining functions flatten the error
 * variant for display and logging, and post diagnostic events.
 */
#include "focus/RAWFocusCache.h"

#include "catalogue/Digest.h"
#include "files/ProjectPaths.h"
#include "files/ShootRoot.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"
#include "platform/JSONString.h"

#include <QUuid>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace quillmere {

namespace {

// Both folder() and checkLocation() start from this text, so the place crops are stored and the
// place they are checked against move together.
constexpr std::string_view focusCropFolder = ".Quillmere/previews/focus-crops";

// Seconds since 1970 at the full resolution the identity keeps.
double unixSeconds(FileTime time)
{
    // Whole seconds and the fraction apart: nanoseconds since 1970 are too
    // many for a double to hold exactly.
    const auto since = time.time_since_epoch();
    // Rounds down, not towards zero, so the fraction is never negative: 0.25 s before 1970 gives
    // -1 whole second and 0.75, which add up to -0.25.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    return static_cast<double>(seconds.count()) + static_cast<double>((since - seconds).count()) / 1e9;
}

PosixError posixError(int code, const std::filesystem::path &path)
{
    return PosixError::fromErrno(code, path);
}

} // namespace

QString message(const RAWFocusDetailError &error)
{
    return std::visit(
        [](const auto &e) -> QString {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, rawkit::RAWRenderError>)
                return QString::fromStdString(e.message());
            else
                return e.message();
        },
        error);
}

bool isCancellation(const RAWFocusDetailError &error)
{
    const auto *render = std::get_if<rawkit::RAWRenderError>(&error);
    return render && render->isCancellation();
}

std::pair<std::string, std::int64_t> errorDomainAndCode(const RAWFocusDetailError &error)
{
    return std::visit(
        [](const auto &e) -> std::pair<std::string, std::int64_t> {
            using E = std::decay_t<decltype(e)>;
            // The branches go by type, and the last one takes whatever is left, today
            // AppDatabaseError. A new alternative in the variant needs its own branch, or it is
            // reported under that domain.
            if constexpr (std::is_same_v<E, rawkit::RAWRenderError>)
                return {"com.quillmere.RAWRenderError", static_cast<std::int64_t>(e.code())};
            else if constexpr (std::is_same_v<E, ProjectServiceError>)
                return {"com.quillmere.ProjectServiceError", static_cast<std::int64_t>(e.code)};
            else if constexpr (std::is_same_v<E, PosixError>)
                return {"POSIX", e.code};
            else if constexpr (std::is_same_v<E, FileReadError>)
                return {"com.quillmere.FileReadError", static_cast<std::int64_t>(e.code)};
            else if constexpr (std::is_same_v<E, OriginalGoneError>)
                return {"POSIX", e.cause.code}; // what the system answered
            else
                return {"com.quillmere.AppDatabaseError", static_cast<std::int64_t>(e.code)};
        },
        error);
}

void sendDiagnosticEvent(RAWDiagnosticsLog &log, const rawkit::RAWDiagnosticEvent &event)
{
    // The check and the record share one hold of the lock, so no other holder can get between
    // them. The mutex is not recursive: a caller must not hold it already.
    std::lock_guard guard(log.lock());
    if (!log.finished())
        log.record(event, false);
}

namespace RAWFocusCache {

std::filesystem::path folder()
{
    return std::filesystem::path(focusCropFolder) / "raw";
}

std::filesystem::path folderPath(const std::filesystem::path &root)
{
    return root / folder();
}

std::string doubleText(double value)
{
    // Plain digits for the magnitudes of times and fractions, the exponent
    // form only for the very large and the very small.
    const double magnitude = std::fabs(value);
    // 0.0001 comes out as "0.0001" and 0.00005 as "5e-05". Keeping fixed notation below 1e16 also
    // keeps the text far shorter than the buffer.
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    char buffer[512];
    const auto [end, ec] = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                                 : std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Text with neither point nor exponent is integral: 3 becomes "3.0", while "1e+16" stays as it
    // is. Infinities and NaN get no suffix.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// The order and spelling of the elements are part of every cached file's name. Changing either
// makes existing crops unreachable, since the same key then hashes to another name.
std::string keyDocument(const Key &key)
{
    const rawkit::RAWRect region = key.region.value_or(rawkit::RAWRect{});
    const std::string elements[] = {
        key.cacheVersion,
        key.projectId,
        key.imageID,
        key.relativePath,
        std::to_string(key.identity.size),
        doubleText(unixSeconds(key.identity.modifiedAt)),
        key.identity.hashShort.toStdString(),
        std::to_string(key.orientation),
        std::to_string(key.cropEdge),
        doubleText(region.x),
        doubleText(region.y),
        doubleText(region.width),
        doubleText(region.height),
    };
    std::string document = "[";
    for (const std::string &element : elements) {
        if (document.size() > 1)
            document += ',';
        appendJSONString(document, element);
    }
    document += ']';
    return document;
}

std::filesystem::path filePath(const std::filesystem::path &root, const Key &key)
{
    const QString name = shortHash(QByteArrayView(keyDocument(key))) + QLatin1Char('.')
        + QLatin1StringView(fileExtension.data(), static_cast<qsizetype>(fileExtension.size()));
    return folderPath(root) / name.toStdString();
}

// The same pair of checks runs twice, first from the shoot's root and then from the focus-crop
// folder, so a path elsewhere in the shoot is refused too. The first refusal ends it.
std::expected<void, ProjectServiceError> checkLocation(const std::filesystem::path &file,
                                                       const std::filesystem::path &root)
{
    if (auto inside = ProjectPaths::requireInsideRoot(file, root); !inside)
        return inside;
    if (auto unlinked = ProjectPaths::rejectSymlinkedComponents(root, file); !unlinked)
        return unlinked;
    const std::filesystem::path cropFolder = root / focusCropFolder;
    if (auto inside = ProjectPaths::requireInsideRoot(file, cropFolder); !inside)
        return inside;
    return ProjectPaths::rejectSymlinkedComponents(cropFolder, file);
}

std::expected<std::optional<rawkit::RAWFocusResult>, RAWFocusDetailError> read(const ShootRoot &shoot,
                                                                               const std::filesystem::path &file)
{
    using Result = std::optional<rawkit::RAWFocusResult>;
    if (auto checked = checkLocation(file, shoot.path()); !checked)
        return std::unexpected(checked.error());
    auto parent = shoot.openParent(file);
    if (!parent) {
        // A folder that does not exist yet is an ordinary miss, as before the first crop is
        // stored; any other failure is passed on.
        if (parent.error().code == ENOENT)
            return Result{};
        return std::unexpected(parent.error());
    }
    struct stat st {};
    if (::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return Result{};
        return std::unexpected(PosixError::current(file));
    }
    // The negative test comes before the cast, which would turn a negative size into a huge
    // unsigned one.
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > byteCap)
        return Result{};
    // Non-blocking, so a FIFO swapped in after the look cannot hold the open.
    FileDescriptor fd(::openat(parent->folder.get(), parent->name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return Result{};
        return std::unexpected(PosixError::current(file));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(PosixError::current(file));
    // Asked again of the descriptor, because the name may have been given to another file between
    // the look and the open. An empty file ends here as a miss.
    if (!S_ISREG(opened.st_mode) || opened.st_size <= 0 || static_cast<std::uint64_t>(opened.st_size) > byteCap)
        return Result{};
    // Sized from the file opened, not from the cap: most crops are small. One
    // bounded read one byte past that size tells a file that grew since the
    // look without reading any further.
    const auto size = static_cast<std::size_t>(opened.st_size);
    std::vector<std::uint8_t> bytes(size + 1);
    auto count = readFull(fd.get(), bytes.data(), bytes.size());
    if (!count)
        return std::unexpected(posixError(count.error(), file));
    // With 1000 bytes at the look, 1001 are asked for: getting 1001 means the file grew. A file
    // that shrank gives fewer, and those go to the decoder to judge.
    if (*count == 0 || *count > size)
        return Result{};
    auto decoded = rawkit::RAWFocusResult::decode(std::span<const std::uint8_t>(bytes.data(), *count));
    if (!decoded)
        return Result{};
    return Result(std::move(*decoded));
}

std::expected<void, RAWFocusDetailError> write(const rawkit::RAWFocusResult &crop, const ShootRoot &shoot,
                                               const std::filesystem::path &file, const std::function<bool()> &isStale)
{
    const std::filesystem::path &root = shoot.path();
    if (auto checked = checkLocation(file, root); !checked)
        return std::unexpected(checked.error());
    if (isStale())
        return std::unexpected(rawkit::RAWRenderError::cancelled());
    if (auto made = shoot.makeFolders(file.parent_path()); !made)
        return std::unexpected(made.error());
    // The folders may only now exist, so the path is checked again with them in place.
    if (auto checked = checkLocation(file, root); !checked)
        return std::unexpected(checked.error());
    const std::filesystem::path stage = file.parent_path()
        / ("." + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".stage");
    if (auto checked = checkLocation(stage, root); !checked)
        return std::unexpected(checked.error());
    auto bytes = crop.encoded();
    if (!bytes)
        return std::unexpected(bytes.error());

    // The stage and the file share the folder as found beneath the root:
    // its one descriptor serves the create, the rename and every removal.
    auto parent = shoot.openParent(stage);
    if (!parent)
        return std::unexpected(parent.error());
    const int folder = parent->folder.get();
    const char *stageName = parent->name.c_str();
    // Best effort: the failure that counts is the write that left the stage.
    const auto removeStage = [&] { (void)::unlinkat(folder, stageName, 0); };
    {
        // O_EXCL makes the create fail if the name is taken, so a failure here leaves nothing of
        // this call's to remove.
        FileDescriptor out(
            ::openat(folder, stageName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
        if (out.get() < 0)
            return std::unexpected(PosixError::current(stage));
        if (const int failed = writeAll(out.get(), bytes->data(), bytes->size()); failed != 0) {
            removeStage();
            return std::unexpected(posixError(failed, stage));
        }
        // Flushed before the rename, so the final name is not given to data that may still be lost
        // in a crash.
        if (::fsync(out.get()) != 0) {
            // Taken before removeStage(), whose unlinkat() may overwrite errno.
            const PosixError error = PosixError::current(stage);
            removeStage();
            return std::unexpected(error);
        }
        // Closed by hand because a destructor could not report a late write error.
        if (const int failed = out.close(); failed != 0) {
            removeStage();
            return std::unexpected(posixError(failed, stage));
        }
    }
    // Last question before publishing: work that went stale while the bytes were written leaves an
    // older crop untouched.
    if (isStale()) {
        removeStage();
        return std::unexpected(rawkit::RAWRenderError::cancelled());
    }
    if (auto checked = checkLocation(file, root); !checked) {
        removeStage();
        return std::unexpected(checked.error());
    }
    // Replaces an older file of the same key, or puts the new one in place.
    if (::renameat2(folder, stageName, folder, file.filename().c_str(), 0) != 0) {
        const PosixError error = PosixError::current(file);
        removeStage();
        return std::unexpected(error);
    }
    // Normally finds nothing, as the rename took the name away. It matters when both names were
    // links to one file, where rename succeeds without removing either.
    removeStage();
    return {};
}

} // namespace RAWFocusCache

} // namespace quillmere
