#pragma once

#include "design/QMPalette.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace quillmere {

// Pieces both mode screens draw with. The screens sit on the photograph
// backdrop in the dark appearance whatever the application's, so their
// colours are fixed.

// A colour that is the same in both appearances.
QMDynamicColor fixedColor(const QColor &color);
inline QColor whiteAt(qreal opacity)
{
    return QColor::fromRgbF(1, 1, 1, float(opacity));
}
inline QColor blackAt(qreal opacity)
{
    return QColor::fromRgbF(0, 0, 0, float(opacity));
}
inline const QColor systemYellow{0xFF, 0xD6, 0x0A};

// A label in one fixed colour, shown verbatim.
QLabel *modeLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);
// A text on a filled capsule, inset 8 by 3.
QLabel *capsuleLabel(const QString &text, const QFont &font, const QColor &fill, QWidget *parent = nullptr);

// A rounded fill behind a bar or card, with an optional 1-point outline.
// Painted, not styled, so the controls inside keep their own style.
class RoundedPanel : public QWidget {
    Q_OBJECT
public:
    RoundedPanel(const QColor &fill, qreal radius, QWidget *parent = nullptr);
    void setOutline(const QColor &outline) { m_outline = outline; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill;
    qreal m_radius;
    QColor m_outline = Qt::transparent;
};

// Five stars for the values 1 to 5: filled in yellow up to the rating, the
// rest outlined in white at the given opacity. Its accessible name says the
// rating ("3 of 5 stars").
class StarRowView : public QWidget {
    Q_OBJECT
public:
    StarRowView(int pointSize, qreal outlineOpacity, QWidget *parent = nullptr);
    void setRating(int rating);
    int rating() const { return m_rating; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_pointSize;
    qreal m_outlineOpacity;
    int m_rating = 0;
};

} // namespace quillmere
