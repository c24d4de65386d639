#include "storage/StorageManagerService.h"

#include "files/ProjectPaths.h"
#include "platform/ErrorVariant.h"
#include "platform/MainThreadContinuation.h"
#include "platform/PathForms.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

StorageManagerService::StorageManagerService(ProjectStorageRegistry registry, QObject *parent)
    : QObject(parent), m_registry(std::move(registry))
{
}

void StorageManagerService::setError(std::optional<QString> value)
{
    m_error = std::move(value);
    Q_EMIT errorChanged();
}

QFuture<void> StorageManagerService::rememberProject(const std::filesystem::path &folder, const QString &projectID)
{
    ProjectStorageRegistry registry = m_registry;
    const QString folderPath = QFile::decodeName(QByteArray::fromStdString(folder.native()));
    auto job = [registry, folderPath, projectID]() mutable -> std::expected<void, ProjectRegistryError> {
        auto entry = StoredProject::init(projectID, folderPath, /*includeBookmark=*/true);
        if (!entry)
            return std::unexpected(std::move(entry).error());
        return registry.withLockedDocument(
            true, [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
                ProjectStorageRegistry::upsert(document, *entry);
                return {};
            });
    };
    return continueOnContext(
        QtConcurrent::run(std::move(job)), this, [this](std::expected<void, ProjectRegistryError> outcome) {
            // On success nothing is published: no message, and no refresh.
            if (!outcome)
                setError(QStringLiteral("Could not remember this project: ") + errorMessage(outcome.error()));
        });
}

QFuture<void> StorageManagerService::forgetProject(const std::filesystem::path &folder, const QString &projectID)
{
    ProjectStorageRegistry registry = m_registry;
    const QString folderPath = QFile::decodeName(QByteArray::fromStdString(folder.native()));
    auto job = [registry, folderPath, projectID]() mutable -> std::expected<void, ProjectRegistryError> {
        return registry.withLockedDocument(
            true, [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
                ProjectStorageRegistry::forget(document, folderPath, projectID);
                return {};
            });
    };
    return continueOnContext(QtConcurrent::run(std::move(job)), this,
                             [this](std::expected<void, ProjectRegistryError> outcome) {
                                 if (!outcome)
                                     setError(errorMessage(outcome.error()));
                             });
}

std::expected<QString, StorageManagerService::IdentityError>
StorageManagerService::readProjectIdentity(const std::filesystem::path &projectFolder)
{
    // Every path below is built from the resolved folder, never from the one
    // passed in, so a link swapped in afterwards cannot redirect the read.
    const std::filesystem::path root = resolvingSymlinksInPath(standardizedPath(projectFolder));
    const std::filesystem::path catalogue = ProjectService::catalogueURL(root);

    if (auto checked = ProjectService::checkDatabaseFiles(catalogue, root); !checked)
        return std::unexpected(widenError<IdentityError>(std::move(checked).error()));

    struct stat st {};
    if (::lstat(catalogue.c_str(), &st) != 0)
        return std::unexpected(StorageManagerError::unavailable());

    std::vector<std::string> ids;
    try {
        // Closed when it goes out of scope; SQLiteCpp ignores a failed close.
        SQLite::Database db(catalogue.string(), SQLite::OPEN_READONLY, identityProbeBusyTimeoutMs);
        SQLite::Statement query(db, "SELECT id FROM projects LIMIT 2");
        while (query.executeStep()) {
            const SQLite::Column column = query.getColumn(0);
            ids.push_back(column.isNull() ? std::string() : column.getString());
        }
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "reading the project identity"));
    }

    if (ids.size() != 1 || ids.front().empty())
        return std::unexpected(StorageManagerError::projectChanged());
    return QString::fromStdString(ids.front());
}

} // namespace quillmere
