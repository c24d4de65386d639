#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/ProjectRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/Timestamp.h"
#include "scanning/FileScanner.h"
#include "scanning/RatingImport.h"

#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quillmere {

class AppDatabase;
class ScanHost;
class CancelToken;
class CatalogueConnection;
class ProgressReporter;

// What ends a scan: the walk's refusal or cancellation, or a catalogue error.
using ScanError = std::variant<FileScannerError, AppDatabaseError>;

// One photograph of a scan, as the run built its row, and whether the save
// found its source changed since the last scan.
struct ScanRecordEntry {
    ImageRecord record;
    bool changed = false;
};

// What a finished run hands back to the main thread.
struct ScanOutcome {
    ScanResult result; // issues: the walk's, then the rating warnings
    qint64 processed = 0;
    qint64 changed = 0;
    qint64 missing = 0;
    qint64 imported = 0;
};

// Catalogues the open shoot: walks the folder, imports ratings other
// programs stored in XMP for photographs without a rating of their own, and
// writes everything in one transaction, publishing progress and outcome in
// the host's scan progress record. Lives on the main thread, owned by the
// application state; the heavy work runs in a background job stopped only
// through cancelToken().
class ScanService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)

public:
    static constexpr int cancelWaitIntervalMs = 20;

    explicit ScanService(QObject *parent = nullptr);
    // Stops a job still running and waits for it, so nothing it posts can
    // reach a destroyed state.
    ~ScanService() override;

    bool isRunning() const { return m_isRunning; }
    CancelToken &cancelToken() const { return *m_cancelToken; }

    // Starts a scan of the project unless one runs or the application is
    // closing the project, doing catalogue work, managing storage or running
    // optional work; a refused start changes nothing. The future finishes on
    // the main thread once the outcome is published (at once when refused).
    QFuture<void> scan(const std::filesystem::path &root, const ProjectRecord &project,
                       std::shared_ptr<AppDatabase> database, ScanHost &host);

    // Asks a running scan to stop; finishes once none runs.
    QFuture<void> cancelAndWait();

    // The body of the background job. The shoot folder is opened once, not
    // through a link, and every file below it the run reads or removes is
    // reached beneath that descriptor; a root that is a link is notADirectory.
    // invalidateCachedImage is told the path of every focus crop of a changed
    // photograph, whether or not one was there to remove.
    [[nodiscard]] static std::expected<ScanOutcome, ScanError>
    runScan(AppDatabase &database, const std::string &projectID, const std::filesystem::path &root,
            ProgressReporter *reporter, const CancelToken &cancelToken,
            const std::function<void(const std::string &)> &invalidateCachedImage = {});

    // The run's two catalogue reads.
    [[nodiscard]] static std::expected<QSet<QString>, AppDatabaseError>
    existingJPEGRelativePaths(CatalogueConnection &db, const std::string &projectID);
    [[nodiscard]] static std::expected<std::unordered_map<std::string, RatingRecord>, AppDatabaseError>
    existingRatingsByImage(CatalogueConnection &db, const std::string &projectID);

    // The scan's single write, run inside one transaction: new, unchanged,
    // changed and missing photographs and the imported ratings. Sets the
    // changed flags of `records` and counts the three counters. Cancellation
    // fails it with FileScannerError::cancelled, so the caller rolls back.
    [[nodiscard]] static std::expected<void, ScanError>
    saveScanResults(CatalogueConnection &db, const CancelToken &cancelToken, const ScanResult &result,
                    std::vector<ScanRecordEntry> &records, const std::string &projectID, qint64 &missingCount,
                    Timestamp now, qint64 &changedCount,
                    const std::unordered_map<std::string, RatingImport::Value> &importedRatings, qint64 &importedCount);

    // The rating found in XMP for the photograph at an index of the scan
    // record list, asked once for each, in order, while the write runs; none
    // when there is none to import. An error ends the write.
    using ImportedRating = std::function<std::expected<const RatingImport::Value *, ScanError>(std::size_t index)>;
    // The project's stored rows as the write compares them, read ahead of it
    // (while the walk runs), with what tells whether the catalogue changed
    // since.
    struct StoredRows;
    [[nodiscard]] static std::expected<std::shared_ptr<const StoredRows>, AppDatabaseError>
    readStoredRows(CatalogueConnection &db, const std::string &projectID);
    // The relative paths of the JPEG photographs among rows read so, as
    // existingJPEGRelativePaths gives them.
    static QSet<QString> jpegRelativePaths(const StoredRows &rows);

    // The same write, taking each photograph's imported rating when it
    // comes to it, so that the ratings can still be being read meanwhile.
    // readBefore, the rows read ahead, saves reading them again when no
    // row of the catalogue changed since. missingPaths, when given, gains the
    // relative path of every photograph marked missing. recordsBuilt, when
    // given, returns once every entry of records is built: until then the
    // write may stamp the project's rows with `now` but looks at no entry
    // (records has its final size from the start).
    [[nodiscard]] static std::expected<void, ScanError>
    saveScanResults(CatalogueConnection &db, const CancelToken &cancelToken, const ScanResult &result,
                    std::vector<ScanRecordEntry> &records, const std::string &projectID, qint64 &missingCount,
                    Timestamp now, qint64 &changedCount, const ImportedRating &importedRating, qint64 &importedCount,
                    const StoredRows *readBefore = nullptr, std::vector<std::string> *missingPaths = nullptr,
                    const std::function<void()> &recordsBuilt = {});

    // The row a scan builds for a photograph its walk found, before the
    // save compares it with the catalogue's.
    static ImageRecord imageRecord(const DiscoveredFile &file, const std::string &projectID, Timestamp now);

    // A rating row nobody ever touched: what the catalogue holds for an image
    // that was never rated, flagged, labelled or synced.
    static bool isUntouched(const RatingRecord &row);

    // Where the photograph's cached focus crop lives: the focus service's
    // name for it (focusCropFilePath).
    static std::filesystem::path focusCropPath(const std::filesystem::path &root, const std::string &projectID,
                                               const ImageRecord &record);

    // "Scan cancelled." or "Scan failed: " with the error's sentence.
    static QString failureText(const ScanError &error);

Q_SIGNALS:
    void isRunningChanged();

private:
    void setIsRunning(bool value);

    bool m_isRunning = false;
    // Held while the scan runs: the gate answers what a running scan forbids.
    CatalogueWorkTicket m_run;
    std::shared_ptr<CancelToken> m_cancelToken;
    // Kept only so that destruction can wait for the job; the token is the
    // only way to stop it.
    QFuture<void> m_job;
};

} // namespace quillmere
