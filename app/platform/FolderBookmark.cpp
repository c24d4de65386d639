/*
 * Turns a chosen folder into a small byte record and later tells whether that record still leads
 * to the same folder. create() writes a magic line, the device number, the inode number and then
 * the path; resolve() parses that layout and stats the path again to compare the two numbers.
 * check() builds on resolve() and also demands that the path, with its links resolved, equals the
 * one the caller expects.
 */
#include "platform/FolderBookmark.h"

#include "platform/PathForms.h"

#include <sys/stat.h>

#include <charconv>
#include <string_view>

namespace quillmere::FolderBookmark {

namespace {

constexpr std::string_view bookmarkMagic = "QMFB1\n";

// Takes one decimal line off the front of rest. The whole field must be digits that fit the type,
// so "12x", "-1" and an empty line fail; rest moves on only on success.
bool takeNumber(std::string_view &rest, unsigned long long &value)
{
    const auto newline = rest.find('\n');
    if (newline == std::string_view::npos || newline == 0)
        return false;
    const auto field = rest.substr(0, newline);
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size())
        return false;
    rest.remove_prefix(newline + 1);
    return true;
}

} // namespace

std::expected<QByteArray, PosixError> create(const std::filesystem::path &folder)
{
    const std::filesystem::path path = standardizedPath(folder);
    if (!path.is_absolute())
        return std::unexpected(PosixError::fromErrno(EINVAL, folder));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(PosixError::current(path));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(PosixError::fromErrno(ENOTDIR, path));
    // For /photos/june on device 2049 with inode 77 this gives "QMFB1\n2049\n77\n/photos/june".
    // The path comes last and unterminated, so a newline in a folder name needs no escaping.
    QByteArray data(bookmarkMagic.data(), static_cast<qsizetype>(bookmarkMagic.size()));
    data += QByteArray::number(static_cast<qulonglong>(st.st_dev)) + '\n';
    data += QByteArray::number(static_cast<qulonglong>(st.st_ino)) + '\n';
    data += QByteArray(path.c_str(), static_cast<qsizetype>(path.native().size()));
    return data;
}

std::expected<Resolved, PosixError> resolve(const QByteArray &data)
{
    std::string_view rest(data.constData(), static_cast<std::size_t>(data.size()));
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (!rest.starts_with(bookmarkMagic))
        return std::unexpected(PosixError::fromErrno(EINVAL));
    rest.remove_prefix(bookmarkMagic.size());
    // A NUL byte would cut the path short at c_str() below, and stat would then examine another
    // path than the one returned.
    if (!takeNumber(rest, device) || !takeNumber(rest, inode) || rest.empty() || rest.front() != '/'
        || rest.find('\0') != std::string_view::npos)
        return std::unexpected(PosixError::fromErrno(EINVAL));

    Resolved resolved{std::filesystem::path(std::string(rest)), false};
    struct stat st {};
    if (::stat(resolved.path.c_str(), &st) != 0)
        return std::unexpected(PosixError::current(resolved.path));
    resolved.isStale = !S_ISDIR(st.st_mode) || static_cast<unsigned long long>(st.st_dev) != device
        || static_cast<unsigned long long>(st.st_ino) != inode;
    return resolved;
}

QString Failure::message() const
{
    return QString::fromUtf8("Folder permission needs renewing. Use Open a shoot… to select it again, "
                             "or Storage Manager → Locate. Your ratings and files have not been changed.");
}

std::expected<void, CheckError> check(const std::optional<QByteArray> &bookmark,
                                      const std::filesystem::path &expectedPath)
{
    if (!bookmark)
        return std::unexpected(Failure::reselect());
    auto resolved = resolve(*bookmark);
    if (!resolved)
        return std::unexpected(resolved.error());
    if (resolved->isStale)
        return std::unexpected(Failure::reselect());
    // Only the stored side is resolved here, so expectedPath must already be standardised and free
    // of links to match.
    if (resolvingSymlinksInPath(standardizedPath(resolved->path)).native() != expectedPath.native())
        return std::unexpected(Failure::reselect());
    return {};
}

} // namespace quillmere::FolderBookmark
