#include "projects/ProjectService.h"

#include "catalogue/CatalogueConnection.h"
#include "catalogue/ValueSets.h"
#include "platform/ErrorVariant.h"
#include "scanning/FileScanner.h"
#include "scanning/JPEGFiles.h"

#include <QSet>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

namespace quillmere::ProjectService {

namespace {

struct ReadinessTier {
    std::string_view folder;
    std::string PreviewRecord::*status;
    std::optional<std::string> PreviewRecord::*path;
};

constexpr ReadinessTier kFull{".Quillmere/previews/full", &PreviewRecord::fullStatus, &PreviewRecord::fullPreviewPath};
constexpr ReadinessTier kCompare{".Quillmere/previews/compare", &PreviewRecord::compareStatus,
                                 &PreviewRecord::comparePreviewPath};
constexpr ReadinessTier kNative{".Quillmere/previews/native", &PreviewRecord::nativeStatus,
                                &PreviewRecord::nativePreviewPath};

bool isJPEGExtension(const std::string &extension)
{
    return supportedJPEGExtensions().contains(QString::fromStdString(extension).toLower());
}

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
    if (!requireInsideRoot(file, folder) || !rejectSymlinkedComponents(folder, file))
        return false;
    if (!requireInsideRoot(file, root) || !rejectSymlinkedComponents(root, file))
        return false;
    return ImageProcessor::openVerifiedJPEG(file).has_value();
}

bool isUnchanged(const ImageRecord &row, const DiscoveredFile &file)
{
    if (!row.fileSize || *row.fileSize != file.fileSize)
        return false;
    if (!row.modifiedAt)
        return false;
    const auto difference = *row.modifiedAt > file.modifiedAt ? *row.modifiedAt - file.modifiedAt
                                                              : file.modifiedAt - *row.modifiedAt;
    if (difference > std::chrono::milliseconds(1))
        return false;
    if (!row.hashShort || QString::fromStdString(*row.hashShort) != file.hashShort)
        return false;
    if (row.hasJpegCompanion != file.jpegCompanionURL.has_value())
        return false;
    if (file.jpegCompanionURL) {
        if (!row.jpegCompanionPath || *row.jpegCompanionPath != file.jpegCompanionURL->native())
            return false;
    } else if (row.jpegCompanionPath) {
        return false;
    }
    return row.status != toString(ImageStatus::missing) && row.status != toString(ImageStatus::changed);
}

std::expected<ProjectReadiness, ReadinessError> check(const std::filesystem::path &root, const ProjectRecord &project,
                                                      AppDatabase &database, const OpenProgress &progress,
                                                      const CancelToken &cancel)
{
    const auto cancelled = [&] { return cancel.isCancelled(); };
    const auto reportUpdate = [&](ProjectOpenStage stage, qint64 completed, std::optional<qint64> total,
                                  QString path) {
        if (progress)
            progress(ProjectOpenUpdate{stage, completed, total, std::move(path)});
    };

    auto read = database.dbWriter().read(
        [&](CatalogueConnection &db) { return fetchPreviewsByImage(db, project.id); });
    if (!read)
        return std::unexpected(read.error());
    const std::vector<ImageRecord> &images = read->images;
    if (images.empty())
        return ProjectReadiness{WorkflowStep::scan, std::nullopt};

    if (cancelled())
        return std::unexpected(OperationCancelled{});
    reportUpdate(ProjectOpenStage::sources, 0, std::nullopt, QString());

    // JPEGs catalogued as photographs of their own must not be taken as a
    // RAW file's companion, or every one of them would read as missing.
    QSet<QString> ownJPEGs;
    for (const ImageRecord &image : images) {
        if (isJPEGExtension(image.fileExtension))
            ownJPEGs.insert(QString::fromStdString(image.relativePath));
    }

    auto scanned = FileScanner::scan(
        root, ownJPEGs,
        [&](const QString &name, qint64 found) { reportUpdate(ProjectOpenStage::sources, found, std::nullopt, name); },
        cancel);
    if (!scanned) {
        if (cancelled())
            return std::unexpected(OperationCancelled{});
        return ProjectReadiness{WorkflowStep::scan,
                                QStringLiteral("Your saved work is intact, but this folder could not be verified: ")
                                    + scanned.error().message()
                                    + QStringLiteral(" Re-scan when the folder is available.")};
    }
    if (!scanned->issues.empty())
        return ProjectReadiness{WorkflowStep::scan,
                                QStringLiteral("Some folders could not be checked. Re-scan to review the issues "
                                               "before continuing. Your saved ratings have not changed.")};

    std::unordered_map<std::string, const ImageRecord *> byPath;
    byPath.reserve(images.size());
    for (const ImageRecord &image : images)
        byPath.emplace(image.relativePath, &image);

    qint64 newCount = 0;
    qint64 changedCount = 0;
    std::unordered_set<std::string> discovered;
    discovered.reserve(scanned->files.size());
    for (const DiscoveredFile &file : scanned->files) {
        if (cancelled())
            return std::unexpected(OperationCancelled{});
        std::string relative = file.relativePath.toStdString();
        const auto found = byPath.find(relative);
        if (found == byPath.end())
            ++newCount;
        else if (!isUnchanged(*found->second, file))
            ++changedCount;
        discovered.insert(std::move(relative));
    }
    qint64 missingCount = 0;
    for (const ImageRecord &image : images) {
        if (!discovered.contains(image.relativePath))
            ++missingCount;
    }
    if (newCount + changedCount + missingCount > 0)
        return ProjectReadiness{WorkflowStep::scan,
                                QStringLiteral("Since your last scan: %1 new, %2 changed and %3 missing photographs. "
                                               "Re-scan to update the catalogue; your saved ratings are preserved.")
                                    .arg(newCount)
                                    .arg(changedCount)
                                    .arg(missingCount)};

    const auto total = static_cast<qint64>(images.size());
    reportUpdate(ProjectOpenStage::previews, 0, total, QString());
    const bool nativeWanted = project.previewNativeLongEdge >= 1;
    qint64 needingPreviews = 0;
    qint64 index = 0;
    for (const ImageRecord &image : images) {
        if (cancelled())
            return std::unexpected(OperationCancelled{});
        const auto found = read->previewsByImage.find(image.id);
        const PreviewRecord *preview = found == read->previewsByImage.end() ? nullptr : &found->second;
        bool usable = tierIsUsable(preview, kFull, root) && tierIsUsable(preview, kCompare, root);
        if (usable && nativeWanted && !isJPEGExtension(image.fileExtension))
            usable = tierIsUsable(preview, kNative, root);
        if (!usable)
            ++needingPreviews;
        reportUpdate(ProjectOpenStage::previews, ++index, total, QString::fromStdString(image.relativePath));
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

} // namespace

std::expected<ProjectReadiness, ReadinessError> readiness(const std::filesystem::path &root,
                                                          const ProjectRecord &project, AppDatabase &database,
                                                          const CancelToken &cancel)
{
    return check(root, project, database, {}, cancel);
}

std::expected<ProjectReadiness, ReadinessError> readinessWithProgress(const std::filesystem::path &root,
                                                                      const ProjectRecord &project,
                                                                      AppDatabase &database,
                                                                      const OpenProgress &progress,
                                                                      const CancelToken &cancel)
{
    return check(root, project, database, progress, cancel);
}

} // namespace quillmere::ProjectService
