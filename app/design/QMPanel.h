#pragma once

#include "design/QMPalette.h"

#include <QWidget>

#include <optional>

class QLayout;

namespace quillmere {

// The panel surface: its content padded 22 points, as wide as offered and
// leading-aligned, on the panel colour in a rounded rectangle with a thin
// outline (at full strength when the desktop asks for increased contrast).
// Build one with qmPanel().
class QMPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 22;
    static constexpr qreal cornerRadius = 16;
    static constexpr qreal outlineOpacityNormal = 0.65;
    static constexpr qreal outlineOpacityIncreased = 1.0;

    explicit QMPanel(QWidget *content = nullptr, QWidget *parent = nullptr);

    QWidget *content() const { return m_content; }
    void setContent(QWidget *content);
    // The outline's opacity as the panel draws it now.
    qreal outlineOpacity() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_content = nullptr;
};

// A rounded fill of one colour behind its children, optionally with a thin
// outline: the plain surface of cards, tiles and grouped rows that are not
// panels.
class QMSurface : public QWidget {
public:
    QMSurface(const QMDynamicColor &fill, qreal fillOpacity, qreal cornerRadius, QWidget *parent = nullptr);

    // Outlines the surface in the colour, one pixel wide and inside its edge.
    void setOutline(const QMDynamicColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QMDynamicColor m_fill;
    qreal m_fillOpacity;
    qreal m_cornerRadius;
    std::optional<QMDynamicColor> m_outline;
};

// Wraps a view in the panel treatment; the only way to apply it.
QMPanel *qmPanel(QWidget *content, QWidget *parent = nullptr);
// Same for a layout of views, which the panel adopts.
QMPanel *qmPanel(QLayout *content, QWidget *parent = nullptr);

} // namespace quillmere
