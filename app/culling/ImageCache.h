#pragma once

#include "culling/KeyedStore.h"
#include "culling/PreviewImageRequest.h"

#include <QFuture>
#include <QImage>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class CancelToken;

// The process-wide store of decoded preview images, shared by every view
// that shows a photograph. Per file it keeps a full image, a quick image of
// at most 960 pixels and a thumbnail of at most 768 pixels on the long edge,
// per recently loaded request the file that gave its full image, and per
// request and drawn size its display image: the full image made exactly as
// large as a view fitting it draws it, ready to be copied to the screen. It
// decodes only whole JPEG files within the pixel limits, stores every image
// as plain 8-bit premultiplied RGBA (a reduced display image as opaque RGB32,
// the window's own format), never writes to disk and reports
// nothing: what cannot be produced is simply absent, and the next call tries
// again.
//
// Lookups never decode and never wait, so views call them while they paint.
// Each kind of load holds its own lock for the whole load, decoding
// included, so a burst of requests never decodes many large files at once;
// the three kinds run beside each other. invalidate and removeAll take all
// three locks in the fixed order full, quick, thumbnail. Every load takes a
// cancel token (null: never cancelled) and stores nothing once it is
// cancelled.
class ImageCache {
public:
    static constexpr int quickPixelSize = 960;
    static constexpr int thumbnailPixelSize = 768;
    static constexpr std::size_t quickCountLimit = 24;
    static constexpr std::size_t thumbnailCountLimit = 256;
    static constexpr int sharedSelectionLimit = 64;
    static constexpr std::size_t displayCountLimit = 24;

    struct Limits {
        std::int64_t budget = 0;
        // Full-size images of both kinds: the full images and, of those,
        // displayCost for the display images.
        std::int64_t fullCost = 0;
        std::int64_t displayCost = 0;
        std::int64_t quickCost = 0;
        std::int64_t thumbnailCost = 0;
        int selectionLimit = 1;

        friend bool operator==(const Limits &, const Limits &) = default;
    };
    // The split of a memory budget: the explicit one as given, else a
    // sixteenth of the machine's memory, at most 512 MiB.
    static Limits limitsFor(int selectionLimit, std::optional<std::int64_t> memoryBudget, std::int64_t physicalMemory);
    static std::int64_t physicalMemory();

    // The instance every view uses, made on first use with a selection limit
    // of 64 and the machine's budget, and kept for the life of the process.
    static ImageCache &shared();

    explicit ImageCache(int selectionLimit, std::optional<std::int64_t> memoryBudget = std::nullopt);
    ~ImageCache();
    ImageCache(const ImageCache &) = delete;
    ImageCache &operator=(const ImageCache &) = delete;

    const Limits &limits() const { return m_limits; }

    // Lookups: any thread, never block on a load.
    std::optional<QImage> cachedThumbnail(const PreviewImageRequest &request) const;
    // Taken from the request's last path to its first.
    std::optional<QImage> cachedQuickImage(const PreviewImageRequest &request) const;
    std::optional<QImage> cachedSelection(const PreviewImageRequest &request) const;
    // The request's selection, else the largest full image of its paths, else
    // a quick image.
    std::optional<QImage> cachedImage(const PreviewImageRequest &request) const;
    // The full image of one preview file when it is already stored.
    std::optional<QImage> cachedFullImage(const std::string &path) const;
    // What a view that fits the request's photograph into `box` device
    // pixels draws: the full image of the file a full load would choose,
    // reduced to fittedSize of its size in the box (never enlarged: a file
    // that fits whole gives its full image), opaque in the window's pixel
    // format (RGB32), so that drawing it is a plain copy of its rows.
    std::optional<QImage> cachedDisplayImage(const PreviewImageRequest &request, QSize box) const;

    // Loads: background threads only. With skipIfBusy a load whose lock is
    // held by another gives nothing at once instead of waiting.
    std::optional<QImage> loadThumbnail(const PreviewImageRequest &request, bool skipIfBusy,
                                        const CancelToken *cancel = nullptr);
    std::optional<QImage> loadQuickImage(const PreviewImageRequest &request, bool skipIfBusy,
                                         const CancelToken *cancel = nullptr);
    std::optional<QImage> loadImage(const PreviewImageRequest &request, bool skipIfBusy,
                                    const CancelToken *cancel = nullptr, int decodeThreads = 0);
    // Under loadLock, as a full load. A request with an original JPEG gives
    // the original's full image. `decodeThreads` as the image source takes
    // it (0: one a core).
    std::optional<QImage> loadDisplayImage(const PreviewImageRequest &request, QSize box, bool skipIfBusy,
                                           const CancelToken *cancel = nullptr, int decodeThreads = 0);
    // A photograph of `pixels` scaled, aspect kept, to fill `box` in one
    // direction; each side rounded, at least 1. Larger than `pixels` when
    // the box is.
    static QSize fittedSize(QSize pixels, QSize box);

    // The full image of one preview file, from the store or decoded and
    // stored. The caller holds loadLock(). A file decoded whole is stored
    // even when the caller was cancelled meanwhile (the next load of it
    // takes it then), but only given to a caller still waiting for it.
    std::optional<QImage> decodeFullImage(const std::string &path, const CancelToken *cancel = nullptr,
                                          int decodeThreads = 0);
    std::mutex &loadLock() { return m_loadLock; }

    // The measurable JPEG files among the paths, largest pixel area first
    // (equal areas in the given order); unmeasurable ones are left out.
    std::vector<std::string> pathsByLargestSize(const std::vector<std::string> &paths,
                                                const CancelToken *cancel = nullptr) const;

    // Forgets everything derived from a file that was replaced or deleted.
    // Any thread.
    void invalidate(const std::string &path);
    void removeAll();

    enum class LoadKind { image, quickImage, thumbnail, displayImage };
    // How urgently a background load is wanted: what is on screen comes
    // before what is prefetched. Prefetches hold back while an onScreen load
    // (the first image of what is shown) is underway, not for a refining one
    // (a larger image of what already shows a smaller one).
    enum class Urgency { onScreen, refining, prefetch };

    // One load on the cache's own threads. A cancelled token makes it end
    // early with nothing; it never waits for other work of the same threads.
    // `box` is the display image's (displayImage loads only).
    QFuture<std::optional<QImage>> loadInBackground(LoadKind kind, PreviewImageRequest request,
                                                    std::shared_ptr<const CancelToken> cancel,
                                                    Urgency urgency = Urgency::onScreen, QSize box = {});

    // Tries each request in order in one batch on the cache's prefetch
    // threads. The first waits for its lock; a later one only tries it and,
    // while another load holds it, is passed over and tried again, waiting
    // for the lock then, once the rest have been tried: what is shown next
    // must not wait for work the batch could have done. No request starts
    // while an onScreen load is queued or running, or the prefetch is held
    // (holdPrefetches). Decodes of a batch take one thread, so a core is
    // left to the screen. The batch stops once `caller` is cancelled; a
    // decode already running then ends and keeps its image. The future
    // finishes when the batch has stopped or tried every request.
    QFuture<void> prefetchImages(std::vector<PreviewImageRequest> requests,
                                 std::shared_ptr<const CancelToken> caller = {});
    QFuture<void> prefetchQuickImages(std::vector<PreviewImageRequest> requests,
                                      std::shared_ptr<const CancelToken> caller = {});
    QFuture<void> prefetchThumbnails(std::vector<PreviewImageRequest> requests,
                                     std::shared_ptr<const CancelToken> caller = {});
    // With firstInFull the first request's full image is loaded too, last:
    // the shown photograph's, for a zoom past fit.
    QFuture<void> prefetchDisplayImages(std::vector<PreviewImageRequest> requests, QSize box,
                                        std::shared_ptr<const CancelToken> caller = {}, bool firstInFull = false);

    // While the returned hold lives, prefetch batches start no request: a
    // view takes one from a key press until the photograph it brought is on
    // the screen, so that nothing but what is already decoding competes with
    // that frame. Any thread.
    std::shared_ptr<void> holdPrefetches();

    // Waits until no load or batch of this cache runs.
    void waitForBackgroundWork();

    // Preview files decoded so far, so that tests can tell how much work a
    // view caused.
    std::uint64_t decodeCount() const { return m_decodeCount.load(std::memory_order_relaxed); }
    // Times a prefetch batch found a load for the screen in its way and held
    // back, for the same reason.
    std::uint64_t prefetchHoldBacks() const { return m_prefetchHoldBacks.load(std::memory_order_relaxed); }
    // Requests a batch came back for after its first pass: passed over while
    // another load held their lock (or not loaded for another reason).
    std::uint64_t prefetchRetries() const { return m_prefetchRetries.load(std::memory_order_relaxed); }

    // Turns a decoded image into the stored kind, scaled down (never up) to
    // maxPixelSize on its long edge when one is given; none when cancelled
    // or outside the pixel limits.
    // Taken by value: a decoded image handed over (moved) is converted in
    // place, without a copy of its pixels.
    static std::optional<QImage> normalizedImage(QImage decoded, std::optional<int> maxPixelSize,
                                                 const CancelToken *cancel = nullptr);
    // Bytes a stored full image counts for.
    static std::int64_t imageCost(const QImage &image);

private:
    std::optional<QImage> loadOriginalJPEG(const OriginalJPEGSource &source, const CancelToken *cancel);
    std::optional<QImage> decodeFile(const std::string &path, int maxPixelSize, const CancelToken *cancel,
                                     int decodeThreads = 0) const;
    // The display image of one file for the box; the caller holds loadLock.
    std::optional<QImage> displayImageOf(const std::string &path, QSize pixels, QSize box, const CancelToken *cancel,
                                         int decodeThreads);
    void rememberSelection(const PreviewImageRequest &request, const std::string &path);
    // Waits until no load for the screen is queued or running and no hold
    // is taken, or the caller is cancelled.
    void waitForScreenLoads(const CancelToken *caller);
    QFuture<void> prefetch(LoadKind kind, std::vector<PreviewImageRequest> requests,
                           std::shared_ptr<const CancelToken> caller, QSize box = {}, bool firstInFull = false);
    // Whether the kind's image of the request is stored.
    bool loaded(LoadKind kind, const PreviewImageRequest &request, QSize box) const;
    // A load of the kind; a prefetch's decodes take one thread.
    std::optional<QImage> load(LoadKind kind, const PreviewImageRequest &request, bool skipIfBusy,
                               const CancelToken *cancel, QSize box = {}, bool ahead = false);

    Limits m_limits;
    KeyedStore<QImage> m_cache;
    KeyedStore<QImage> m_quickCache;
    std::mutex m_quickLock;
    KeyedStore<QImage> m_thumbnails;
    std::mutex m_thumbnailLock;
    KeyedStore<std::string> m_selections;
    KeyedStore<QImage> m_displays;                        // under loadLock for loads; lookups any time
    std::vector<PreviewImageRequest> m_selectionRequests; // least recently loaded first; under m_loadLock
    std::mutex m_loadLock;
    mutable std::atomic<std::uint64_t> m_decodeCount{0};
    std::atomic<std::uint64_t> m_prefetchHoldBacks{0};
    std::atomic<std::uint64_t> m_prefetchRetries{0};
    // Its own threads, so a view's load never waits behind unrelated work of
    // the global pool, and no load here waits for work queued to them.
    QThreadPool m_pool;
    // Prefetch batches run on threads of their own, so a load for the screen
    // never queues behind them. They keep the normal scheduling priority:
    // loads share one lock, and a lowered prefetch holding it through a
    // decode would hold up the screen's load of the next photograph whenever
    // other programs keep the processors busy.
    QThreadPool m_prefetchPool;
    // Loads for the screen queued or running. Prefetches hold back while
    // there are any: on a machine of two cores every decode beside the one
    // the screen waits for halves its speed.
    std::mutex m_screenLoadsLock;
    std::condition_variable m_screenLoadsDone;
    int m_screenLoads = 0;   // under m_screenLoadsLock
    int m_prefetchHolds = 0; // under m_screenLoadsLock
};

} // namespace quillmere
