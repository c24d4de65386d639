#include "loupe/LoupeImage.h"

#include "culling/AsyncCachedImage.h"
#include "culling/ImageCache.h"
#include "design/ActivityIndicatorView.h"
#include "design/QMPalette.h"
#include "design/QMText.h"
#include "imaging/JPEGCodec.h"
#include "loupe/LoupeAccessibility.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <bit>
#include <cmath>
#include <deque>
#include <mutex>

namespace quillmere {

namespace {

constexpr double wheelStepsPerDoubling = 4; // four wheel notches double the scale

} // namespace

LoupeImage::LoupeImage(LoupeZoomState &zoom, QWidget *parent) : LoupeImage(zoom, ImageCache::shared(), parent) {}

LoupeImage::LoupeImage(LoupeZoomState &zoom, ImageCache &cache, QWidget *parent)
    : QWidget(parent), m_zoom(zoom), m_loader(new AsyncCachedImage(cache, this)),
      m_spinner(new ActivityIndicatorView(20, this))
{
    installLoupeAccessibility();
    // The loader only draws; every gesture lands here.
    m_loader->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_loader->setContent(
        [this](QPainter &painter, const QRect &area, const QImage &image) { drawContent(painter, area, image); });
    m_loader->setPlaceholder([this](QPainter &painter, const QRect &area) { drawPlaceholder(painter, area); });
    m_spinner->setPalette(QMPalette::palette(QMPalette::Appearance::dark)); // white on the dark backdrop
    m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_spinner->hide();
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAccessibleName(QStringLiteral("Photo preview"));
    connect(&m_zoom, &LoupeZoomState::zoomChanged, this, &LoupeImage::zoomChanged);
    connect(m_loader, &AsyncCachedImage::loadedChanged, this, &LoupeImage::updatePlaceholder);
}

LoupeImage::~LoupeImage() = default;

namespace {

// The image reduced to `device` pixels by area averaging, drawn one to one.
// The previews are opaque JPEGs, so the reduction is kept in the window's
// own opaque pixel format: its draw is then a plain copy of rows, where any
// other format is converted pixel by pixel on every paint. The resampler
// runs on threads this one starts (which keep its priority), not on the
// shared pool the main thread's painting waits on.
QImage reducedTo(const QImage &image, QSize device)
{
    QImage reduced;
    if (image.format() == QImage::Format_RGBA8888_Premultiplied && std::endian::native == std::endian::little) {
        // Averaging treats the four bytes alike: read the stored bytes as
        // premultiplied ARGB32 and put red and blue back in place after.
        const QImage asARGB(image.constBits(), image.width(), image.height(), image.bytesPerLine(),
                            QImage::Format_ARGB32_Premultiplied);
        reduced = jpeg::smoothlyScaled(asARGB, device);
        if (reduced.format() != QImage::Format_ARGB32_Premultiplied)
            reduced = {};
        const int width = reduced.width();
        for (int y = 0; y < reduced.height(); ++y) {
            auto *row = reinterpret_cast<quint32 *>(reduced.scanLine(y));
            for (int x = 0; x < width; ++x) {
                const quint32 p = row[x];
                row[x] = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
            }
        }
        if (!reduced.isNull())
            reduced.reinterpretAsFormat(QImage::Format_RGB32);
    }
    if (reduced.isNull())
        reduced = jpeg::smoothlyScaled(image, device).convertToFormat(QImage::Format_RGB32);
    reduced.setDevicePixelRatio(1);
    return reduced;
}

// The opaque preview in the window's format: RGB32, as it is or with the
// stored RGBA's red and blue put back in place.
QImage opaqueCopy(const QImage &image)
{
    if (image.format() == QImage::Format_RGB32)
        return image;
    if (image.format() != QImage::Format_RGBA8888_Premultiplied || std::endian::native != std::endian::little)
        return image.convertToFormat(QImage::Format_RGB32);
    QImage opaque(image.size(), QImage::Format_RGB32);
    const int width = image.width();
    for (int y = 0; y < image.height(); ++y) {
        const auto *from = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        auto *to = reinterpret_cast<quint32 *>(opaque.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const quint32 p = from[x];
            to[x] = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
        }
    }
    return opaque;
}

} // namespace

QSize LoupeImage::displayBox() const
{
    const double dpr = displayScale();
    return QSize(qRound(width() * dpr), qRound(height() * dpr));
}

void LoupeImage::setInputs(Inputs inputs)
{
    const bool photoChanged = m_hasInputs && inputs.photoID != m_inputs.photoID;
    m_inputs = std::move(inputs);
    m_hasInputs = true;
    if (photoChanged)
        resetViewport();
    applyInputs();
}

std::vector<std::optional<std::string>> LoupeImage::candidatePaths() const
{
    if (m_zoom.zoom().isFit() && !m_inputs.cleanPresentation)
        return m_inputs.screenPaths;
    std::vector<std::optional<std::string>> paths{m_inputs.nativePath};
    paths.insert(paths.end(), m_inputs.screenPaths.begin(), m_inputs.screenPaths.end());
    return paths;
}

void LoupeImage::applyInputs()
{
    const bool fit = m_zoom.zoom().isFit();
    AsyncCachedImage::Inputs inputs = AsyncCachedImage::Inputs::list(
        candidatePaths(), true, fit, false, fit ? std::nullopt : m_inputs.originalJPEG, m_inputs.onLoadFailure);
    // At fit what is drawn is the photograph made as large as this view
    // shows it, so that its paint is a copy of rows.
    if (fit)
        inputs.displayBox = displayBox();
    m_loader->setInputs(std::move(inputs));
    updatePlaceholder();
    update();
}

void LoupeImage::zoomChanged()
{
    if (m_zoom.zoom().isFit())
        resetViewport();
    applyInputs();
    m_loader->update();
}

void LoupeImage::resetViewport()
{
    m_center = QPointF(0.5, 0.5);
    m_dragStart.reset();
    m_magnifyStart.reset();
    m_loader->update();
}

void LoupeImage::updatePlaceholder()
{
    const bool waiting = !m_inputs.cleanPresentation && !m_loader->immediateImage();
    m_spinner->setVisible(waiting);
}

std::optional<QImage> LoupeImage::shownImage() const
{
    return m_loader->immediateImage();
}

double LoupeImage::displayScale() const
{
    return devicePixelRatioF();
}

QSizeF LoupeImage::pixelSizeOf(const QImage &image) const
{
    if (image.isNull())
        return {0, 0};
    return QSizeF(image.width(), image.height());
}

LoupeGeometry LoupeImage::currentGeometry() const
{
    const std::optional<QImage> image = shownImage();
    return loupeGeometry(m_zoom.zoom(), image ? pixelSizeOf(*image) : QSizeF(0, 0), QSizeF(size()), displayScale(),
                         m_center);
}

double LoupeImage::toldScale() const
{
    if (shownImage())
        return currentGeometry().scale;
    // Nothing is shown while the picture for the new zoom loads; the zoom
    // chosen is still the one to tell.
    return m_zoom.zoom().effectiveScale(QSizeF(1, 1), QSizeF(1, 1), displayScale());
}

std::optional<QString> LoupeImage::zoomBadgeText() const
{
    if (m_inputs.cleanPresentation || !m_inputs.showsZoomBadge)
        return std::nullopt;
    if (m_zoom.zoom().isFit())
        return QStringLiteral("Fit");
    const double percent = 100 * toldScale();
    return QString::asprintf(m_inputs.originalJPEG ? "%.0f%% · Original JPEG" : "%.0f%% · Preview pixels", percent);
}

QString LoupeImage::accessibleValueText() const
{
    if (m_zoom.zoom().isFit())
        return QStringLiteral("Fit to window");
    return QString::asprintf("%.0f percent", 100 * toldScale());
}

QString LoupeImage::accessibleActionName() const
{
    return m_inputs.cleanPresentation ? QStringLiteral("Cycle fit, 100 and 50 percent")
                                      : QStringLiteral("Toggle fit and 100 percent");
}

void LoupeImage::performAccessibilityAction()
{
    const LoupeZoom current = m_zoom.zoom();
    m_zoom.setZoom(m_inputs.cleanPresentation ? current.cycled() : current.toggled());
}

void LoupeImage::toggleZoom(QPointF location)
{
    const LoupeZoom current = m_zoom.zoom();
    m_center = current.isFit() ? normalizedLoupePoint(location, currentGeometry().imageRect) : QPointF(0.5, 0.5);
    m_dragStart.reset();
    m_zoom.setZoom(m_inputs.cleanPresentation ? current.cycled() : current.toggled());
    m_loader->update();
}

void LoupeImage::pan(QPointF translation)
{
    if (m_zoom.zoom().isFit())
        return;
    const LoupeGeometry g = currentGeometry();
    if (!(g.displaySize.width() > 0 && g.displaySize.height() > 0))
        return;
    const QSizeF view(size());
    if (!m_dragStart)
        m_dragStart = clampLoupeCenter(m_center, g.displaySize, view);
    m_center = pannedLoupeCenter(*m_dragStart, translation, g.displaySize, view);
    m_loader->update();
}

void LoupeImage::endPan()
{
    m_dragStart.reset();
}

void LoupeImage::magnify(double magnification)
{
    const std::optional<QImage> image = shownImage();
    const QSizeF pixels = image ? pixelSizeOf(*image) : QSizeF(0, 0);
    if (!m_magnifyStart)
        m_magnifyStart = currentGeometry().scale;
    const double fitScale = LoupeZoom::fit().effectiveScale(pixels, QSizeF(size()), displayScale());
    m_zoom.setZoom(magnifiedLoupeZoom(*m_magnifyStart, magnification, fitScale));
    m_loader->update();
}

void LoupeImage::endMagnify()
{
    m_magnifyStart.reset();
}

void LoupeImage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_loader->setGeometry(rect());
    if (m_hasInputs && m_zoom.zoom().isFit() && m_loader->inputs().displayBox != displayBox())
        applyInputs();
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
}

void LoupeImage::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressPoint = event->position();
    m_dragging = false;
    event->accept();
}

void LoupeImage::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressPoint || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPointF translation = event->position() - *m_pressPoint;
    if (!m_dragging && std::hypot(translation.x(), translation.y()) >= dragThreshold)
        m_dragging = true;
    if (m_dragging)
        pan(translation);
    event->accept();
}

void LoupeImage::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        if (m_dragging)
            endPan();
        m_dragging = false;
        m_pressPoint.reset();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void LoupeImage::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    m_pressPoint.reset();
    m_dragging = false;
    toggleZoom(event->position());
    event->accept();
}

void LoupeImage::wheelEvent(QWheelEvent *event)
{
    // Ctrl+wheel is the pinch of a mouse: one gesture per wheel event.
    if (!(event->modifiers() & Qt::ControlModifier)) {
        event->ignore();
        return;
    }
    const QPoint delta = event->angleDelta();
    const int steps = delta.y() != 0 ? delta.y() : delta.x();
    if (steps != 0) {
        endMagnify();
        magnify(std::pow(2.0, steps / (120.0 * wheelStepsPerDoubling)));
        endMagnify();
    }
    event->accept();
}

bool LoupeImage::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        nativeGesture(static_cast<QNativeGestureEvent *>(event));
        return true;
    }
    return QWidget::event(event);
}

void LoupeImage::nativeGesture(QNativeGestureEvent *event)
{
    switch (event->gestureType()) {
    case Qt::BeginNativeGesture:
        m_pinchMagnification = 1.0;
        endMagnify();
        break;
    case Qt::ZoomNativeGesture:
        // Each event carries the change since the last one.
        m_pinchMagnification *= 1.0 + event->value();
        if (m_magnifyStart || std::fabs(m_pinchMagnification - 1.0) >= minimumMagnification)
            magnify(m_pinchMagnification);
        break;
    case Qt::EndNativeGesture:
        endMagnify();
        m_pinchMagnification = 1.0;
        break;
    default: break;
    }
    event->accept();
}

void LoupeImage::drawPlaceholder(QPainter &painter, const QRect &area)
{
    if (m_inputs.cleanPresentation)
        painter.fillRect(area, Qt::black);
}

void LoupeImage::drawContent(QPainter &painter, const QRect &area, const QImage &image)
{
    const double dpr = displayScale();
    const LoupeGeometry g = loupeGeometry(m_zoom.zoom(), pixelSizeOf(image), QSizeF(area.size()), dpr, m_center);
    QRectF target = g.imageRect.translated(area.topLeft());
    // Device pixels across the drawn image, and how many image pixels each
    // of them covers.
    QSize device(qRound(target.width() * dpr), qRound(target.height() * dpr));
    if (m_zoom.zoom().isFit() && !image.isNull() && std::abs(device.width() - image.width()) <= 1
        && std::abs(device.height() - image.height()) <= 1) {
        // A display image: made for this view's size, off by a rounding at
        // most (a fractional display scale), so drawn one to one.
        device = image.size();
        const QPointF centre = target.center();
        target.setSize(QSizeF(image.size()) / dpr);
        target.moveCenter(centre);
    }
    const QRectF visible = target.intersected(QRectF(area));
    if (!visible.isEmpty() && target.width() > 0 && target.height() > 0) {
        if (device == image.size()) {
            // One image pixel per device pixel: a plain copy of the visible
            // part, which is what keeps panning a large image smooth.
            const QRectF source((visible.left() - target.left()) * dpr, (visible.top() - target.top()) * dpr,
                                visible.width() * dpr, visible.height() * dpr);
            painter.drawImage(visible, image, source);
        } else if (device.width() < image.width() && device.height() < image.height()) {
            if (m_scaled.sourceKey != image.cacheKey() || m_scaled.size != device) {
                m_scaled.image = reducedTo(image, device);
                m_scaled.sourceKey = image.cacheKey();
                m_scaled.size = device;
            }
            const QRectF source((visible.left() - target.left()) * dpr, (visible.top() - target.top()) * dpr,
                                visible.width() * dpr, visible.height() * dpr);
            painter.drawImage(visible, m_scaled.image, source);
        } else {
            // Enlarged (a quick image while the photograph loads, or a zoom
            // past its pixels): filtered from the window's own format, which
            // the painter scales several times faster than the stored RGBA.
            if (m_scaled.sourceKey != image.cacheKey() || m_scaled.size != image.size()) {
                m_scaled.image = opaqueCopy(image);
                m_scaled.sourceKey = image.cacheKey();
                m_scaled.size = image.size();
            }
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            const double sx = image.width() / target.width();
            const double sy = image.height() / target.height();
            const QRectF source((visible.left() - target.left()) * sx, (visible.top() - target.top()) * sy,
                                visible.width() * sx, visible.height() * sy);
            painter.drawImage(visible, m_scaled.image, source);
        }
    }

    if (const std::optional<QString> badge = zoomBadgeText()) {
        QFont font = QMFont::style(QMTextStyle::caption);
        font.setStyleHint(QFont::Monospace);
        const QFontMetricsF metrics(font);
        const QSizeF box(metrics.horizontalAdvance(*badge) + 20, metrics.height() + 10);
        const QRectF capsule(area.left() + 12, area.bottom() + 1 - 12 - box.height(), box.width(), box.height());
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, qRound(255 * 0.65)));
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter.setFont(font);
        painter.setPen(QColor(255, 255, 255, qRound(255 * 0.85)));
        painter.drawText(capsule, Qt::AlignCenter, *badge);
        painter.restore();
    }
    Q_EMIT imagePainted();
}

} // namespace quillmere
