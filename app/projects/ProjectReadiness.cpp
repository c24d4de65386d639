#include "projects/ProjectService.h"

#include "catalogue/CatalogueConnection.h"
#include "catalogue/ValueSets.h"
#include "imaging/JPEGFiles.h"
#include "platform/ErrorVariant.h"
#include "scanning/FileScanner.h"
#include "scanning/ScanWalk.h"

#include <QAnyStringView>
#include <QFuture>
#include <QSet>
#include <QThreadPool>
#include <QUtf8StringView>

#include <algorithm>
#include <chrono>
#include <memory>
#include <unordered_map>

namespace quillmere::ProjectService {

namespace {

// An error text quoted inside a notice ends as a sentence of its own, so the
// notice's next sentence does not run on from it.
QString endedSentence(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.endsWith(QLatin1Char('.')) || trimmed.endsWith(QLatin1Char('!'))
        || trimmed.endsWith(QLatin1Char('?')))
        return trimmed;
    return trimmed + QLatin1Char('.');
}

struct ReadinessTier {
    std::string_view folder;
    std::string PreviewRecord::*status;
    std::optional<std::string> PreviewRecord::*path;
};

constexpr ReadinessTier fullTier{".Quillmere/previews/full", &PreviewRecord::fullStatus,
                                 &PreviewRecord::fullPreviewPath};
constexpr ReadinessTier compareTier{".Quillmere/previews/compare", &PreviewRecord::compareStatus,
                                    &PreviewRecord::comparePreviewPath};
constexpr ReadinessTier nativeTier{".Quillmere/previews/native", &PreviewRecord::nativeStatus,
                                   &PreviewRecord::nativePreviewPath};

// A tier is usable when it is ready, its file lies in the tier's folder and
// in the shoot without a link on the way, and it is an intact JPEG.
bool tierIsUsable(const PreviewRecord *preview, const ReadinessTier &tier, const std::filesystem::path &root)
{
    if (!preview || preview->*tier.status != PreviewTierStatus::ready)
        return false;
    const std::optional<std::string> &stored = preview->*tier.path;
    if (!stored || stored->empty())
        return false;
    const std::filesystem::path file(*stored);
    const std::filesystem::path folder = root / tier.folder;
    if (!ProjectPaths::requireInsideRoot(file, folder) || !ProjectPaths::rejectSymlinkedComponents(folder, file))
        return false;
    if (!ProjectPaths::requireInsideRoot(file, root) || !ProjectPaths::rejectSymlinkedComponents(root, file))
        return false;
    return JPEGFiles::openVerifiedJPEG(file).has_value();
}

bool isUnchanged(const ImageRecord &row, const DiscoveredFile &file)
{
    if (!row.fileSize || *row.fileSize != file.fileSize)
        return false;
    if (!row.modifiedAt)
        return false;
    const auto difference =
        *row.modifiedAt > file.modifiedAt ? *row.modifiedAt - file.modifiedAt : file.modifiedAt - *row.modifiedAt;
    if (difference > std::chrono::milliseconds(1))
        return false;
    if (!row.hashShort || QAnyStringView(QUtf8StringView(*row.hashShort)) != QAnyStringView(file.hashShort))
        return false;
    if (row.hasJpegCompanion != file.jpegCompanionPath.has_value())
        return false;
    if (file.jpegCompanionPath) {
        if (!row.jpegCompanionPath || *row.jpegCompanionPath != file.jpegCompanionPath->native())
            return false;
    } else if (row.jpegCompanionPath) {
        return false;
    }
    return row.status != toString(ImageStatus::missing) && row.status != toString(ImageStatus::changed);
}

// Whether a stored extension is a JPEG one, lower-cased. ASCII is lower-cased
// by hand: no other character lower-cases to a letter of "jpg" or "jpeg", and
// this runs for every photograph of a shoot.
bool isJPEGExtension(std::string_view extension)
{
    if (std::all_of(extension.begin(), extension.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        if (extension.size() != 3 && extension.size() != 4)
            return false;
        char lowered[4];
        for (std::size_t i = 0; i < extension.size(); ++i) {
            const char c = extension[i];
            lowered[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        }
        const std::string_view text(lowered, extension.size());
        return text == "jpg" || text == "jpeg";
    }
    return supportedJPEGExtensions().contains(
        QString::fromUtf8(extension.data(), static_cast<qsizetype>(extension.size())).toLower());
}

// The catalogue read, queued on the catalogue's own thread while the walk runs
// on the calling thread; the two only meet once the walk needs the catalogue.
// Called on the catalogue's own thread, the read is made (and refused) there,
// as a plain read would be; with few files to open, it is made before the
// walk, which may need them all.
class PendingRead {
public:
    using Result = std::expected<ProjectImages, AppDatabaseError>;

    PendingRead(AppDatabase &database, const std::string &projectID)
    {
        const auto read = [projectID](CatalogueConnection &db) { return fetchPreviewsByImage(db, projectID); };
        if (!database.dbWriter().isWriterThread() && !ScanWalk::descriptorsAreScarce())
            m_future = database.dbWriter().readAsync(read);
        else
            m_value.emplace(database.dbWriter().read(read));
    }
    ~PendingRead()
    {
        // The queued read holds nothing of ours; waiting keeps its result from
        // being freed on the catalogue's thread after the check has gone.
        if (!m_value)
            m_future.waitForFinished();
    }
    PendingRead(const PendingRead &) = delete;
    PendingRead &operator=(const PendingRead &) = delete;

    bool isDone() const { return m_value || m_future.isFinished(); }

    Result &result()
    {
        if (!m_value)
            m_value.emplace(m_future.takeResult());
        return *m_value;
    }

    // The read has ended the check before the folder matters: it failed, or
    // the project has no images.
    bool endsTheCheck() { return !result() || result()->images.empty(); }

private:
    QFuture<Result> m_future;
    std::optional<Result> m_value;
};

// What a check works with: a row and a listing for every photograph of the
// shoot. Freeing them takes a while, so the caller has it done elsewhere.
struct CheckData {
    std::optional<PendingRead> read;
    std::optional<std::expected<ScanResult, FileScannerError>> scanned;
    QSet<QString> ownJPEGs;
    std::unordered_map<std::string_view, std::size_t> byPath;
    std::vector<std::size_t> firstWithPath;
};

[[nodiscard]] std::expected<ProjectReadiness, ReadinessError> check(CheckData &data, const std::filesystem::path &root,
                                                                    const ProjectRecord &project, AppDatabase &database,
                                                                    const OpenProgress &progress,
                                                                    const CancelToken &cancel)
{
    const auto cancelled = [&] { return cancel.isCancelled(); };
    const auto reportUpdate = [&](ProjectOpenStage stage, qint64 completed, std::optional<qint64> total, QString path) {
        if (progress)
            progress(ProjectOpenUpdate{stage, completed, total, std::move(path)});
    };

    // The catalogue is read while the folder is walked, yet everything the
    // caller sees comes in the order of a read followed by a walk: the
    // walk's reports wait until the read has found images (none are made
    // when it fails or finds none, and the walk is then given up), and the
    // pairing waits for the photographs' own JPEGs.
    PendingRead &read = data.read.emplace(database, project.id);
    bool readAccepted = false;
    std::vector<std::pair<QString, qint64>> heldReports;
    const auto acceptRead = [&] {
        if (readAccepted)
            return;
        readAccepted = true;
        reportUpdate(ProjectOpenStage::sources, 0, std::nullopt, QString());
        for (auto &[name, found] : heldReports)
            reportUpdate(ProjectOpenStage::sources, found, std::nullopt, std::move(name));
        heldReports.clear();
    };
    // True once the read has ended the check; accepts a read that has not.
    const auto readEndsTheCheck = [&] {
        if (readAccepted || !read.isDone())
            return false;
        if (read.endsTheCheck())
            return true;
        if (!cancelled())
            acceptRead();
        return false;
    };

    // JPEGs catalogued as photographs of their own must not be taken as a
    // RAW file's companion, or every one of them would read as missing.
    QSet<QString> &ownJPEGs = data.ownJPEGs;
    const auto ownJPEGsOnceRead = [&]() -> const QSet<QString> & {
        if (!read.endsTheCheck()) {
            for (const ImageRecord &image : read.result()->images)
                if (isJPEGExtension(image.fileExtension))
                    ownJPEGs.insert(QString::fromStdString(image.relativePath));
        }
        return ownJPEGs;
    };

    FileScanner::Progress walkProgress;
    if (progress) {
        walkProgress = [&](const QString &name, qint64 found) {
            if (!readAccepted)
                // Called for its acceptance of a finished read; the walk asks again below.
                (void)readEndsTheCheck();
            if (readAccepted)
                reportUpdate(ProjectOpenStage::sources, found, std::nullopt, name);
            else
                heldReports.emplace_back(name, found);
        };
    }
    auto &scanned = data.scanned.emplace(
        ScanWalk::scan(root, ownJPEGsOnceRead, walkProgress, [&] { return cancelled() || readEndsTheCheck(); }));

    if (!read.result())
        return std::unexpected(read.result().error());
    const std::vector<ImageRecord> &images = read.result()->images;
    if (images.empty())
        return ProjectReadiness{WorkflowStep::scan, std::nullopt};

    if (cancelled())
        return std::unexpected(OperationCancelled{});
    acceptRead();

    if (!scanned) {
        if (cancelled())
            return std::unexpected(OperationCancelled{});
        return ProjectReadiness{WorkflowStep::scan,
                                QStringLiteral("Your saved work is intact, but this folder could not be verified: ")
                                    + endedSentence(scanned.error().message())
                                    + QStringLiteral(" Re-scan when the folder is available.")};
    }
    if (!scanned->sawEverything())
        return ProjectReadiness{WorkflowStep::scan,
                                QStringLiteral("Some folders could not be checked. Re-scan to review the issues "
                                               "before continuing. Your saved ratings have not changed.")};

    // Relative paths are unique in a project; should two images share one,
    // both count as found when a file has it, as a set of found paths would.
    std::unordered_map<std::string_view, std::size_t> &byPath = data.byPath;
    byPath.reserve(images.size());
    std::vector<std::size_t> &firstWithPath = data.firstWithPath;
    firstWithPath.resize(images.size());
    for (std::size_t i = 0; i < images.size(); ++i)
        firstWithPath[i] = byPath.emplace(images[i].relativePath, i).first->second;

    qint64 newCount = 0;
    qint64 changedCount = 0;
    std::vector<bool> discovered(images.size(), false);
    for (const DiscoveredFile &file : scanned->files) {
        if (cancelled())
            return std::unexpected(OperationCancelled{});
        const QByteArray relative = file.relativePath.toUtf8();
        const auto found =
            byPath.find(std::string_view(relative.constData(), static_cast<std::size_t>(relative.size())));
        if (found == byPath.end()) {
            ++newCount;
            continue;
        }
        if (!isUnchanged(images[found->second], file))
            ++changedCount;
        discovered[found->second] = true;
    }
    qint64 missingCount = 0;
    // The links that keep missing photographs out of reach, each named once.
    std::vector<std::filesystem::path> links;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (discovered[firstWithPath[i]])
            continue;
        ++missingCount;
        if (auto link = ProjectPaths::linkOnTheWay(QString::fromStdString(images[i].relativePath), root);
            link && std::find(links.begin(), links.end(), *link) == links.end())
            links.push_back(std::move(*link));
    }
    if (newCount + changedCount + missingCount > 0) {
        QString message = QStringLiteral("Since your last scan: %1 new, %2 changed and %3 missing photographs. "
                                         "Re-scan to update the catalogue; your saved ratings are preserved.")
                              .arg(newCount)
                              .arg(changedCount)
                              .arg(missingCount);
        if (!links.empty())
            message += QLatin1Char(' ') + ProjectPaths::linkedFoldersSentence(links, root);
        return ProjectReadiness{WorkflowStep::scan, std::move(message)};
    }

    const ProjectImages &catalogue = *read.result();
    const auto total = static_cast<qint64>(images.size());
    reportUpdate(ProjectOpenStage::previews, 0, total, QString());
    const bool nativeWanted = project.previewNativeLongEdge >= 1;
    qint64 needingPreviews = 0;
    qint64 index = 0;
    for (const ImageRecord &image : images) {
        if (cancelled())
            return std::unexpected(OperationCancelled{});
        const auto found = catalogue.previewsByImage.find(image.id);
        const PreviewRecord *preview = found == catalogue.previewsByImage.end() ? nullptr : &found->second;
        bool usable = tierIsUsable(preview, fullTier, root) && tierIsUsable(preview, compareTier, root);
        if (usable && nativeWanted && !isJPEGExtension(image.fileExtension))
            usable = tierIsUsable(preview, nativeTier, root);
        if (!usable)
            ++needingPreviews;
        ++index;
        if (progress)
            reportUpdate(ProjectOpenStage::previews, index, total, QString::fromStdString(image.relativePath));
    }
    if (cancelled())
        return std::unexpected(OperationCancelled{});

    if (needingPreviews == 0)
        return ProjectReadiness{WorkflowStep::cull, std::nullopt};
    const QString phrase = needingPreviews == 1 ? QStringLiteral("1 photograph needs")
                                                : QStringLiteral("%1 photographs need").arg(needingPreviews);
    return ProjectReadiness{WorkflowStep::generate,
                            QStringLiteral("Your catalogue is up to date. ") + phrase
                                + QStringLiteral(" previews generated or repaired. Existing ratings and finished "
                                                 "previews are preserved.")};
}

[[nodiscard]] std::expected<ProjectReadiness, ReadinessError>
checkAndRelease(const std::filesystem::path &root, const ProjectRecord &project, AppDatabase &database,
                const OpenProgress &progress, const CancelToken &cancel)
{
    auto data = std::make_shared<CheckData>();
    auto result = check(*data, root, project, database, progress, cancel);
    // Tens of thousands of strings are freed on a pool thread, not while the
    // photographer waits for the shoot to open.
    QThreadPool::globalInstance()->start([data = std::move(data)]() mutable { data.reset(); });
    return result;
}

} // namespace

std::expected<ProjectReadiness, ReadinessError> readiness(const std::filesystem::path &root,
                                                          const ProjectRecord &project, AppDatabase &database,
                                                          const CancelToken &cancel)
{
    return checkAndRelease(root, project, database, {}, cancel);
}

std::expected<ProjectReadiness, ReadinessError>
readinessWithProgress(const std::filesystem::path &root, const ProjectRecord &project, AppDatabase &database,
                      const OpenProgress &progress, const CancelToken &cancel)
{
    return checkAndRelease(root, project, database, progress, cancel);
}

} // namespace quillmere::ProjectService
