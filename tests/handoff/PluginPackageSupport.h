#pragma once

// Plug-in packages made on disk for the package and installer tests: the
// twelve files with small distinct contents, written into a folder.

#include "handoff/LightroomPluginPackage.h"

#include <QByteArray>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillmere::testing {

inline LightroomPluginPackage::Contents samplePluginContents(const std::string &flavour = "1")
{
    LightroomPluginPackage::Contents contents;
    for (const char *name : LightroomPluginPackage::fileNames)
        contents[name] = QByteArray("-- ") + name + " version " + flavour.c_str() + "\nreturn {}\n";
    return contents;
}

inline void writeBytes(const std::filesystem::path &path, const QByteArray &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.constData(), bytes.size());
}

inline std::filesystem::path writePluginPackage(const std::filesystem::path &folder,
                                                const LightroomPluginPackage::Contents &contents)
{
    std::filesystem::create_directories(folder);
    for (const auto &[name, bytes] : contents)
        writeBytes(folder / name, bytes);
    return folder;
}

} // namespace quillmere::testing
