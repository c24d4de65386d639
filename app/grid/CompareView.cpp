/*
 * Shows up to four consecutive photographs, from the controller's current index on, in a
 * two-by-two grid where a click picks the active one. Controller signals and the focus monitor
 * preference lead to refresh, which builds a state for each slot and hands it to its tile; the
 * tile feeds its pictures from it, and the overlay reads the same state when painting. A click
 * goes the other way, through the view to the controller, whose signal brings the next refresh.
 * Focus crops are looked up on a pool thread, and the answers are kept in a map that refresh
 * reads.
 */
#include "grid/CompareView.h"

#include "culling/AsyncCachedImage.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "culling/ImageCache.h"
#include "design/ActivityIndicatorView.h"
#include "design/QMAnnouncer.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "focus/FocusService.h"
#include "grid/GridView.h"
#include "grid/TilePainting.h"
#include "platform/MainThreadContinuation.h"
#include "preferences/Preferences.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

constexpr int starSize = 9;
// The crop picture and its outline are placed by two different widgets from these sizes and
// badgePadding, so both must keep using them to stay aligned.
constexpr int cropWidth = 120;
constexpr int cropHeight = 90;
constexpr int badgePadding = 6;
constexpr QMDynamicColor starYellow{qmHex(0xFFCC00), qmHex(0xFFD60A)};

// The pixmap is requested at the device's pixel ratio to stay sharp, then its full pixel area is
// drawn into the frame. A symbol that yields no pixmap draws nothing.
void drawSymbol(QPainter &painter, const QString &name, const QRectF &frame, const QColor &color)
{
    const QPixmap pixmap = qmSymbolPixmap(name, frame.width(), color, painter.device()->devicePixelRatioF());
    if (!pixmap.isNull())
        painter.drawPixmap(frame, pixmap, QRectF(pixmap.rect()));
}

// Badges, the crop's outline and the tile's outline, over the pictures.
class CompareDecoration : public QWidget {
public:
    // Keeps a reference to the tile instead of a copy, so a repaint shows the latest state. The
    // tile is also the parent and therefore outlives it.
    CompareDecoration(const CompareTile &tile, QWidget *parent) : QWidget(parent), m_tile(tile)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const CompareTile::State &state = m_tile.state();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Name and stars appear together or not at all: a photograph without a rating record gets
        // neither capsule.
        if (state.image && state.rating) {
            const QFont font = QMFont::style(QMTextStyle::caption);
            const QFontMetrics metrics(font);
            const int capsuleHeight = metrics.height() + 4;
            // Five stars of 9, four gaps of 1 and 6 of padding at each end: 45 + 4 + 12 = 61.
            const int starsWidth = 5 * starSize + 4 + 12;
            const int top = badgePadding;
            const QRect starsCapsule(width() - badgePadding - starsWidth, top, starsWidth, capsuleHeight);
            // Leaves one padding outside the name capsule, one between the capsules, and 12 for
            // the text's own margins. In a tile 300 wide the stars start at 233, so the name gets
            // 209 and its capsule ends at 227 at the latest. A very narrow tile gives 0 instead of
            // a negative width.
            const int nameSpace = std::max(0, starsCapsule.left() - badgePadding - badgePadding - 12);
            const QString name =
                metrics.elidedText(QString::fromStdString(state.image->filename), Qt::ElideMiddle, nameSpace);
            const QRect nameCapsule(badgePadding, top, metrics.horizontalAdvance(name) + 12, capsuleHeight);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.6));
            painter.drawRoundedRect(nameCapsule, capsuleHeight / 2.0, capsuleHeight / 2.0);
            painter.drawRoundedRect(starsCapsule, capsuleHeight / 2.0, capsuleHeight / 2.0);
            painter.setFont(font);
            painter.setPen(Qt::white);
            // Not clipped to the line: an underscore can lie below the font's
            // descent and would vanish.
            painter.drawText(nameCapsule.adjusted(6, 2, -6, -2), Qt::AlignCenter | Qt::TextDontClip, name);
            const std::int64_t rating = state.rating->rating;
            for (int i = 1; i <= 5; ++i) {
                // Stars step by 10, so the fifth ends at 6 + 40 + 9 = 55, leaving 6 before the
                // capsule's end at 61. The added 0.5 makes up for QRect::center(), which works in
                // whole pixels and falls short of the true middle.
                const QRectF frame(starsCapsule.left() + 6 + (i - 1) * (starSize + 1),
                                   starsCapsule.center().y() - starSize / 2.0 + 0.5, starSize, starSize);
                if (i <= rating)
                    drawSymbol(painter, QStringLiteral("star.fill"), frame, starYellow.resolve(true));
                else
                    drawSymbol(painter, QStringLiteral("star"), frame, QColor::fromRgbF(1, 1, 1, 0.4));
            }
        }
        if (state.focusCropPath) {
            const QRectF crop(width() - badgePadding - cropWidth, height() - badgePadding - cropHeight, cropWidth,
                              cropHeight);
            painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.4), 1));
            painter.setBrush(Qt::NoBrush);
            // Half a pixel inwards puts the one-pixel pen on pixel centres, so the line stays
            // crisp and within the crop.
            painter.drawRect(crop.adjusted(0.5, 0.5, -0.5, -0.5));
        }
        const qreal lineWidth = state.isActive ? 2 : 1;
        const QColor color = state.isActive ? QMPalette::accent.resolve(this) : QColor::fromRgbF(1, 1, 1, 0.1);
        // A stroke is centred on its path, so the path moves in by half the width and its radius
        // shrinks by the same amount. The outer edge then follows the tile's corner of 8: the
        // active outline uses inset 1 and radius 7, the plain one 0.5 and 7.5.
        const qreal half = lineWidth / 2;
        painter.setPen(QPen(color, lineWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(roundedPath(QRectF(rect()).adjusted(half, half, -half, -half), 8 - half));
    }

private:
    const CompareTile &m_tile;
};

QString ratingText(const std::optional<RatingRecord> &rating)
{
    // No record and a rating of 0 read the same.
    if (!rating || rating->rating == 0)
        return QStringLiteral("unrated");
    return QString::number(rating->rating) + QStringLiteral(" star") + (rating->rating == 1 ? "" : "s");
}

QString flagText(const std::optional<RatingRecord> &rating)
{
    if (!rating)
        return QStringLiteral("unflagged");
    if (rating->flag == "pick")
        return QStringLiteral("picked");
    if (rating->flag == "reject")
        return QStringLiteral("rejected");
    // Flag values other than "pick" and "reject" also end here.
    return QStringLiteral("unflagged");
}

} // namespace

// ---- tile -------------------------------------------------------------------

CompareTile::CompareTile(ImageCache &cache, std::function<void()> onActivate, QWidget *parent)
    : QWidget(parent), m_onActivate(std::move(onActivate))
{
    setObjectName(QStringLiteral("compareTile"));
    // Qt stacks later children above earlier ones, so the order of creation here matters: picture,
    // spinner, crop, then decoration. They let the mouse through, so clicks reach the tile itself.
    m_preview = new AsyncCachedImage(cache, this);
    m_preview->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_preview->setContent(drawRoundedTilePicture);
    // m_failure is read when painting, so setState can change it without installing a new
    // placeholder.
    m_preview->setPlaceholder([this](QPainter &painter, const QRect &area) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedPath(area, 8), Qt::black);
        if (!m_failure)
            return;
        // A file the preview run could not read says so, as the grid and the
        // loupe do, instead of loading for ever.
        const QFont titleFont = QMFont::style(QMTextStyle::callout, QFont::DemiBold);
        const QFont reasonFont = QMFont::style(QMTextStyle::caption);
        const QRectF column = QRectF(area).adjusted(24, 0, -24, 0);
        const int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
        // Measured with the same fonts, column and flags as the drawing below, so the wrapped
        // lines fit the boxes they are given.
        const QRectF titleBox = QFontMetricsF(titleFont).boundingRect(column, flags, GridTile::unreadableTileText());
        const QRectF reasonBox = QFontMetricsF(reasonFont).boundingRect(column, flags, m_failure->reason);
        // The symbol takes 16 percent of the height within limits: a height of 200 gives 32, while
        // 400 would give 64 and is held to 40. Symbol, title and reason are then centred as one
        // block.
        const double side = std::clamp(area.height() * 0.16, 16.0, 40.0);
        const double height = side + 10 + titleBox.height() + 6 + reasonBox.height();
        double top = area.center().y() - height / 2;
        drawSymbol(painter, QStringLiteral("exclamationmark.triangle"),
                   QRectF(area.center().x() - side / 2, top, side, side), QMPalette::systemOrange.resolve(true));
        top += side + 10;
        painter.setPen(QMPalette::secondaryText.resolve(true));
        painter.setFont(titleFont);
        painter.drawText(QRectF(column.left(), top, column.width(), titleBox.height()), flags,
                         GridTile::unreadableTileText());
        top += titleBox.height() + 6;
        painter.setFont(reasonFont);
        painter.drawText(QRectF(column.left(), top, column.width(), reasonBox.height()), flags, m_failure->reason);
    });
    // A picture can finish loading long after setState returned; this is what takes the spinner
    // away then.
    connect(m_preview, &AsyncCachedImage::loadedChanged, this, [this] { updateProgress(); });

    m_spinner = new ActivityIndicatorView(20, this);
    m_spinner->setObjectName(QStringLiteral("loading"));
    m_spinner->setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_crop = new AsyncCachedImage(cache, this);
    m_crop->setObjectName(QStringLiteral("focusCrop"));
    m_crop->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_crop->setPlaceholder([](QPainter &painter, const QRect &area) { painter.fillRect(area, Qt::black); });
    m_crop->setContent(drawFittedPicture);
    m_crop->hide();

    m_decoration = new CompareDecoration(*this, this);
    registerAccessibleTile(this);
    // Must stay last: setState uses the picture, spinner, crop and decoration without testing
    // whether they exist.
    setState({});
}

// The state is stored first because the decoration reads it by reference, and the failure is
// worked out next because the tooltip, the placeholder and updateProgress depend on it. Calling
// this with an empty state clears the tile.
void CompareTile::setState(State state)
{
    m_state = std::move(state);
    m_failure = m_state.image ? recordedPreviewFailure(*m_state.image, m_state.preview) : std::nullopt;
    setToolTip(m_failure ? GridTile::unreadableTileText() + QStringLiteral(". ") + m_failure->reason : QString());
    std::vector<std::optional<std::string>> paths;
    // The compare preview is listed ahead of the full one. Without a photograph or a preview
    // record the list is empty, which also drops the previous photograph's paths.
    if (m_state.image && m_state.preview)
        paths = {m_state.preview->comparePreviewPath, m_state.preview->fullPreviewPath};
    m_preview->setInputs(AsyncCachedImage::Inputs::list(paths, false, false, false));
    if (m_state.image && m_state.focusCropPath) {
        m_crop->setInputs(AsyncCachedImage::Inputs::single(m_state.focusCropPath->string()));
        m_crop->show();
    } else {
        m_crop->hide();
        // Hiding alone would keep the old crop as input, ready to reappear for another photograph.
        m_crop->setInputs(AsyncCachedImage::Inputs{});
    }
    updateProgress();
    m_decoration->update();
    update();
}

bool CompareTile::showsProgress() const
{
    // Asks for the spinner's own hidden flag and not isVisible(), which would also be false
    // whenever the tile or its window is not on screen.
    return !m_spinner->isHidden();
}

void CompareTile::updateProgress()
{
    // A recorded failure ends the waiting as surely as a loaded picture does, and an empty slot
    // has nothing to wait for.
    m_spinner->setVisible(m_state.image && !m_failure && !m_preview->immediateImage());
}

void CompareTile::resizeEvent(QResizeEvent *)
{
    // There is no layout: the children are placed here by hand. Picture and decoration cover the
    // whole tile, the spinner is centred at its preferred size, and the crop sits in the bottom
    // right corner.
    m_preview->setGeometry(rect());
    m_decoration->setGeometry(rect());
    QRect spinner(QPoint(0, 0), m_spinner->sizeHint());
    spinner.moveCenter(rect().center());
    m_spinner->setGeometry(spinner);
    m_crop->setGeometry(width() - badgePadding - cropWidth, height() - badgePadding - cropHeight, cropWidth,
                        cropHeight);
}

void CompareTile::mouseReleaseEvent(QMouseEvent *event)
{
    // Moving off the tile before letting go cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onActivate)
        m_onActivate();
}

QString CompareTile::accessibilityText(const State &state)
{
    // An empty slot stops here, before the file name is read. A filled one reads, for example,
    // "IMG_1.ARW, 3 stars, picked, photo 5 of 120".
    if (!state.image)
        return QStringLiteral("Empty comparison slot");
    return QString::fromStdString(state.image->filename) + QStringLiteral(", ") + ratingText(state.rating)
        + QStringLiteral(", ") + flagText(state.rating) + QStringLiteral(", photo ") + QString::number(state.position)
        + QStringLiteral(" of ") + QString::number(state.total);
}

TileAccessibilityInfo CompareTile::accessibilityInfo() const
{
    TileAccessibilityInfo info;
    info.label = accessibilityText(m_state);
    info.value = m_state.isActive ? tr("Active photo; rating and flag commands apply here") : tr("Not active");
    info.selected = m_state.isActive;
    // Empty slots are hidden from assistive technology, although they do have a label.
    info.hidden = !m_state.image;
    const auto activate = m_onActivate;
    // Both actions run the same callback as a click; the first has an empty name, the second a
    // spoken one.
    info.actions.push_back({QString(), activate});
    info.actions.push_back({tr("Make active"), activate});
    return info;
}

// ---- view -------------------------------------------------------------------

CompareView::CompareView(CullController &controller, QWidget *parent)
    : CompareView(controller, Preferences::shared(), ImageCache::shared(), parent)
{
}

CompareView::CompareView(CullController &controller, Preferences &preferences, ImageCache &cache, QWidget *parent)
    : QWidget(parent), m_controller(controller), m_preferences(preferences)
{
    setObjectName(QStringLiteral("compareView"));
    // Each tile knows only its slot number. Which photograph that means is worked out at the
    // moment of the click, so the callbacks stay right when the list or the index changes.
    for (int slot = 0; slot < 4; ++slot)
        m_tiles[std::size_t(slot)] = new CompareTile(
            cache, [this, slot] { activateTile(slot); }, this);
    // The loop works because these signals share one signature; a signal with other parameters
    // needs a connect of its own. Each of them rebuilds the four tiles in full.
    for (auto signal : {&CullController::imagesChanged, &CullController::currentIndexChanged,
                        &CullController::compareActiveTileChanged, &CullController::ratingsChanged,
                        &CullController::previewsChanged, &CullController::modeChanged})
        connect(
            &m_controller, signal, this, [this] { refresh(); });
    connect(&m_preferences, &Preferences::focusMonitorVisibleChanged, this, [this] { refresh(); });
    refresh();
}

// Half of what is left after three spacings on each axis. With a spacing of 8, a width of 824
// would give tiles of 400; an area smaller than the spacings gives 0, never a negative size.
QSizeF CompareView::tileSize(QSizeF area)
{
    // The outer padding on both sides and the gap between two tiles.
    return {std::max(area.width() - 3 * spacing, 0.0) * 0.5, std::max(area.height() - 3 * spacing, 0.0) * 0.5};
}

std::array<std::optional<ImageRecord>, 4> CompareView::compareGroup() const
{
    std::array<std::optional<ImageRecord>, 4> group;
    const auto &images = m_controller.images();
    for (std::int64_t k = 0; k < 4; ++k) {
        // Near the end of the list the last slots stay empty: with 10 photographs and index 8,
        // slots 0 and 1 hold photographs 8 and 9. Signed arithmetic lets a negative index fail the
        // range test instead of wrapping to a huge one.
        const std::int64_t index = m_controller.currentIndex() + k;
        if (index >= 0 && index < static_cast<std::int64_t>(images.size()))
            group[std::size_t(k)] = images[std::size_t(index)];
    }
    return group;
}

// Answers on the calling thread, unlike checkFocusCrops. Without a host, an open root or a project
// there is no place to look, and the answer is none.
std::optional<std::filesystem::path> CompareView::existingFocusCropPath(const ImageRecord &image) const
{
    CullHost *host = m_controller.appState();
    if (!host)
        return std::nullopt;
    const std::optional<std::filesystem::path> root = host->rootPath();
    const std::optional<ProjectRecord> project = host->project();
    if (!root || !project)
        return std::nullopt;
    return FocusService::focusCropOnDisk(*root, project->id, image);
}

void CompareView::checkFocusCrops(const std::array<std::optional<ImageRecord>, 4> &group)
{
    // Numbers this look-up. Pool threads may finish out of order, and the continuation drops an
    // answer whose number is no longer the latest.
    const std::uint64_t check = ++m_focusCropCheck;
    CullHost *host = m_controller.appState();
    const std::optional<std::filesystem::path> root = host ? host->rootPath() : std::nullopt;
    const std::optional<ProjectRecord> project = host ? host->project() : std::nullopt;
    std::vector<ImageRecord> images;
    for (const std::optional<ImageRecord> &image : group)
        if (image)
            images.push_back(*image);
    using Found = std::map<std::string, std::optional<std::filesystem::path>>;
    // Root, project and records are captured as copies, so the pool thread never touches the host,
    // the controller or this view.
    QFuture<Found> found = QtConcurrent::run(QThreadPool::globalInstance(), [root, project, images] {
        Found answers;
        // A photograph without a crop still gets an entry, holding none. The map therefore also
        // records that a crop has disappeared, and refresh takes it off the tile.
        for (const ImageRecord &image : images)
            answers[image.id] =
                root && project ? FocusService::focusCropOnDisk(*root, project->id, image) : std::nullopt;
        return answers;
    });
    continueOnContext(found, this, [this, check](const Found &answers) {
        // A newer look-up is on its way; its answers are the ones to show.
        if (check != m_focusCropCheck)
            return;
        // Compared before the assignment, so unchanged answers cause no repaint. The new map
        // replaces the old one whole and holds only the photographs of the last look-up.
        const bool changed = answers != m_focusCrops;
        m_focusCrops = answers;
        // False redraws from the map just stored without starting another look-up.
        if (changed)
            refresh(false);
    });
}

void CompareView::activateTile(int slot)
{
    // The group is taken afresh so that a click on an empty slot is ignored. Nothing is repainted
    // here; the controller's change signal does that through refresh.
    const auto group = compareGroup();
    if (slot < 0 || slot > 3 || !group[std::size_t(slot)])
        return;
    m_controller.setCompareActiveTile(slot);
}

// Rebuilds the four states from the controller and passes them on, then announces and, unless
// checkCrops is false, starts a new crop look-up. Tiles are thus updated at once with the crops
// already known and need not wait for the disk.
void CompareView::refresh(bool checkCrops)
{
    const auto group = compareGroup();
    const bool focusVisible = m_preferences.focusMonitorVisible();
    const auto total = static_cast<std::int64_t>(m_controller.images().size());
    for (int slot = 0; slot < 4; ++slot) {
        CompareTile::State state;
        state.image = group[std::size_t(slot)];
        if (state.image) {
            state.rating = m_controller.rating(*state.image);
            state.preview = m_controller.preview(*state.image);
            if (focusVisible) {
                // The last answer for this photograph, until the look-up
                // started below brings a newer one.
                const auto known = m_focusCrops.find(state.image->id);
                if (known != m_focusCrops.end())
                    state.focusCropPath = known->second;
            }
        }
        state.isActive = slot == m_controller.compareActiveTile();
        // The index counts from 0 and the spoken position from 1: index 4 and slot 2 give photo 7.
        state.position = m_controller.currentIndex() + slot + 1;
        state.total = total;
        m_tiles[std::size_t(slot)]->setState(std::move(state));
    }
    announceActiveTile();
    // Nothing is looked up while the focus monitor is off. Turning it on emits a signal that leads
    // back here and starts the look-up.
    if (focusVisible && checkCrops)
        checkFocusCrops(group);
}

void CompareView::announceActiveTile()
{
    if (!m_watching)
        return;
    const std::optional<ImageRecord> active = m_controller.activeImage();
    const std::optional<std::string> id = active ? std::optional(active->id) : std::nullopt;
    // refresh runs for many reasons, such as a new rating or preview; only a different active
    // photograph goes further.
    if (id == m_lastActiveID)
        return;
    // Stored before the mode is tested, so a change made in another mode counts as seen and is not
    // announced late.
    m_lastActiveID = id;
    if (m_controller.mode() == CullViewMode::compare && active)
        QMAnnouncer::shared().announce(QString::fromStdString(active->filename)
                                       + QStringLiteral(", active comparison photo"));
}

void CompareView::layoutTiles()
{
    const QSizeF size = tileSize(QSizeF(this->size()));
    // With room enough the grid is two spacings narrower than the view, so centring it leaves
    // exactly one spacing on each side. The same holds for the height.
    const double gridWidth = 2 * size.width() + spacing;
    const double gridHeight = 2 * size.height() + spacing;
    const double left = (width() - gridWidth) / 2;
    const double top = (height() - gridHeight) / 2;
    for (int slot = 0; slot < 4; ++slot) {
        // Slots run row by row: 0 and 1 on top, 2 and 3 below. Positions stay fractional until
        // toRect rounds them, so odd sizes do not add up errors.
        const int row = slot / 2;
        const int column = slot % 2;
        const QRectF frame(left + column * (size.width() + spacing), top + row * (size.height() + spacing),
                           size.width(), size.height());
        m_tiles[std::size_t(slot)]->setGeometry(frame.toRect());
    }
}

void CompareView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutTiles();
}

void CompareView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Entering the mode announces nothing: only later changes do.
    const std::optional<ImageRecord> active = m_controller.activeImage();
    m_lastActiveID = active ? std::optional(active->id) : std::nullopt;
    m_watching = true;
}

void CompareView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // While hidden, announceActiveTile returns at once and leaves m_lastActiveID alone; the next
    // showEvent sets it anew.
    m_watching = false;
}

void CompareView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The backdrop shows in the gaps and around the tiles' rounded corners, which the tiles
    // themselves leave unpainted.
    painter.fillRect(rect(), QMPalette::photoBackdrop.resolve(this));
}

} // namespace quillmere
