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
// and per recently loaded request the file that gave its full image. It
// decodes only whole JPEG files within the pixel limits, stores every image
// as plain 8-bit premultiplied RGBA, never writes to disk and reports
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

    struct Limits {
        std::int64_t budget = 0;
        std::int64_t fullCost = 0;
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

    // Loads: background threads only. With skipIfBusy a load whose lock is
    // held by another gives nothing at once instead of waiting.
    std::optional<QImage> loadThumbnail(const PreviewImageRequest &request, bool skipIfBusy,
                                        const CancelToken *cancel = nullptr);
    std::optional<QImage> loadQuickImage(const PreviewImageRequest &request, bool skipIfBusy,
                                         const CancelToken *cancel = nullptr);
    std::optional<QImage> loadImage(const PreviewImageRequest &request, bool skipIfBusy,
                                    const CancelToken *cancel = nullptr);

    // The full image of one preview file, from the store or decoded and
    // stored. The caller holds loadLock().
    std::optional<QImage> decodeFullImage(const std::string &path, const CancelToken *cancel = nullptr);
    std::mutex &loadLock() { return m_loadLock; }

    // The measurable JPEG files among the paths, largest pixel area first
    // (equal areas in the given order); unmeasurable ones are left out.
    std::vector<std::string> pathsByLargestSize(const std::vector<std::string> &paths,
                                                const CancelToken *cancel = nullptr) const;

    // Forgets everything derived from a file that was replaced or deleted.
    // Any thread.
    void invalidate(const std::string &path);
    void removeAll();

    enum class LoadKind { image, quickImage, thumbnail };
    // How urgently a background load is wanted: what is on screen comes
    // before what is prefetched. Prefetches hold back while an onScreen load
    // (the first image of what is shown) is underway, not for a refining one
    // (a larger image of what already shows a smaller one).
    enum class Urgency { onScreen, refining, prefetch };

    // One load on the cache's own threads. A cancelled token makes it end
    // early with nothing; it never waits for other work of the same threads.
    QFuture<std::optional<QImage>> loadInBackground(LoadKind kind, PreviewImageRequest request,
                                                    std::shared_ptr<const CancelToken> cancel,
                                                    Urgency urgency = Urgency::onScreen);

    // Tries each request in order in one batch on the cache's prefetch
    // threads: the first waits
    // for its lock, every later one only tries it and is passed over while
    // another load holds it. No request starts while an onScreen load is
    // queued or running: the batch waits for it first. The batch stops once `caller` is cancelled; the
    // future finishes when it has stopped or tried every request (and
    // `afterwards`, given to prefetchImages, has run on the batch's thread,
    // which it does unless the caller was cancelled).
    QFuture<void> prefetchImages(std::vector<PreviewImageRequest> requests,
                                 std::shared_ptr<const CancelToken> caller = {}, std::function<void()> afterwards = {});
    QFuture<void> prefetchQuickImages(std::vector<PreviewImageRequest> requests,
                                      std::shared_ptr<const CancelToken> caller = {});
    QFuture<void> prefetchThumbnails(std::vector<PreviewImageRequest> requests,
                                     std::shared_ptr<const CancelToken> caller = {});

    // Waits until no load or batch of this cache runs.
    void waitForBackgroundWork();

    // Preview files decoded so far, so that tests can tell how much work a
    // view caused.
    std::uint64_t decodeCount() const { return m_decodeCount.load(std::memory_order_relaxed); }
    // Times a prefetch batch found a load for the screen in its way and held
    // back, for the same reason.
    std::uint64_t prefetchHoldBacks() const { return m_prefetchHoldBacks.load(std::memory_order_relaxed); }

    // Turns a decoded image into the stored kind, scaled down (never up) to
    // maxPixelSize on its long edge when one is given; none when cancelled
    // or outside the pixel limits.
    static std::optional<QImage> normalizedImage(const QImage &decoded, std::optional<int> maxPixelSize,
                                                 const CancelToken *cancel = nullptr);
    // Bytes a stored full image counts for.
    static std::int64_t imageCost(const QImage &image);

private:
    std::optional<QImage> loadOriginalJPEG(const OriginalJPEGSource &source, const CancelToken *cancel);
    std::optional<QImage> decodeFile(const std::string &path, int maxPixelSize, const CancelToken *cancel) const;
    void rememberSelection(const PreviewImageRequest &request, const std::string &path);
    // Waits until no load for the screen is queued or running, or the caller
    // is cancelled.
    void waitForScreenLoads(const CancelToken *caller);
    QFuture<void> prefetch(LoadKind kind, std::vector<PreviewImageRequest> requests,
                           std::shared_ptr<const CancelToken> caller, std::function<void()> afterwards = {});
    std::optional<QImage> load(LoadKind kind, const PreviewImageRequest &request, bool skipIfBusy,
                               const CancelToken *cancel);

    Limits m_limits;
    KeyedStore<QImage> m_cache;
    KeyedStore<QImage> m_quickCache;
    std::mutex m_quickLock;
    KeyedStore<QImage> m_thumbnails;
    std::mutex m_thumbnailLock;
    KeyedStore<std::string> m_selections;
    std::vector<PreviewImageRequest> m_selectionRequests; // least recently loaded first; under m_loadLock
    std::mutex m_loadLock;
    mutable std::atomic<std::uint64_t> m_decodeCount{0};
    std::atomic<std::uint64_t> m_prefetchHoldBacks{0};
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
    int m_screenLoads = 0; // under m_screenLoadsLock
};

} // namespace quillmere
