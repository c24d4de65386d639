/*
 * Opens one project's catalogue and passes its reads and writes to a single DatabaseWriter. open()
 * prepares the folder, the writer and the schema in that order and stops at the first error, so a
 * caller never gets a catalogue whose migration failed. Afterwards fetchProject() answers
 * directly, while the rating calls queue closures and return futures.
 */
#include "catalogue/AppDatabase.h"

#include "catalogue/CatalogueMigrations.h"
#include "catalogue/RecordStore.h"
#include "files/ProjectAccessLock.h"

#include <system_error>

namespace quillmere {

AppDatabase::AppDatabase(std::unique_ptr<DatabaseWriter> writer) : m_dbWriter(std::move(writer)) {}

AppDatabase::~AppDatabase() = default;

std::expected<std::shared_ptr<AppDatabase>, AppDatabaseError>
AppDatabase::open(const std::filesystem::path &catalogueFile, std::shared_ptr<ProjectAccessLock> lease)
{
    const std::filesystem::path folder = catalogueFile.parent_path();
    // A bare file name such as catalogue.db has an empty parent path, which create_directories
    // would reject. A folder that already exists is no error.
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return std::unexpected(AppDatabaseError::fileSystem(folder.string(), ec.value()));
    }

    auto writer = DatabaseWriter::open(catalogueFile, {.busyTimeoutMs = busyTimeoutMs, .foreignKeys = true});
    if (!writer)
        return std::unexpected(writer.error());

    // The constructor is private, so make_shared could not call it.
    std::shared_ptr<AppDatabase> database(new AppDatabase(std::move(*writer)));
    auto migrated = database->dbWriter().withoutTransaction(
        [](CatalogueConnection &db) { return CatalogueMigrator::standard().migrate(db); });
    if (!migrated)
        return std::unexpected(migrated.error());

    database->m_projectLease = std::move(lease);
    return database;
}

std::expected<void, AppDatabaseError> AppDatabase::close()
{
    std::lock_guard guard(m_closeLock);
    if (auto closed = m_dbWriter->close(); !closed)
        return closed;
    // Reached only once the writer has closed, so the project's lock is not given up while this
    // connection is still open.
    if (m_projectLease)
        m_projectLease->release();
    return {};
}

std::expected<std::optional<ProjectRecord>, AppDatabaseError> AppDatabase::fetchProject()
{
    return m_dbWriter->read(
        [](CatalogueConnection &db) -> std::expected<std::optional<ProjectRecord>, AppDatabaseError> {
            // Two rows are enough to tell one project from several: none gives an empty optional,
            // one gives the record, and two give ambiguousProjects however many more the table
            // holds.
            auto rows = RecordStore::fetch<ProjectRecord>(db, "SELECT * FROM projects LIMIT 2");
            if (!rows)
                return std::unexpected(rows.error());
            if (rows->size() > 1)
                return std::unexpected(AppDatabaseError::ambiguousProjects());
            if (rows->empty())
                return std::optional<ProjectRecord>{};
            return std::optional<ProjectRecord>{std::move(rows->front())};
        });
}

QFuture<std::expected<RatingRecord, AppDatabaseError>> AppDatabase::setRating(std::string imageID, std::int64_t rating)
{
    // The closure owns the identifier because it may run after this call has returned.
    // catalogueNow() is called inside it, so the time is that of the write, not of the request.
    return m_dbWriter->writeAsync([imageID = std::move(imageID), rating](CatalogueConnection &db) {
        return RatingWrites::setRating(db, imageID, rating, catalogueNow());
    });
}

QFuture<std::expected<RatingRecord, AppDatabaseError>> AppDatabase::setFlag(std::string imageID, FlagState flag)
{
    return m_dbWriter->writeAsync([imageID = std::move(imageID), flag](CatalogueConnection &db) {
        return RatingWrites::setFlag(db, imageID, flag, catalogueNow());
    });
}

QFuture<std::expected<void, AppDatabaseError>>
AppDatabase::applyRatingPromotions(std::vector<RatingPromotionRequest> requests)
{
    return m_dbWriter->writeAsync([requests = std::move(requests)](CatalogueConnection &db) {
        return RatingWrites::applyRatingPromotions(db, requests, catalogueNow());
    });
}

QFuture<std::expected<RatingFunnel, AppDatabaseError>> AppDatabase::ratingFunnel(std::string projectID)
{
    return m_dbWriter->readAsync([projectID = std::move(projectID)](CatalogueConnection &db) {
        return RatingWrites::ratingFunnel(db, projectID);
    });
}

} // namespace quillmere
