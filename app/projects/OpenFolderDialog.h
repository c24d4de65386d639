#pragma once

#include "projects/ProjectOpeningFlow.h"

#include <filesystem>
#include <optional>

class QFileDialog;
class QWidget;

namespace quillmere {

// Sets up a file dialog as the folder chooser below.
void configureOpenFolderDialog(QFileDialog &dialog);

// The "Open Folder" chooser: one existing folder, no files, no new folders.
// Answers the chosen folder, or none when the user backed out.
std::optional<std::filesystem::path> runOpenFolderDialog(QWidget *parent);

namespace ProjectService {
// The opening flow's chooser with the real dialog, for the root view, the
// start page and the open-folder command.
void chooseFolderAndOpen(ProjectHost &app, QWidget *parent);
} // namespace ProjectService

} // namespace quillmere
