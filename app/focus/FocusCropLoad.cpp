// The focus monitor's detail crop: cut from the largest usable preview (or
// the photograph's own file), stored through a verified stage file, and
// returned with the focus facts.

#include "catalogue/AppDatabase.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RecordStore.h"
#include "catalogue/ValueSets.h"
#include "culling/ImageCache.h"
#include "files/CancelToken.h"
#include "files/ProjectPaths.h"
#include "files/ShootRoot.h"
#include "focus/FocusService.h"
#include "imaging/ImageDecoding.h"
#include "imaging/ImageMetadata.h"
#include "imaging/JPEGFiles.h"
#include "previews/TIFFEmbeddedPreview.h"

#include <QUuid>

#include <stdio.h>

#include <map>

namespace quillmere {

namespace {

const QString noUsablePreview = QStringLiteral("No usable preview. Generate previews and try again.");
const QString couldNotSave = QStringLiteral("Could not save the focus preview.");

// Inside the folder and the shoot, with no link on the way below either.
bool passesPathChecks(const std::filesystem::path &file, const std::filesystem::path &folder,
                      const std::filesystem::path &root)
{
    return ProjectPaths::requireInsideRoot(file, folder) && ProjectPaths::rejectSymlinkedComponents(folder, file)
        && ProjectPaths::requireInsideRoot(file, root) && ProjectPaths::rejectSymlinkedComponents(root, file);
}

// Ties a storage tier to the PreviewRecord members holding its path and status, so one loop can
// treat the three tiers alike.
struct PreviewTier {
    PreviewStorageTier tier;
    std::optional<std::string> PreviewRecord::*path;
    std::string PreviewRecord::*status;
    QString label;
};

// Largest first as a rule, so native, screen, compare.
const std::array<PreviewTier, 3> &previewTiers()
{
    static const std::array<PreviewTier, 3> tiers = {
        PreviewTier{PreviewStorageTier::native, &PreviewRecord::nativePreviewPath, &PreviewRecord::nativeStatus,
                    QStringLiteral("Native preview")},
        PreviewTier{PreviewStorageTier::screen, &PreviewRecord::fullPreviewPath, &PreviewRecord::fullStatus,
                    QStringLiteral("Screen preview")},
        PreviewTier{PreviewStorageTier::compare, &PreviewRecord::comparePreviewPath, &PreviewRecord::compareStatus,
                    QStringLiteral("Compare preview")},
    };
    return tiers;
}

} // namespace

// Resolves the focus facts first, then adds a crop if one can be made. Every return after that
// hands back the facts gathered so far, and cropPath is filled only at the very end, so a caller
// must expect a result without a crop and often without an error text.
FocusService::FocusCropLoad FocusService::loadFocusCrop(const ImageRecord &image, const std::filesystem::path &root,
                                                        const std::string &projectID, AppDatabase &database,
                                                        const CancelToken *cancelToken)
{
    const CatalogueWorkTicket operation = m_gate.tryBegin(WorkKind::focus);
    if (!operation)
        return {std::nullopt, Resolved::cancelled()};
    // Asked again after the slow steps, because the caller may cancel or the ticket may stop being
    // current at any moment. A stale run returns without setting an error.
    const auto stale = [&] { return (cancelToken && cancelToken->isCancelled()) || !operation.isCurrent(); };

    FocusCropLoad load{std::nullopt, resolveFocus(image, root, database, operation, cancelToken)};
    // A reference into load, so whatever is written through it is part of each later return.
    Resolved &working = load.resolved;
    if (stale())
        return load;

    const std::filesystem::path cropFile = focusCropPath(root, projectID, image);
    const std::filesystem::path cropFolder = ProjectPaths::previewTierFolderPath(root, PreviewStorageTier::focus);
    if (!passesPathChecks(cropFile, cropFolder, root))
        return load;

    auto shoot = ShootRoot::open(root);
    if (!shoot)
        return load;
    const std::filesystem::path source(image.sourcePath);
    const std::optional<QString> storedHash =
        image.hashShort ? std::optional<QString>(QString::fromStdString(*image.hashShort)) : std::nullopt;
    // The file on disk must still be the one the catalogue describes by size, time and hash. The
    // identity is kept to be compared again before the crop is stored.
    const auto sourceIdentity = readSourceIdentity(*shoot, source);
    if (!sourceIdentity || !sourceIdentity->matches(image.fileSize, image.modifiedAt, storedHash))
        return load;

    // A failed read is treated like a missing record: there are no candidates, and the crop comes
    // from the photograph itself.
    std::optional<PreviewRecord> preview;
    if (auto read = database.dbWriter().read(
            [&](CatalogueConnection &db) { return RecordStore::fetchOne<PreviewRecord>(db, DatabaseValue(image.id)); }))
        preview = std::move(*read);

    // labels does two jobs: it names the source of the crop, and its keys mark the paths that
    // passed the checks.
    std::map<std::string, QString> labels;
    std::vector<std::string> candidates;
    if (preview) {
        for (const PreviewTier &tier : previewTiers()) {
            const std::optional<std::string> &path = (*preview).*tier.path;
            if (!path)
                continue;
            candidates.push_back(*path);
            if ((*preview).*tier.status != PreviewTierStatus::ready)
                continue;
            if (!passesPathChecks(*path, ProjectPaths::previewTierFolderPath(root, tier.tier), root))
                continue;
            labels[*path] = tier.label;
        }
    }
    // Paths were collected before their status and location were checked, so those without a label
    // go now. A path named by two tiers stays if either of them passed, with the label of the
    // later one that did.
    std::erase_if(candidates, [&](const std::string &path) { return !labels.contains(path); });

    // This turns the focus box and not the pixels: the preview is passed to FocusCrop::make as
    // already upright. A missing orientation counts as 1, which leaves the box as recorded.
    const int orientation = static_cast<int>(image.orientation.value_or(1));
    ImageCache &cache = ImageCache::shared();
    std::optional<FocusCrop> crop;
    for (const std::string &path : cache.pathsByLargestSize(candidates, cancelToken)) {
        if (stale())
            return load;
        // The identity is read before and after the decode and cut. If the two differ, the preview
        // was replaced meanwhile, and the next candidate is tried.
        const auto before = readSourceIdentity(*shoot, path);
        if (!before)
            continue;
        // A preview already in the cache is taken without waiting for the
        // load lock, which a large decode elsewhere may hold for long; one
        // the viewer is decoding too is decoded once, under the lock.
        std::optional<QImage> decoded = cache.cachedFullImage(path);
        if (!decoded) {
            // The lock covers the decode alone and is released at the end of this block, before
            // the crop is cut.
            std::lock_guard lock(cache.loadLock());
            decoded = cache.decodeFullImage(path, cancelToken);
        }
        if (!decoded || decoded->isNull())
            continue;
        std::optional<FocusCrop> cut = FocusCrop::make(*decoded, working.region, orientation, focusCropEdge);
        if (!cut)
            continue;
        const auto after = readSourceIdentity(*shoot, path);
        if (!after || *after != *before)
            continue;
        crop = std::move(cut);
        working.cropSourceLabel = labels[path];
        break;
    }

    if (!crop) {
        // Cancelled or superseded: nothing is missing, so nothing is said.
        if (stale())
            return load;
        // Reached when no preview gave a crop. The catalogue's orientation is only a fallback
        // here, as cropFromImageFile prefers the one written in the file.
        crop = cropFromImageFile(
            *shoot, source, working.region, focusCropEdge,
            image.orientation ? std::optional<int>(static_cast<int>(*image.orientation)) : std::nullopt, cancelToken);
        working.cropSourceLabel = QStringLiteral("Source preview");
        if (!crop) {
            // Giving up because the run went stale also yields no crop, so the message is kept for
            // a real lack of pictures.
            if (!stale())
                working.cropError = noUsablePreview;
            return load;
        }
    }

    if (stale())
        return load;
    // Decoding may have taken long. If the photograph changed since its identity was first read,
    // the focus facts and the crop may no longer belong together, so nothing is stored.
    const auto sourceAgain = readSourceIdentity(*shoot, source);
    if (!sourceAgain || *sourceAgain != *sourceIdentity)
        return load;
    if (!storeFocusCrop(crop->image, cropFile, cropFolder, *shoot, operation, cancelToken)) {
        if (!stale())
            working.cropError = couldNotSave;
        return load;
    }
    // Set only once the crop is stored, so the indicator never describes a picture that was not
    // saved.
    working.cropIndicator = crop->indicator;
    if (stale())
        return load;
    // The stored file is checked under its final name, and its path is given out only if it
    // verifies.
    if (JPEGFiles::verifyJPEG(*shoot, cropFile))
        load.cropPath = cropFile;
    return load;
}

// Decodes the photograph's file at a reduced size, or takes its embedded preview, and cuts the
// crop from that. side must be positive, and the result is none when no picture can be had.
std::optional<FocusCrop> FocusService::cropFromImageFile(const ShootRoot &shoot, const std::filesystem::path &file,
                                                         const std::optional<AFRegion> &region, int side,
                                                         std::optional<int> orientation, const CancelToken *cancelToken)
{
    if (side <= 0)
        return std::nullopt;
    const int cappedSide = std::min(side, ImageLimits::maxPixelSide);
    // Larger crops ask for a picture four times their side, so that the crop remains a detail and
    // not most of the image. A side of 2000, when above focusCropEdge, asks for 8000. The capped
    // side keeps the product bounded.
    const int decodeSize = side <= focusCropEdge ? 3200 : 4 * cappedSide;
    auto opened = JPEGFiles::openSource(shoot, file, cancelToken);
    int upright = orientation.value_or(1);
    if (opened) {
        // The orientation in the file wins over the one passed in. With neither, 1 is used.
        if (auto fromFile = ImageMetadata::readSummary(*opened).orientation)
            upright = static_cast<int>(*fromFile);
    }
    // Serves both as the fallback handed to previewImage and as the only source when the file
    // could not be opened.
    const auto embedded = [&]() -> std::optional<QImage> {
        if (cancelToken)
            return TIFFEmbeddedPreview::largestImage(shoot, file, decodeSize, upright, *cancelToken);
        return TIFFEmbeddedPreview::largestImage(shoot, file, decodeSize, upright);
    };
    const std::optional<QImage> picture =
        opened ? ImageDecoding::previewImage(*opened, decodeSize, embedded) : embedded();
    if (!picture || picture->isNull())
        return std::nullopt;
    // The same orientation that the embedded preview was asked for also maps the region, so box
    // and picture agree.
    return FocusCrop::make(*picture, region, upright, cappedSide);
}

// Writes to a stage file, verifies it, and only then renames it over the crop, so a reader finds
// the old crop or the complete new one. False covers staleness as well as failure, and the caller
// tells them apart.
bool FocusService::storeFocusCrop(const QImage &crop, const std::filesystem::path &cropPath,
                                  const std::filesystem::path &cropFolder, const ShootRoot &shoot,
                                  const CatalogueWorkTicket &operation, const CancelToken *cancelToken) const
{
    const auto stale = [&] { return (cancelToken && cancelToken->isCancelled()) || !operation.isCurrent(); };
    const std::filesystem::path &root = shoot.path();
    if (stale() || !passesPathChecks(cropPath, cropFolder, root))
        return false;
    // The name for "a.jpg" is ".a.jpg.", a fresh UUID in upper case, then ".stage". The UUID keeps
    // two runs from writing to the same stage, and sharing the crop's folder keeps the rename
    // within one directory.
    const std::filesystem::path stage = cropPath.parent_path()
        / ("." + cropPath.filename().string() + "."
           + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".stage");
    if (!passesPathChecks(stage, cropFolder, root))
        return false;
    // Best effort: the failure that counts is the write that left the stage.
    const auto removeStage = [&] { (void)shoot.removeFile(stage); };
    if (!JPEGFiles::writeJPEG(crop, shoot, stage, focusCropJPEGQuality)) {
        removeStage();
        return false;
    }
    // Staleness and the crop's path are checked again because both may have changed while the
    // stage was being written.
    if (stale() || !JPEGFiles::verifyJPEG(shoot, stage) || !passesPathChecks(cropPath, cropFolder, root)) {
        removeStage();
        return false;
    }
    // The stage sits beside the crop file: one descriptor of their folder,
    // found beneath the root, serves the rename that replaces the old crop
    // or puts the first one in place.
    auto folder = shoot.openParent(stage);
    // With flags of 0, an existing crop is replaced in one step. Both names are relative to the
    // same open folder, so neither path is walked again.
    if (!folder
        || ::renameat2(folder->folder.get(), folder->name.c_str(), folder->folder.get(), cropPath.filename().c_str(), 0)
            != 0) {
        removeStage();
        return false;
    }
    // Must follow the rename: dropped earlier, the entry could be filled again from the old crop.
    ImageCache::shared().invalidate(cropPath.string());
    removeStage();
    return true;
}

} // namespace quillmere
