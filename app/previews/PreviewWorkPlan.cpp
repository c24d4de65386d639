// Deciding what a run must make, and processing it a photograph or two at a time.

#include "previews/PreviewWorkPlan.h"
#include "previews/PreviewImageProcessing.h"

#include "catalogue/ImageQueries.h"
#include "catalogue/PreviewQueries.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/Timestamp.h"
#include "files/ProjectPaths.h"
#include "imaging/AreaResampler.h"
#include "imaging/JPEGFiles.h"
#include "platform/UsableCPUs.h"
#include "platform/WorkPool.h"
#include "scanning/FileScanner.h"

#include <QScopeGuard>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillmere {

namespace {

// The most a run keeps between photographs: what two photographs in flight
// use of big images and scratch memory at once, with room for their sizes
// to differ.
constexpr std::size_t keptImageBytes = std::size_t{256} << 20;

} // namespace

bool PreviewPlan::tierIsUsable(const std::optional<std::string> &status, const std::optional<std::string> &path,
                               const std::filesystem::path &tierFolder, const ShootRoot &root)
{
    if (!status || *status != PreviewTierStatus::ready)
        return false;
    if (!path || path->empty())
        return false;
    const std::filesystem::path file(*path);
    if (!ProjectPaths::requireInsideRoot(file, tierFolder)
        || !ProjectPaths::rejectSymlinkedComponents(tierFolder, file))
        return false;
    if (!ProjectPaths::requireInsideRoot(file, root.path())
        || !ProjectPaths::rejectSymlinkedComponents(root.path(), file))
        return false;
    return JPEGFiles::verifyJPEG(root, file);
}

std::expected<PreviewWorkPlan, PreviewPlan::PlanError>
PreviewPlan::makeWorkPlan(AppDatabase &database, const std::string &projectID, const CancelToken &cancelToken,
                          const std::filesystem::path &fullFolder, const ShootRoot &root,
                          const std::filesystem::path &compareFolder, bool nativeEnabled,
                          const std::filesystem::path &nativeFolder)
{
    struct Rows {
        std::vector<ImageRecord> images;
        std::map<std::string, PreviewRecord> previews;
    };
    // One read takes every row the plan needs; the preview files are then
    // checked outside it, so other catalogue work never waits for decodes.
    auto rows = database.dbWriter().read([&](CatalogueConnection &db) -> std::expected<Rows, AppDatabaseError> {
        Rows r;
        auto images = ImageQueries::fetchForProjectByPath(db, projectID);
        if (!images)
            return std::unexpected(images.error());
        r.images = std::move(*images);
        auto previews = PreviewQueries::fetchForProject(db, projectID);
        if (!previews)
            return std::unexpected(previews.error());
        for (PreviewRecord &preview : *previews)
            r.previews.emplace(preview.imageID, std::move(preview));
        return r;
    });
    if (!rows)
        return std::unexpected(PlanError(rows.error()));

    PreviewWorkPlan plan;
    plan.catalogueCount = int(rows->images.size());
    for (ImageRecord &image : rows->images) {
        if (image.status == toString(ImageStatus::missing))
            continue;
        if (cancelToken.isCancelled())
            return std::unexpected(PlanError(PreviewProcessingError::cancelled));
        ++plan.availableSourceCount;
        const auto found = rows->previews.find(image.id);
        const PreviewRecord *preview = found == rows->previews.end() ? nullptr : &found->second;
        const auto usable = [&](const std::string PreviewRecord::*status,
                                const std::optional<std::string> PreviewRecord::*path,
                                const std::filesystem::path &folder) {
            return preview && tierIsUsable(preview->*status, preview->*path, folder, root);
        };
        PreviewWorkItem item;
        item.needsFull = !usable(&PreviewRecord::fullStatus, &PreviewRecord::fullPreviewPath, fullFolder);
        item.needsCompare = !usable(&PreviewRecord::compareStatus, &PreviewRecord::comparePreviewPath, compareFolder);
        const QString extension = QString::fromStdString(image.fileExtension).toLower();
        if (!nativeEnabled || supportedJPEGExtensions().contains(extension))
            item.needsNative = false;
        else
            item.needsNative = !usable(&PreviewRecord::nativeStatus, &PreviewRecord::nativePreviewPath, nativeFolder);
        if (!item.needsFull || !item.needsCompare)
            ++plan.usablePreviewCount;
        if (item.needsFull || item.needsCompare || item.needsNative) {
            item.image = std::move(image);
            plan.items.push_back(std::move(item));
        }
    }
    return plan;
}

PreviewOutcome PreviewPlan::itemTask(const PreviewWorkItem &item, const PreviewRunContext &context,
                                     const std::function<bool()> &jobCancelled)
{
    const auto stopped = [&] { return context.cancelToken->isCancelled() || (jobCancelled && jobCancelled()); };
    if (!context.pause->enter(stopped))
        return PreviewOutcome::cancelled(item.image);
    const auto done = qScopeGuard([&] { context.pause->leave(); });
    return PreviewImageProcessing::processImage(item, context);
}

PreviewCounts PreviewPlan::processPlan(const std::vector<PreviewWorkItem> &items, const PreviewRunContext &context,
                                       int width, std::chrono::steady_clock::time_point processingStart,
                                       PreviewProgressReporter *reporter, const ProgressSink &report)
{
    // Photograph after photograph decodes and resizes to the same few sizes:
    // their big images' memory goes from one to the next instead of being
    // faulted in and zeroed anew, and is given up when the run ends.
    const ImageMemoryReuse reuse(keptImageBytes);
    // One thread a core for the pieces of both photographs in flight: what
    // one leaves idle, the other takes. The earlier photograph's pieces go
    // first: it is the one nearer its end, which lets the next one start.
    WorkPool pool(usableCPUCount());
    return drivePlan(items, *context.cancelToken, width, processingStart, reporter, report,
                     [&context, &pool, &items](const PreviewWorkItem &item, const std::function<bool()> &jobCancelled) {
                         const WorkPool::Use use(&pool, static_cast<std::uint64_t>(&item - items.data()));
                         return itemTask(item, context, jobCancelled);
                     });
}

PreviewCounts PreviewPlan::drivePlan(const std::vector<PreviewWorkItem> &items, const CancelToken &cancelToken,
                                     int width, std::chrono::steady_clock::time_point processingStart,
                                     PreviewProgressReporter *reporter, const ProgressSink &report,
                                     const ItemWork &work)
{
    PreviewCounts counts;
    const int total = int(items.size());
    width = std::clamp(width, 1, 2);

    std::mutex mutex;
    std::condition_variable itemAdded;
    std::condition_variable finishedOne;
    std::deque<const PreviewWorkItem *> added; // started by the driver, not yet taken by a thread
    std::deque<PreviewOutcome> finished;
    bool closing = false;
    std::atomic_bool groupCancelled = false;
    const std::function<bool()> jobCancelled = [&groupCancelled] { return groupCancelled.load(); };

    // Each thread takes the items the driver adds, one at a time, until the
    // driver closes the group.
    const auto serve = [&] {
        for (;;) {
            const PreviewWorkItem *item = nullptr;
            {
                std::unique_lock lock(mutex);
                itemAdded.wait(lock, [&] { return closing || !added.empty(); });
                if (added.empty())
                    return;
                item = added.front();
                added.pop_front();
            }
            PreviewOutcome outcome = work(*item, jobCancelled);
            std::lock_guard lock(mutex);
            finished.push_back(std::move(outcome));
            finishedOne.notify_one();
        }
    };
    std::vector<std::thread> threads;
    // Whatever way the driver leaves, its threads are stopped and joined.
    const auto closeGroup = qScopeGuard([&] {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        groupCancelled = true;
        itemAdded.notify_all();
        for (std::thread &thread : threads)
            thread.join();
    });
    // The threads are made once for the run, never one per item: a big
    // shoot would ask for more threads than the system gives.
    try {
        while (int(threads.size()) < std::min(width, total))
            threads.emplace_back(serve);
    } catch (const std::system_error &) {
        // Fewer threads than asked: fewer items at once, or none but this one.
    }
    const int inParallel = std::max(1, int(threads.size()));

    int inFlight = 0;
    std::size_t next = 0;
    const auto addItemTask = [&](const PreviewWorkItem &item) {
        ++inFlight;
        if (threads.empty()) {
            PreviewOutcome outcome = work(item, jobCancelled);
            std::lock_guard lock(mutex);
            finished.push_back(std::move(outcome));
            return;
        }
        {
            std::lock_guard lock(mutex);
            added.push_back(&item);
        }
        itemAdded.notify_one();
    };

    while (next < items.size() && inFlight < inParallel)
        addItemTask(items[next++]);

    while (inFlight > 0) {
        PreviewOutcome outcome;
        {
            std::unique_lock lock(mutex);
            finishedOne.wait(lock, [&] { return !finished.empty(); });
            outcome = std::move(finished.front());
            finished.pop_front();
        }
        --inFlight;
        counts.add(outcome);

        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - processingStart).count();
        const int completed = counts.done + counts.failed;
        const double rate = elapsed > 0 ? completed / elapsed : 0;
        const bool shouldReport = !reporter || reporter->admit(counts.done, counts.failed, total);
        if (shouldReport && report)
            report(counts.done, counts.failed, total, QString::fromStdString(outcome.filename), rate);

        if (cancelToken.isCancelled())
            groupCancelled = true;
        else if (next < items.size())
            addItemTask(items[next++]);
    }
    return counts;
}

} // namespace quillmere
