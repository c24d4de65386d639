#pragma once

#include "catalogue/AppDatabaseError.h"
#include "platform/PosixError.h"

#include <expected>
#include <filesystem>

namespace quillmere {

class AppDatabase;

namespace ProjectService {

// Whether the open catalogue holds no photograph at all: a folder that never
// became a project.
[[nodiscard]] std::expected<bool, AppDatabaseError> holdsNoPhotographs(AppDatabase &database);

// Removes the shoot's working folder once its project is closed, when it
// holds nothing but what an opening and an empty project make: the catalogue
// and its journal files, the session lock, the empty folders of the layout
// and run logs. Anything else in it keeps the whole folder as it is. Works
// through descriptors below the shoot and never follows a link. Returns
// whether the folder was removed.
[[nodiscard]] std::expected<bool, PosixError> removeUnusedWorkingFolder(const std::filesystem::path &root);

// Closes the catalogue of the shoot at `root`; when it held no photograph,
// the working folder then goes as removeUnusedWorkingFolder says. A failure
// of either leaves what is there for the next opening. True when the working
// folder went: the shoot is no project any more, and nothing should remember
// it as one.
bool closeCatalogue(AppDatabase &database, const std::filesystem::path *root);

} // namespace ProjectService

} // namespace quillmere
