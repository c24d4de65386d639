#include "culling/ImageCache.h"

#include "files/CancelToken.h"
#include "imaging/ImageDecoding.h"
#include "imaging/ImageLimits.h"
#include "imaging/ImageMetadata.h"
#include "imaging/JPEGCodec.h"
#include "imaging/JPEGFiles.h"
#include "platform/UsableCPUs.h"

#include <QColorSpace>
#include <QPromise>
#include <QScopeGuard>
#include <QThread>
#include <QtConcurrent/qtconcurrenttask.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

namespace quillmere {

namespace {

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t defaultBudgetCap = 512 * MiB;
constexpr std::int64_t smallestBudget = 64 * MiB;
constexpr int onScreenPriority = 1;
constexpr int prefetchPriority = 0;

bool cancelled(const CancelToken *cancel)
{
    return cancel && cancel->isCancelled();
}

// A lock held for a whole load: waited for, or with skipIfBusy only tried.
class LoadGuard {
public:
    LoadGuard(std::mutex &lock, bool skipIfBusy) : m_lock(lock, std::defer_lock)
    {
        if (skipIfBusy)
            m_lock.try_lock();
        else
            m_lock.lock();
    }
    bool holds() const { return m_lock.owns_lock(); }

private:
    std::unique_lock<std::mutex> m_lock;
};

std::int64_t bitmapCost(const QImage &image)
{
    return 4 * static_cast<std::int64_t>(image.width()) * static_cast<std::int64_t>(image.height());
}

// The decoders' opaque RGB32 as premultiplied RGBA, converted on this
// thread: Qt's own conversion of a large image queues its pieces on the
// shared pool, where the main thread's painting would wait behind them.
QImage storedKind(QImage image)
{
    if (image.format() != QImage::Format_RGB32 || std::endian::native != std::endian::little)
        return image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (image.bits() == nullptr) // a copy that could not be made
        return {};
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // 0xffRRGGBB read as a word is, byte by byte, R G B 0xff.
            const quint32 p = row[x];
            row[x] = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
        }
    }
    image.reinterpretAsFormat(QImage::Format_RGBA8888_Premultiplied);
    return image;
}

} // namespace

ImageCache::Limits ImageCache::limitsFor(int selectionLimit, std::optional<std::int64_t> memoryBudget,
                                         std::int64_t physicalMemory)
{
    Limits limits;
    limits.selectionLimit = std::max(selectionLimit, 1);
    const std::int64_t budget = memoryBudget ? *memoryBudget : std::min(physicalMemory / 16, defaultBudgetCap);
    limits.budget = budget;
    limits.quickCost = budget < smallestBudget ? 16 * MiB : std::min(budget / 4, 48 * MiB);
    const std::int64_t m = std::max(budget, smallestBudget);
    limits.thumbnailCost = std::min(m / 4, 96 * MiB);
    limits.fullCost = m - limits.quickCost - limits.thumbnailCost;
    return limits;
}

std::int64_t ImageCache::physicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(pageSize);
}

ImageCache &ImageCache::shared()
{
    static ImageCache instance(sharedSelectionLimit);
    return instance;
}

ImageCache::ImageCache(int selectionLimit, std::optional<std::int64_t> memoryBudget)
    : m_limits(limitsFor(selectionLimit, memoryBudget, physicalMemory())),
      m_cache(static_cast<std::size_t>(m_limits.selectionLimit), m_limits.fullCost),
      m_quickCache(quickCountLimit, m_limits.quickCost), m_thumbnails(thumbnailCountLimit, m_limits.thumbnailCost),
      m_selections(static_cast<std::size_t>(m_limits.selectionLimit), 0)
{
    m_pool.setMaxThreadCount(std::clamp(usableCPUCount(), 4, 8));
    // One batch of each kind at a time is what the loupe and the grid ask for.
    m_prefetchPool.setMaxThreadCount(4);
}

ImageCache::~ImageCache()
{
    m_prefetchPool.waitForDone();
    m_pool.waitForDone();
}

std::int64_t ImageCache::imageCost(const QImage &image)
{
    const double cost = 4.0 * std::max(image.width(), 1) * std::max(image.height(), 1);
    return static_cast<std::int64_t>(std::min(cost, double(std::numeric_limits<std::int32_t>::max())));
}

std::optional<QImage> ImageCache::normalizedImage(const QImage &decoded, std::optional<int> maxPixelSize,
                                                  const CancelToken *cancel)
{
    if (cancelled(cancel) || decoded.isNull())
        return std::nullopt;
    const int w = decoded.width();
    const int h = decoded.height();
    if (!ImageLimits::withinPixelLimits(w, h))
        return std::nullopt;
    const int longEdge = std::max(w, h);
    const double target = maxPixelSize ? *maxPixelSize : longEdge;
    const double scale = std::min(target / longEdge, 1.0);
    const int newWidth = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int newHeight = std::max(1, static_cast<int>(std::lround(h * scale)));

    QImage drawn =
        (newWidth == w && newHeight == h) ? decoded : jpeg::smoothlyScaled(decoded, QSize(newWidth, newHeight));
    if (drawn.isNull())
        return std::nullopt;
    QImage bitmap = storedKind(drawn);
    if (bitmap.isNull())
        return std::nullopt;
    if (!bitmap.colorSpace().isValid())
        bitmap.setColorSpace(QColorSpace(QColorSpace::SRgb));
    if (cancelled(cancel))
        return std::nullopt;
    return bitmap;
}

// ---- Lookups ---------------------------------------------------------------

std::optional<QImage> ImageCache::cachedThumbnail(const PreviewImageRequest &request) const
{
    for (const std::string &path : request.paths) {
        if (auto image = m_thumbnails.object(path))
            return image;
    }
    return std::nullopt;
}

std::optional<QImage> ImageCache::cachedQuickImage(const PreviewImageRequest &request) const
{
    for (auto path = request.paths.rbegin(); path != request.paths.rend(); ++path) {
        if (auto image = m_quickCache.object(*path))
            return image;
    }
    return std::nullopt;
}

std::optional<QImage> ImageCache::cachedSelection(const PreviewImageRequest &request) const
{
    if (request.originalJPEG)
        return m_cache.object(request.originalJPEG->cacheKey());
    if (auto path = m_selections.object(request.cacheKey()))
        return m_cache.object(*path);
    if (request.preferLargest || request.paths.empty())
        return std::nullopt;
    return m_cache.object(request.paths.front());
}

std::optional<QImage> ImageCache::cachedImage(const PreviewImageRequest &request) const
{
    if (auto selected = cachedSelection(request))
        return selected;
    std::optional<QImage> largest;
    for (const std::string &path : request.paths) {
        auto image = m_cache.object(path);
        if (image && (!largest || bitmapCost(*image) > bitmapCost(*largest)))
            largest = std::move(image);
    }
    if (largest)
        return largest;
    return cachedQuickImage(request);
}

// ---- Decoding --------------------------------------------------------------

std::optional<QImage> ImageCache::decodeFile(const std::string &path, int maxPixelSize, const CancelToken *cancel) const
{
    auto source = JPEGFiles::openVerifiedJPEG(path, cancel);
    if (!source || cancelled(cancel))
        return std::nullopt;
    ImageSource::ThumbnailOptions options;
    options.fromImageAlways = true; // never a thumbnail embedded in the file
    if (maxPixelSize > 0)
        options.maxPixelSize = maxPixelSize;
    m_decodeCount.fetch_add(1, std::memory_order_relaxed);
    auto decoded = source->createThumbnail(0, options);
    if (!decoded || source->status() != ImageSource::Status::complete
        || source->statusAtIndex(0) != ImageSource::Status::complete)
        return std::nullopt;
    if (maxPixelSize > 0 && (decoded->width() > maxPixelSize || decoded->height() > maxPixelSize))
        return std::nullopt;
    return decoded;
}

std::optional<QImage> ImageCache::cachedFullImage(const std::string &path) const
{
    return m_cache.object(path);
}

std::optional<QImage> ImageCache::decodeFullImage(const std::string &path, const CancelToken *cancel)
{
    if (cancelled(cancel))
        return std::nullopt;
    if (auto stored = m_cache.object(path))
        return stored;
    auto decoded = decodeFile(path, 0, cancel);
    if (!decoded || !ImageLimits::withinPixelLimits(decoded->width(), decoded->height()) || cancelled(cancel))
        return std::nullopt;
    auto image = normalizedImage(*decoded, std::nullopt, cancel);
    if (!image || cancelled(cancel))
        return std::nullopt;
    m_cache.setObject(path, *image, imageCost(*image));
    return image;
}

std::optional<QImage> ImageCache::loadOriginalJPEG(const OriginalJPEGSource &source, const CancelToken *cancel)
{
    if (cancelled(cancel))
        return std::nullopt;
    auto location = source.validatedPath();
    if (!location)
        return std::nullopt;
    auto opened = JPEGFiles::openVerifiedJPEG(*location, cancel);
    if (!opened)
        return std::nullopt;
    const ImageMetadataSummary summary = ImageMetadata::readSummary(*opened);
    if (!summary.width || !summary.height)
        return std::nullopt;
    const std::int64_t longEdge = std::max(*summary.width, *summary.height);
    if (longEdge <= 0 || longEdge > ImageLimits::maxPixelSide)
        return std::nullopt;
    const int size = ImageDecoding::clampedMaxPixelSize(static_cast<int>(longEdge), *opened);
    if (size <= 0)
        return std::nullopt;
    ImageSource::ThumbnailOptions options;
    options.fromImageAlways = true;
    options.withTransform = true; // the original is shown upright
    options.maxPixelSize = size;
    auto decoded = opened->createThumbnail(0, options);
    if (!decoded || !ImageLimits::withinPixelLimits(decoded->width(), decoded->height())
        || std::int64_t(decoded->width()) * decoded->height() != *summary.width * *summary.height
        || opened->status() != ImageSource::Status::complete
        || opened->statusAtIndex(0) != ImageSource::Status::complete)
        return std::nullopt;
    auto image = normalizedImage(*decoded, std::nullopt, cancel);
    if (!image)
        return std::nullopt;
    // The original must not have changed while it was decoded.
    auto again = source.validatedPath();
    if (!again || *again != *location || cancelled(cancel))
        return std::nullopt;
    m_cache.setObject(source.cacheKey(), *image, imageCost(*image));
    return image;
}

std::vector<std::string> ImageCache::pathsByLargestSize(const std::vector<std::string> &paths,
                                                        const CancelToken *cancel) const
{
    struct Entry {
        std::string path;
        double area = 0;
        std::size_t position = 0;
    };
    std::vector<Entry> entries;
    std::set<std::string> seen;
    for (std::size_t position = 0; position < paths.size(); ++position) {
        if (cancelled(cancel))
            break;
        const std::string &path = paths[position];
        if (!seen.insert(path).second)
            continue;
        auto source = JPEGFiles::openVerifiedJPEG(path, cancel);
        if (!source)
            continue;
        const ImageMetadataSummary summary = ImageMetadata::readSummary(*source);
        if (!summary.width || !summary.height || !ImageLimits::withinPixelLimits(*summary.width, *summary.height))
            continue;
        entries.push_back({path, double(*summary.width) * double(*summary.height), position});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.area > b.area; });
    std::vector<std::string> result;
    result.reserve(entries.size());
    for (Entry &entry : entries)
        result.push_back(std::move(entry.path));
    return result;
}

// ---- Loads -----------------------------------------------------------------

std::optional<QImage> ImageCache::loadThumbnail(const PreviewImageRequest &request, bool skipIfBusy,
                                                const CancelToken *cancel)
{
    if (cancelled(cancel))
        return std::nullopt;
    if (auto found = cachedThumbnail(request))
        return found;
    LoadGuard guard(m_thumbnailLock, skipIfBusy);
    if (!guard.holds() || cancelled(cancel))
        return std::nullopt;
    if (auto found = cachedThumbnail(request))
        return found;

    // From an image already decoded, without touching the disk.
    for (const std::string &path : request.paths) {
        if (cancelled(cancel))
            return std::nullopt;
        auto source = m_cache.object(path);
        if (!source)
            source = m_quickCache.object(path);
        if (!source || source->isNull())
            continue;
        auto thumbnail = normalizedImage(*source, thumbnailPixelSize, cancel);
        if (!thumbnail)
            continue;
        if (cancelled(cancel))
            return std::nullopt;
        m_thumbnails.setObject(path, *thumbnail, bitmapCost(*thumbnail));
        return thumbnail;
    }
    for (const std::string &path : request.paths) {
        if (cancelled(cancel))
            return std::nullopt;
        auto decoded = decodeFile(path, thumbnailPixelSize, cancel);
        if (!decoded)
            continue;
        auto thumbnail = normalizedImage(*decoded, std::nullopt, cancel);
        if (!thumbnail)
            continue;
        if (cancelled(cancel))
            return std::nullopt;
        m_thumbnails.setObject(path, *thumbnail, bitmapCost(*thumbnail));
        return thumbnail;
    }
    return std::nullopt;
}

std::optional<QImage> ImageCache::loadQuickImage(const PreviewImageRequest &request, bool skipIfBusy,
                                                 const CancelToken *cancel)
{
    if (cancelled(cancel))
        return std::nullopt;
    if (auto found = cachedQuickImage(request))
        return found;
    LoadGuard guard(m_quickLock, skipIfBusy);
    if (!guard.holds())
        return std::nullopt;
    if (auto found = cachedQuickImage(request))
        return found;
    for (auto path = request.paths.rbegin(); path != request.paths.rend(); ++path) {
        if (cancelled(cancel))
            return std::nullopt;
        auto decoded = decodeFile(*path, quickPixelSize, cancel);
        if (!decoded)
            continue;
        auto quick = normalizedImage(*decoded, std::nullopt, cancel);
        if (!quick)
            continue;
        if (cancelled(cancel))
            return std::nullopt;
        m_quickCache.setObject(*path, *quick, bitmapCost(*quick));
        return quick;
    }
    return std::nullopt;
}

std::optional<QImage> ImageCache::loadImage(const PreviewImageRequest &request, bool skipIfBusy,
                                            const CancelToken *cancel)
{
    if (cancelled(cancel))
        return std::nullopt;
    if (auto found = cachedSelection(request))
        return found;
    LoadGuard guard(m_loadLock, skipIfBusy);
    if (!guard.holds() || cancelled(cancel))
        return std::nullopt;
    if (auto found = cachedSelection(request))
        return found;
    if (request.originalJPEG)
        return loadOriginalJPEG(*request.originalJPEG, cancel);

    const std::vector<std::string> candidates =
        request.preferLargest ? pathsByLargestSize(request.paths, cancel) : request.paths;
    for (const std::string &candidate : candidates) {
        if (cancelled(cancel))
            return std::nullopt;
        if (auto image = decodeFullImage(candidate, cancel)) {
            rememberSelection(request, candidate);
            return image;
        }
    }
    return std::nullopt;
}

void ImageCache::rememberSelection(const PreviewImageRequest &request, const std::string &path)
{
    std::erase(m_selectionRequests, request);
    const std::size_t left = m_selectionRequests.size();
    m_selectionRequests.push_back(request);
    if (left >= static_cast<std::size_t>(m_limits.selectionLimit)) {
        m_selections.remove(m_selectionRequests.front().cacheKey());
        m_selectionRequests.erase(m_selectionRequests.begin());
    }
    m_selections.setObject(request.cacheKey(), path);
}

// ---- Forgetting ------------------------------------------------------------

void ImageCache::invalidate(const std::string &path)
{
    std::scoped_lock order(m_loadLock, m_quickLock, m_thumbnailLock);
    m_cache.remove(path);
    m_quickCache.remove(path);
    m_thumbnails.remove(path);
    std::erase_if(m_selectionRequests, [&](const PreviewImageRequest &request) {
        if (std::find(request.paths.begin(), request.paths.end(), path) == request.paths.end())
            return false;
        m_selections.remove(request.cacheKey());
        return true;
    });
}

void ImageCache::removeAll()
{
    std::scoped_lock order(m_loadLock, m_quickLock, m_thumbnailLock);
    m_cache.removeAll();
    m_quickCache.removeAll();
    m_thumbnails.removeAll();
    m_selections.removeAll();
    m_selectionRequests.clear();
}

// ---- Background work -------------------------------------------------------

std::optional<QImage> ImageCache::load(LoadKind kind, const PreviewImageRequest &request, bool skipIfBusy,
                                       const CancelToken *cancel)
{
    switch (kind) {
    case LoadKind::image: return loadImage(request, skipIfBusy, cancel);
    case LoadKind::quickImage: return loadQuickImage(request, skipIfBusy, cancel);
    case LoadKind::thumbnail: return loadThumbnail(request, skipIfBusy, cancel);
    }
    return std::nullopt;
}

QFuture<std::optional<QImage>> ImageCache::loadInBackground(LoadKind kind, PreviewImageRequest request,
                                                            std::shared_ptr<const CancelToken> cancel, Urgency urgency)
{
    const bool forScreen = urgency == Urgency::onScreen;
    if (forScreen) {
        // Counted from now, not from when a thread takes it, so a prefetch
        // started in the same moment already holds back.
        const std::lock_guard counting(m_screenLoadsLock);
        ++m_screenLoads;
    }
    return QtConcurrent::task([this, kind, request = std::move(request), cancel, forScreen]() -> std::optional<QImage> {
               const auto done = qScopeGuard([this, forScreen] {
                   if (!forScreen)
                       return;
                   {
                       const std::lock_guard counting(m_screenLoadsLock);
                       --m_screenLoads;
                   }
                   m_screenLoadsDone.notify_all();
               });
               return load(kind, request, false, cancel.get());
           })
        .onThreadPool(m_pool)
        .withPriority(urgency == Urgency::prefetch ? prefetchPriority : onScreenPriority)
        .spawn();
}

QFuture<void> ImageCache::prefetch(LoadKind kind, std::vector<PreviewImageRequest> requests,
                                   std::shared_ptr<const CancelToken> caller, std::function<void()> afterwards)
{
    if ((caller && caller->isCancelled()) || requests.empty()) {
        QPromise<void> done;
        done.start();
        done.finish();
        return done.future();
    }
    return QtConcurrent::task([this, kind, requests = std::move(requests), caller, afterwards = std::move(afterwards)] {
               for (std::size_t position = 0; position < requests.size(); ++position) {
                   waitForScreenLoads(caller.get());
                   if (caller && caller->isCancelled())
                       return;
                   // Only the first request waits for its lock; the rest are
                   // passed over while a view's load of the same kind decodes.
                   (void)load(kind, requests[position], position > 0, caller.get());
                   QThread::yieldCurrentThread();
               }
               if (afterwards && !(caller && caller->isCancelled()))
                   afterwards();
           })
        .onThreadPool(m_prefetchPool)
        .withPriority(prefetchPriority)
        .spawn();
}

QFuture<void> ImageCache::prefetchImages(std::vector<PreviewImageRequest> requests,
                                         std::shared_ptr<const CancelToken> caller, std::function<void()> afterwards)
{
    return prefetch(LoadKind::image, std::move(requests), std::move(caller), std::move(afterwards));
}

QFuture<void> ImageCache::prefetchQuickImages(std::vector<PreviewImageRequest> requests,
                                              std::shared_ptr<const CancelToken> caller)
{
    return prefetch(LoadKind::quickImage, std::move(requests), std::move(caller));
}

QFuture<void> ImageCache::prefetchThumbnails(std::vector<PreviewImageRequest> requests,
                                             std::shared_ptr<const CancelToken> caller)
{
    return prefetch(LoadKind::thumbnail, std::move(requests), std::move(caller));
}

void ImageCache::waitForScreenLoads(const CancelToken *caller)
{
    std::unique_lock counting(m_screenLoadsLock);
    if (m_screenLoads > 0)
        m_prefetchHoldBacks.fetch_add(1, std::memory_order_relaxed);
    // Cancelling notifies nobody, so the wait looks at the token now and then.
    while (m_screenLoads > 0 && !cancelled(caller))
        m_screenLoadsDone.wait_for(counting, std::chrono::milliseconds(5));
}

void ImageCache::waitForBackgroundWork()
{
    m_prefetchPool.waitForDone();
    m_pool.waitForDone();
}

} // namespace quillmere
