/*
 * Shows one photograph of a side-by-side comparison with its header, badges, focus crop and border
 * stacked above it. The constructor builds the child widgets once; after that setPhotograph and
 * setZoom change what they show, and both finish in layoutChildren, which places the overlapping
 * children by hand. The zoom lives in one number, m_scale, which setZoom or its animation writes
 * and the photograph's drawing callback reads at paint time. The spinner follows both a change of
 * photograph and the image's own load signal.
 */
#include "keeper/KeeperPane.h"

#include "culling/AsyncCachedImage.h"
#include "design/ActivityIndicatorView.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "keeper/ModeWidgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace quillmere {

// The border, drawn over everything else in the pane.
class KeeperPane::Frame : public QWidget {
public:
    Frame(bool isKeeper, QWidget *parent) : QWidget(parent), m_isKeeper(isKeeper)
    {
        // The frame covers the whole pane, so without this it would take the mouse events meant
        // for the widgets below it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor color = m_isKeeper ? QMPalette::accent.resolve(true, 0.7) : qmWhiteAt(0.15);
        // Outside the rounded corners the pane's backdrop shows, as if the
        // pane were clipped to them.
        QPainterPath outside;
        outside.addRect(rect());
        QPainterPath inside;
        inside.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(outside.subtracted(inside), QMPalette::photoBackdrop.resolve(true));
        p.setPen(QPen(color, 2));
        p.setBrush(Qt::NoBrush);
        // The 2-wide pen is centred on its path, so an inset of 1 keeps the whole stroke inside
        // the widget. Radius 7 on the inset path puts the outer edge at radius 8, matching the
        // corners masked above.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
    }

private:
    bool m_isKeeper;
};

KeeperPane::KeeperPane(bool isKeeper, QWidget *parent) : QWidget(parent), m_isKeeper(isKeeper)
{
    setObjectName(isKeeper ? QStringLiteral("keeperPane") : QStringLiteral("contenderPane"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    m_photo = new AsyncCachedImage(this);
    // Reads m_scale on each paint, so a zoom step needs only an update(). A 3000x2000 image in a
    // 600x600 area is fitted to 600x400; at scale 2 it becomes 1200x800, still centred, reaching
    // 300 past the left and right edges and 100 past the top and bottom.
    m_photo->setContent([this](QPainter &p, const QRect &area, const QImage &image) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSizeF fitted = QSizeF(image.size()).scaled(QSizeF(area.size()), Qt::KeepAspectRatio) * m_scale;
        const QPointF centre = QRectF(area).center();
        p.drawImage(
            QRectF(centre.x() - fitted.width() / 2, centre.y() - fitted.height() / 2, fitted.width(), fitted.height()),
            image);
    });
    m_photo->setPlaceholder([](QPainter &, const QRect &) {});
    // Loading can finish long after setPhotograph has returned, so the spinner has to be
    // re-evaluated from this signal as well.
    connect(m_photo, &AsyncCachedImage::loadedChanged, this, [this] { updateSpinner(); });

    m_missing =
        new QMSymbolView(QStringLiteral("questionmark.diamond"), 64, qmFixedColor(qmWhiteAt(0.25)), {72, 72}, this);
    m_spinner = new ActivityIndicatorView(24, this);
    m_spinner->setTint(Qt::white);

    m_header = new QWidget(this);
    // A plain child widget does not paint its Window colour unless this is set; the header would
    // then have no dark band behind its white text.
    m_header->setAutoFillBackground(true);
    QPalette headerPalette = m_header->palette();
    headerPalette.setColor(QPalette::Window, qmBlackAt(0.55));
    m_header->setPalette(headerPalette);
    auto *headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(12, 8, 12, 8);
    headerRow->setSpacing(8);
    m_titleBadge = capsuleLabel(isKeeper ? QStringLiteral("KEEPER") : QStringLiteral("CONTENDER"),
                                QMFont::style(QMTextStyle::callout, QFont::Bold),
                                isKeeper ? QMPalette::accent.resolve(true) : qmWhiteAt(0.15), m_header);
    m_titleBadge->setObjectName(QStringLiteral("paneTitle"));
    m_filename = new QMElidedLabel(QString(), QMFont::style(QMTextStyle::callout), m_header);
    m_filename->setObjectName(QStringLiteral("paneFilename"));
    qmSetTextColor(m_filename, Qt::white);
    m_stars = new StarRowView(QMFont::captionSize, 0.35, m_header);
    m_stars->setObjectName(QStringLiteral("paneStars"));
    headerRow->addWidget(m_titleBadge, 0, Qt::AlignVCenter);
    // The only stretch in the row: a long file name gets the width left over and is elided, while
    // the title and the stars keep their size.
    headerRow->addWidget(m_filename, 1, Qt::AlignVCenter);
    headerRow->addWidget(m_stars, 0, Qt::AlignVCenter);

    m_zoomBadge = capsuleLabel(QStringLiteral("200%"), QMFont::monospaced(QMFont::captionSize, QFont::DemiBold),
                               qmBlackAt(0.65), this);
    m_zoomBadge->setObjectName(QStringLiteral("zoomBadge"));
    m_zoomBadge->hide();

    m_cropBox = new QWidget(this);
    m_cropBox->setObjectName(QStringLiteral("focusCrop"));
    m_cropBox->setAutoFillBackground(true);
    QPalette cropPalette = m_cropBox->palette();
    cropPalette.setColor(QPalette::Window, Qt::black);
    m_cropBox->setPalette(cropPalette);
    m_cropBox->setFixedSize(180, 135);
    m_crop = new AsyncCachedImage(m_cropBox);
    // The inset of 1 on each side of the 180x135 box leaves a black edge around the crop, hence
    // 178x133.
    m_crop->setGeometry(1, 1, 178, 133);
    m_crop->setContent([](QPainter &p, const QRect &area, const QImage &image) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSize fitted = image.size().scaled(area.size(), Qt::KeepAspectRatio);
        p.drawImage(QRect(area.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted), image);
    });
    m_crop->setPlaceholder([](QPainter &, const QRect &) {});
    m_cropBox->hide();

    m_frame = new Frame(isKeeper, this);

    m_zoomAnimation = new QVariantAnimation(this);
    m_zoomAnimation->setDuration(150);
    m_zoomAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    // Only the drawing scale changes during the animation. Widget geometry stays put, so a repaint
    // of the photograph is enough.
    connect(m_zoomAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_scale = value.toReal();
        m_photo->update();
    });

    // Starts in the empty state. This must stay last: the call reaches nearly every child, and the
    // pointers have no initial value until they are assigned above.
    setPhotograph(std::nullopt, {}, 0, std::nullopt);
}

QString KeeperPane::title() const
{
    return m_titleBadge->text();
}

bool KeeperPane::showsCrop() const
{
    // Asks isHidden rather than isVisible, because isVisible is also false while a parent is not
    // on screen. The answer is thus what the pane was told to show.
    return !m_cropBox->isHidden();
}

bool KeeperPane::showsZoomBadge() const
{
    return !m_zoomBadge->isHidden();
}

int KeeperPane::shownRating() const
{
    return m_stars->rating();
}

// Replaces everything tied to the photograph but leaves the zoom as it is. Without an image the
// inputs are emptied, the missing symbol appears and the file name and stars are hidden; the old
// file name stays in its hidden label.
void KeeperPane::setPhotograph(const std::optional<ImageRecord> &image,
                               const std::vector<std::optional<std::string>> &paths, int shownRating,
                               const std::optional<std::string> &cropFile)
{
    m_image = image;
    m_photo->setVisible(image.has_value());
    m_missing->setVisible(!image);
    m_photo->setInputs(
        AsyncCachedImage::Inputs::list(image ? paths : std::vector<std::optional<std::string>>{}, false, false, false));
    m_filename->setVisible(image.has_value());
    m_stars->setVisible(image.has_value());
    if (image)
        m_filename->setFullText(QString::fromStdString(image->filename));
    m_stars->setRating(shownRating);
    // A crop file passed without an image is ignored, so a crop never appears over the missing
    // symbol.
    if (image && cropFile) {
        m_crop->setInputs(AsyncCachedImage::Inputs::single(*cropFile));
        m_cropBox->show();
    } else {
        m_crop->setInputs(AsyncCachedImage::Inputs::single(std::nullopt));
        m_cropBox->hide();
    }
    updateSpinner();
    layoutChildren();
}

// Moves the scale to 2 or 1. The badge switches at once, while an animated scale takes 150 ms,
// during which scale() returns values in between.
void KeeperPane::setZoom(bool zoomed, bool animate)
{
    const qreal target = zoomed ? 2.0 : 1.0;
    m_zoomBadge->setVisible(zoomed);
    // Stopped before the scale is set, or a run still in progress would overwrite the new value on
    // its next tick.
    m_zoomAnimation->stop();
    // A pane that is not on screen jumps straight to the target, since nobody would see the steps.
    if (!animate || !isVisible()) {
        m_scale = target;
        m_photo->update();
    } else {
        // Starts from the current scale, not from 1 or 2: zooming out when a zoom in has reached
        // 1.4 runs from 1.4 to 1 without a jump.
        m_zoomAnimation->setStartValue(m_scale);
        m_zoomAnimation->setEndValue(target);
        m_zoomAnimation->start();
    }
    layoutChildren();
}

void KeeperPane::updateSpinner()
{
    m_spinner->setVisible(m_image && !m_photo->immediateImage());
}

void KeeperPane::layoutChildren()
{
    const QRect area = rect();
    m_photo->setGeometry(area);
    m_missing->setGeometry(QRect(area.center() - QPoint(36, 36), QSize(72, 72)));
    m_spinner->setGeometry(QRect(area.center() - QPoint(12, 12), QSize(24, 24)));
    m_header->setGeometry(0, 0, area.width(), m_header->sizeHint().height());
    const QSize badge = m_zoomBadge->sizeHint();
    // QRect::right() is left + width - 1, which the + 1 makes up for. In a pane 400 wide, right is
    // 399 and a badge 50 wide starts at 342, covers up to 391 and leaves 8 pixels free. The crop
    // box below follows the same sum with a margin of 10.
    m_zoomBadge->setGeometry(area.right() - 8 - badge.width() + 1, area.bottom() - 8 - badge.height() + 1,
                             badge.width(), badge.height());
    m_cropBox->move(area.right() - 10 - m_cropBox->width() + 1, area.bottom() - 10 - m_cropBox->height() + 1);
    m_frame->setGeometry(area);
    // The frame has to stay above its siblings, because it also paints over their square corners.
    m_frame->raise();
}

void KeeperPane::resizeEvent(QResizeEvent *)
{
    layoutChildren();
}

void KeeperPane::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!m_cropBox->isHidden()) {
        // The crop box's 1-point outline in white at 40 %.
        p.setPen(QPen(qmWhiteAt(0.4), 1));
        p.drawRect(m_cropBox->geometry().adjusted(-1, -1, 0, 0));
    }
}

} // namespace quillmere
