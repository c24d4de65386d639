/*
 * Keeps one image view filled with the controller's current photograph and rebuilds its inputs
 * whenever the controller reports a change. Controller signals go through
 * photographMayHaveChanged, which compares ids to tell a move from a mere update, and then through
 * refresh, which feeds the image view, the accessible name and the prefetches. Zoom changes and
 * resizes leave the inputs alone and restart the display prefetch, whose fetching depends on zoom
 * and size. A lost photograph, a controller error and a failed load all end by dismissing the
 * presentation.
 */
#include "loupe/FullscreenPhotoView.h"

#include "catalogue/OriginalJPEGSource.h"
#include "culling/CullController.h"
#include "culling/ImageCache.h"
#include "culling/PreviewImageRequest.h"
#include "design/QMAnnouncer.h"
#include "design/QMPalette.h"
#include "loupe/LoupeAccessibility.h"
#include "loupe/LoupeImage.h"
#include "loupe/PhotoPresentation.h"

#include <QPainter>

#include <algorithm>

namespace quillmere {

FullscreenPhotoView::FullscreenPhotoView(CullController &controller, PhotoPresentation &presentation, ImageCache &cache,
                                         QWidget *parent)
    : QWidget(parent), m_controller(controller), m_presentation(presentation),
      m_image(new LoupeImage(presentation.zoom(), cache, this)),
      m_displayPrefetch(
          [this, &cache](std::vector<PreviewImageRequest> requests, std::shared_ptr<const CancelToken> token) {
              // At fit the neighbours are made as the image view draws them; a
              // zoom carries over to the next photograph here, and then the
              // full images are what it shows.
              const QSize box = m_image->displayBox();
              // Box and zoom are read when a batch starts, not when the prefetch is set up, so a
              // batch started after a resize or zoom uses the values of that moment. An empty box
              // gives no size to scale to, so the full images are fetched then as well.
              if (box.isEmpty() || !m_presentation.zoom().zoom().isFit())
                  return cache.prefetchImages(std::move(requests), std::move(token));
              return cache.prefetchDisplayImages(std::move(requests), box, std::move(token), true);
          }),
      m_quickPrefetch([&cache](std::vector<PreviewImageRequest> requests, std::shared_ptr<const CancelToken> token) {
          return cache.prefetchQuickImages(std::move(requests), std::move(token));
      }),
      m_thumbnailPrefetch(
          [&cache](std::vector<PreviewImageRequest> requests, std::shared_ptr<const CancelToken> token) {
              return cache.prefetchThumbnails(std::move(requests), std::move(token));
          })
{
    // Qt can keep the accessible interface it first creates for an object, so the factory has to
    // be in place before the description and name set below can cause one to be requested.
    installLoupeAccessibility();
    setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    setAccessibleDescription(hint);
    // Remembered before the signals are connected, so that a first signal about the same
    // photograph counts as an update and is not announced as a move.
    if (const auto current = m_controller.currentImage())
        m_photoID = current->id;
    for (auto signal : {&CullController::imagesChanged, &CullController::ratingsChanged,
                        &CullController::previewsChanged, &CullController::currentIndexChanged})
        connect(&m_controller, signal, this, &FullscreenPhotoView::photographMayHaveChanged);
    connect(&m_controller, &CullController::errorChanged, this, &FullscreenPhotoView::errorChanged);
    connect(&m_presentation.zoom(), &LoupeZoomState::zoomChanged, this, &FullscreenPhotoView::zoomChanged);
    refresh();
}

FullscreenPhotoView::~FullscreenPhotoView() = default;

// Null while refresh has hidden the image view for want of a photograph. isHidden tells of that
// explicit hide only, so the view is still returned when just the window around it is not showing.
LoupeImage *FullscreenPhotoView::image() const
{
    return m_image->isHidden() ? nullptr : m_image;
}

QString FullscreenPhotoView::statusDescription() const
{
    const std::optional<ImageRecord> current = m_controller.currentImage();
    if (!current)
        return QStringLiteral("No photograph available");
    const RatingRecord rating = m_controller.rating(*current);
    return fullscreenStatusDescription(m_controller.currentPosition(),
                                       static_cast<std::int64_t>(m_controller.images().size()), rating.rating,
                                       rating.flag, m_presentation.zoom().zoom());
}

QString FullscreenPhotoView::accessibleLabel() const
{
    const std::optional<ImageRecord> current = m_controller.currentImage();
    const QString name = current ? QString::fromStdString(current->filename) : QStringLiteral("No photograph");
    return name + QStringLiteral(", ") + statusDescription();
}

void FullscreenPhotoView::refresh()
{
    const std::optional<ImageRecord> current = m_controller.currentImage();
    if (current) {
        const std::optional<PreviewRecord> preview = m_controller.preview(*current);
        LoupeImage::Inputs inputs;
        // Without a preview record the paths stay unset, and the original JPEG source is the only
        // image source handed over.
        if (preview) {
            inputs.screenPaths = {preview->fullPreviewPath, preview->comparePreviewPath};
            inputs.nativePath = preview->nativePreviewPath;
        }
        inputs.originalJPEG = m_controller.originalJPEGSource(*current);
        inputs.cleanPresentation = true;
        inputs.showsZoomBadge = true;
        // The handler holds its own copy of the record. A failure that arrives after the user has
        // moved on still carries the id it belongs to, and unavailableMessage can drop it.
        inputs.onLoadFailure = [this, photo = *current] { unavailableMessage(photo); };
        inputs.photoID = current->id;
        m_image->setInputs(std::move(inputs));
        m_image->show();
    } else {
        m_image->hide();
    }
    setAccessibleName(accessibleLabel());
    refreshPrefetch();
    update();
}

void FullscreenPhotoView::photographMayHaveChanged()
{
    const std::optional<ImageRecord> current = m_controller.currentImage();
    const std::optional<std::string> id = current ? std::optional(current->id) : std::nullopt;
    const bool changed = id != m_photoID;
    // Stored before the dismissal below, so a signal raised during it finds the id unchanged and
    // does not dismiss a second time.
    m_photoID = id;
    // Going from a photograph to none ends full screen. None to none is no change and falls
    // through to refresh, which keeps the image view hidden.
    if (changed && !current) {
        m_presentation.dismiss(std::nullopt, true);
        return;
    }
    refresh();
    // A change without a photograph has already returned, so current is set here. New ratings or
    // previews of the same photograph refresh without being spoken.
    if (changed)
        QMAnnouncer::shared().announce(QString::fromStdString(current->filename) + QStringLiteral(", ")
                                       + statusDescription());
}

// Also runs when the error is cleared, which must not end the presentation; hence the check.
void FullscreenPhotoView::errorChanged()
{
    if (m_controller.error())
        m_presentation.dismiss(std::nullopt, true);
}

// The requests refreshPrefetch builds do not carry the zoom. The running batch is stopped first,
// so that the neighbours are fetched anew in the way the new zoom calls for: display size at fit,
// full images otherwise.
void FullscreenPhotoView::zoomChanged()
{
    m_displayPrefetch.stop();
    refreshPrefetch();
    setAccessibleName(accessibleLabel());
    QMAnnouncer::shared().announce(statusDescription());
}

void FullscreenPhotoView::unavailableMessage(const ImageRecord &failed)
{
    // A late failure is dropped when full screen has already ended or another photograph is
    // current, since its message would be about something the user no longer sees.
    if (!m_presentation.isPresented())
        return;
    const std::optional<ImageRecord> current = m_controller.currentImage();
    if (!current || current->id != failed.id)
        return;
    const QString name = QString::fromStdString(failed.filename);
    // The original is blamed only for a JPEG that fails while zoomed. The same JPEG failing at fit
    // gets the preview message, as does any other file type at any zoom. An original that is gone
    // takes precedence over both.
    const bool originalFailed = isSupportedJPEGExtension(failed.fileExtension) && !m_presentation.zoom().zoom().isFit();
    if (m_controller.originalIsGone(failed))
        m_controller.setError(CullController::originalGoneMessage(failed));
    else
        m_controller.setError(
            originalFailed ? QStringLiteral("The original JPEG for ") + name
                    + QStringLiteral(" is unavailable, changed, damaged or exceeds the 64-megapixel / "
                                     "12,000-pixel-edge inspection limit. Reconnect or re-scan, then "
                                     "retry.")
                           : QStringLiteral("The preview for ") + name
                    + QStringLiteral(" is unavailable. Generate previews or reconnect its drive, then "
                                     "try Full Screen again."));
    // The error itself ends the presentation; this covers a controller whose
    // error text was already the same.
    m_presentation.dismiss(std::nullopt, true);
}

void FullscreenPhotoView::refreshPrefetch()
{
    // The constructor gets here through refresh before the view is shown; showEvent then makes the
    // first real call.
    if (!isVisible())
        return;
    // Each photograph's largest preview, as the image view asks for it at
    // fit in clean presentation: the native one first, then the screen ones.
    std::vector<PreviewImageRequest> display;
    for (const std::int64_t position :
         neighbourPrefetchIndices(std::int64_t(m_controller.images().size()), m_controller.currentIndex(),
                                  m_controller.navigationDirection(), false)) {
        const ImageRecord &photo = m_controller.images()[std::size_t(position)];
        PreviewImageRequest request;
        request.preferLargest = true;
        // A path shared by two previews is listed once, at its first place. A neighbour without a
        // preview record still adds a request, with no paths.
        if (const auto preview = m_controller.preview(photo)) {
            for (const std::optional<std::string> &path :
                 {preview->nativePreviewPath, preview->fullPreviewPath, preview->comparePreviewPath})
                if (path && !path->empty()
                    && std::find(request.paths.begin(), request.paths.end(), *path) == request.paths.end())
                    request.paths.push_back(*path);
        }
        display.push_back(std::move(request));
    }
    m_displayPrefetch.update(std::move(display));
    m_quickPrefetch.update(m_controller.neighbourRequests(true));
    m_thumbnailPrefetch.update(m_controller.gridPrefetchRequests({}));
}

void FullscreenPhotoView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Qt::black);
}

void FullscreenPhotoView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Resized before the prefetch restarts, because the new batch asks the image view for its
    // display box.
    m_image->setGeometry(rect());
    // The neighbours are made for the size the view now has.
    m_displayPrefetch.stop();
    refreshPrefetch();
}

void FullscreenPhotoView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Qt marks the widget visible before it sends this event, so the visibility check in
    // refreshPrefetch passes.
    refreshPrefetch();
}

void FullscreenPhotoView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Controller signals may still arrive while hidden, but refreshPrefetch returns early then, so
    // nothing restarts until the next showEvent.
    m_displayPrefetch.stop();
    m_quickPrefetch.stop();
    m_thumbnailPrefetch.stop();
}

} // namespace quillmere
