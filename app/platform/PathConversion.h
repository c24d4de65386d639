#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <filesystem>

namespace quillmere {

// Paths cross between Qt and the file system in the encoding Qt itself uses
// for file names (UTF-8 here). A name whose bytes are not valid UTF-8 does not
// survive the round trip; keep such a path as a std::filesystem::path.

inline std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

inline QString qPath(const std::filesystem::path &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

} // namespace quillmere
