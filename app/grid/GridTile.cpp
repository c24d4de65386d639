/*
 * Draws one photograph's card and turns mouse, menu and accessibility requests into calls on the
 * grid's Actions. The State is kept whole and read again when painting, while applyPictureInputs
 * derives the failure, the tooltip and the picture's paths from it. The card itself paints
 * background, file name and stars; one child paints the photograph or a placeholder, and a second
 * child above it the outline and badges. The tile never changes the selection: it reports its id
 * and waits for a new State.
 */
#include "grid/GridTile.h"

#include "culling/AsyncCachedImage.h"
#include "culling/CullController.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "grid/TilePainting.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

constexpr int tileInset = 8;
constexpr int captionGap = 10;
constexpr int starSize = 9;
constexpr int starsWidth = 5 * starSize + 4;
constexpr QMDynamicColor starYellow{qmHex(0xFFCC00), qmHex(0xFFD60A)};

int captionHeight()
{
    return std::max(QFontMetrics(QMFont::style(QMTextStyle::caption)).height(), starSize);
}

// Draws the symbol as the largest centred square that fits the frame, rendered at the device's
// pixel ratio so it stays sharp on scaled screens. An empty frame or a null pixmap draws nothing.
void drawSymbol(QPainter &painter, const QString &name, const QRectF &frame, const QColor &color)
{
    const qreal side = std::min(frame.width(), frame.height());
    if (side <= 0)
        return;
    const QPixmap pixmap = qmSymbolPixmap(name, side, color, painter.device()->devicePixelRatioF());
    if (pixmap.isNull())
        return;
    QRectF target(0, 0, side, side);
    target.moveCenter(frame.center());
    painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
}

QString flagWord(const std::string &flag)
{
    if (flag == "pick")
        return QStringLiteral("pick");
    if (flag == "reject")
        return QStringLiteral("reject");
    return QStringLiteral("none");
}

// The border and the badges over a tile's picture; clicks pass through.
class TileDecoration : public QWidget {
public:
    // Holds the tile by reference and reads its state at paint time, so no copy can go stale, but
    // the tile has to ask for the repaint.
    explicit TileDecoration(const GridTile &tile, QWidget *parent) : QWidget(parent), m_tile(tile)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const GridTile::State &state = m_tile.state();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Selection wins over the current photograph.
        QColor color = QColor::fromRgbF(1, 1, 1, 0.08);
        qreal lineWidth = 1;
        if (state.isSelected) {
            color = QMPalette::accent.resolve(true);
            lineWidth = 2;
        } else if (state.isFocused) {
            color = QColor::fromRgbF(1, 1, 1, 0.65);
            lineWidth = 2;
        }
        // The pen straddles its path, so the path moves in by half the line width to stay inside
        // the widget. For a line of 2 the radius drops from 8 to 7, which keeps the outer edge at
        // 8.
        const qreal half = lineWidth / 2;
        QPen pen(color, lineWidth);
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(roundedPath(QRectF(rect()).adjusted(half, half, -half, -half), 8 - half));

        const int symbol = QMFont::captionSize;
        const int badge = symbol + 8;
        if (state.rating.flag == "pick" || state.rating.flag == "reject") {
            const bool pick = state.rating.flag == "pick";
            const QRectF circle(width() - 6 - badge, 6, badge, badge);
            painter.setPen(Qt::NoPen);
            painter.setBrush(pick ? QMPalette::systemGreen.resolve(true) : QMPalette::systemRed.resolve(true));
            painter.drawEllipse(circle);
            drawSymbol(painter, pick ? QStringLiteral("flag.fill") : QStringLiteral("xmark"),
                       circle.adjusted(4, 4, -4, -4), Qt::white);
        }
        if (state.isSelected) {
            const int side = QMFont::title3Size;
            const QRectF frame(6, 6, side, side);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::white);
            painter.drawEllipse(frame.adjusted(2, 2, -2, -2));
            drawSymbol(painter, QStringLiteral("checkmark.circle.fill"), frame, QMPalette::systemBlue.resolve(true));
        }
    }

private:
    const GridTile &m_tile;
};

} // namespace

// Adds up what resizeEvent and paintEvent lay out, so the three must change together. At size 200
// the picture takes 144, which makes 170 plus the caption's height.
int GridTile::cardHeight(double tileSize)
{
    return tileInset + int(std::lround(pictureHeight(tileSize))) + captionGap + captionHeight() + tileInset;
}

GridTile::GridTile(const Actions &actions, ImageCache &cache, State state, QWidget *parent)
    : QWidget(parent), m_actions(actions), m_state(std::move(state))
{
    setObjectName(QStringLiteral("gridTile"));
    // Created before the decoration, since later siblings stack on top and the badges must cover
    // the picture.
    m_picture = new AsyncCachedImage(cache, this);
    m_picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_picture->setContent(drawRoundedTilePicture);
    // Runs at paint time, so it shows whatever failure applyPictureInputs recorded last.
    m_picture->setPlaceholder([this](QPainter &painter, const QRect &area) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(roundedPath(area, 8));
        painter.fillRect(area, Qt::black);
        if (!m_failure) {
            drawSymbol(painter, QStringLiteral("photo"), QRectF(area).adjusted(20, 20, -20, -20),
                       QMPalette::secondaryText.resolve(true));
            return;
        }
        // A file the preview run could not read says so, not "no picture yet".
        const QFont font = QMFont::style(QMTextStyle::caption);
        const int lineHeight = QFontMetrics(font).height();
        const QRectF text(area.left() + 8, area.bottom() - 10 - 2 * lineHeight, area.width() - 16, 2 * lineHeight);
        // The sign takes what the two text lines leave: in an area 144 high with lines of 15 the
        // text starts at 103, so the side is at most 87. A tiny area gives 0 and no sign.
        const double side = std::max(0.0, std::min(text.top() - area.top() - 16, area.width() - 40.0));
        drawSymbol(painter, QStringLiteral("exclamationmark.triangle"),
                   QRectF(area.center().x() - side / 2, area.top() + 12, side, side),
                   QMPalette::systemOrange.resolve(true));
        painter.setFont(font);
        painter.setPen(QMPalette::secondaryText.resolve(true));
        painter.drawText(text, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, unreadableTileText());
    });
    m_decoration = new TileDecoration(*this, this);
    applyPictureInputs();
    registerAccessibleTile(this);
}

void GridTile::setState(State state)
{
    // Compared before the old state is overwritten. A new tile size moves the picture's lower edge
    // even if the widget keeps its own size, so the children are placed by hand; resizeEvent never
    // reads its argument, so null will do.
    const bool sized = state.tileSize != m_state.tileSize;
    m_state = std::move(state);
    applyPictureInputs();
    if (sized)
        resizeEvent(nullptr);
    update();
    m_decoration->update();
}

QString GridTile::unreadableTileText()
{
    return QStringLiteral("Couldn\u2019t read this file");
}

// Must run after each change of m_state, because the failure, the tooltip and the paths are all
// derived from it. The compare preview is listed ahead of the full one; without a preview record
// the list is empty.
void GridTile::applyPictureInputs()
{
    m_failure = recordedPreviewFailure(m_state.image, m_state.preview);
    setToolTip(m_failure ? unreadableTileText() + QStringLiteral(". ") + m_failure->reason : QString());
    std::vector<std::optional<std::string>> paths;
    if (m_state.preview)
        paths = {m_state.preview->comparePreviewPath, m_state.preview->fullPreviewPath};
    m_picture->setInputs(AsyncCachedImage::Inputs::list(paths, false, false, true));
}

void GridTile::resizeEvent(QResizeEvent *)
{
    const QRect block(tileInset, tileInset, width() - 2 * tileInset, int(std::lround(pictureHeight(m_state.tileSize))));
    m_picture->setGeometry(block);
    m_decoration->setGeometry(block);
}

void GridTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedPath(rect(), 12),
                     m_state.isSelected ? QMPalette::accent.resolve(true, 0.1) : QColor::fromRgbF(1, 1, 1, 0.035));

    const int top = tileInset + int(std::lround(pictureHeight(m_state.tileSize))) + captionGap;
    const QRect caption(tileInset + 2, top, width() - 2 * tileInset - 4, captionHeight());
    const QFont font = QMFont::style(QMTextStyle::caption);
    painter.setFont(font);
    painter.setPen(QMPalette::primaryText.resolve(true));
    const int nameWidth = std::max(0, caption.width() - starsWidth - 6);
    const QString name =
        QFontMetrics(font).elidedText(QString::fromStdString(m_state.image.filename), Qt::ElideMiddle, nameWidth);
    // Not clipped to the line: an underscore can lie below the font's
    // descent and would vanish, making "IMG_1006" read "IMG 1006".
    painter.drawText(QRect(caption.left(), caption.top(), nameWidth, caption.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, name);
    const std::int64_t stars = RatingRecord::clampedStars(m_state.rating.rating);
    for (int i = 1; i <= 5; ++i) {
        // QRect's right edge is its last pixel, hence the + 1. Stars sit 10 apart, so the fifth
        // starts at 40 and ends at 49, flush with the caption's right edge.
        const QRectF frame(caption.right() - starsWidth + 1 + (i - 1) * (starSize + 1),
                           caption.center().y() - starSize / 2.0 + 0.5, starSize, starSize);
        if (i <= stars)
            drawSymbol(painter, QStringLiteral("star.fill"), frame, starYellow.resolve(true));
        else
            drawSymbol(painter, QStringLiteral("star"), frame, QMPalette::secondaryText.resolve(true, 0.4));
    }
}

TileAccessibilityInfo GridTile::accessibilityInfo() const
{
    TileAccessibilityInfo info;
    const std::int64_t stars = RatingRecord::clampedStars(m_state.rating.rating);
    info.label = QString::fromStdString(m_state.image.filename) + QStringLiteral(", ") + QString::number(stars)
        + QStringLiteral(" stars, ") + flagWord(m_state.rating.flag);
    info.selected = m_state.isSelected;
    // The callbacks capture the address of the Actions and a copy of the id, not the tile, so they
    // do not depend on a tile that scrolling may delete.
    const Actions *actions = &m_actions;
    const std::string id = m_state.image.id;
    info.actions.push_back({QString(), [actions, id] { actions->select(id); }});
    info.actions.push_back({QStringLiteral("Toggle selection"), [actions, id] { actions->toggleSelection(id); }});
    info.actions.push_back({QStringLiteral("Open in Loupe"), [actions, id] { actions->open(id); }});
    return info;
}

// Acts on a release inside the tile, so a press can be called off by dragging out of it.
void GridTile::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    // The release that ends a double click is part of the double click.
    if (property("doubleClicking").toBool()) {
        setProperty("doubleClicking", false);
        return;
    }
    m_actions.click(m_state.image.id, event->modifiers());
}

// Qt sends press, release, double click, release, so the first click has already been reported
// when this opens the photograph.
void GridTile::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    setProperty("doubleClicking", true);
    m_actions.open(m_state.image.id);
}

// exec blocks in its own event loop until the menu closes, so the pointer is held here to keep the
// menu alive meanwhile.
void GridTile::contextMenuEvent(QContextMenuEvent *event)
{
    std::unique_ptr<QMenu> menu = m_actions.contextMenu(m_state.image.id);
    menu->exec(event->globalPos());
}

} // namespace quillmere
