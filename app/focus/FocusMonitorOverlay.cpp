/*
 * Loads the focus crop of one photograph on a pool thread and paints it, with the camera's focus
 * box, in a floating panel. reload() gives each load a fresh identifier and cancel token; the job
 * queues its outcome back to the application's thread, where apply() accepts it only while
 * identifier and photograph still match. reload(), stopLoading() and an accepted apply() each end
 * in refresh(), which derives the child widgets' text and visibility from the members. Showing the
 * panel starts a load and hiding it cancels the load.
 */
#include "focus/FocusMonitorOverlay.h"

#include "design/ActivityIndicatorView.h"
#include "design/QMFixedColor.h"
#include "design/QMSymbol.h"
#include "files/CancelToken.h"
#include "files/ShootRoot.h"
#include "platform/FileIO.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>

namespace quillmere {

namespace {

// The panel floats over photographs, so its colours never follow the
// appearance.
constexpr QMDynamicColor white{{1, 1, 1, 1}, {1, 1, 1, 1}};
// The same opacity as the placeholder text below the symbol; change both together.
constexpr QMDynamicColor placeholderWhite{{1, 1, 1, 0.7f}, {1, 1, 1, 0.7f}};

// A crop file is an 800-pixel JPEG; anything far larger is not one.
constexpr std::size_t cropFileByteCap = 16 * 1024 * 1024;

QFont captionFont(bool semibold = false)
{
    QFont font;
    font.setPointSizeF(10);
    if (semibold)
        font.setWeight(QFont::DemiBold);
    return font;
}

QFont caption2Font()
{
    QFont font;
    font.setPointSizeF(9);
    return font;
}

// The stored crop read back beneath the shoot, never through a link.
std::optional<QImage> readCropFile(const std::filesystem::path &root, const std::filesystem::path &file)
{
    auto shoot = ShootRoot::open(root);
    if (!shoot)
        return std::nullopt;
    // O_NONBLOCK keeps the open from hanging if a FIFO stands where the crop should be; the
    // S_ISREG test then rejects it.
    auto fd = shoot->openFile(file, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return std::nullopt;
    // Type and size come from the descriptor already open, so they describe the file that is read
    // even if the path is replaced meanwhile. The size is bounded before it is used to allocate.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0
        || static_cast<std::uint64_t>(st.st_size) > cropFileByteCap)
        return std::nullopt;
    // Left uninitialised because the buffer is decoded only after a full read has overwritten all
    // of it.
    QByteArray bytes(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
    auto count = readFull(fd->get(), bytes.data(), static_cast<std::size_t>(bytes.size()));
    // A file that shrank after fstat gives a short count and is refused, so leftover buffer
    // contents never reach the decoder.
    if (!count || *count != static_cast<std::size_t>(bytes.size()))
        return std::nullopt;
    QImage image = QImage::fromData(bytes, "JPEG");
    if (image.isNull())
        return std::nullopt;
    return image;
}

} // namespace

// The confidence badge: one coloured symbol, or nothing before a result.
class FocusMonitorOverlay::Badge : public QWidget {
public:
    explicit Badge(QWidget *parent) : QWidget(parent) { setFixedSize(14, 14); }
    void setConfidence(std::optional<FocusConfidence> confidence)
    {
        m_confidence = confidence;
        setToolTip(confidence ? badgeSymbol(*confidence) : QString());
        update();
    }
    std::optional<FocusConfidence> confidence() const { return m_confidence; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Without a result nothing is painted, but the fixed size still holds the badge's place in
        // the header row.
        if (!m_confidence)
            return;
        QPainter p(this);
        const QPixmap symbol =
            qmSymbolPixmap(badgeSymbol(*m_confidence), 12, confidenceColor(*m_confidence), devicePixelRatioF());
        // Centres the 12-unit symbol in the 14-unit badge, which leaves (14 - 12) / 2 = 1 on each
        // side.
        p.drawPixmap(QPointF((width() - 12) / 2.0, (height() - 12) / 2.0), symbol);
    }

private:
    std::optional<FocusConfidence> m_confidence;
};

// The crop, fitted and centred on black, with the focus box drawn on it.
class FocusMonitorOverlay::CropArea : public QWidget {
public:
    explicit CropArea(FocusMonitorOverlay *panel) : QWidget(panel), m_panel(panel)
    {
        setFixedSize(panelWidth, cropAreaHeight);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        const auto &crop = m_panel->cropImage();
        // Only the black ground is painted without a crop; the progress or placeholder children
        // appear on top of it.
        if (!crop)
            return;
        const QSizeF area = size();
        // Must give the same rectangle as the arithmetic in indicatorFrame(), or the box would
        // drift from the picture.
        QSizeF fitted = QSizeF(crop->size()).scaled(area, Qt::KeepAspectRatio);
        const QRectF target(QPointF((area.width() - fitted.width()) / 2, (area.height() - fitted.height()) / 2),
                            fitted);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, *crop);
        // A box exists only when resolved() holds a value, so resolved() can be dereferenced
        // below.
        if (auto box = indicatorFrame(m_panel->resolved(), *crop, area)) {
            const FocusConfidence confidence = m_panel->resolved()->confidence;
            QColor color = confidenceColor(confidence);
            color.setAlphaF(0.95);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(color, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRect(*box);
        }
    }

private:
    // The panel is also this widget's Qt parent. The crop is read from it at each paint, so new
    // state needs only an update() here.
    FocusMonitorOverlay *m_panel;
};

// Builds header, crop area and footer as one column. The object names are more than labels:
// refresh() finds the viewfinder by name, and paintEvent() finds the header and footer by name to
// place their fills.
FocusMonitorOverlay::FocusMonitorOverlay(FocusService &service, QWidget *parent) : QWidget(parent), m_service(service)
{
    setObjectName(QStringLiteral("focusMonitor"));
    setFixedWidth(panelWidth);
    // Lets whatever lies behind the panel show through its fill and outside its rounded corners.
    setAttribute(Qt::WA_TranslucentBackground);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("focusMonitorHeader"));
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(8, 4, 8, 4);
    headerRow->setSpacing(6);
    headerRow->addWidget(new QMSymbolView(QStringLiteral("scope"), 12, white, QSize(14, 14), header));
    auto *title = new QLabel(QStringLiteral("Focus detail"), header);
    title->setFont(captionFont(true));
    qmSetTextColor(title, Qt::white);
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    m_badge = new Badge(header);
    headerRow->addWidget(m_badge);
    column->addWidget(header);

    m_cropArea = new CropArea(this);
    m_cropArea->setObjectName(QStringLiteral("focusMonitorCropArea"));
    auto *areaLayout = new QVBoxLayout(m_cropArea);
    areaLayout->setContentsMargins(16, 16, 16, 16);
    areaLayout->setSpacing(10);
    // This stretch and the one at the end centre whichever children are visible; hidden widgets
    // take no room in the layout.
    areaLayout->addStretch(1);
    m_progress = new ActivityIndicatorView(20, m_cropArea);
    m_progress->setTint(Qt::white);
    areaLayout->addWidget(m_progress, 0, Qt::AlignHCenter);
    auto *viewfinder = new QMSymbolView(QStringLiteral("viewfinder"), 22, placeholderWhite, QSize(24, 24), m_cropArea);
    viewfinder->setObjectName(QStringLiteral("focusMonitorViewfinder"));
    areaLayout->addWidget(viewfinder, 0, Qt::AlignHCenter);
    m_placeholder = new QLabel(m_cropArea);
    m_placeholder->setObjectName(QStringLiteral("focusMonitorPlaceholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setWordWrap(true);
    m_placeholder->setFont(captionFont());
    qmSetTextColor(m_placeholder, qmWhiteAt(0.7));
    areaLayout->addWidget(m_placeholder);
    areaLayout->addStretch(1);
    column->addWidget(m_cropArea);

    auto *footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("focusMonitorFooter"));
    auto *footerColumn = new QVBoxLayout(footer);
    footerColumn->setContentsMargins(8, 4, 8, 4);
    footerColumn->setSpacing(3);
    m_statusLine = new QLabel(footer);
    m_statusLine->setObjectName(QStringLiteral("focusMonitorStatus"));
    m_statusLine->setWordWrap(true);
    m_statusLine->setFont(caption2Font());
    qmSetTextColor(m_statusLine, qmWhiteAt(0.85));
    // At most two lines of the caption-2 font.
    m_statusLine->setMaximumHeight(QFontMetrics(caption2Font()).lineSpacing() * 2);
    footerColumn->addWidget(m_statusLine);
    m_sourceLine = new QLabel(footer);
    m_sourceLine->setObjectName(QStringLiteral("focusMonitorSource"));
    m_sourceLine->setFont(caption2Font());
    qmSetTextColor(m_sourceLine, qmWhiteAt(0.55));
    footerColumn->addWidget(m_sourceLine);
    column->addWidget(footer);

    // Sets the empty state, placeholder and "Focus unavailable"; no load starts before the panel
    // is shown.
    refresh();
}

FocusMonitorOverlay::~FocusMonitorOverlay()
{
    // Runs while the child widgets still exist, because stopLoading() calls refresh(), which
    // touches them. QWidget's destructor deletes them afterwards.
    stopLoading();
}

QSize FocusMonitorOverlay::sizeHint() const
{
    // Only the width is fixed. The height follows the layout and can change when the source line
    // appears or the status text wraps.
    return {panelWidth, QWidget::sizeHint().height()};
}

void FocusMonitorOverlay::setInputs(std::optional<ImageRecord> image, std::optional<std::filesystem::path> rootPath,
                                    std::optional<std::string> projectId, std::shared_ptr<AppDatabase> database)
{
    // Compared before m_image is overwritten, since the old identifier is gone afterwards. Going
    // from no photograph to one, or back, counts as a change.
    const bool photographChanged =
        (image ? std::optional(image->id) : std::nullopt) != (m_image ? std::optional(m_image->id) : std::nullopt);
    m_image = std::move(image);
    m_rootPath = std::move(rootPath);
    m_projectId = std::move(projectId);
    m_database = std::move(database);
    // A hidden panel only stores the inputs; showEvent() loads them later. A new root, project or
    // database for the same photograph does not restart a load by itself.
    if (photographChanged && isVisible())
        reload();
}

QString FocusMonitorOverlay::badgeSymbol(FocusConfidence confidence)
{
    // There is no default case, so compiler warnings can point out a confidence that is added
    // later. The return after the switch serves unavailable and any value outside the list.
    switch (confidence) {
    case FocusConfidence::precise: return QStringLiteral("circle.fill");
    case FocusConfidence::approximate: return QStringLiteral("circle.lefthalf.filled");
    case FocusConfidence::fallback: return QStringLiteral("circle.dotted");
    case FocusConfidence::unavailable: break;
    }
    return QStringLiteral("circle");
}

QColor FocusMonitorOverlay::confidenceColor(FocusConfidence confidence)
{
    switch (confidence) {
    // The dark variants are used in either appearance because the panel itself is dark in both.
    case FocusConfidence::precise: return QMPalette::systemGreen.darkColor();
    case FocusConfidence::approximate: return QColor(0xFF, 0xD6, 0x0A);
    case FocusConfidence::fallback: return QMPalette::systemOrange.darkColor();
    case FocusConfidence::unavailable: break;
    }
    return QColor(0x8E, 0x8E, 0x93);
}

std::optional<QRectF> FocusMonitorOverlay::indicatorFrame(const std::optional<FocusService::Resolved> &resolved,
                                                          const QImage &crop, const QSizeF &area)
{
    if (!resolved || !resolved->cropIndicator)
        return std::nullopt;
    // A crop of zero height counts as square, which avoids dividing by zero.
    const double aspect = crop.height() > 0 ? double(crop.width()) / double(crop.height()) : 1.0;
    const double a = area.width();
    const double b = area.height();
    // The tighter dimension limits the fit. An 800x600 crop has aspect 1.33; a 280x200 area has
    // 1.4, which is wider, so the height limits it and the crop becomes 266.7x200 with 6.7 free on
    // the left and right.
    QSizeF fitted = a / b > aspect ? QSizeF(aspect * b, b) : QSizeF(a, a / aspect);
    const QPointF offset((a - fitted.width()) / 2, (b - fitted.height()) / 2);
    const QRectF &indicator = *resolved->cropIndicator;
    // The indicator is in fractions of the crop, so it is scaled by the fitted size and then
    // shifted. With the 266.7x200 fit, an x of 0.5 lands at 0.5 * 266.7 + 6.7 = 140, the middle of
    // the area.
    return QRectF(indicator.x() * fitted.width() + offset.x(), indicator.y() * fitted.height() + offset.y(),
                  indicator.width() * fitted.width(), indicator.height() * fitted.height());
}

QRect FocusMonitorOverlay::placement(FocusMonitorCorner corner, const QRect &host, const QSize &panel)
{
    const bool left = corner == FocusMonitorCorner::topLeft || corner == FocusMonitorCorner::bottomLeft;
    const bool top = corner == FocusMonitorCorner::topLeft || corner == FocusMonitorCorner::topRight;
    // QRect::right() and bottom() are the last pixel inside, one less than left + width, hence the
    // + 1. For a host 1000 wide at 0 and a panel 280 wide, x is 999 + 1 - 16 - 280 = 704.
    const int x = left ? host.left() + hostPadding : host.right() + 1 - hostPadding - panel.width();
    const int y = top ? host.top() + hostPadding : host.bottom() + 1 - hostPadding - panel.height();
    return QRect(QPoint(x, y), panel);
}

void FocusMonitorOverlay::reload()
{
    // Cancelling is only a request. The old job holds its own reference to the token and may still
    // finish, but its result no longer matches the new identifier.
    if (m_loadTask)
        m_loadTask->cancel();
    m_loadTask.reset();
    m_loadID.reset();
    m_resolved.reset();
    m_loading = false;
    if (m_image && m_rootPath && m_projectId && m_database) {
        m_loading = true;
        // The old crop must go at once: refresh() shows progress only when there is no crop, and
        // otherwise the previous photograph would stay up during the load.
        m_cropImage.reset();
        const QUuid id = QUuid::createUuid();
        m_loadID = id;
        auto token = std::make_shared<CancelToken>();
        m_loadTask = token;
        // The panel may be destroyed while the job runs; the pointer then turns null and the
        // queued call does nothing.
        QPointer<FocusMonitorOverlay> panel(this);
        // A plain pointer does not keep the service alive, so the service has to outlive running
        // jobs. The database is held by the job through its shared pointer.
        FocusService *service = &m_service;
        // The job works on copies of the inputs, so a later setInputs() cannot alter a running
        // load. The priority argument orders the pool's waiting jobs; it does not set the thread's
        // priority.
        QThreadPool::globalInstance()->start(
            [panel, service, token, id, image = *m_image, root = *m_rootPath, projectId = *m_projectId,
             database = m_database] {
                FocusService::FocusCropLoad load =
                    service->loadFocusCrop(image, root, projectId, *database, token.get());
                // Spares a replaced load the work of reading and decoding a crop that apply()
                // would drop.
                if (token->isCancelled())
                    return;
                std::optional<QImage> crop = load.cropPath ? readCropFile(root, *load.cropPath) : std::nullopt;
                // Posted to the application object, not to the panel, because the panel may
                // already be gone. The queued call runs on the application's thread, the only
                // place where the panel is dereferenced.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [panel, id, imageID = image.id, crop = std::move(crop), resolved = std::move(load.resolved)] {
                        if (panel)
                            panel->apply(id, imageID, crop, resolved);
                    },
                    Qt::QueuedConnection);
            },
            QThread::HighPriority);
    } else {
        // With an input missing there is nothing to load. The identifier stays empty, so no
        // outstanding result can be accepted.
        m_cropImage.reset();
        m_resolved.reset();
    }
    refresh();
}

// Clearing the identifier is what shuts out late results, since an empty one equals none. The crop
// and the resolution on display are left as they are until the next reload().
void FocusMonitorOverlay::stopLoading()
{
    if (m_loadTask)
        m_loadTask->cancel();
    m_loadTask.reset();
    m_loadID.reset();
    m_loading = false;
    refresh();
}

void FocusMonitorOverlay::apply(const QUuid &id, const std::string &imageID, std::optional<QImage> image,
                                FocusService::Resolved resolved)
{
    // A late result of a replaced or stopped load, or of another photograph.
    if (m_loadID != id || !m_image || m_image->id != imageID)
        return;
    // The crop may be empty even though the load finished; refresh() then shows the placeholder
    // with the resolution's crop error, if it has one.
    m_cropImage = std::move(image);
    m_resolved = std::move(resolved);
    m_loading = false;
    // Only the token is released. The identifier stays, so loadID() still names the load on
    // display.
    m_loadTask.reset();
    refresh();
    Q_EMIT loadApplied();
}

void FocusMonitorOverlay::refresh()
{
    m_badge->setConfidence(m_resolved ? std::optional(m_resolved->confidence) : std::nullopt);
    // Exactly one of crop, progress and placeholder is shown: a crop wins, then a running load,
    // then the placeholder.
    const bool showsCrop = m_cropImage.has_value();
    const bool showsProgress = !showsCrop && m_loading;
    const bool showsPlaceholder = !showsCrop && !showsProgress;
    m_progress->setVisible(showsProgress);
    m_placeholder->setVisible(showsPlaceholder);
    if (auto *viewfinder = m_cropArea->findChild<QMSymbolView *>(QStringLiteral("focusMonitorViewfinder")))
        viewfinder->setVisible(showsPlaceholder);
    m_placeholder->setText(m_resolved && m_resolved->cropError ? *m_resolved->cropError
                                                               : QStringLiteral("Focus preview unavailable"));
    // A resolution takes precedence over the loading text; reload() clears it first, so "Loading…"
    // can appear.
    if (m_resolved)
        m_statusLine->setText(m_resolved->statusLabel);
    else
        m_statusLine->setText(m_loading ? QStringLiteral("Loading\u2026") : QStringLiteral("Focus unavailable"));
    // The source describes the crop, so it stays hidden without one even if the resolution has a
    // label.
    const bool showsSource = showsCrop && m_resolved && m_resolved->cropSourceLabel;
    m_sourceLine->setVisible(showsSource);
    m_sourceLine->setText(showsSource ? *m_resolved->cropSourceLabel + QStringLiteral(" \u00B7 detail crop")
                                      : QString());
    // The crop area reads the panel's members only when it paints, so it has to be told that they
    // changed.
    m_cropArea->update();
}

void FocusMonitorOverlay::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each showing loads afresh, which also picks up inputs that were set while the panel was
    // hidden.
    reload();
}

void FocusMonitorOverlay::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    stopLoading();
}

void FocusMonitorOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    // The half-pixel inset puts the 1-wide border on pixel centres, so its straight edges stay
    // sharp and within the widget.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    outline.addRoundedRect(bounds, 8, 8);
    // Keeps the square fills of panel, header and footer inside the rounded corners.
    p.setClipPath(outline);
    p.fillRect(rect(), qmBlackAt(0.85));
    const QWidget *header = findChild<QWidget *>(QStringLiteral("focusMonitorHeader"));
    const QWidget *footer = findChild<QWidget *>(QStringLiteral("focusMonitorFooter"));
    if (header)
        p.fillRect(header->geometry(), qmBlackAt(0.7));
    if (footer)
        p.fillRect(footer->geometry(), qmBlackAt(0.65));
    // The border is centred on the clip path, so the clip would cut off its outer half.
    p.setClipping(false);
    p.setPen(QPen(qmWhiteAt(0.2), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
}

} // namespace quillmere
