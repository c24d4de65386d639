/*
 * Keeps three prefetch jobs (display, quick and thumbnail images) in step with the controller's
 * windows around the current photograph. update() hands the jobs their new requests, and they
 * reach the cache through the functions given in the constructor. awaitFrame() takes a hold on the
 * cache's prefetches; frameShown(), called from outside or by the deadline timer, refreshes the
 * jobs and then drops the hold.
 */
#include "loupe/LoupePrefetch.h"

#include "culling/CullController.h"
#include "culling/ImageCache.h"

#include <QTimer>

namespace quillmere {

LoupePrefetch::LoupePrefetch(CullController &controller, ImageCache &cache,
                             std::function<std::optional<QSize>()> shownBox, QObject *parent)
    : QObject(parent), m_controller(controller), m_cache(cache), m_shownBox(std::move(shownBox)),
      m_frameDeadline(new QTimer(this)),
      m_display([this, &cache](std::vector<PreviewImageRequest> requests, std::shared_ptr<const CancelToken> token) {
          // Every photograph opens fitted, so the neighbours are made as the
          // photograph's view draws them at fit, whatever the zoom now; the
          // shown one's full image follows, for a zoom past fit.
          if (m_box.isEmpty())
              return cache.prefetchImages(std::move(requests), std::move(token));
          return cache.prefetchDisplayImages(std::move(requests), m_box, std::move(token), true);
      }),
      m_quick([&cache](std::vector<PreviewImageRequest> requests, std::shared_ptr<const CancelToken> token) {
          return cache.prefetchQuickImages(std::move(requests), std::move(token));
      }),
      m_thumbnails([&cache](std::vector<PreviewImageRequest> requests, std::shared_ptr<const CancelToken> token) {
          return cache.prefetchThumbnails(std::move(requests), std::move(token));
      })
{
    m_frameDeadline->setSingleShot(true);
    m_frameDeadline->setInterval(frameDeadlineMilliseconds);
    connect(m_frameDeadline, &QTimer::timeout, this, &LoupePrefetch::frameShown);
}

LoupePrefetch::~LoupePrefetch() = default;

void LoupePrefetch::update()
{
    if (!m_enabled)
        return;
    const std::optional<QSize> box = m_shownBox();
    if (!box)
        return;
    // The display job's function reads m_box when it is called, so the job is stopped before the
    // box changes.
    if (*box != m_box) {
        m_display.stop();
        m_box = *box;
    }
    m_display.update(m_controller.neighbourRequests(false));
    m_quick.update(m_controller.neighbourRequests(true));
    m_thumbnails.update(m_controller.gridPrefetchRequests({}));
}

void LoupePrefetch::awaitFrame()
{
    m_hold = m_cache.holdPrefetches();
    m_awaitingFrame = true;
    // Starting a running timer begins it anew, so a second photograph gets the full 150 ms.
    m_frameDeadline->start();
}

void LoupePrefetch::frameShown()
{
    m_awaitingFrame = false;
    m_frameDeadline->stop();
    // Runs before the hold is dropped, so the jobs already have the new photograph's requests when
    // prefetching resumes.
    update();
    m_hold.reset();
}

void LoupePrefetch::stop()
{
    m_awaitingFrame = false;
    m_frameDeadline->stop();
    m_hold.reset();
    stopJobs();
}

void LoupePrefetch::setEnabled(bool enabled)
{
    m_enabled = enabled;
    if (!enabled)
        stopJobs();
    // After turning off this returns at once, since update() checks m_enabled first.
    update();
}

void LoupePrefetch::stopJobs()
{
    m_display.stop();
    m_quick.stop();
    m_thumbnails.stop();
}

} // namespace quillmere
