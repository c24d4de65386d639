#pragma once

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace quillmere {

// The zoom of a zoomable photograph. Scales are device pixels per image
// pixel (1.0 is 100 %); the display scale is device pixels per layout
// point, and one that is not finite or not positive counts as 1. Every
// function here is total: degenerate input gives a fixed answer.
class LoupeZoom {
public:
    enum class Kind { custom, fit, actualSize };

    static constexpr LoupeZoom fit() { return LoupeZoom(Kind::fit, 0); }
    static constexpr LoupeZoom actualSize() { return LoupeZoom(Kind::actualSize, 0); }
    static constexpr LoupeZoom custom(double scale) { return LoupeZoom(Kind::custom, scale); }

    static constexpr double minimumScale = 0.01;
    static constexpr double maximumScale = 8.0;

    Kind kind() const { return m_kind; }
    bool isFit() const { return m_kind == Kind::fit; }
    // The carried scale of a custom zoom, as given.
    double scale() const { return m_scale; }

    // The scale the zoom means for this image in this view; 1.0 whenever the
    // image or the view has no valid size.
    double effectiveScale(QSizeF pixelSize, QSizeF viewSize, double displayScale) const;

    // The loupe's two-way toggle: fit and 100 %.
    LoupeZoom toggled() const;
    // The clean presentation's cycle: fit, 100 %, 50 %.
    LoupeZoom cycled() const;

    // Same case, and for custom the same scale by plain floating-point
    // comparison (a NaN scale equals nothing, +0 equals -0).
    friend bool operator==(const LoupeZoom &a, const LoupeZoom &b)
    {
        if (a.m_kind != b.m_kind)
            return false;
        return a.m_kind != Kind::custom || a.m_scale == b.m_scale;
    }

private:
    constexpr LoupeZoom(Kind kind, double scale) : m_kind(kind), m_scale(scale) {}

    Kind m_kind;
    double m_scale;
};

// The display scale actually used: the given one, or 1 when it is not finite
// or not positive.
double usableDisplayScale(double displayScale);

// The size in points at which an image is drawn at a scale; (0, 0) for an
// image without a valid size or a scale that is not finite and positive.
QSizeF loupeDisplaySize(QSizeF pixelSize, double scale, double displayScale);

// The centre moved, per axis, into the range in which content larger than
// the view still covers it; 0.5 on an axis where the content fits.
QPointF clampLoupeCenter(QPointF center, QSizeF contentSize, QSizeF viewSize);

// A view point as a position inside the rectangle, clamped to [0, 1] per
// axis; (0.5, 0.5) for an empty rectangle.
QPointF normalizedLoupePoint(QPointF point, QRectF rect);

// Where a zoomed image lies in its view: the scale, the drawn size, the
// centre after clamping and the rectangle the image fills.
struct LoupeGeometry {
    double scale = 1.0;
    QSizeF displaySize;
    QPointF center{0.5, 0.5};
    QRectF imageRect;
};

// The layout of one draw. At fit the requested centre is ignored.
LoupeGeometry loupeGeometry(const LoupeZoom &zoom, QSizeF pixelSize, QSizeF viewSize, double displayScale,
                            QPointF requestedCenter);

// A drag: the centre when the drag began, moved against the pointer's
// translation (in points) across the drawn size, then clamped.
QPointF pannedLoupeCenter(QPointF dragStart, QPointF translation, QSizeF displaySize, QSizeF viewSize);

// A pinch of magnification m from the scale at its start, stopping at the
// fit scale (or 100 % for an image smaller than the view) and at 800 %.
LoupeZoom magnifiedLoupeZoom(double startScale, double magnification, double fitScale);

// The zoom that a view shows and changes, shared by its owner and the views
// it is handed to: every view writes through it and hears every change.
class LoupeZoomState : public QObject {
    Q_OBJECT
public:
    explicit LoupeZoomState(QObject *parent = nullptr) : QObject(parent) {}

    const LoupeZoom &zoom() const { return m_zoom; }
    // Signals only when the new value differs (by the zoom's equality, so a
    // NaN scale always counts as a change).
    void setZoom(const LoupeZoom &zoom);

Q_SIGNALS:
    void zoomChanged();

private:
    LoupeZoom m_zoom = LoupeZoom::fit();
};

} // namespace quillmere
