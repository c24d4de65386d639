/*
 * Paints a stack of three tilted cards around the widget's centre, the front one carrying a
 * landscape and a caption row. The paint handler works back to front and wraps each card in its
 * own painter save and restore, so one card's rotation never reaches the next. The landscape comes
 * from static functions that take a size and hold no state, while colours are resolved against the
 * widget at each paint. The caption font feeds both the front card's height and the drawing of its
 * row, which keeps the two in step.
 */
#include "design/QMWelcomeArtwork.h"

#include "design/QMAccessibility.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QFontMetricsF>
#include <QPainter>

namespace quillmere {

namespace {

constexpr qreal captionTopPadding = 20;
constexpr qreal captionBottomPadding = 8;
constexpr qreal starSize = 9;
constexpr qreal starSpacing = 3;
constexpr int starCount = 5;
// Spacing between items of a horizontal stack on the desktop.
constexpr qreal defaultSpacing = 8;

// Measuring and painting both take the font from here; a change made in only one of them would put
// the row out of step with the card's height.
QFont captionFont()
{
    QFont font = QMFont::system(10, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    return font;
}

// A soft drop shadow without a blur filter: stacked outlines that fade out
// towards the radius, together as dark as the requested opacity.
void paintShadow(QPainter &p, const QRectF &card, qreal radius, qreal blur, QPointF offset, qreal opacity)
{
    constexpr int steps = 12;
    p.save();
    p.setPen(Qt::NoPen);
    // Largest outline first. With a blur of 24 the first grows by 24 in all, 12 on each side, and
    // the last by 2. Each has a twelfth of the opacity, 0.01 for 0.12, and only where all twelve
    // overlap does the shadow come close to full strength.
    for (int i = steps; i >= 1; --i) {
        const qreal grow = blur * i / steps;
        QColor c(0, 0, 0);
        c.setAlphaF(static_cast<float>(opacity / steps));
        p.setBrush(c);
        p.drawRoundedRect(card.translated(offset).adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2), radius + grow / 2,
                          radius + grow / 2);
    }
    p.restore();
}

// Leaves the painter's transform changed, so callers save before and restore after. The
// translations bracket the rotation because Qt rotates about the origin; negative degrees turn
// counter-clockwise.
void rotateAbout(QPainter &p, QPointF centre, qreal degrees)
{
    p.translate(centre);
    p.rotate(degrees);
    p.translate(-centre);
}

} // namespace

QMWelcomeArtwork::QMWelcomeArtwork(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QMWelcomeArtwork"));
    // The frame leaves room for the tilt: a 300 by 350 card turned by 11 degrees spans about 361
    // by 401, inside 370 by 430.
    setFixedSize(frameSize);
    qmAccessibilityHidden(this);
}

QSizeF QMWelcomeArtwork::pictureSize()
{
    // 300 less 14 on either side gives a picture 272 wide and 258 high.
    return QSizeF(cardSize.width() - 2 * frontCardPadding, pictureHeight);
}

qreal QMWelcomeArtwork::captionRowHeight() const
{
    // The taller of text and stars sets the row. A text height of 12 gives 20 + 12 + 8 = 40, and a
    // front card of 28 + 258 + 40 = 326.
    const qreal text = QFontMetricsF(captionFont()).height();
    return captionTopPadding + qMax(text, starSize) + captionBottomPadding;
}

QSizeF QMWelcomeArtwork::frontCardSize() const
{
    return QSizeF(cardSize.width(), 2 * frontCardPadding + pictureHeight + captionRowHeight());
}

// Heights are fractions measured from the top, so a smaller number is a higher peak. At 272 by 258
// the seven points lie about 45.3 apart, and a first height of 0.64 starts the ridge at y =
// 165.12.
QPainterPath QMWelcomeArtwork::ridgePath(const std::array<qreal, 7> &heights, QSizeF size)
{
    const qreal w = size.width();
    const qreal h = size.height();
    const auto n = static_cast<qreal>(heights.size());
    QPainterPath path(QPointF(0, h));
    for (std::size_t i = 0; i < heights.size(); ++i)
        path.lineTo(static_cast<qreal>(i) * w / (n - 1), heights[i] * h);
    path.lineTo(w, h);
    path.closeSubpath();
    return path;
}

QRectF QMWelcomeArtwork::sunRect(QSizeF size)
{
    // Only the centre scales with the picture; the diameter is fixed. At 272 by 258 the centre is
    // (195.84, 72.24) and the rectangle starts at (160.84, 37.24).
    const QPointF centre(0.72 * size.width(), 0.28 * size.height());
    return QRectF(centre.x() - sunDiameter / 2, centre.y() - sunDiameter / 2, sunDiameter, sunDiameter);
}

QColor QMWelcomeArtwork::skyColor()
{
    return QColor::fromRgbF(0.80f, 0.85f, 0.79f);
}
QColor QMWelcomeArtwork::sunColor()
{
    return QColor::fromRgbF(0.97f, 0.89f, 0.69f);
}

std::array<QMWelcomeArtwork::Layer, 3> QMWelcomeArtwork::ridges()
{
    // The order is the painting order: each later ridge is lower and darker and covers the foot of
    // the one before.
    return {{
        {{0.64, 0.43, 0.57, 0.25, 0.46, 0.34, 0.58}, QColor::fromRgbF(0.40f, 0.57f, 0.52f)},
        {{0.76, 0.70, 0.82, 0.57, 0.67, 0.80, 0.72}, QColor::fromRgbF(0.21f, 0.40f, 0.36f)},
        {{0.87, 0.83, 0.90, 0.78, 0.86, 0.91, 0.88}, QColor::fromRgbF(0.13f, 0.28f, 0.25f)},
    }};
}

// Draws from the painter's current origin, so the caller translates first. The rounded clip is
// intersected with any clip already set, and the restore removes it again.
void QMWelcomeArtwork::paintPicture(QPainter &p, QSizeF size)
{
    p.save();
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), size), pictureRadius, pictureRadius);
    p.setClipPath(clip, Qt::IntersectClip);
    p.setPen(Qt::NoPen);
    p.fillRect(QRectF(QPointF(0, 0), size), skyColor());
    p.setBrush(sunColor());
    p.drawEllipse(sunRect(size));
    for (const Layer &ridge : ridges())
        p.fillPath(ridgePath(ridge.heights, size), ridge.color);
    p.restore();
}

void QMWelcomeArtwork::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPointF centre(width() / 2.0, height() / 2.0);
    const QRectF card(centre.x() - cardSize.width() / 2, centre.y() - cardSize.height() / 2, cardSize.width(),
                      cardSize.height());
    const QColor stroke = QMPalette::stroke.resolve(this);

    // Back card.
    p.save();
    rotateAbout(p, centre, backCardAngle);
    p.setPen(Qt::NoPen);
    p.setBrush(QMPalette::accent.resolve(this, 0.08));
    p.drawRoundedRect(card, cardRadius, cardRadius);
    p.restore();

    // Middle card.
    p.save();
    rotateAbout(p, centre, middleCardAngle);
    p.setPen(Qt::NoPen);
    p.setBrush(QMPalette::panel.resolve(this));
    p.drawRoundedRect(card, cardRadius, cardRadius);
    p.setPen(QPen(stroke, 1.0));
    p.setBrush(Qt::NoBrush);
    // A one-unit pen is centred on its path, so the outline moves in by half a unit, and its
    // radius shrinks alike, to stay within the filled card.
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), cardRadius - 0.5, cardRadius - 0.5);
    p.restore();

    // Front card, its height following its content.
    const QSizeF frontSize = frontCardSize();
    const QRectF front(centre.x() - frontSize.width() / 2, centre.y() - frontSize.height() / 2, frontSize.width(),
                       frontSize.height());
    p.save();
    rotateAbout(p, centre, frontCardAngle);
    // The shadow is painted after the rotation, so it tilts with the card and its offset of 16
    // runs along the card's own vertical axis.
    paintShadow(p, front, cardRadius, 24, QPointF(0, 16), 0.12);
    p.setPen(Qt::NoPen);
    p.setBrush(QMPalette::panel.resolve(this));
    p.drawRoundedRect(front, cardRadius, cardRadius);
    p.setPen(QPen(stroke, 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(front.adjusted(0.5, 0.5, -0.5, -0.5), cardRadius - 0.5, cardRadius - 0.5);

    const QSizeF picture = pictureSize();
    const QPointF pictureOrigin = front.topLeft() + QPointF(frontCardPadding, frontCardPadding);
    p.save();
    p.translate(pictureOrigin);
    paintPicture(p, picture);
    p.restore();

    // Caption row: "THE KEEPERS", a flexible gap, five accent stars.
    const QFont font = captionFont();
    const qreal rowTop = pictureOrigin.y() + picture.height() + captionTopPadding;
    // The same maximum as in captionRowHeight, which leaves exactly the bottom padding and the
    // card padding below the row.
    const qreal rowHeight = qMax(QFontMetricsF(font).height(), starSize);
    const QRectF row(pictureOrigin.x(), rowTop, picture.width(), rowHeight);
    p.setFont(font);
    p.setPen(QMPalette::primaryText.resolve(this));
    const QString caption = tr("THE KEEPERS");
    // Five stars and four gaps take 5 * 9 + 4 * 3 = 57, so with the spacing of 8 the caption keeps
    // 272 - 65 = 207.
    const qreal starsWidth = starCount * starSize + (starCount - 1) * starSpacing;
    p.drawText(row.adjusted(0, 0, -(starsWidth + defaultSpacing), 0),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
    const QPixmap star =
        qmSymbolPixmap(QStringLiteral("star.fill"), starSize, QMPalette::accent.resolve(this), devicePixelRatioF());
    // Without the symbol the caption is drawn alone, its space for the stars left empty.
    if (!star.isNull()) {
        qreal x = row.right() - starsWidth;
        const qreal y = row.center().y() - starSize / 2;
        for (int i = 0; i < starCount; ++i) {
            // The source rectangle counts the pixmap's own pixels and the target counts points, so
            // a denser pixmap still fills a 9 by 9 square.
            p.drawPixmap(QRectF(x, y, starSize, starSize), star, QRectF(star.rect()));
            x += starSize + starSpacing;
        }
    }
    p.restore();
}

} // namespace quillmere
