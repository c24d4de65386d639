#pragma once

#include <QString>

#include <filesystem>

namespace quillmere {

// Refusals of the project operations and of the path guard. Failures of the
// system's own file calls are not turned into this type; they pass through as
// PosixError.
struct ProjectServiceError {
    enum class Code {
        pathOutsideProject,
        unsafeStoragePath,
        invalidRelativePath,
        invalidImageIdentifier,
        recentProjectChanged,
        multipleProjects,
    };

    Code code = Code::pathOutsideProject;
    // The refused path, as the caller gave it (pathOutsideProject, unsafeStoragePath).
    std::filesystem::path path;
    // The catalogue's relative path (invalidRelativePath, invalidImageIdentifier).
    QString relativePath;
    // A folder of the working-folder layout, on the way to path or path itself,
    // that is a symbolic link (pathOutsideProject, unsafeStoragePath). The
    // refusal alone does not tell the user what to fix; with it set the
    // message says which folder it is and how to put it right.
    std::filesystem::path linkedFolder;

    static ProjectServiceError pathOutsideProject(std::filesystem::path path);
    static ProjectServiceError unsafeStoragePath(std::filesystem::path path);
    static ProjectServiceError invalidRelativePath(QString relativePath);
    static ProjectServiceError invalidImageIdentifier(QString relativePath);
    static ProjectServiceError recentProjectChanged();
    static ProjectServiceError multipleProjects();

    QString message() const;

    friend bool operator==(const ProjectServiceError &, const ProjectServiceError &) = default;
};

} // namespace quillmere
