#include "grid/GridView.h"

#include "culling/AsyncCachedImage.h"
#include "culling/CullController.h"
#include "culling/ImageCache.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "grid/TilePainting.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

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

// The toolbar's row on the panel colour of the application's appearance.
class ToolbarRow : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QMPalette::panel.resolve(this));
    }
};

} // namespace

// ---- tile -------------------------------------------------------------------

int GridTile::cardHeight(double tileSize)
{
    return tileInset + int(std::lround(pictureHeight(tileSize))) + captionGap + captionHeight() + tileInset;
}

GridTile::GridTile(GridView &grid, ImageCache &cache, State state, QWidget *parent)
    : QWidget(parent), m_grid(grid), m_state(std::move(state))
{
    setObjectName(QStringLiteral("gridTile"));
    m_picture = new AsyncCachedImage(cache, this);
    m_picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_picture->setContent(drawRoundedTilePicture);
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
    const std::int64_t stars = std::clamp<std::int64_t>(m_state.rating.rating, 0, 5);
    for (int i = 1; i <= 5; ++i) {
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
    const std::int64_t stars = std::clamp<std::int64_t>(m_state.rating.rating, 0, 5);
    info.label = QString::fromStdString(m_state.image.filename) + QStringLiteral(", ") + QString::number(stars)
        + QStringLiteral(" stars, ") + flagWord(m_state.rating.flag);
    info.selected = m_state.isSelected;
    GridView *grid = &m_grid;
    const std::string id = m_state.image.id;
    info.actions.push_back({QString(), [grid, id] { grid->controller().select(id); }});
    info.actions.push_back(
        {QStringLiteral("Toggle selection"), [grid, id] { grid->controller().toggleSelection(id); }});
    info.actions.push_back({QStringLiteral("Open in Loupe"), [grid, id] { grid->openInLoupe(id); }});
    return info;
}

void GridTile::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    // The release that ends a double click is part of the double click.
    if (property("doubleClicking").toBool()) {
        setProperty("doubleClicking", false);
        return;
    }
    m_grid.handleTileClick(m_state.image.id, event->modifiers());
}

void GridTile::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    setProperty("doubleClicking", true);
    m_grid.openInLoupe(m_state.image.id);
}

void GridTile::contextMenuEvent(QContextMenuEvent *event)
{
    std::unique_ptr<QMenu> menu = m_grid.contextMenu(m_state.image.id);
    menu->exec(event->globalPos());
}

// ---- grid -------------------------------------------------------------------

GridView::GridView(CullController &controller, std::function<void()> onLaunchKeeperMode, QWidget *parent)
    : GridView(controller, std::move(onLaunchKeeperMode), ImageCache::shared(), parent)
{
}

GridView::GridView(CullController &controller, std::function<void()> onLaunchKeeperMode, ImageCache &cache,
                   QWidget *parent)
    : QWidget(parent), m_controller(controller), m_onLaunchKeeperMode(std::move(onLaunchKeeperMode)), m_cache(cache)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildToolbar();
    layout->addWidget(m_toolbar);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("gridArea"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(false);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The grid area is dark whatever the application's appearance.
    m_scroll->setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    QPalette backdrop = m_scroll->viewport()->palette();
    backdrop.setColor(QPalette::Window, QMPalette::photoBackdrop.resolve(true));
    m_scroll->viewport()->setPalette(backdrop);
    m_scroll->viewport()->setAutoFillBackground(true);
    m_canvas = new QWidget;
    m_canvas->setObjectName(QStringLiteral("gridCanvas"));
    m_canvas->setPalette(backdrop);
    m_canvas->setAutoFillBackground(true);
    m_scroll->setWidget(m_canvas);
    m_scroll->viewport()->installEventFilter(this);
    layout->addWidget(m_scroll, 1);

    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateTiles(); });
    connect(&m_controller, &CullController::imagesChanged, this, [this] {
        rebuildTiles();
        refreshToolbar();
        schedulePrefetch();
        scrollTargetChanged();
    });
    connect(&m_controller, &CullController::previewsChanged, this, [this] {
        refreshTileStates();
        schedulePrefetch();
    });
    connect(&m_controller, &CullController::ratingsChanged, this, [this] { refreshTileStates(); });
    connect(&m_controller, &CullController::currentIndexChanged, this, [this] {
        refreshTileStates();
        scrollTargetChanged();
        schedulePrefetch();
    });
    connect(&m_controller, &CullController::selectedImageIDsChanged, this, [this] {
        refreshTileStates();
        refreshToolbar();
    });
    connect(&m_controller, &CullController::gridThumbnailSizeChanged, this, [this] {
        const QSignalBlocker block(m_slider);
        m_slider->setValue(int(std::lround(m_controller.gridThumbnailSize())));
        relayout();
        refreshTileStates();
        updateTiles();
        scrollTargetChanged();
    });
    refreshToolbar();
}

GridView::~GridView()
{
    cancelPrefetch();
}

void GridView::buildToolbar()
{
    m_toolbar = new ToolbarRow(this);
    m_toolbar->setObjectName(QStringLiteral("gridToolbar"));
    auto *row = new QHBoxLayout(m_toolbar);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);

    m_hint = qmLabel(QString(), QMFont::style(QMTextStyle::caption));
    m_hint->setObjectName(QStringLiteral("selectionHint"));
    qmSetSecondary(m_hint);
    row->addWidget(m_hint);

    m_keeperButton = new QPushButton(m_toolbar);
    m_keeperButton->setObjectName(QStringLiteral("keeperButton"));
    m_keeperButton->setIcon(QIcon(
        qmSymbolPixmap(QStringLiteral("trophy"), 14, palette().color(QPalette::ButtonText), devicePixelRatioF())));
    m_keeperButton->setToolTip(
        QStringLiteral("Open Keeper Mode (C); keepers gain +1\u2605 only after you apply the summary"));
    connect(m_keeperButton, &QPushButton::clicked, this, [this] { launchKeeperMode(); });
    row->addWidget(m_keeperButton);

    m_count = qmLabel(QString(), QMFont::style(QMTextStyle::caption));
    m_count->setObjectName(QStringLiteral("selectionCount"));
    qmSetSecondary(m_count);
    row->addWidget(m_count);

    m_clear = new QPushButton(QStringLiteral("Clear"), m_toolbar);
    m_clear->setObjectName(QStringLiteral("clearSelection"));
    m_clear->setFlat(true);
    m_clear->setFont(QMFont::style(QMTextStyle::callout));
    connect(m_clear, &QPushButton::clicked, this, [this] { clearSelection(); });
    row->addWidget(m_clear);

    row->addStretch(1);
    const int caption = QMFont::captionSize;
    row->addWidget(
        new QMSymbolView(QStringLiteral("square.grid.3x3"), caption, QMPalette::secondaryText, {caption, caption}));
    m_slider = new QSlider(Qt::Horizontal, m_toolbar);
    m_slider->setObjectName(QStringLiteral("thumbnailSize"));
    m_slider->setRange(140, 320);
    m_slider->setValue(int(std::lround(m_controller.gridThumbnailSize())));
    m_slider->setFixedWidth(110);
    m_slider->setAccessibleName(QStringLiteral("Thumbnail size"));
    m_slider->setToolTip(QStringLiteral("Adjust thumbnail size"));
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) { m_controller.setGridThumbnailSize(value); });
    row->addWidget(m_slider);
    row->addWidget(
        new QMSymbolView(QStringLiteral("square.grid.2x2"), caption, QMPalette::secondaryText, {caption, caption}));
}

void GridView::refreshToolbar()
{
    const auto n = static_cast<long long>(m_controller.selectedImageIDs().size());
    m_hint->setVisible(n < 2);
    if (n == 0)
        m_hint->setText(QStringLiteral("Click to select \u00B7 Ctrl-click adds \u00B7 Shift-click ranges \u00B7 "
                                       "Double-click opens"));
    else if (n == 1)
        m_hint->setText(QStringLiteral("1 selected \u2014 Ctrl-click or Shift-click for more"));
    m_keeperButton->setVisible(n >= 2);
    m_keeperButton->setText(tr("Compare %1 selected").arg(n));
    m_count->setVisible(n >= 1);
    m_count->setText(tr("%1 selected").arg(n));
    m_clear->setVisible(n >= 1);
}

void GridView::handleTileClick(const std::string &imageID, Qt::KeyboardModifiers modifiers)
{
    if (modifiers & Qt::ShiftModifier)
        m_controller.selectRange(imageID);
    else if (modifiers & Qt::ControlModifier)
        m_controller.toggleSelection(imageID);
    else
        m_controller.select(imageID);
}

void GridView::openInLoupe(const std::string &imageID)
{
    m_controller.select(imageID);
    m_controller.setMode(CullViewMode::loupe);
}

void GridView::clearSelection()
{
    m_controller.setSelectedImageIDs({});
    m_controller.setSelectionAnchor(std::nullopt);
}

void GridView::launchKeeperMode()
{
    if (m_onLaunchKeeperMode)
        m_onLaunchKeeperMode();
}

std::unique_ptr<QMenu> GridView::contextMenu(const std::string &imageID)
{
    auto menu = std::make_unique<QMenu>(this);
    const QColor ink = menu->palette().color(QPalette::Text);
    QAction *loupe = menu->addAction(QIcon(qmSymbolPixmap(QStringLiteral("rectangle.portrait"), 14, ink)),
                                     QStringLiteral("Open in Loupe"));
    connect(loupe, &QAction::triggered, this, [this, imageID] { openInLoupe(imageID); });
    menu->addSeparator();
    const auto n = static_cast<long long>(m_controller.selectedImageIDs().size());
    QAction *keeper = menu->addAction(QIcon(qmSymbolPixmap(QStringLiteral("trophy"), 14, ink)),
                                      n >= 2 ? tr("Open %1 Selected in Keeper Mode").arg(n)
                                             : QStringLiteral("Open in Keeper Mode (Select 2+ First)"));
    keeper->setEnabled(n >= 2);
    connect(keeper, &QAction::triggered, this, [this] { launchKeeperMode(); });
    return menu;
}

GridTile *GridView::tile(const std::string &imageID) const
{
    auto found = m_tiles.find(imageID);
    return found == m_tiles.end() ? nullptr : found->second;
}

GridTile::State GridView::tileState(const ImageRecord &image) const
{
    GridTile::State state;
    state.image = image;
    state.preview = m_controller.preview(image);
    state.rating = m_controller.rating(image);
    const std::optional<ImageRecord> current = m_controller.currentImage();
    state.isFocused = current && current->id == image.id;
    state.isSelected = m_controller.selectedImageIDs().contains(image.id);
    state.tileSize = m_controller.gridThumbnailSize();
    return state;
}

QRect GridView::tileRect(std::int64_t index) const
{
    const double tileSize = m_controller.gridThumbnailSize();
    const int height = GridTile::cardHeight(tileSize);
    const std::int64_t row = index / m_columns;
    const std::int64_t column = index % m_columns;
    const double x = gridInset + double(column) * (m_columnWidth + columnSpacing);
    const std::int64_t y = gridInset + row * (height + rowSpacing);
    return QRect(int(std::lround(x)), int(y), int(std::floor(m_columnWidth)), height);
}

void GridView::relayout()
{
    const int viewportWidth = m_scroll->viewport()->width();
    const double minimum = m_controller.gridThumbnailSize();
    const double available = std::max(0, viewportWidth - 2 * gridInset);
    // Adaptive columns: as many of at least the thumbnail size as fit.
    m_columns = std::max(1, int(std::floor((available + columnSpacing) / (minimum + columnSpacing))));
    m_columnWidth = std::max(1.0, (available - columnSpacing * (m_columns - 1)) / m_columns);
    const auto count = static_cast<std::int64_t>(m_controller.images().size());
    const std::int64_t rows = (count + m_columns - 1) / m_columns;
    const int height = GridTile::cardHeight(minimum);
    const std::int64_t total = rows == 0 ? 2 * gridInset : 2 * gridInset + rows * height + (rows - 1) * rowSpacing;
    m_canvas->setFixedSize(viewportWidth, int(std::min<std::int64_t>(total, QWIDGETSIZE_MAX)));
}

void GridView::rebuildTiles()
{
    for (auto &[id, tile] : m_tiles)
        delete tile;
    m_tiles.clear();
    relayout();
    updateTiles();
}

void GridView::updateTiles()
{
    const auto &images = m_controller.images();
    const auto count = static_cast<std::int64_t>(images.size());
    std::set<std::string> wanted;
    if (count > 0 && isVisible()) {
        const int pitch = GridTile::cardHeight(m_controller.gridThumbnailSize()) + rowSpacing;
        const int top = m_scroll->verticalScrollBar()->value();
        const int bottom = top + m_scroll->viewport()->height();
        // One row beyond each edge is made ahead of being scrolled in.
        const std::int64_t rows = (count + m_columns - 1) / m_columns;
        const std::int64_t first = std::max<std::int64_t>(0, (top - gridInset) / pitch - 1);
        const std::int64_t last = std::min<std::int64_t>(rows - 1, (bottom - gridInset) / pitch + 1);
        for (std::int64_t index = first * m_columns; index < std::min(count, (last + 1) * m_columns); ++index) {
            const ImageRecord &image = images[std::size_t(index)];
            wanted.insert(image.id);
            GridTile *made = tile(image.id);
            if (!made) {
                made = new GridTile(*this, m_cache, tileState(image), m_canvas);
                m_tiles[image.id] = made;
            }
            made->setGeometry(tileRect(index));
            made->show();
        }
    }
    for (auto it = m_tiles.begin(); it != m_tiles.end();) {
        if (!wanted.contains(it->first)) {
            delete it->second;
            it = m_tiles.erase(it);
        } else {
            ++it;
        }
    }
    if (wanted != m_visibleIDs) {
        m_visibleIDs = std::move(wanted);
        Q_EMIT visibleIDsChanged();
        schedulePrefetch();
    }
}

void GridView::refreshTileStates()
{
    for (auto &[id, tile] : m_tiles) {
        if (auto index = m_controller.indexOf(id))
            tile->setState(tileState(m_controller.images()[std::size_t(*index)]));
    }
}

void GridView::cancelPrefetch()
{
    if (m_prefetchJob)
        m_prefetchJob->cancel();
    m_prefetchJob.reset();
    m_prefetchStarted = false;
}

void GridView::schedulePrefetch()
{
    if (!isVisible())
        return;
    std::vector<PreviewImageRequest> requests = m_controller.gridPrefetchRequests(m_visibleIDs);
    if (m_prefetchStarted && requests == m_prefetchKey)
        return;
    cancelPrefetch();
    m_prefetchKey = std::move(requests);
    m_prefetchJob = TaskHandle::make();
    m_prefetchStarted = true;
    std::shared_ptr<const CancelToken> token(m_prefetchJob, &m_prefetchJob->token());
    m_prefetchDone = m_cache.prefetchThumbnails(m_prefetchKey, token);
    Q_EMIT prefetchStarted();
}

void GridView::scrollTargetChanged()
{
    if (!isVisible())
        return;
    const std::optional<ImageRecord> current = m_controller.currentImage();
    ScrollTarget target{current ? std::optional(current->id) : std::nullopt, m_controller.gridThumbnailSize()};
    if (m_scrollTarget && *m_scrollTarget == target)
        return;
    m_scrollTarget = target;
    const std::uint64_t generation = ++m_scrollGeneration;
    // Yields once, so the tiles are laid out for the new state first.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == m_scrollGeneration)
            scrollCurrentIntoView();
    });
}

void GridView::scrollCurrentIntoView()
{
    if (const std::optional<ImageRecord> current = m_controller.currentImage()) {
        if (auto index = m_controller.indexOf(current->id)) {
            const QRect rect = tileRect(*index);
            m_scroll->verticalScrollBar()->setValue(rect.center().y() - m_scroll->viewport()->height() / 2);
            updateTiles();
        }
    }
    Q_EMIT scrollSettled();
}

void GridView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    relayout();
    updateTiles();
    m_scrollTarget.reset();
    scrollTargetChanged();
    schedulePrefetch();
}

void GridView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    ++m_scrollGeneration;
    m_scrollTarget.reset();
    cancelPrefetch();
}

bool GridView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize) {
        relayout();
        updateTiles();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace quillmere
