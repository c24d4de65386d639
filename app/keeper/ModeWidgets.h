#pragma once

#include "design/QMFixedColor.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>

class QLayout;

namespace quillmere {

// Pieces both mode screens draw with. The screens sit on the photograph
// backdrop in the dark appearance whatever the application's, so their
// colours are fixed (design/QMFixedColor.h).

inline const QColor systemYellow{0xFF, 0xD6, 0x0A};

// The callout style, and the same size in monospaced digits for figures that
// change while they are read.
QFont callout(QFont::Weight weight = QFont::Normal);
QFont calloutDigits(QFont::Weight weight = QFont::Normal);

// A bordered button that leaves keyboard focus with the screen, so that
// Space and Return keep reaching the screen's own key handling.
QPushButton *borderedButton(const QString &text, QWidget *parent);

// Takes every item out of a layout and deletes it, with its widgets and the
// layouts nested in it.
void clearLayout(QLayout *layout);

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
    // Out-of-range values show as the nearest of 0 to 5.
    void setRating(std::int64_t rating);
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
