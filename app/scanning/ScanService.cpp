#include "scanning/ScanService.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/Digest.h"
#include "catalogue/ImageQueries.h"
#include "catalogue/RecordStore.h"
#include "catalogue/SyncStateQueries.h"
#include "files/CancelToken.h"
#include "files/ProjectPaths.h"
#include "files/ShootRoot.h"
#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"
#include "platform/PollUntil.h"
#include "platform/Sha256.h"
#include "platform/WorkAhead.h"
#include "scanning/ProgressReporter.h"
#include "scanning/ScanHost.h"
#include "scanning/ScanWalk.h"

#include <QMetaObject>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>

namespace quillmere {

namespace {

// Removes the cached focus crop of a photograph whose source changed, but
// only a plain file inside the focus-crop folder reached without a link; a
// failed check or removal leaves it. The look and the removal are made in
// the folder found beneath the scan's root, so a folder exchanged for a link
// after the checks cannot lead the removal out of the shoot.
void removeFocusCrop(const std::filesystem::path &crop, const ShootRoot &root)
{
    auto parent = root.openParent(crop);
    if (!parent)
        return;
    struct stat st {};
    if (::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return;
    const std::filesystem::path folder = ProjectPaths::previewTierFolderPath(root.path(), PreviewStorageTier::focus);
    if (!ProjectPaths::requireInsideRoot(crop, folder) || !ProjectPaths::rejectSymlinkedComponents(folder, crop))
        return;
    if (!ProjectPaths::requireInsideRoot(crop, root.path())
        || !ProjectPaths::rejectSymlinkedComponents(root.path(), crop))
        return;
    ::unlinkat(parent->folder.get(), parent->name.c_str(), 0);
}

bool sameOperation(const ScanProgress &progress, const QUuid &operationID)
{
    return progress.operationID && *progress.operationID == operationID;
}

} // namespace

ScanService::ScanService(QObject *parent) : QObject(parent), m_cancelToken(std::make_shared<CancelToken>()) {}

ScanService::~ScanService()
{
    m_cancelToken->cancel();
    m_job.waitForFinished();
}

ImageRecord ScanService::imageRecord(const DiscoveredFile &file, const std::string &projectID, Timestamp now)
{
    ImageRecord record;
    record.relativePath = file.relativePath.toStdString();
    // pairHash of the two texts, digested from their UTF-8 as they are
    // stored: a re-scan builds one row for every photograph.
    const QByteArray digest =
        Sha256::of({QByteArrayView(projectID), QByteArrayView("|", 1), QByteArrayView(record.relativePath)});
    static constexpr char digits[] = "0123456789abcdef";
    record.id.resize(2 * static_cast<std::size_t>(digest.size()));
    for (qsizetype i = 0; i < digest.size(); ++i) {
        const auto byte = static_cast<unsigned char>(digest[i]);
        record.id[2 * i] = digits[byte >> 4];
        record.id[2 * i + 1] = digits[byte & 0x0f];
    }
    record.projectId = projectID;
    record.sourcePath = file.sourcePath.native();
    record.filename = file.filename.toStdString();
    record.fileExtension = file.fileExtension.toStdString();
    record.fileSize = file.fileSize;
    record.modifiedAt = file.modifiedAt;
    record.hashShort = file.hashShort.toStdString();
    record.status = std::string(toString(ImageStatus::discovered));
    record.hasExistingXMP = file.hasXMPSidecar;
    record.hasJpegCompanion = file.jpegCompanionPath.has_value();
    if (file.jpegCompanionPath)
        record.jpegCompanionPath = file.jpegCompanionPath->native();
    record.createdAt = now;
    record.updatedAt = now;
    return record;
}

void ScanService::setIsRunning(bool value)
{
    m_isRunning = value;
    Q_EMIT isRunningChanged();
}

QString ScanService::failureText(const ScanError &error)
{
    if (const auto *walk = std::get_if<FileScannerError>(&error);
        walk && walk->code == FileScannerError::Code::cancelled)
        return QStringLiteral("Scan cancelled.");
    return QStringLiteral("Scan failed: ") + errorMessage(error);
}

std::filesystem::path ScanService::focusCropPath(const std::filesystem::path &root, const std::string &projectID,
                                                 const ImageRecord &record)
{
    return focusCropFilePath(root, QString::fromStdString(projectID), QString::fromStdString(record.relativePath),
                             std::filesystem::path(record.filename));
}

QFuture<void> ScanService::scan(const std::filesystem::path &root, const ProjectRecord &project,
                                std::shared_ptr<AppDatabase> database, ScanHost &host)
{
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();

    // The scan does not count itself as catalogue work; it only needs none
    // to be running. A refusal is silent.
    CatalogueWorkGate &gate = host.catalogueWork();
    constexpr WorkKinds forbidding = catalogueWorkKinds
        | WorkKinds{WorkKind::closing, WorkKind::storage, WorkKind::optionalCapability, WorkKind::scan};
    if (!database || gate.isBusy(forbidding)) {
        promise->finish();
        return done;
    }
    m_run = gate.tryBegin(WorkKind::scan);
    if (!m_run) {
        promise->finish();
        return done;
    }

    const QUuid operationID = QUuid::createUuid();
    setIsRunning(true);
    m_cancelToken->reset();

    ScanProgress fresh;
    fresh.operationID = operationID;
    fresh.isRunning = true;
    host.setScanProgress(std::move(fresh));

    const std::string projectID = project.id;
    auto reporter = std::make_shared<ProgressReporter>(host, QString::fromStdString(projectID), operationID);
    std::shared_ptr<CancelToken> token = m_cancelToken;
    ScanHost *state = &host;

    const auto finish = [this, state, operationID, promise](std::expected<ScanOutcome, ScanError> outcome) {
        if (outcome) {
            if (sameOperation(state->scanProgress(), operationID)) {
                const ScanResult &result = outcome->result;
                ScanProgress next = state->scanProgress();
                next.totalFound = static_cast<qint64>(result.files.size());
                next.processed = outcome->processed;
                next.foldersScanned = result.foldersScanned;
                next.existingXMPCount = result.existingXMPCount;
                next.importedRatingCount = outcome->imported;
                next.unsupportedCount = result.unsupportedCount;
                next.jpegCompanionCount = result.jpegCompanionCount;
                next.jpegCount = static_cast<qint64>(result.jpegFiles().size());
                next.changedSinceLastScanCount = outcome->changed;
                next.missingSinceLastScanCount = outcome->missing;
                next.warnings = result.issues;
                next.error.reset();
                next.didFinish = true;
                state->setScanProgress(std::move(next));
            }
        } else if (sameOperation(state->scanProgress(), operationID)) {
            ScanProgress next = state->scanProgress();
            next.error = failureText(outcome.error());
            state->setScanProgress(std::move(next));
        }
        setIsRunning(false);
        m_run.end();
        if (sameOperation(state->scanProgress(), operationID)) {
            ScanProgress next = state->scanProgress();
            next.isRunning = false;
            state->setScanProgress(std::move(next));
        }
        promise->finish();
    };

    // The host outlives the service, whose destructor waits for this job.
    const auto invalidate = [state](const std::string &path) { state->invalidateCachedImage(path); };
    m_job = QtConcurrent::run(QThreadPool::globalInstance(),
                              [this, database, projectID, root, reporter, token, finish, invalidate] {
                                  auto outcome = std::make_shared<std::expected<ScanOutcome, ScanError>>(
                                      runScan(*database, projectID, root, reporter.get(), *token, invalidate));
                                  // Safe to aim at this: the destructor waits for this job first.
                                  QMetaObject::invokeMethod(
                                      this, [finish, outcome] { finish(std::move(*outcome)); }, Qt::QueuedConnection);
                              });
    return done;
}

QFuture<void> ScanService::cancelAndWait()
{
    m_cancelToken->cancel();
    return pollUntil(this, cancelWaitIntervalMs, [this] { return !m_isRunning; });
}

std::expected<QSet<QString>, AppDatabaseError> ScanService::existingJPEGRelativePaths(CatalogueConnection &db,
                                                                                      const std::string &projectID)
{
    return ImageQueries::jpegRelativePaths(db, projectID);
}

std::expected<std::unordered_map<std::string, RatingRecord>, AppDatabaseError>
ScanService::existingRatingsByImage(CatalogueConnection &db, const std::string &projectID)
{
    auto rows = SyncStateQueries::fetchRatings(db, projectID);
    if (!rows)
        return std::unexpected(rows.error());
    std::unordered_map<std::string, RatingRecord> byImage;
    byImage.reserve(rows->size());
    for (RatingRecord &row : *rows) {
        std::string key = row.imageID;
        byImage.insert_or_assign(std::move(key), std::move(row));
    }
    return byImage;
}

std::expected<ScanOutcome, ScanError>
ScanService::runScan(AppDatabase &database, const std::string &projectID, const std::filesystem::path &root,
                     ProgressReporter *reporter, const CancelToken &cancelToken,
                     const std::function<void(const std::string &)> &invalidateCachedImage)
{
    // The walk calls both on its own thread; the folders entered travel with
    // the next report.
    qint64 foldersEntered = 0;
    const auto report = [reporter, &foldersEntered](const QString &text, qint64 count) {
        if (reporter)
            reporter->reportScan(text, count, foldersEntered);
    };
    const auto entered = [&foldersEntered](qint64 folders) { foldersEntered = folders; };
    const auto cancellation = [] { return std::unexpected(ScanError(FileScannerError::cancelled())); };

    // Every file of the shoot this run reads or removes is reached beneath
    // this one descriptor. A shoot path that is not a folder reached without
    // a link at this moment is refused as the walk refuses one.
    const std::filesystem::path standardRoot = standardizedPath(root);
    auto opened = ShootRoot::open(standardRoot);
    if (!opened) {
        switch (opened.error().code) {
        case ENOENT: return std::unexpected(ScanError(FileScannerError::rootDoesNotExist(root)));
        case ENOTDIR:
        case ELOOP: return std::unexpected(ScanError(FileScannerError::notADirectory(root)));
        default: {
            ScanOutcome unreadable;
            unreadable.result.issues.push_back(ScanIssue{QString::fromStdString(standardRoot.native()),
                                                         QStringLiteral("The folder could not be enumerated.")});
            return unreadable;
        }
        }
    }
    const ShootRoot &shootRoot = *opened;

    // The catalogue reads are made on the catalogue's queue while the walk
    // runs: the walk needs the catalogued JPEGs only once it pairs files, and
    // the ratings and the stored rows are needed after it. The stored rows
    // hold the catalogued JPEGs too, so the project's rows are read once.
    auto storedRead =
        database.dbWriter().readAsync([projectID](CatalogueConnection &db) { return readStoredRows(db, projectID); });
    auto ratingRead = database.dbWriter().readAsync(
        [projectID](CatalogueConnection &db) { return existingRatingsByImage(db, projectID); });

    std::optional<AppDatabaseError> storedReadFailed;
    QSet<QString> ownJPEGs;
    // The walk starts from the held root's descriptor, so it walks the very
    // folder the scan holds whatever the shoot's path leads to meanwhile.
    auto walk = ScanWalk::scan(
        shootRoot.fd(), shootRoot.path(),
        [&]() -> const QSet<QString> & {
            if (auto stored = storedRead.result())
                ownJPEGs = jpegRelativePaths(**stored);
            else
                storedReadFailed = stored.error();
            return ownJPEGs;
        },
        report, [&cancelToken] { return cancelToken.isCancelled(); }, entered);
    if (storedReadFailed)
        return std::unexpected(ScanError(*storedReadFailed));
    if (!walk)
        return std::unexpected(ScanError(walk.error()));
    if (cancelToken.isCancelled())
        return cancellation();

    const Timestamp now = catalogueNow();
    qint64 changed = 0;
    qint64 missing = 0;
    qint64 imported = 0;

    auto ratings = ratingRead.result();
    if (!ratings)
        return std::unexpected(ScanError(ratings.error()));
    // A failed read ahead only means the write reads the rows itself.
    auto storedAhead = storedRead.result();
    const StoredRows *readBefore = storedAhead ? storedAhead->get() : nullptr;

    const auto found = static_cast<qint64>(walk->files.size());
    std::vector<ScanRecordEntry> records(walk->files.size());
    std::vector<std::size_t> asked;
    // Every photograph's import stands alone and only reads, so a few are
    // read ahead on other threads while the write runs. The write still takes
    // the answers one photograph at a time in walk order, which is the order
    // they are reported and warned about in.
    using Answer = std::expected<std::optional<RatingImport::Value>, RatingImport::Error>;
    std::optional<WorkAhead<Answer>> ahead;
    std::vector<ScanIssue> ratingWarnings;
    std::size_t nextAsked = 0;
    const ImportedRating importedRating =
        [&](std::size_t index) -> std::expected<const RatingImport::Value *, ScanError> {
        if (nextAsked == asked.size() || asked[nextAsked] != index)
            return nullptr;
        const DiscoveredFile &file = walk->files[index];
        report(QStringLiteral("Reading ratings: ") + file.filename, found);
        Answer &value = ahead->take(nextAsked++);
        if (!value) {
            if (std::holds_alternative<OperationCancelled>(value.error()))
                return cancellation();
            ratingWarnings.push_back(
                ScanIssue{QString::fromStdString(file.sourcePath.native()),
                          QStringLiteral("Rating was not imported: ") + RatingImport::errorMessage(value.error()),
                          ScanIssue::Kind::ratingImport});
            return nullptr;
        }
        return value->has_value() ? &**value : nullptr;
    };

    // The write begins at once, and its stamp of every row runs while the
    // rows are built here; it looks at them only once they are all built.
    // Cancellation inside the write must roll it back, so it leaves the
    // closure as a catalogue error and is told apart afterwards.
    std::promise<void> built;
    const std::shared_future<void> recordsBuilt = built.get_future().share();
    std::optional<ScanError> saveError;
    std::vector<std::string> missingPaths;
    auto writing =
        database.dbWriter().writeAsync([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
            missingPaths.clear();
            auto saved =
                saveScanResults(db, cancelToken, *walk, records, projectID, missing, now, changed, importedRating,
                                imported, readBefore, &missingPaths, [&recordsBuilt] { recordsBuilt.wait(); });
            if (saved)
                return {};
            saveError = saved.error();
            if (const auto *catalogue = std::get_if<AppDatabaseError>(&*saveError))
                return std::unexpected(*catalogue);
            return std::unexpected(AppDatabaseError::databaseError(SQLITE_INTERRUPT, "cancelled", "saving a scan"));
        });

    // Each photograph's row is built on its own (its identifier is a digest),
    // so a big shoot's rows are built on several threads, and beside it the
    // look-up of its rating: XMP is read only where the catalogue holds no
    // rating of its own.
    std::vector<char> unrated(records.size(), 0);
    forEachIndexAtOnce(records.size(), ScanWalk::helpersAhead(), [&](std::size_t i) {
        records[i].record = imageRecord(walk->files[i], projectID, now);
        const auto rated = ratings->find(records[i].record.id);
        unrated[i] = rated == ratings->end() || isUntouched(rated->second);
    });
    for (std::size_t i = 0; i < records.size(); ++i)
        if (unrated[i])
            asked.push_back(i);
    ahead.emplace(asked.size(), ScanWalk::helpersAhead(), [&](std::size_t n) {
        return RatingImport::existingRating(walk->files[asked[n]], shootRoot, &cancelToken);
    });
    built.set_value();
    // Waited for on every path: the write reads what lives here.
    const auto written = writing.result();
    if (!written)
        return std::unexpected(saveError ? *saveError : ScanError(written.error()));

    for (const ScanRecordEntry &entry : records) {
        if (!entry.changed)
            continue;
        const std::filesystem::path crop = focusCropPath(shootRoot.path(), projectID, entry.record);
        removeFocusCrop(crop, shootRoot);
        if (invalidateCachedImage)
            invalidateCachedImage(crop.string());
    }

    ScanOutcome outcome;
    outcome.result = std::move(*walk);
    for (ScanIssue &warning : ratingWarnings)
        outcome.result.issues.push_back(std::move(warning));
    // Photographs missing because a folder of theirs became a link: the user
    // learns which link it is and why it is not followed, once per link.
    std::vector<std::filesystem::path> links;
    for (const std::string &path : missingPaths)
        if (auto link = ProjectPaths::linkOnTheWay(QString::fromStdString(path), shootRoot.path());
            link && std::find(links.begin(), links.end(), *link) == links.end())
            links.push_back(std::move(*link));
    for (const std::filesystem::path &link : links)
        outcome.result.issues.push_back(ScanIssue{QString::fromStdString(link.native()),
                                                  ProjectPaths::linkedFoldersSentence({link}, shootRoot.path()),
                                                  ScanIssue::Kind::skipped});
    outcome.processed = static_cast<qint64>(records.size());
    outcome.changed = changed;
    outcome.missing = missing;
    outcome.imported = imported;
    return outcome;
}

} // namespace quillmere
