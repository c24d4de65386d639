#pragma once

#include <filesystem>

namespace quillmere {

// Shows an item selected in a file manager window: the desktop's file
// manager over D-Bus (org.freedesktop.FileManager1.ShowItems), else the
// folder that holds it opened by the desktop. Returns at once; main thread.
void revealInFileManager(const std::filesystem::path &item);

} // namespace quillmere
