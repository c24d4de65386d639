/*
 * Finds, decodes and keeps preview images in four memory stores: thumbnails, quick images, full
 * images and display images reduced to a view's box. A load looks in its store, takes the lock of
 * its kind, looks again and then decodes, so callers wanting the same photograph share one decode.
 * Full and display loads share a lock, and the file that answered a full request is remembered for
 * the next one. Forgetting takes all three locks. Background loads for the screen are counted, and
 * prefetch batches, on a pool of their own, wait before each request while that count or a hold is
 * above zero.
 */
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
#include <cstdio>
#include <limits>
#include <set>

namespace quillmere {

namespace {

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t defaultBudgetCap = 512 * MiB;
constexpr std::int64_t smallestBudget = 64 * MiB;
// A thread pool starts queued tasks of higher priority first; a task already running is not
// interrupted by one.
constexpr int onScreenPriority = 1;
constexpr int prefetchPriority = 0;

// A null token stands for a caller that cannot cancel, so every load may be called without one.
bool cancelled(const CancelToken *cancel)
{
    return cancel && cancel->isCancelled();
}

// A lock held for a whole load: waited for, or with skipIfBusy only tried.
class LoadGuard {
public:
    // The lock starts out unowned, so that a failed try leaves a guard that holds nothing and
    // releases nothing when it goes.
    LoadGuard(std::mutex &lock, bool skipIfBusy) : m_lock(lock, std::defer_lock)
    {
        if (skipIfBusy)
            m_lock.try_lock();
        else
            m_lock.lock();
    }
    // False only after a failed try; a guard that waited holds the lock until it is destroyed.
    bool holds() const { return m_lock.owns_lock(); }

private:
    std::unique_lock<std::mutex> m_lock;
};

// What one load does: the cache asked, the load lock taken (or, with
// skipIfBusy, only tried), the cache asked again for what a load that held
// the lock meanwhile made, and only then the load itself, under the lock.
template <class Cached, class Load>
std::optional<QImage> loadUnderLock(std::mutex &lock, bool skipIfBusy, const CancelToken *cancel, Cached cached,
                                    Load load)
{
    // This first look takes no load lock, so an image already stored is given at once even while
    // another thread decodes under the lock.
    if (auto found = cached())
        return found;
    LoadGuard guard(lock, skipIfBusy);
    // The token is looked at again because the wait for the lock may have lasted a whole decode,
    // long enough for the caller to move on.
    if (!guard.holds() || cancelled(cancel))
        return std::nullopt;
    if (auto found = cached())
        return found;
    return load();
}

// The first candidate, in order, that gives an image.
template <class Try>
std::optional<QImage> firstImage(const std::vector<std::string> &candidates, const CancelToken *cancel, Try tryOne)
{
    for (const std::string &candidate : candidates) {
        // Asked before each candidate, so that a decode that ended because of the cancel is not
        // taken for a bad file and followed by the next one.
        if (cancelled(cancel))
            return std::nullopt;
        if (auto image = tryOne(candidate))
            return image;
    }
    return std::nullopt;
}

// Four bytes a pixel, exact and without a cap, so that sizes can be compared with it: 300 by 200
// costs 240,000, and a null image costs 0.
std::int64_t bitmapCost(const QImage &image)
{
    return 4 * static_cast<std::int64_t>(image.width()) * static_cast<std::int64_t>(image.height());
}

// The decoders' opaque RGB32 as premultiplied RGBA, converted on this
// thread: Qt's own conversion of a large image queues its pieces on the
// shared pool, where the main thread's painting would wait behind them.
QImage storedKind(QImage image)
{
    // The loop below relies on the byte order of a little-endian word. On other machines, and for
    // other source formats, Qt converts.
    if (image.format() != QImage::Format_RGB32 || std::endian::native != std::endian::little)
        return image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    // Asking for writable bits also detaches the image from other holders of the same pixels, so
    // the swap in place below does not change their picture.
    if (image.bits() == nullptr) // a copy that could not be made
        return {};
    const int width = image.width();
    const int height = image.height();
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // 0xffRRGGBB read as a word is, byte by byte, R G B 0xff.
            const quint32 p = row[x];
            // Swaps the lowest and the third byte and sets alpha: 0xff112233 becomes 0xff332211,
            // which lies in memory as 11 22 33 ff. With full alpha, premultiplied and plain values
            // are the same.
            row[x] = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
        }
    }
    // Both formats have 32 bits a pixel, so the label alone changes here. It has to follow the
    // loop, which put the bytes in the order the new label promises.
    image.reinterpretAsFormat(QImage::Format_RGBA8888_Premultiplied);
    return image;
}

} // namespace

// Splits one budget over the stores so that the quick, thumbnail and full shares add up to it,
// with half of the full share going to display images. With 4 GiB of memory and no budget given,
// the budget is 256 MiB: 48 for quick images, 64 for thumbnails and 144 for the rest, 72 each for
// full and display images.
ImageCache::Limits ImageCache::limitsFor(int selectionLimit, std::optional<std::int64_t> memoryBudget,
                                         std::int64_t physicalMemory)
{
    Limits limits;
    // At least one, because rememberSelection drops the oldest request when the list is full and
    // must not drop the one it has just added.
    limits.selectionLimit = std::max(selectionLimit, 1);
    const std::int64_t budget = memoryBudget ? *memoryBudget : std::min(physicalMemory / 16, defaultBudgetCap);
    limits.budget = budget;
    limits.quickCost = budget < smallestBudget ? 16 * MiB : std::min(budget / 4, 48 * MiB);
    // A budget under 64 MiB is split as if it were 64: 16 for quick images, 16 for thumbnails and
    // 32 for the rest. limits.budget still reports the number given.
    const std::int64_t m = std::max(budget, smallestBudget);
    limits.thumbnailCost = std::min(m / 4, 96 * MiB);
    limits.fullCost = m - limits.quickCost - limits.thumbnailCost;
    // Browsing at fit fills only the display images; the full images serve
    // zoomed views, compare tiles and focus crops.
    limits.displayCost = limits.fullCost / 2;
    return limits;
}

std::int64_t ImageCache::physicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf answers -1 for what it cannot tell. The 0 returned then makes a budget of 0 in
    // limitsFor, which ends in the smallest split.
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(pageSize);
}

ImageCache &ImageCache::shared()
{
    // Made on the first call, once even if several threads make it together, and destroyed at
    // program exit, where the destructor waits for work still running.
    static ImageCache instance(sharedSelectionLimit);
    return instance;
}

// The stores take their sizes from m_limits, so it has to be initialised before them. The full
// images get what the display images leave of their common share.
ImageCache::ImageCache(int selectionLimit, std::optional<std::int64_t> memoryBudget)
    : m_limits(limitsFor(selectionLimit, memoryBudget, physicalMemory())),
      m_cache(static_cast<std::size_t>(m_limits.selectionLimit), m_limits.fullCost - m_limits.displayCost),
      m_quickCache(quickCountLimit, m_limits.quickCost), m_thumbnails(thumbnailCountLimit, m_limits.thumbnailCost),
      m_selections(static_cast<std::size_t>(m_limits.selectionLimit), 0),
      m_displays(displayCountLimit, m_limits.displayCost)
{
    // Between 4 and 8 threads whatever the machine has: 2 cores give 4, 16 give 8. More threads
    // than cores do little harm here, as loads of one kind wait for each other's lock.
    m_pool.setMaxThreadCount(std::clamp(usableCPUCount(), 4, 8));
    // Batches run side by side on all cores but one, which is left to the
    // screen: on two cores they run one after another.
    m_prefetchPool.setMaxThreadCount(std::clamp(usableCPUCount() - 1, 1, 4));
}

// The tasks of both pools hold a bare pointer to this cache, so they must end before its members
// go. A prefetch held back by a handle of holdPrefetches would keep this waiting, so handles have
// to be released first.
ImageCache::~ImageCache()
{
    m_prefetchPool.waitForDone();
    m_pool.waitForDone();
}

std::int64_t ImageCache::imageCost(const QImage &image)
{
    // Computed in floating point so that the product cannot overflow, then capped at the largest
    // 32-bit number. An image of 6000 by 4000 costs 96,000,000; a null one counts as one pixel and
    // costs 4.
    const double cost = 4.0 * std::max(image.width(), 1) * std::max(image.height(), 1);
    return static_cast<std::int64_t>(std::min(cost, double(std::numeric_limits<std::int32_t>::max())));
}

// Gives the image in the form the stores keep: within the pixel limits, no longer than
// maxPixelSize on its long edge, premultiplied RGBA and with a colour space. None on cancel or
// when any step fails.
std::optional<QImage> ImageCache::normalizedImage(QImage decoded, std::optional<int> maxPixelSize,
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
    // Capped at 1, so a small image is not enlarged. For 6000 by 4000 and a limit of 300 the scale
    // is 0.05, which gives 300 by 200.
    const double scale = std::min(target / longEdge, 1.0);
    // A very long, narrow image could round to no width or height: 10000 by 10 at a limit of 300
    // gives 0.3 for the short side, which is raised to 1.
    const int newWidth = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int newHeight = std::max(1, static_cast<int>(std::lround(h * scale)));

    QImage drawn = (newWidth == w && newHeight == h) ? std::move(decoded)
                                                     : jpeg::smoothlyScaled(decoded, QSize(newWidth, newHeight));
    if (drawn.isNull())
        return std::nullopt;
    QImage bitmap = storedKind(std::move(drawn));
    if (bitmap.isNull())
        return std::nullopt;
    // An image without a usable colour space is labelled sRGB; its pixel values stay as they are.
    if (!bitmap.colorSpace().isValid())
        bitmap.setColorSpace(QColorSpace(QColorSpace::SRgb));
    if (cancelled(cancel))
        return std::nullopt;
    return bitmap;
}

// ---- Lookups ---------------------------------------------------------------

std::optional<QImage> ImageCache::cachedThumbnail(const PreviewImageRequest &request) const
{
    // A thumbnail of any of the paths will do, and the earliest path in the request wins.
    for (const std::string &path : request.paths)
        if (auto image = m_thumbnails.object(path))
            return image;
    return std::nullopt;
}

std::optional<QImage> ImageCache::cachedQuickImage(const PreviewImageRequest &request) const
{
    // Searched from the last path to the first, the order in which loadQuickImage tries to decode
    // them.
    for (auto path = request.paths.rbegin(); path != request.paths.rend(); ++path)
        if (auto image = m_quickCache.object(*path))
            return image;
    return std::nullopt;
}

// The full image that a full load of this request would give, if it is in memory. loadImage takes
// it as its answer, so it must not return a lesser image in its place.
std::optional<QImage> ImageCache::cachedSelection(const PreviewImageRequest &request) const
{
    if (request.originalJPEG)
        return m_cache.object(request.originalJPEG->cacheKey());
    // A remembered path settles the matter even when its image has been dropped from the store:
    // the answer is then none and the file is decoded again, not exchanged for another path.
    if (auto path = m_selections.object(request.cacheKey()))
        return m_cache.object(*path);
    // With preferLargest, the first path need not be the largest file, and finding out means
    // reading the files, which a lookup does not do.
    if (request.preferLargest || request.paths.empty())
        return std::nullopt;
    return m_cache.object(request.paths.front());
}

// The best image in memory to show at once: the selection, else the largest full image of any
// path, else a quick image. The result can therefore be smaller than what loadImage gives later.
std::optional<QImage> ImageCache::cachedImage(const PreviewImageRequest &request) const
{
    if (auto selected = cachedSelection(request))
        return selected;
    std::optional<QImage> largest;
    for (const std::string &path : request.paths) {
        auto image = m_cache.object(path);
        // The comparison is strict, so of two images of equal size the one with the earlier path
        // stays.
        if (image && (!largest || bitmapCost(*image) > bitmapCost(*largest)))
            largest = std::move(image);
    }
    if (largest)
        return largest;
    return cachedQuickImage(request);
}

// ---- Decoding --------------------------------------------------------------

std::optional<QImage> ImageCache::decodeFile(const std::string &path, int maxPixelSize, const CancelToken *cancel,
                                             int decodeThreads) const
{
    auto source = JPEGFiles::openVerifiedJPEG(path, cancel);
    if (!source || cancelled(cancel))
        return std::nullopt;
    ImageSource::ThumbnailOptions options;
    options.fromImageAlways = true; // never a thumbnail embedded in the file
    options.decodeThreads = decodeThreads;
    if (maxPixelSize > 0)
        options.maxPixelSize = maxPixelSize;
    // Counted before the outcome is known, so a decode that fails counts too.
    m_decodeCount.fetch_add(1, std::memory_order_relaxed);
    auto decoded = source->createThumbnail(0, options);
    // Both the file and its first image must be complete, because a truncated file can still give
    // a picture with part of its rows missing.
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

// Works under m_loadLock, which loadImage and loadDisplayImage hold around it, so one file is not
// decoded twice at the same time.
std::optional<QImage> ImageCache::decodeFullImage(const std::string &path, const CancelToken *cancel, int decodeThreads)
{
    if (cancelled(cancel))
        return std::nullopt;
    // Another request may name the same file, so its image can be here although the lookup by
    // request found none.
    if (auto stored = m_cache.object(path))
        return stored;
    auto decoded = decodeFile(path, 0, cancel, decodeThreads);
    if (!decoded || !ImageLimits::withinPixelLimits(decoded->width(), decoded->height()))
        return std::nullopt;
    // Once decoded, the image is kept whoever still waits for it: a view
    // that moved on leaves it for the next one that asks.
    auto image = normalizedImage(std::move(*decoded), std::nullopt);
    if (!image)
        return std::nullopt;
    m_cache.setObject(path, *image, imageCost(*image));
    // With no image returned, loadImage does not remember this path as the request's selection,
    // though the image stays stored under the path.
    if (cancelled(cancel))
        return std::nullopt;
    return image;
}

// The largest size of the same proportions that fits the box; it exceeds the image's own size when
// the box is larger. 6000 by 4000 in 1500 by 1200 has the ratios 0.25 and 0.3, and the smaller
// gives 1500 by 1000. An empty size or box gives an empty result.
QSize ImageCache::fittedSize(QSize pixels, QSize box)
{
    if (pixels.isEmpty() || box.isEmpty())
        return {};
    const double scale =
        std::min(double(box.width()) / double(pixels.width()), double(box.height()) / double(pixels.height()));
    return QSize(std::max(1, static_cast<int>(std::lround(pixels.width() * scale))),
                 std::max(1, static_cast<int>(std::lround(pixels.height() * scale))));
}

namespace {

// The request's key with the box behind it, such as "@1500x1200". The key's own text stays
// unchanged in front, because invalidate searches it for paths.
std::string displayKey(const PreviewImageRequest &request, QSize box)
{
    char size[32];
    std::snprintf(size, sizeof size, "@%dx%d", box.width(), box.height());
    std::string key = request.cacheKey();
    key.append(size);
    return key;
}

// An image in the window's own opaque format, so that it is drawn as a copy
// of rows; the RGBA the stores keep is read as it lies, red and blue swapped
// back.
QImage opaqueForScreen(QImage image)
{
    if (image.format() == QImage::Format_RGB32)
        return image;
    if (image.format() != QImage::Format_RGBA8888_Premultiplied || std::endian::native != std::endian::little)
        return image.convertToFormat(QImage::Format_RGB32);
    // Written to a new image, since the source usually shares its pixels with a store.
    QImage opaque(image.size(), QImage::Format_RGB32);
    if (opaque.isNull())
        return {};
    const int width = image.width();
    for (int y = 0; y < image.height(); ++y) {
        const auto *from = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        auto *to = reinterpret_cast<quint32 *>(opaque.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const quint32 p = from[x]; // bytes R G B A
            // The same swap as in storedKind, which undoes itself when applied again: 0xff332211
            // becomes 0xff112233.
            to[x] = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
        }
    }
    // A new image has no colour space; without this line displayImageOf would label every
    // converted picture sRGB, whatever it was.
    opaque.setColorSpace(image.colorSpace());
    return opaque;
}

} // namespace

std::optional<QImage> ImageCache::cachedDisplayImage(const PreviewImageRequest &request, QSize box) const
{
    if (box.isEmpty())
        return std::nullopt;
    // The box is part of the key, so an image made for a box one pixel wider or narrower is not
    // found.
    return m_displays.object(displayKey(request, box));
}

// Makes the image of one file for a box, where `pixels` is the file's own size. It runs under
// m_loadLock, held by loadDisplayImage, and leaves storing the result to it.
std::optional<QImage> ImageCache::displayImageOf(const std::string &path, QSize pixels, QSize box,
                                                 const CancelToken *cancel, int decodeThreads)
{
    const QSize target = fittedSize(pixels, box);
    if (target.isEmpty())
        return std::nullopt;
    // A file that fits whole is shown as its full image.
    if (target.width() >= pixels.width() || target.height() >= pixels.height())
        return decodeFullImage(path, cancel, decodeThreads);
    QImage reduced;
    if (auto full = m_cache.object(path)) {
        // Decoded already (a zoomed view, a focus crop): reduced, not decoded.
        reduced = jpeg::smoothlyScaled(opaqueForScreen(*full), target);
    } else {
        // The codec's scaling decodes no more pixels than the reduction needs.
        auto decoded = decodeFile(path, std::max(target.width(), target.height()), cancel, decodeThreads);
        if (!decoded || decoded->isNull())
            return std::nullopt;
        // Only the long edge was asked of the decoder, so the other side may differ from the
        // target; such an image is scaled once more to the exact size.
        reduced = decoded->size() == target ? std::move(*decoded) : jpeg::smoothlyScaled(*decoded, target);
    }
    if (reduced.isNull())
        return std::nullopt;
    reduced = opaqueForScreen(std::move(reduced));
    // What is returned here has exactly the fitted size; a scaling that failed or gave another
    // size counts as no image.
    if (reduced.isNull() || reduced.size() != target)
        return std::nullopt;
    if (!reduced.colorSpace().isValid())
        reduced.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return reduced;
}

std::optional<QImage> ImageCache::loadDisplayImage(const PreviewImageRequest &request, QSize box, bool skipIfBusy,
                                                   const CancelToken *cancel, int decodeThreads)
{
    if (cancelled(cancel))
        return std::nullopt;
    // An original, or a request without a box, has no reduced form: the full image is loaded and
    // stays out of the display store.
    if (request.originalJPEG || box.isEmpty())
        return loadImage(request, skipIfBusy, cancel);
    const std::string key = displayKey(request, box);
    // The lock is the one full loads take, so displayImageOf can call decodeFullImage and the
    // remembered selections can be read without another thread changing them.
    return loadUnderLock(
        m_loadLock, skipIfBusy, cancel, [&]() -> std::optional<QImage> { return m_displays.object(key); },
        [&] {
            // The file a full load would choose: the remembered one, else by size.
            std::vector<std::string> candidates;
            // Starting with the remembered file keeps the fitted and the zoomed view on the same
            // picture. The other paths follow in case it no longer decodes, and it is not listed a
            // second time.
            if (auto selected = m_selections.object(request.cacheKey()))
                candidates.push_back(*selected);
            for (const std::string &path :
                 request.preferLargest ? pathsByLargestSize(request.paths, cancel) : request.paths)
                if (candidates.empty() || path != candidates.front())
                    candidates.push_back(path);
            return firstImage(candidates, cancel, [&](const std::string &candidate) -> std::optional<QImage> {
                auto source = JPEGFiles::openVerifiedJPEG(candidate, cancel);
                if (!source)
                    return std::nullopt;
                const ImageMetadataSummary summary = ImageMetadata::readSummary(*source);
                // The size comes from the file's metadata, before any pixel is decoded, and is
                // held to the limits before it is narrowed to int.
                if (!summary.width || !summary.height
                    || !ImageLimits::withinPixelLimits(*summary.width, *summary.height))
                    return std::nullopt;
                const QSize pixels(static_cast<int>(*summary.width), static_cast<int>(*summary.height));
                auto image = displayImageOf(candidate, pixels, box, cancel, decodeThreads);
                if (!image)
                    return std::nullopt;
                // Like a decoded full image, it is kept once made; a cancelled
                // caller gets none, and the next candidate is not tried.
                m_displays.setObject(key, *image, imageCost(*image));
                if (cancelled(cancel))
                    return std::nullopt;
                return image;
            });
        });
}

// Loads the original file itself, upright and at full size, and stores it under the source's own
// key. Unlike decodeFullImage it keeps nothing for a caller that cancelled.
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
    // Both bounds are checked before the cast to int below, so the cast cannot cut the number.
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
    // Comparing areas accepts an image turned upright, whose sides are exchanged: 6000 by 4000 and
    // 4000 by 6000 both have 24,000,000 pixels. A reduced decode of 3000 by 2000 has 6,000,000 and
    // is refused.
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
    // This check comes before the store, so a picture read from a file that was moved or replaced
    // meanwhile is not kept under the original's key.
    if (!again || *again != *location || cancelled(cancel))
        return std::nullopt;
    m_cache.setObject(source.cacheKey(), *image, imageCost(*image));
    return image;
}

// Orders the paths by pixel area from the files' metadata, without decoding. Files that do not
// open, have no size or exceed the limits are left out, so the result can be shorter than the
// input, or empty.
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
        // The list is then incomplete, which does no harm: the loads that use it look at the same
        // token before they try a candidate.
        if (cancelled(cancel))
            break;
        const std::string &path = paths[position];
        // A repeated path counts once, at its first place.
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
    // The sort is stable, so files of equal area keep the order of the request.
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
    // Thumbnails have a lock of their own, so they do not queue behind the decode of a full image.
    LoadGuard guard(m_thumbnailLock, skipIfBusy);
    if (!guard.holds() || cancelled(cancel))
        return std::nullopt;
    if (auto found = cachedThumbnail(request))
        return found;

    // From an image already decoded, without touching the disk.
    for (const std::string &path : request.paths) {
        if (cancelled(cancel))
            return std::nullopt;
        // The full image is preferred as the source, and the quick image serves when there is
        // none. Every path is tried this way before the first file is read, so a later path in
        // memory wins over an earlier one on disk.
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
        // The decode already kept to the thumbnail size, so no limit is passed; this step brings
        // the format and the colour space.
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
    // A separate lock lets a quick image appear while the full one is still being decoded. The
    // token is looked at in the loop, before each decode.
    LoadGuard guard(m_quickLock, skipIfBusy);
    if (!guard.holds())
        return std::nullopt;
    if (auto found = cachedQuickImage(request))
        return found;
    // Backwards like cachedQuickImage, so that the path decoded first is also the one found first
    // next time.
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
                                            const CancelToken *cancel, int decodeThreads)
{
    if (cancelled(cancel))
        return std::nullopt;
    return loadUnderLock(
        m_loadLock, skipIfBusy, cancel, [&] { return cachedSelection(request); },
        [&] {
            // An original is loaded from its own file alone; the request's paths are not tried
            // when that fails.
            if (request.originalJPEG)
                return loadOriginalJPEG(*request.originalJPEG, cancel);
            return firstImage(request.preferLargest ? pathsByLargestSize(request.paths, cancel) : request.paths, cancel,
                              [&](const std::string &candidate) {
                                  auto image = decodeFullImage(candidate, cancel, decodeThreads);
                                  // Remembered only after success, so the next lookup goes
                                  // straight to the file that worked, past those that failed
                                  // before it.
                                  if (image)
                                      rememberSelection(request, candidate);
                                  return image;
                              });
        });
}

// Keeps m_selectionRequests, oldest first, in step with the keys of m_selections. The list has no
// lock of its own: this runs under m_loadLock, which invalidate and removeAll take as well.
void ImageCache::rememberSelection(const PreviewImageRequest &request, const std::string &path)
{
    // An entry for the same request is taken out first, so that it moves to the end and is not
    // counted twice.
    std::erase(m_selectionRequests, request);
    const std::size_t left = m_selectionRequests.size();
    m_selectionRequests.push_back(request);
    // With a limit of 2 and A and B remembered, adding C finds 2 left and drops A. Remembering A
    // again instead finds 1 left, drops nothing and leaves B as the oldest.
    if (left >= static_cast<std::size_t>(m_limits.selectionLimit)) {
        m_selections.remove(m_selectionRequests.front().cacheKey());
        m_selectionRequests.erase(m_selectionRequests.begin());
    }
    m_selections.setObject(request.cacheKey(), path);
}

// ---- Forgetting ------------------------------------------------------------

void ImageCache::invalidate(const std::string &path)
{
    // Taking all three locks waits for the loads under way, so none that read the old file can
    // store its image after the removal. They are taken together in a way that cannot deadlock.
    // The caller may wait as long as a decode takes.
    std::scoped_lock order(m_loadLock, m_quickLock, m_thumbnailLock);
    m_cache.remove(path);
    m_quickCache.remove(path);
    m_thumbnails.remove(path);
    // A display image goes with any path of its request, as a selection
    // does: a replaced file may change which one is chosen. (A key that only
    // seems to hold the path drops an image that would have stayed good.)
    std::string segment = std::to_string(path.size());
    segment.push_back(':');
    segment.append(path);
    m_displays.removeIf([&](const std::string &key) { return key.find(segment) != std::string::npos; });
    std::erase_if(m_selectionRequests, [&](const PreviewImageRequest &request) {
        if (std::find(request.paths.begin(), request.paths.end(), path) == request.paths.end())
            return false;
        // Done while the request is still in the list, because its key is needed to find the
        // entry; the pair goes together.
        m_selections.remove(request.cacheKey());
        return true;
    });
}

void ImageCache::removeAll()
{
    // The same locks as in invalidate, so a load that began earlier does not put an image back
    // into the emptied stores.
    std::scoped_lock order(m_loadLock, m_quickLock, m_thumbnailLock);
    m_cache.removeAll();
    m_quickCache.removeAll();
    m_thumbnails.removeAll();
    m_selections.removeAll();
    m_displays.removeAll();
    m_selectionRequests.clear();
}

// ---- Background work -------------------------------------------------------

std::optional<QImage> ImageCache::load(LoadKind kind, const PreviewImageRequest &request, bool skipIfBusy,
                                       const CancelToken *cancel, QSize box, bool ahead)
{
    switch (kind) {
    // Work done ahead decodes on one thread, which leaves cores to the loads the screen waits for;
    // other loads pass 0.
    case LoadKind::image: return loadImage(request, skipIfBusy, cancel, ahead ? 1 : 0);
    case LoadKind::quickImage: return loadQuickImage(request, skipIfBusy, cancel);
    case LoadKind::thumbnail: return loadThumbnail(request, skipIfBusy, cancel);
    case LoadKind::displayImage: return loadDisplayImage(request, box, skipIfBusy, cancel, ahead ? 1 : 0);
    }
    return std::nullopt;
}

// Runs one load on the shared loading pool. It waits for the load lock, so an empty result means
// failure or a cancel, not a busy lock.
QFuture<std::optional<QImage>> ImageCache::loadInBackground(LoadKind kind, PreviewImageRequest request,
                                                            std::shared_ptr<const CancelToken> cancel, Urgency urgency,
                                                            QSize box)
{
    // Only an on-screen load holds prefetches back, while the pool priority below is raised for
    // everything that is not a prefetch.
    const bool forScreen = urgency == Urgency::onScreen;
    if (forScreen) {
        // Counted from now, not from when a thread takes it, so a prefetch
        // started in the same moment already holds back.
        const std::lock_guard counting(m_screenLoadsLock);
        ++m_screenLoads;
    }
    return QtConcurrent::task(
               [this, kind, request = std::move(request), cancel, forScreen, box]() -> std::optional<QImage> {
                   // A guard lowers the count on every way out of the task, an exception included.
                   // A count left too high would stop the prefetches for good.
                   const auto done = qScopeGuard([this, forScreen] {
                       if (!forScreen)
                           return;
                       {
                           const std::lock_guard counting(m_screenLoadsLock);
                           --m_screenLoads;
                       }
                       // Notified after the mutex is released, so that a woken prefetch does not
                       // at once wait for it again.
                       m_screenLoadsDone.notify_all();
                   });
                   return load(kind, request, false, cancel.get(), box);
               })
        .onThreadPool(m_pool)
        .withPriority(urgency == Urgency::prefetch ? prefetchPriority : onScreenPriority)
        .spawn();
}

// Runs a batch as one task, one request after another, each waiting for the screen's loads first.
// The future says only that the batch has ended; the images are found in the stores.
QFuture<void> ImageCache::prefetch(LoadKind kind, std::vector<PreviewImageRequest> requests,
                                   std::shared_ptr<const CancelToken> caller, QSize box, bool firstInFull)
{
    // A finished future lets the caller treat this like any other batch. Leaving here when there
    // are no requests also makes the use of the first request at the end valid.
    if ((caller && caller->isCancelled()) || requests.empty()) {
        QPromise<void> done;
        done.start();
        done.finish();
        return done.future();
    }
    return QtConcurrent::task([this, kind, requests = std::move(requests), caller, box, firstInFull] {
               // Only the first request waits for its lock at first; the
               // rest are passed over while another load of the same kind
               // decodes, and tried again, waiting, once the others are done.
               std::vector<std::size_t> passedOver;
               for (std::size_t position = 0; position < requests.size(); ++position) {
                   waitForScreenLoads(caller.get());
                   if (caller && caller->isCancelled())
                       return;
                   const PreviewImageRequest &request = requests[position];
                   // A decode already running when the caller is cancelled
                   // ends and keeps its image (the next batch most often
                   // wants the same photographs); only what has not started
                   // is given up.
                   const bool first = position == 0;
                   // An empty result does not tell a busy lock from a file that gave no image, so
                   // both are tried again later. What another load has stored in the meantime is
                   // not.
                   if (!load(kind, request, !first, caller.get(), box, true) && !first && !loaded(kind, request, box)) {
                       passedOver.push_back(position);
                       m_prefetchRetries.fetch_add(1, std::memory_order_relaxed);
                   }
                   QThread::yieldCurrentThread();
               }
               for (const std::size_t position : passedOver) {
                   waitForScreenLoads(caller.get());
                   if (caller && caller->isCancelled())
                       return;
                   // Loaded ahead for the cache; the caller is answered from it later.
                   (void)load(kind, requests[position], false, caller.get(), box, true);
                   QThread::yieldCurrentThread();
               }
               // The full image comes after the whole batch, so that the neighbours' images are
               // not delayed by the largest decode.
               if (firstInFull) {
                   waitForScreenLoads(caller.get());
                   (void)load(LoadKind::image, requests.front(), false, caller.get(), {}, true);
               }
           })
        .onThreadPool(m_prefetchPool)
        .withPriority(prefetchPriority)
        .spawn();
}

// Asks the store that load fills for the same kind. For full images it is the selection and not
// cachedImage, which would count a quick image as loaded.
bool ImageCache::loaded(LoadKind kind, const PreviewImageRequest &request, QSize box) const
{
    switch (kind) {
    case LoadKind::image: return cachedSelection(request).has_value();
    case LoadKind::quickImage: return cachedQuickImage(request).has_value();
    case LoadKind::thumbnail: return cachedThumbnail(request).has_value();
    case LoadKind::displayImage: return cachedDisplayImage(request, box).has_value();
    }
    return false;
}

QFuture<void> ImageCache::prefetchImages(std::vector<PreviewImageRequest> requests,
                                         std::shared_ptr<const CancelToken> caller)
{
    return prefetch(LoadKind::image, std::move(requests), std::move(caller));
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

// The box must be the one the view will ask for, since an image made for another box is stored
// under another key.
QFuture<void> ImageCache::prefetchDisplayImages(std::vector<PreviewImageRequest> requests, QSize box,
                                                std::shared_ptr<const CancelToken> caller, bool firstInFull)
{
    return prefetch(LoadKind::displayImage, std::move(requests), std::move(caller), box, firstInFull);
}

// Holds back every prefetch until the last copy of the returned handle is gone. Holds add up, so
// two views can hold at once. The handle refers to this cache and must be released before the
// cache is destroyed.
std::shared_ptr<void> ImageCache::holdPrefetches()
{
    {
        const std::lock_guard counting(m_screenLoadsLock);
        ++m_prefetchHolds;
    }
    // The deleter runs although the pointer is null. For the same reason the handle tests as
    // false, so it cannot be asked whether a hold is in force.
    return std::shared_ptr<void>(nullptr, [this](void *) {
        {
            const std::lock_guard counting(m_screenLoadsLock);
            --m_prefetchHolds;
        }
        m_screenLoadsDone.notify_all();
    });
}

// Returns when no screen load and no hold is left, or when the caller has cancelled; the batch
// looks at its token afterwards to tell which.
void ImageCache::waitForScreenLoads(const CancelToken *caller)
{
    std::unique_lock counting(m_screenLoadsLock);
    // Counted once for each wait, however often the loop below wakes up.
    if (m_screenLoads > 0 || m_prefetchHolds > 0)
        m_prefetchHoldBacks.fetch_add(1, std::memory_order_relaxed);
    // Cancelling notifies nobody, so the wait looks at the token now and then.
    while ((m_screenLoads > 0 || m_prefetchHolds > 0) && !cancelled(caller))
        m_screenLoadsDone.wait_for(counting, std::chrono::milliseconds(5));
}

// Waits for both pools to run empty. It does not return while a hold keeps an uncancelled batch
// waiting.
void ImageCache::waitForBackgroundWork()
{
    m_prefetchPool.waitForDone();
    m_pool.waitForDone();
}

} // namespace quillmere
