/*
 * Shows the photographs as a scrolling grid that has tile widgets only for the rows on or near the
 * screen. The controller's signals drive it: their handlers refresh or rebuild tiles and, as
 * needed, the toolbar, the prefetching and the scroll position. Clicks travel the other way,
 * through the Actions to the controller. relayout computes the geometry and updateTiles applies
 * it, so the layout must be current first. While hidden, the view makes no tiles, starts no
 * prefetch and does not scroll; showEvent catches up.
 */
#include "grid/GridView.h"

#include "culling/CullController.h"
#include "culling/ImageCache.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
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

GridView::GridView(CullController &controller, std::function<void()> onLaunchKeeperMode, QWidget *parent)
    : GridView(controller, std::move(onLaunchKeeperMode), ImageCache::shared(), parent)
{
}

GridView::GridView(CullController &controller, std::function<void()> onLaunchKeeperMode, ImageCache &cache,
                   QWidget *parent)
    : QWidget(parent), m_controller(controller), m_onLaunchKeeperMode(std::move(onLaunchKeeperMode)), m_cache(cache),
      m_prefetch([&cache](std::vector<PreviewImageRequest> requests, std::shared_ptr<const CancelToken> token) {
          return cache.prefetchThumbnails(std::move(requests), std::move(token));
      })
{
    // Tiles keep a reference to this one object, so its functions are set before the first tile
    // exists.
    m_tileActions.select = [this](const std::string &id) { m_controller.select(id); };
    m_tileActions.toggleSelection = [this](const std::string &id) { m_controller.toggleSelection(id); };
    m_tileActions.open = [this](const std::string &id) { openInLoupe(id); };
    m_tileActions.click = [this](const std::string &id, Qt::KeyboardModifiers modifiers) {
        handleTileClick(id, modifiers);
    };
    m_tileActions.contextMenu = [this](const std::string &id) { return contextMenu(id); };
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildToolbar();
    layout->addWidget(m_toolbar);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("gridArea"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // relayout sizes the canvas itself, exactly as wide as the viewport, so the area must not
    // resize it and needs no horizontal bar.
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
    // The order matters: rebuildTiles settles m_visibleIDs, from which schedulePrefetch then gets
    // its requests.
    connect(&m_controller, &CullController::imagesChanged, this, [this] {
        rebuildTiles();
        refreshToolbar();
        schedulePrefetch();
        scrollTargetChanged();
    });
    connect(
        &m_controller, &CullController::previewsChanged, this,
        [this] {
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
        // Without the block the slider would send its whole-number value back: a size of 200.4
        // would be overwritten with 200.
        const QSignalBlocker block(m_slider);
        m_slider->setValue(int(std::lround(m_controller.gridThumbnailSize())));
        // The geometry comes first, then the tiles take the new size, and updateTiles moves them
        // and adds or drops rows.
        relayout();
        refreshTileStates();
        updateTiles();
        scrollTargetChanged();
    });
    refreshToolbar();
}

GridView::~GridView() = default;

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
    // Set before valueChanged is connected, so a value rounded or cut to the range is not written
    // back to the controller.
    m_slider->setValue(int(std::lround(m_controller.gridThumbnailSize())));
    m_slider->setFixedWidth(110);
    m_slider->setAccessibleName(QStringLiteral("Thumbnail size"));
    m_slider->setToolTip(QStringLiteral("Adjust thumbnail size"));
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) { m_controller.setGridThumbnailSize(value); });
    row->addWidget(m_slider);
    row->addWidget(
        new QMSymbolView(QStringLiteral("square.grid.2x2"), caption, QMPalette::secondaryText, {caption, caption}));
}

// The selection count alone decides what shows: 0 gives the hint, 1 the hint, count and Clear
// button, 2 or more the count, Clear and keeper buttons. From 2 on the hint is hidden and keeps
// its old text.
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

// Shift is tested first, so Ctrl and Shift together select a range.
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

// The anchor goes with the ids, so none is left on a photograph that is no longer selected.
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

// The caller owns the menu. The id is captured by copy, so the action does not depend on the
// caller's string. Loupe opens the clicked photograph, while Keeper Mode goes by the selection,
// whose count is read once for both the text and the enabled state.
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

// Only computes the geometry and sizes the canvas; callers run updateTiles to move the tiles.
// m_layout is assigned before the canvas is resized because resizing can move the scroll bar,
// whose signal runs updateTiles at once.
void GridView::relayout()
{
    const int viewportWidth = m_scroll->viewport()->width();
    const double thumbnailSize = m_controller.gridThumbnailSize();
    m_layout = GridLayout::make(viewportWidth, thumbnailSize, GridTile::cardHeight(thumbnailSize));
    const std::int64_t height = m_layout.contentHeight(static_cast<std::int64_t>(m_controller.images().size()));
    // Qt allows no widget taller than QWIDGETSIZE_MAX, so the 64-bit height is capped before it
    // narrows to int.
    m_canvas->setFixedSize(viewportWidth, int(std::min<std::int64_t>(height, QWIDGETSIZE_MAX)));
}

// Starts over when the list changes, so no tile keeps the data of an old record. The map is
// emptied before relayout, which can set off updateTiles through the scroll bar and would
// otherwise find deleted tiles there.
void GridView::rebuildTiles()
{
    for (auto &[id, tile] : m_tiles)
        delete tile;
    m_tiles.clear();
    relayout();
    updateTiles();
}

// Brings the tiles in line with the scroll position: makes the missing ones, places the wanted
// ones and deletes the rest. An existing tile is moved but keeps its state, so data changes need
// refreshTileStates. With no photographs or a hidden view nothing is wanted and every tile goes.
void GridView::updateTiles()
{
    const auto &images = m_controller.images();
    const auto count = static_cast<std::int64_t>(images.size());
    std::set<std::string> wanted;
    if (count > 0 && isVisible()) {
        const int top = m_scroll->verticalScrollBar()->value();
        const GridLayout::Range near = m_layout.tilesNear(count, top, top + m_scroll->viewport()->height());
        for (std::int64_t index = near.first; index < near.end; ++index) {
            const ImageRecord &image = images[std::size_t(index)];
            wanted.insert(image.id);
            GridTile *made = tile(image.id);
            if (!made) {
                made = new GridTile(m_tileActions, m_cache, tileState(image), m_canvas);
                m_tiles[image.id] = made;
            }
            made->setGeometry(m_layout.tileRect(index));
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
    // Signals and prefetches only when the set of ids changed, so a scroll that reaches no new row
    // costs neither.
    if (wanted != m_visibleIDs) {
        m_visibleIDs = std::move(wanted);
        Q_EMIT visibleIDsChanged();
        schedulePrefetch();
    }
}

// Each tile is looked up again by id, since its index may have moved. An id no longer in the list
// is skipped and its tile left as it is.
void GridView::refreshTileStates()
{
    for (auto &[id, tile] : m_tiles)
        if (auto index = m_controller.indexOf(id))
            tile->setState(tileState(m_controller.images()[std::size_t(*index)]));
}

void GridView::schedulePrefetch()
{
    if (!isVisible())
        return;
    std::vector<PreviewImageRequest> requests = m_controller.gridPrefetchRequests(m_visibleIDs);
    // Equal requests are left alone, so a repeated call neither hands the same work over again nor
    // signals a start.
    if (m_prefetch.key() == requests)
        return;
    m_prefetch.update(std::move(requests));
    Q_EMIT prefetchStarted();
}

// The target is the current photograph together with the thumbnail size. While both stay the same,
// a repeated signal does not pull back a grid the user has scrolled.
void GridView::scrollTargetChanged()
{
    if (!isVisible())
        return;
    const std::optional<ImageRecord> current = m_controller.currentImage();
    ScrollTarget target{current ? std::optional(current->id) : std::nullopt, m_controller.gridThumbnailSize()};
    if (m_scrollTarget && *m_scrollTarget == target)
        return;
    m_scrollTarget = target;
    // Each request outdates those before it: two changes in one turn queue two timers with
    // generations 1 and 2, and only the second still matches and scrolls.
    const std::uint64_t generation = ++m_scrollGeneration;
    // Yields once, so the tiles are laid out for the new state first.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == m_scrollGeneration)
            scrollCurrentIntoView();
    });
}

// Centres the current card: a centre at 1200 in a viewport 600 high asks for 900, and the scroll
// bar limits values past its ends. updateTiles is called as well because an unchanged value emits
// no signal. scrollSettled is sent even with nothing to scroll to.
void GridView::scrollCurrentIntoView()
{
    if (const std::optional<ImageRecord> current = m_controller.currentImage()) {
        if (auto index = m_controller.indexOf(current->id)) {
            const QRect rect = m_layout.tileRect(*index);
            m_scroll->verticalScrollBar()->setValue(rect.center().y() - m_scroll->viewport()->height() / 2);
            updateTiles();
        }
    }
    Q_EMIT scrollSettled();
}

// The layout may be out of date after a time hidden, so it is redone before tiles are made.
// Forgetting the last target forces a scroll to the same photograph too, and the last call covers
// ids that updateTiles found unchanged.
void GridView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    relayout();
    updateTiles();
    m_scrollTarget.reset();
    scrollTargetChanged();
    schedulePrefetch();
}

// Raising the generation cancels a scroll still waiting in the event loop. The tiles stay in place
// for the next show.
void GridView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    ++m_scrollGeneration;
    m_scrollTarget.reset();
    m_prefetch.stop();
}

// Watches the viewport and not the view, because a scroll bar coming or going changes the width
// for the columns without resizing the view. The event is passed on, so the viewport still gets
// it.
bool GridView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize) {
        relayout();
        updateTiles();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace quillmere
