#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/DatabaseWriter.h"
#include "catalogue/ProjectRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/RatingWrites.h"
#include "catalogue/ValueSets.h"

#include <QFuture>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class ProjectAccessLock;

// The open catalogue of one project: its serial writer, and while the project
// is open the session lock. Closing it gives both back; dropping the last
// reference does the same.
class AppDatabase {
public:
    static constexpr int busyTimeoutMs = 5000;

    // Creates the catalogue's folder when missing, opens (or creates) the file
    // through that folder held open (see CatalogueConnection; a link in its
    // place, or in the shoot's, is a fileSystem error naming the folder) and
    // migrates it to the current schema. The lease, already taken by the
    // caller, is kept only once the migrations succeeded; on any failure it
    // stays the caller's alone.
    [[nodiscard]] static std::expected<std::shared_ptr<AppDatabase>, AppDatabaseError>
    open(const std::filesystem::path &catalogueFile, std::shared_ptr<ProjectAccessLock> lease);

    ~AppDatabase();
    AppDatabase(const AppDatabase &) = delete;
    AppDatabase &operator=(const AppDatabase &) = delete;

    // Every catalogue read and write goes through here.
    DatabaseWriter &dbWriter() const { return *m_dbWriter; }

    const std::shared_ptr<ProjectAccessLock> &projectLease() const { return m_projectLease; }

    // Closes the connection, then releases the lease. When the connection
    // refuses to close, the lease is left exactly as it was. A second close
    // does nothing.
    [[nodiscard]] std::expected<void, AppDatabaseError> close();

    // The project row, absent when there is none; two rows are refused.
    [[nodiscard]] std::expected<std::optional<ProjectRecord>, AppDatabaseError> fetchProject();

    // The rating writes and the funnel, each one transaction on the writer.
    QFuture<std::expected<RatingRecord, AppDatabaseError>> setRating(std::string imageID, std::int64_t rating);
    QFuture<std::expected<RatingRecord, AppDatabaseError>> setFlag(std::string imageID, FlagState flag);
    QFuture<std::expected<void, AppDatabaseError>> applyRatingPromotions(std::vector<RatingPromotionRequest> requests);
    QFuture<std::expected<RatingFunnel, AppDatabaseError>> ratingFunnel(std::string projectID);

private:
    explicit AppDatabase(std::unique_ptr<DatabaseWriter> writer);

    std::unique_ptr<DatabaseWriter> m_dbWriter;
    std::shared_ptr<ProjectAccessLock> m_projectLease;
    std::mutex m_closeLock;
};

} // namespace quillmere
