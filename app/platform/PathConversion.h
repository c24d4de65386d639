#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <filesystem>

namespace quillmere {

// Paths cross between Qt and the file system in the locale's file-name
// encoding, the one Qt itself uses for file names, so every byte of a name
// survives the round trip (a name that is not valid UTF-8 too).

inline std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

inline QString qPath(const std::filesystem::path &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

} // namespace quillmere
