#pragma once

#include "catalogue/AppDatabaseError.h"
#include "files/ProjectServiceError.h"
#include "files/StorageManagerError.h"
#include "platform/PosixError.h"
#include "storage/ProjectStorageRegistry.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <expected>
#include <filesystem>
#include <optional>
#include <variant>

namespace quillmere {

// Storage management of every known shoot, open or not. One instance lives
// for the whole run, owned by the application state and bound to the shared
// registry; its published state belongs to the main thread, and its file and
// registry work runs in background jobs that get copies of what they need.
class StorageManagerService : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)

public:
    static constexpr int identityProbeBusyTimeoutMs = 1000;

    using IdentityError = std::variant<ProjectServiceError, PosixError, StorageManagerError, AppDatabaseError>;

    explicit StorageManagerService(ProjectStorageRegistry registry, QObject *parent = nullptr);

    // The registry every operation reads and writes; a plain location, so a
    // copy of it serves a background job.
    const ProjectStorageRegistry &registry() const { return m_registry; }

    // Failure sentence of the last failed remembering (and, later, refresh
    // or forgetting).
    const std::optional<QString> &error() const { return m_error; }

    // Records an opened shoot in the registry: a fresh entry for the folder
    // (its resolved path, volume, folder number and a bookmark) with the
    // catalogue's project id, inserted or merged with the entry of the same
    // folder and project in one locked write. Never fails towards the caller:
    // a failure only sets error. Call on the main thread; the future
    // finishes there once the outcome is published.
    QFuture<void> rememberProject(const std::filesystem::path &folder, const QString &projectID);

    // Removes every registry entry of this folder path (as given, neither
    // standardised nor resolved) and project, in one locked write. A failure
    // only sets error. Main thread; the future finishes there.
    QFuture<void> forgetProject(const std::filesystem::path &folder, const QString &projectID);

    // Which project the catalogue in this shoot folder belongs to: the id of
    // its single project row. Reads the catalogue read-only, with no session
    // lock and no migration, waiting at most a second for a writer, and
    // leaves nothing open or changed. Blocks; run it in a background job.
    // Errors: the catalogue-file checks' refusals; unavailable when there is
    // no catalogue; projectChanged for no row, two rows or an empty id;
    // SQLite's error otherwise.
    [[nodiscard]] static std::expected<QString, IdentityError>
    readProjectIdentity(const std::filesystem::path &projectFolder);

Q_SIGNALS:
    void errorChanged();

private:
    void setError(std::optional<QString> value);

    ProjectStorageRegistry m_registry;
    std::optional<QString> m_error;
};

} // namespace quillmere
