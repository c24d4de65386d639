#include "files/SourceFileIdentity.h"

#include "platform/PosixError.h"

#include <sys/stat.h>

namespace quillmere {

FileTime fileTimeFromStat(const struct stat &st)
{
    return FileTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

FileTime fileTimeFromDateTime(const QDateTime &dateTime)
{
    return FileTime(std::chrono::milliseconds(dateTime.toMSecsSinceEpoch()));
}

QDateTime dateTimeFromFileTime(FileTime time)
{
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

bool SourceFileIdentity::matches(std::optional<qint64> storedSize, std::optional<FileTime> storedModifiedAt,
                                 const std::optional<QString> &storedHashShort) const
{
    if (storedSize && *storedSize >= 1) {
        if (*storedSize != size)
            return false;
        if (storedModifiedAt) {
            const auto difference = modifiedAt > *storedModifiedAt ? modifiedAt - *storedModifiedAt
                                                                   : *storedModifiedAt - modifiedAt;
            if (difference > std::chrono::milliseconds(1))
                return false;
        }
    }
    if (storedHashShort && !storedHashShort->isEmpty() && *storedHashShort != hashShort)
        return false;
    return true;
}

bool SourceFileIdentity::matches(std::optional<qint64> storedSize, const std::optional<QDateTime> &storedModifiedAt,
                                 const std::optional<QString> &storedHashShort) const
{
    std::optional<FileTime> stored;
    if (storedModifiedAt && storedModifiedAt->isValid())
        stored = fileTimeFromDateTime(*storedModifiedAt);
    return matches(storedSize, stored, storedHashShort);
}

QString FileReadError::message() const
{
    switch (code) {
    case Code::fileReadInvalidFileName:
        return QStringLiteral("The file couldn’t be opened because it is not a regular file: ") + displayPath(path);
    case Code::fileReadUnknown:
        return QStringLiteral("The file couldn’t be opened because it changed while it was being read: ")
            + displayPath(path);
    }
    return {};
}

namespace {

template <class Text>
Text rootRelative(const Text &path, Text root)
{
    if (!root.isEmpty() && root.back() == '/')
        root.chop(1);
    Text prefix = root;
    prefix += '/';
    if (path.startsWith(prefix))
        return path.mid(prefix.size());
    if (path == root)
        return Text();
    return path;
}

} // namespace

QString rootRelativePath(const QString &path, const QString &rootPath)
{
    return rootRelative<QString>(path, rootPath);
}

std::string rootRelativePath(const std::string &path, const std::string &rootPath)
{
    std::string root = rootPath;
    if (!root.empty() && root.back() == '/')
        root.pop_back();
    const std::string prefix = root + '/';
    if (path.starts_with(prefix))
        return path.substr(prefix.size());
    if (path == root)
        return {};
    return path;
}

} // namespace quillmere
