#pragma once

#include "catalogue/OriginalJPEGSource.h"
#include "loupe/LoupeZoom.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QNativeGestureEvent;

namespace quillmere {

class ActivityIndicatorView;
class AsyncCachedImage;
class ImageCache;

// The zoomable, pannable view of one photograph, shared by the loupe and the
// clean full-screen presentation. It chooses the files for the zoom, loads
// them through the shared loading view and draws the image where the zoom
// model puts it. It owns only its viewport (the visible centre and the
// starts of a drag and of a pinch); the zoom belongs to the caller's state,
// and every change the view makes goes through it.
//
// Double-click toggles (cycles in clean presentation) the zoom, a drag of
// at least 6 points pans, and a pinch (a native zoom gesture, or the wheel
// with Ctrl held) sets a custom scale between the fit scale and 800 %.
class LoupeImage : public QWidget {
    Q_OBJECT

public:
    struct Inputs {
        std::vector<std::optional<std::string>> screenPaths;
        std::optional<std::string> nativePath;
        std::optional<OriginalJPEGSource> originalJPEG;
        bool cleanPresentation = false;
        bool showsZoomBadge = true;
        std::function<void()> onLoadFailure;
        std::string photoID;
    };

    static constexpr double dragThreshold = 6;
    static constexpr double minimumMagnification = 0.01;

    LoupeImage(LoupeZoomState &zoom, QWidget *parent = nullptr);
    LoupeImage(LoupeZoomState &zoom, ImageCache &cache, QWidget *parent = nullptr);
    ~LoupeImage() override;

    // A new photograph identifier re-centres the viewport (not the first one).
    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return m_inputs; }

    // The files asked for at the current zoom.
    std::vector<std::optional<std::string>> candidatePaths() const;
    AsyncCachedImage &loader() const { return *m_loader; }

    // The image drawn now, if any, and the layout of the last draw.
    std::optional<QImage> shownImage() const;
    LoupeGeometry currentGeometry() const;
    // The scale the badge and the accessible value tell.
    double toldScale() const;
    QPointF center() const { return m_center; }
    std::optional<QPointF> dragStart() const { return m_dragStart; }
    std::optional<double> magnifyStart() const { return m_magnifyStart; }
    double displayScale() const;

    // The device pixels a photograph is fitted into at fit: the view's own
    // size on its screen. Empty before the view is laid out.
    QSize displayBox() const;

    // The zoom badge text, none when no badge is shown.
    std::optional<QString> zoomBadgeText() const;
    QString accessibleValueText() const;
    QString accessibleActionName() const;
    // The accessibility action: the next zoom, the viewport left alone.
    void performAccessibilityAction();

    // The gestures, in view coordinates (points).
    void toggleZoom(QPointF location);
    void pan(QPointF translation);
    void endPan();
    void magnify(double magnification);
    void endMagnify();

Q_SIGNALS:
    // A photograph's image was drawn (not the placeholder).
    void imagePainted();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool event(QEvent *event) override;

private:
    void zoomChanged();
    void resetViewport();
    void applyInputs();
    void drawContent(QPainter &painter, const QRect &area, const QImage &image);
    void drawPlaceholder(QPainter &painter, const QRect &area);
    void updatePlaceholder();
    void nativeGesture(QNativeGestureEvent *event);
    QSizeF pixelSizeOf(const QImage &image) const;

    LoupeZoomState &m_zoom;
    AsyncCachedImage *m_loader;
    ActivityIndicatorView *m_spinner;
    Inputs m_inputs;
    bool m_hasInputs = false;
    QPointF m_center{0.5, 0.5};
    std::optional<QPointF> m_dragStart;
    std::optional<double> m_magnifyStart;
    std::optional<QPointF> m_pressPoint;
    bool m_dragging = false;
    double m_pinchMagnification = 1.0;
    // The drawn image reduced once to its drawn size, or one to be enlarged
    // in the window's format, so that neither is made again on every paint.
    struct Scaled {
        qint64 sourceKey = 0;
        QSize size;
        QImage image;
    };
    mutable Scaled m_scaled;
};

} // namespace quillmere
