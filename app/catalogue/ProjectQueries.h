#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/ProjectRecord.h"
#include "platform/FileDescriptor.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere {

// The reads of the `projects` row, of which a catalogue holds one.
namespace ProjectQueries {

// The project rows, two at most: enough to tell one from several.
[[nodiscard]] std::expected<std::vector<ProjectRecord>, AppDatabaseError> fetchFirstTwo(CatalogueConnection &db);

// The identifiers of at most two project rows (an empty text for NULL), read
// from the catalogue file `name` in the folder held by folder through a
// connection of its own that only reads, closed before this returns.
// catalogue is the file's path, for the fallback and for messages.
[[nodiscard]] std::expected<std::vector<std::string>, AppDatabaseError>
readIdentifiers(const FileDescriptor &folder, const std::string &name, const std::filesystem::path &catalogue,
                int busyTimeoutMs);

} // namespace ProjectQueries

} // namespace quillmere
