#pragma once

#include "storage/StoredProject.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmere {

// The per-user list of known shoots, kept in one JSON file shared by every
// running instance. Holds nothing but the file's location: every access is
// one read-modify-write of the whole file under an exclusive lock on its lock
// file, so one object may be used from any background job. Accesses wait for
// the lock without limit and must never run on the user-interface thread.
class ProjectStorageRegistry {
public:
    static constexpr qsizetype maxFileBytes = 8'388'608;
    static constexpr int maxRecentProjects = 100;
    static constexpr int maxCleanupErrorCharacters = 2000;

    // The whole file.
    struct Document {
        int version = 1;
        std::vector<StoredProject> projects;
        bool operator==(const Document &) const = default;
    };

    // `filePath` is the path of projects.json; its lock file sits beside it.
    explicit ProjectStorageRegistry(QString filePath);

    // The process-wide registry in the user's data folder
    // (~/.local/share/Quillmere/projects.json).
    static ProjectStorageRegistry &shared();
    static QString defaultFilePath();

    const QString &filePath() const { return m_filePath; }
    QString lockFilePath() const { return m_filePath + QStringLiteral(".lock"); }

    // The locked read-modify-write, the only way the file is touched. `body`
    // takes the document (Document &) and returns std::expected<T,
    // ProjectRegistryError>; when it fails nothing is written. With `write`,
    // the document is stored atomically after the body succeeded.
    template <class Body>
    auto withLockedDocument(bool write, Body &&body) -> std::invoke_result_t<Body, Document &>;

    [[nodiscard]] std::expected<std::vector<StoredProject>, ProjectRegistryError> allProjects();
    // Newest first, one entry per folder, at most min(limit, 100).
    [[nodiscard]] std::expected<std::vector<StoredProject>, ProjectRegistryError> recentProjects(int limit);

    // Mutations, applied to a document inside withLockedDocument(true, ...).
    static void upsert(Document &document, const StoredProject &entry);
    [[nodiscard]] static std::expected<void, ProjectRegistryError>
    markPendingCleanup(Document &document, const std::vector<StoredProject> &entries);
    static void recordMeasurement(Document &document, const StoredProject &entry, qint64 bytes, bool clearPending);
    static void recordCleanupError(Document &document, const QUuid &id, const QString &message);
    [[nodiscard]] static std::expected<void, ProjectRegistryError> relocate(Document &document, const QUuid &oldID,
                                                                            const StoredProject &entry);
    static void forget(Document &document, const QString &rootPath, const QString &projectID);

    // The file format, exposed for tests and tools: decoding refuses what the
    // registry refuses (registryInvalid); encoding gives the compact bytes.
    [[nodiscard]] static std::expected<Document, ProjectRegistryError> decode(const QByteArray &bytes);
    static QByteArray encode(const Document &document);

private:
    [[nodiscard]] std::expected<void, ProjectRegistryError>
    lockedAccess(bool write, const std::function<std::expected<void, ProjectRegistryError>(Document &)> &body);

    const QString m_filePath;
};

template <class Body>
auto ProjectStorageRegistry::withLockedDocument(bool write, Body &&body) -> std::invoke_result_t<Body, Document &>
{
    using Result = std::invoke_result_t<Body, Document &>;
    using Value = typename Result::value_type;
    if constexpr (std::is_void_v<Value>) {
        return lockedAccess(
            write,
            [&](Document &document) -> std::expected<void, ProjectRegistryError> {
                return std::invoke(body, document);
            });
    } else {
        std::optional<Value> value;
        auto outcome = lockedAccess(write, [&](Document &document) -> std::expected<void, ProjectRegistryError> {
            Result result = std::invoke(body, document);
            if (!result)
                return std::unexpected(std::move(result).error());
            value.emplace(std::move(*result));
            return {};
        });
        if (!outcome)
            return std::unexpected(std::move(outcome).error());
        return std::move(*value);
    }
}

} // namespace quillmere
