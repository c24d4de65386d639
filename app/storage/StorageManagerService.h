#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueWorkGate.h"
#include "files/CancelToken.h"
#include "files/ProjectServiceError.h"
#include "files/ShootRoot.h"
#include "files/StorageManagerError.h"
#include "platform/FolderBookmark.h"
#include "platform/PosixError.h"
#include "storage/CleanupService.h"
#include "storage/ProjectStorageRegistry.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quillmere {

class AppDatabase;
class StorageManagerHost;

// One row of the storage manager: a registry entry as read at the start of a
// refresh, with the preview bytes measured now, or, when it could not be
// measured, the bytes stored before and why.
struct ProjectStorageItem {
    StoredProject project;
    std::optional<qint64> bytes;
    std::optional<QString> issue; // absent: measured and available

    const QUuid &id() const { return project.id; }
    friend bool operator==(const ProjectStorageItem &, const ProjectStorageItem &) = default;
};

// What one search of a folder tree found: a fresh registry entry per
// project folder, in the order the folders were reached, and at most
// maxIssues remarks on what could not be searched or read.
struct ProjectDiscoveryResult {
    static constexpr int maxIssues = 20;
    static constexpr int maxIssueCharacters = 1000;

    std::vector<StoredProject> projects;
    std::vector<QString> issues;
};

// Storage management of every known shoot, open or not. One instance lives
// for the whole run, owned by the application state and bound to the shared
// registry and the work gate; its published state belongs to the main
// thread, and its file and registry work runs in background jobs that get
// copies of what they need.
class StorageManagerService : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::vector<quillmere::ProjectStorageItem> items READ items NOTIFY itemsChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)
    Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)
    Q_PROPERTY(std::optional<QString> message READ message NOTIFY messageChanged)

public:
    static constexpr int identityProbeBusyTimeoutMs = 1000;
    // Bounds of one search: entries examined and projects returned.
    static constexpr qint64 maxScannedEntries = 500'000;
    static constexpr qsizetype maxFoundProjects = 10'000;

    using IdentityError = std::variant<ProjectServiceError, PosixError, StorageManagerError, AppDatabaseError>;
    // Why one stored project could not be cleared.
    using ClearError = std::variant<FolderBookmark::Failure, ProjectServiceError, PosixError, StorageManagerError,
                                    AppDatabaseError, StorageMeasurementError, PreviewCleanupFailure>;

    StorageManagerService(ProjectStorageRegistry registry, CatalogueWorkGate &gate, QObject *parent = nullptr);

    // The registry every operation reads and writes; a plain location, so a
    // copy of it serves a background job.
    const ProjectStorageRegistry &registry() const { return m_registry; }

    // The rows, newest opened first; replaced whole by a current refresh.
    const std::vector<ProjectStorageItem> &items() const { return m_items; }
    // A search, a relocation or a clearing run is under way.
    bool isWorking() const { return m_isWorking; }
    bool isRefreshing() const { return m_isRefreshing; }
    // Failure sentence of the last failed refresh, remembering or forgetting.
    const std::optional<QString> &error() const { return m_error; }
    // Result sentence of the last search, relocation or clearing run.
    const std::optional<QString> &message() const { return m_message; }
    // The token of the newest refresh; a refresh publishes only while it is
    // still its own.
    const std::optional<QUuid> &refreshID() const { return m_refreshID; }
    // The stop request of searches and clearing runs ("Stop after current
    // project"); reset when one starts.
    CancelToken &cancelToken() const { return *m_cancelToken; }

    // Reads the registry and measures every entry in a background job, then
    // publishes the rows, unless a newer refresh, a search or a clearing run
    // started meanwhile. Does nothing while isWorking. Main thread; the
    // future finishes there once that is decided.
    QFuture<void> refresh();

    // Every entry, newest opened first (a stable order: entries opened at
    // the same moment keep their file order), each measured. Blocks.
    [[nodiscard]] static std::expected<std::vector<ProjectStorageItem>, ProjectRegistryError>
    loadItems(ProjectStorageRegistry registry);
    // Checks that the entry's folder is still its shoot, measures its
    // previews and records the figure; a failure at any step is the row's
    // issue, with the bytes stored before. Blocks.
    static ProjectStorageItem measureStoredProject(const StoredProject &project, ProjectStorageRegistry registry);

    // ---- Finding projects -------------------------------------------------

    // Searches the folder tree for shoots with a readable catalogue and
    // remembers each one found, then refreshes; the outcome is the message.
    // Refused while isWorking. Main thread; the future finishes there.
    QFuture<void> findProjects(const std::filesystem::path &folder);

    // The search itself: the folder (itself a possible project) and every
    // folder below it that is neither a link, a hidden folder nor a working
    // folder, within the search limits. Stops early, with what it found,
    // when the token is cancelled. Fails only when the folder cannot be read
    // as a folder. Blocks.
    using ScanError = ProjectRegistryError;
    [[nodiscard]] static std::expected<ProjectDiscoveryResult, ScanError>
    scanForProjects(const std::filesystem::path &folder, const CancelToken &cancelToken);
    // Adds the folder to the result when it holds a catalogue whose
    // identity reads, else a remark when it holds one that does not.
    static void probeProjectFolder(const std::filesystem::path &folder, ProjectDiscoveryResult &result);
    // Keeps the first maxIssues remarks, each cut to maxIssueCharacters.
    static void appendIssue(const QString &issue, ProjectDiscoveryResult &result);

    // ---- Locating and clearing --------------------------------------------

    // Points a known entry at the folder its shoot now lives in, once the
    // catalogue there proves to be the same project; the entry keeps its id
    // and pending mark. Refused while isWorking. Main thread; the future
    // finishes there after the refresh that follows.
    QFuture<void> locateProject(const StoredProject &project, const std::filesystem::path &folder);

    // Clears the generated previews of each project in turn, the open shoot
    // through its open catalogue and any other under its session lock, and
    // keeps a pending mark for each one that could not be cleared, holding a
    // storage ticket of the work gate from its start to its end. Starts only
    // while idle, with a non-empty request and nothing else working here;
    // refused silently otherwise. Main thread; the future finishes there when
    // the run has ended.
    QFuture<void> clearPreviews(std::vector<StoredProject> projects, StorageManagerHost &host);

    // Clears one stored project: its folder access, identity and catalogue
    // checked, and for a shoot that is not open (no catalogue given) its
    // session lock taken and its catalogue opened for the clearing and
    // closed again. Blocks.
    [[nodiscard]] static std::expected<void, ClearError>
    clearStoredProject(const StoredProject &project, const std::shared_ptr<AppDatabase> &openCatalogue,
                       const CleanupService::Operations &operations);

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
    // The same for the shoot held open by `shoot`, read through its
    // descriptor: for a caller that holds the shoot's lock through it.
    [[nodiscard]] static std::expected<QString, IdentityError> readProjectIdentity(const ShootRoot &shoot);

Q_SIGNALS:
    void itemsChanged();
    void isWorkingChanged();
    void isRefreshingChanged();
    void errorChanged();
    void messageChanged();

private:
    struct ClearingRun;

    // The refresh without the isWorking guard: for a run's own last refresh,
    // which keeps isWorking raised until the run has ended.
    QFuture<void> refreshList();
    void setItems(std::vector<ProjectStorageItem> value);
    void setIsWorking(bool value);
    void setIsRefreshing(bool value);
    void setError(std::optional<QString> value);
    void setMessage(std::optional<QString> value);
    // A search or clearing run takes over: a refresh in flight publishes nothing.
    void dropRefreshInFlight();

    ProjectStorageRegistry m_registry;
    CatalogueWorkGate &m_gate;
    std::vector<ProjectStorageItem> m_items;
    bool m_isWorking = false;
    bool m_isRefreshing = false;
    std::optional<QString> m_error;
    std::optional<QString> m_message;
    std::optional<QUuid> m_refreshID;
    // Shared with the jobs that read it.
    std::shared_ptr<CancelToken> m_cancelToken = std::make_shared<CancelToken>();
};

} // namespace quillmere
