#pragma once

#include "catalogue/AppDatabase.h"
#include "catalogue/AppDatabaseError.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/ProjectRecord.h"
#include "files/CancelToken.h"
#include "files/ProjectPaths.h"
#include "files/ProjectServiceError.h"
#include "files/StorageManagerError.h"
#include "platform/FolderBookmark.h"
#include "platform/PosixError.h"
#include "projects/ProjectOpenProgress.h"
#include "projects/WorkflowStep.h"
#include "storage/StoredProject.h"

#include <QString>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quillmere {

class CatalogueConnection;

// Where the photographer resumes once a shoot is open, and what to tell them.
struct ProjectReadiness {
    WorkflowStep step = WorkflowStep::scan; // scan, generate or cull
    std::optional<QString> message;

    friend bool operator==(const ProjectReadiness &, const ProjectReadiness &) = default;
};

namespace ProjectService {

// Called with each progress step; may be called from the catalogue's writer
// thread, so it must be safe to call from any thread.
using OpenProgress = std::function<void(const ProjectOpenUpdate &)>;

using OpenError = std::variant<OperationCancelled, FolderBookmark::Failure, PosixError, ProjectServiceError,
                               StorageManagerError, AppDatabaseError>;
using ReadinessError = std::variant<OperationCancelled, AppDatabaseError>;

inline constexpr std::string_view appVersion = "0.1.0-mvp";

struct OpenedProject {
    std::filesystem::path root; // the shoot folder with its links resolved
    ProjectRecord project;      // as this opening stored it
    // Owns the session lock: closing it releases it.
    std::shared_ptr<AppDatabase> database;
};

// Opens a shoot folder as a project: the check that a remembered shoot's
// bookmark still leads to its folder and that it is still the same shoot, path checks, the working folder, the session lock,
// the catalogue (created and migrated as needed) and its single project row,
// created for a new shoot or re-verified, with every image row, for an
// existing one. A shoot whose folder moved gets its image rows re-based and
// its derived data reset; an unmoved one gets its preview references
// repaired. All of that is one write transaction. Synchronous; a failure
// leaves nothing open and the catalogue as it was.
[[nodiscard]] std::expected<OpenedProject, OpenError> open(const std::filesystem::path &folder,
                                                           const std::optional<StoredProject> &remembered,
                                                           const OpenProgress &progress, const CancelToken &cancel);

// The remembered shoot is still the same folder and holds the same project.
[[nodiscard]] std::expected<void, OpenError> verifyStoredProject(const StoredProject &remembered);

// Re-verifies every image row of the project, inside the caller's write
// transaction, and updates `row` (root path, update time, version).
[[nodiscard]] std::expected<void, OpenError> resetAfterRelocation(CatalogueConnection &db, ProjectRecord &row,
                                                                  const OpenProgress &progress,
                                                                  const std::filesystem::path &root, bool rootMoved,
                                                                  const CancelToken &cancel);

// Resets preview references that no longer point into their tier folders.
[[nodiscard]] std::expected<void, OpenError>
reconcilePreviewFiles(CatalogueConnection &db, const std::string &projectID, const std::filesystem::path &root,
                      const OpenProgress &progress, const CancelToken &cancel);

// Clears AI preview paths that no longer point into their folder.
[[nodiscard]] std::expected<void, OpenError> clearMissingAIPreviewPaths(CatalogueConnection &db,
                                                                        const std::string &projectID,
                                                                        const std::filesystem::path &root,
                                                                        const CancelToken &cancel);

struct ProjectImages {
    std::vector<ImageRecord> images;                                // in the order the catalogue returns them
    std::unordered_map<std::string, PreviewRecord> previewsByImage; // keyed by image id
};

// The project's image rows and their preview rows, inside the caller's read.
[[nodiscard]] std::expected<ProjectImages, AppDatabaseError> fetchPreviewsByImage(CatalogueConnection &db,
                                                                                  const std::string &projectID);

// Compares the folder with the catalogue (new, changed and missing
// photographs) and checks the saved previews, choosing the first workflow
// step and a notice. Writes nothing; only a catalogue read error or
// cancellation fails it.
[[nodiscard]] std::expected<ProjectReadiness, ReadinessError> readiness(const std::filesystem::path &root,
                                                                        const ProjectRecord &project,
                                                                        AppDatabase &database,
                                                                        const CancelToken &cancel);
[[nodiscard]] std::expected<ProjectReadiness, ReadinessError>
readinessWithProgress(const std::filesystem::path &root, const ProjectRecord &project, AppDatabase &database,
                      const OpenProgress &progress, const CancelToken &cancel);

} // namespace ProjectService

} // namespace quillmere
