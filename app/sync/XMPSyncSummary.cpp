/*
 * Counts what a sync would do for one project and writes no sidecar itself. The catalogue is read
 * first, in one pass that collects the totals, the pending records, the full image list and the
 * recorded issues. Only then is the shoot folder opened and each pending image compared with its
 * sidecar on disk. Star, pick and reject totals come from the project's rated rows, while the
 * pending counts cover only images marked dirty or failed.
 */
#include "sync/XMPSyncService.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/ImageQueries.h"
#include "catalogue/SyncStateQueries.h"
#include "files/ProjectPaths.h"
#include "metadata/XMPPacket.h"

#include <unordered_map>

namespace quillmere {

namespace {

struct SummaryInputs {
    XMPSyncSummary summary;
    std::vector<ImageRecord> pendingImages;
    std::vector<RatingRecord> pendingRatings;
    std::vector<ImageRecord> allImages;
    std::vector<XMPSyncIssue> issues;
};

// The first query that fails ends the load with its error, so a caller never sees partly filled
// inputs.
std::expected<SummaryInputs, AppDatabaseError> loadSummaryCounts(CatalogueConnection &db, const std::string &projectID)
{
    SummaryInputs inputs;
    auto total = ImageQueries::countForProject(db, projectID);
    if (!total)
        return std::unexpected(total.error());
    inputs.summary.totalImagesInProject = int(total->value_or(0));

    auto rated = SyncStateQueries::fetchRatedRatings(db, projectID);
    if (!rated)
        return std::unexpected(rated.error());
    for (const RatingRecord &row : *rated) {
        // A reject is counted here alone, whatever its stars: flag reject with rating 4 adds
        // nothing to ratedByStar. The range test below also keeps the star index within 1 to 5.
        if (row.flag == toString(FlagState::reject) || row.rating == -1) {
            ++inputs.summary.rejectedImages;
        } else if (row.rating >= 1 && row.rating <= 5) {
            ++inputs.summary.ratedImages;
            ++inputs.summary.ratedByStar[int(row.rating)];
        }
        // Picks are counted apart from the chain above, so a pick with 3 stars adds to both
        // ratedImages and pickedImages.
        if (row.flag == toString(FlagState::pick))
            ++inputs.summary.pickedImages;
    }

    const std::string_view dirty = toString(SyncStatus::dirty);
    const std::string_view failed = toString(SyncStatus::failed);
    auto images = ImageQueries::fetchWithSyncStatus(db, projectID, dirty, failed);
    if (!images)
        return std::unexpected(images.error());
    inputs.pendingImages = std::move(*images);
    auto ratings = SyncStateQueries::fetchWithSyncStatus(db, projectID, dirty, failed);
    if (!ratings)
        return std::unexpected(ratings.error());
    inputs.pendingRatings = std::move(*ratings);
    auto all = XMPSyncService::fetchProjectImages(db, projectID);
    if (!all)
        return std::unexpected(all.error());
    inputs.allImages = std::move(*all);
    auto issues = XMPSyncIssue::loadRecorded(db, projectID);
    if (!issues)
        return std::unexpected(issues.error());
    inputs.issues = std::move(*issues);
    return inputs;
}

} // namespace

// Only cancellation or a catalogue error fails the call; trouble with the folder or a single
// sidecar shows up in the counts instead.
std::expected<std::pair<XMPSyncSummary, std::vector<XMPSyncIssue>>, XMPSyncError>
XMPSyncService::computeSummary(const CatalogueWorkTicket &operation, AppDatabase &database,
                               const ProjectRecord &project, const std::filesystem::path &rootPath)
{
    if (!operation.isCurrent())
        return std::unexpected(XMPSyncCancelled{});
    auto inputs = database.dbWriter().read([&](CatalogueConnection &db) { return loadSummaryCounts(db, project.id); });
    if (!inputs)
        return std::unexpected(inputs.error());
    XMPSyncSummary &summary = inputs->summary;

    // The map points into inputs->pendingRatings, which must not be changed while it is in use. If
    // an image ID came twice, emplace would keep the first row.
    std::unordered_map<std::string, const RatingRecord *> ratingByImage;
    for (const RatingRecord &row : inputs->pendingRatings)
        ratingByImage.emplace(row.imageID, &row);
    std::vector<std::filesystem::path> sources;
    sources.reserve(inputs->allImages.size());
    for (const ImageRecord &image : inputs->allImages) {
        if (isJPEG(image))
            ++summary.jpegImageCount;
        sources.emplace_back(image.sourcePath);
    }
    // Built from all images, so a pending photograph can conflict with one that has nothing
    // pending.
    const std::set<std::string> shared = sharedSidecarKeys(inputs->allImages);
    // A shoot whose folder cannot be held leaves every sidecar unread: each
    // photograph then needs attention, as an unreadable sidecar does.
    auto root = ShootRoot::open(rootPath);
    const XMPSidecarIndex index = root ? XMPSidecarIndex::build(*root, sources) : XMPSidecarIndex();

    for (const ImageRecord &image : inputs->pendingImages) {
        // Checked per image because each may cost a file read; the counts so far are dropped.
        if (!operation.isCurrent())
            return std::unexpected(XMPSyncCancelled{});
        const auto found = ratingByImage.find(image.id);
        if (found == ratingByImage.end())
            continue;
        if (isJPEG(image)) {
            ++summary.pendingJPEGChanges;
            continue;
        }
        // From here each image lands in exactly one of conflict, update, no write or create, so
        // those four add up to pendingChanges. JPEGs have already left the loop.
        ++summary.pendingChanges;
        if (shared.contains(image.id)) {
            ++summary.sidecarConflictImages;
            continue;
        }
        const auto needsUpdate = [&summary] {
            ++summary.xmpToUpdate;
            ++summary.existingXMPBackupsToCreate;
        };
        if (!root) {
            needsUpdate();
            continue;
        }
        const std::filesystem::path source(image.sourcePath);
        const std::filesystem::path target = index.sidecarPath(*root, source);
        // The path checks come before any sidecar is read; a refusal is a
        // photograph the run will not write, so it needs attention.
        if (!ProjectPaths::requireInsideRoot(source, rootPath) || !ProjectPaths::requireInsideRoot(target, rootPath)
            || !ProjectPaths::rejectSymlinkedComponents(rootPath, target)) {
            needsUpdate();
            continue;
        }
        const int value = desiredRating(*found->second);
        if (itemExists(*root, target)) {
            auto bytes = readSidecar(*root, target);
            // A failed read, decode or parse leaves current without a value, so the sidecar counts
            // as needing an update.
            auto text = bytes ? XMPPacket::decodeUTF8(*bytes) : std::unexpected(XMPError::invalidUTF8());
            auto current = text ? XMPPacket::readRating(*text) : std::unexpected(text.error());
            // A sidecar with no rating matches a wanted 0, but one holding an explicit 0 does not
            // and counts as an update. A wanted 3 matches only a stored 3.
            const bool matches = current
                && ((!current->has_value() && value == 0)
                    || (current->has_value() && value != 0 && **current == value));
            if (matches)
                ++summary.noWriteNeeded;
            else
                needsUpdate();
        } else if (value == 0) {
            // With no sidecar and no rating to store, there is nothing to create.
            ++summary.noWriteNeeded;
        } else {
            ++summary.xmpToCreate;
        }
    }
    // The issues are those the catalogue had recorded; problems met in the loop above add none.
    return std::pair{std::move(summary), std::move(inputs->issues)};
}

} // namespace quillmere
