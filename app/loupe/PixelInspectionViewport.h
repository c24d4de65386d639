#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <optional>

namespace quillmere {

// Shows a bitmap at one image pixel per device pixel, pannable by dragging,
// with an optional outline given in fractions of the image. It never
// resamples: the image is drawn unscaled at an origin snapped to the
// device-pixel grid. Each new image gets a new viewport, so it opens centred.
class PixelInspectionViewport : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal dragThreshold = 4;

    // Where the image and the outline go in a view, in points.
    struct Layout {
        QRectF image;
        std::optional<QRectF> indicator;
    };

    PixelInspectionViewport(QImage image, std::optional<QRectF> indicator, QColor indicatorColor,
                            QWidget *parent = nullptr);

    const QImage &image() const { return m_image; }
    const std::optional<QRectF> &indicator() const { return m_indicator; }
    // Turning the outline on or off keeps the panned position.
    void setIndicator(std::optional<QRectF> indicator);
    // The image point at the middle of the view, in fractions of the image.
    QPointF center() const { return m_center; }
    bool isDragging() const { return m_dragStart.has_value(); }

    // A display scale that is not finite or not positive counts as 1.
    static qreal usableScale(qreal displayScale);
    // The point size of pixels at one image pixel per device pixel.
    static QSizeF displaySize(QSize pixels, qreal displayScale);
    // Per axis: a content larger than the view keeps the centre where the
    // content still covers the view; a smaller one is centred.
    static QPointF clampedCenter(QPointF center, QSizeF content, QSizeF view);
    static Layout layout(QSize pixels, QSizeF view, QPointF center, qreal displayScale,
                         const std::optional<QRectF> &indicator);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    qreal displayScale() const;

    QImage m_image;
    std::optional<QRectF> m_indicator;
    QColor m_indicatorColor;
    QPointF m_center{0.5, 0.5};
    std::optional<QPointF> m_dragStart;
    std::optional<QPointF> m_pressAt;
};

} // namespace quillmere
