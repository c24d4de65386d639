#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include <array>

namespace quillmere {

// The start page's picture when there is nothing to list: three tilted
// cards, the front one holding a small painted landscape and a five-star
// caption. Always 370 x 430 points; invisible to accessibility.
class QMWelcomeArtwork : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize frameSize{370, 430};
    static constexpr QSizeF cardSize{300, 350};
    static constexpr qreal cardRadius = 16;
    static constexpr qreal backCardAngle = -11;
    static constexpr qreal middleCardAngle = 7;
    static constexpr qreal frontCardAngle = -3;
    static constexpr qreal frontCardPadding = 14;
    static constexpr qreal pictureHeight = 258;
    static constexpr qreal pictureRadius = 8;
    static constexpr qreal sunDiameter = 70;

    struct Layer {
        // Empty heights: a shape that is not a ridge (sky, sun).
        std::array<qreal, 7> heights;
        QColor color;
    };

    explicit QMWelcomeArtwork(QWidget *parent = nullptr);

    QSize sizeHint() const override { return frameSize; }
    QSize minimumSizeHint() const override { return frameSize; }

    // The landscape's width: the front card less its padding on both sides.
    static QSizeF pictureSize();
    // The front card's size: the picture, the caption row and the padding.
    QSizeF frontCardSize() const;

    // A closed ridge through heights[i] * h at x = i * w / (n - 1), down to
    // the bottom corners of a picture of the given size.
    static QPainterPath ridgePath(const std::array<qreal, 7> &heights, QSizeF size);
    static QRectF sunRect(QSizeF size);
    static QColor skyColor();
    static QColor sunColor();
    // Far, middle and near ridges, back to front.
    static std::array<Layer, 3> ridges();

    // Paints the landscape into a rectangle of the picture's size at origin.
    static void paintPicture(QPainter &painter, QSizeF size);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal captionRowHeight() const;
};

} // namespace quillmere
