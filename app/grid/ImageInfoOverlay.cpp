/*
 * Builds, fills and paints the panel, and runs the background read behind it. New inputs show
 * catalogue values at once; a new photograph identifier, or coming on screen, starts a read on the
 * thread pool, whose result returns through apply. Each read has its own handle and identifier, by
 * which apply drops results that were cancelled or replaced. A change of inputs or a finished read
 * rebuilds the rows from scratch.
 */
#include "grid/ImageInfoOverlay.h"

#include "design/ActivityIndicatorView.h"
#include "design/QMFixedColor.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "platform/MainThreadContinuation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace quillmere {

namespace {

// Both halves hold the same white, since the panel is dark whatever the appearance.
constexpr QMDynamicColor white(float alpha)
{
    return QMDynamicColor{{1, 1, 1, alpha}, {1, 1, 1, alpha}};
}

QLabel *tinted(QLabel *label, qreal opacity)
{
    qmSetTextColor(label, qmWhiteAt(opacity));
    return label;
}

const QString emDash = QStringLiteral("\u2014");

// An empty string counts as absent, so a photograph with no folder part in its path gets a dash in
// the Folder row rather than a blank.
bool present(const std::optional<QString> &value)
{
    return value && !value->isEmpty();
}

// Both branches name the value widget "value" and the row after its label, so a lookup by object
// name works with or without a value.
QWidget *lineRow(const ImageInfoRow &row)
{
    auto *widget = new QWidget;
    auto *layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(tinted(qmLabel(row.label, QMFont::style(QMTextStyle::caption)), 0.6), 0, Qt::AlignBaseline);
    if (present(row.value)) {
        // The value takes the room left and gives up its middle when short of it.
        auto *value = new QMElidedLabel(*row.value, QMFont::style(QMTextStyle::caption));
        value->setObjectName(QStringLiteral("value"));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        tinted(value, 1.0);
        layout->addWidget(value, 1, Qt::AlignBaseline);
    } else {
        layout->addStretch(1);
        auto *dash = tinted(qmLabel(emDash, QMFont::style(QMTextStyle::caption)), 0.3);
        dash->setObjectName(QStringLiteral("value"));
        layout->addWidget(dash, 0, Qt::AlignBaseline);
    }
    widget->setObjectName(QStringLiteral("row:") + row.label);
    return widget;
}

QWidget *blockRow(const ImageInfoRow &row)
{
    auto *widget = new QWidget;
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(tinted(qmLabel(row.label, QMFont::style(QMTextStyle::caption)), 0.6));
    QLabel *value = present(row.value) ? tinted(qmLabel(*row.value, QMFont::style(QMTextStyle::caption)), 0.95)
                                       : tinted(qmLabel(emDash, QMFont::style(QMTextStyle::caption)), 0.3);
    value->setObjectName(QStringLiteral("value"));
    value->setWordWrap(true);
    layout->addWidget(value);
    widget->setObjectName(QStringLiteral("row:") + row.label);
    return widget;
}

// The value arrives as text and is read back as a number; a missing or non-numeric one becomes 0
// and gives the dash. With "3", the loop makes stars 1 to 3 filled, 4 and 5 empty.
QWidget *ratingRow(const ImageInfoRow &row)
{
    auto *widget = new QWidget;
    auto *layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    layout->addWidget(tinted(qmLabel(row.label, QMFont::style(QMTextStyle::body)), 0.6), 0, Qt::AlignVCenter);
    layout->addStretch(1);
    const int stars = row.value ? row.value->toInt() : 0;
    if (stars >= 1) {
        const int side = QMFont::captionSize;
        for (int i = 1; i <= 5; ++i) {
            auto *star = i <= stars ? new QMSymbolView(QStringLiteral("star.fill"), side,
                                                       QMDynamicColor{qmHex(0xFFCC00), qmHex(0xFFD60A)}, {side, side})
                                    : new QMSymbolView(QStringLiteral("star"), side, white(0.3f), {side, side});
            star->setObjectName(i <= stars ? QStringLiteral("filledStar") : QStringLiteral("emptyStar"));
            layout->addWidget(star, 0, Qt::AlignVCenter);
        }
        widget->setAccessibleName(QString::number(stars) + QStringLiteral(" stars"));
    } else {
        auto *dash = tinted(qmLabel(emDash, QMFont::style(QMTextStyle::body)), 0.4);
        dash->setObjectName(QStringLiteral("value"));
        layout->addWidget(dash, 0, Qt::AlignVCenter);
    }
    widget->setObjectName(QStringLiteral("row:") + row.label);
    return widget;
}

} // namespace

// Makes the header and scrolling body once; later changes replace only the body's rows and show or
// hide the two status widgets. The closing calls use those widgets, so they must stay last.
ImageInfoOverlay::ImageInfoOverlay(QWidget *parent) : QWidget(parent)
{
    setFixedWidth(panelWidth);
    setMaximumHeight(maximumPanelHeight);
    setAttribute(Qt::WA_TranslucentBackground);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Text, Qt::white);
    setPalette(palette);

    auto *outer = new QVBoxLayout(this);
    // The outline is drawn on the panel's edge, clear of the children.
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 8, 12, 8);
    headerLayout->setSpacing(6);
    const int caption = QMFont::captionSize;
    headerLayout->addWidget(
        new QMSymbolView(QStringLiteral("info.circle"), caption + 2, white(1), {caption + 2, caption + 2}));
    headerLayout->addWidget(
        tinted(qmLabel(QStringLiteral("Image Info"), QMFont::style(QMTextStyle::caption, QFont::DemiBold)), 1.0));
    headerLayout->addStretch(1);
    m_spinner = new ActivityIndicatorView(12, header);
    m_spinner->setObjectName(QStringLiteral("loading"));
    QPalette dark = QMPalette::palette(QMPalette::Appearance::dark);
    m_spinner->setPalette(dark);
    headerLayout->addWidget(m_spinner);
    m_missing = new QWidget(header);
    m_missing->setObjectName(QStringLiteral("sourceMissing"));
    auto *missingLayout = new QHBoxLayout(m_missing);
    missingLayout->setContentsMargins(0, 0, 0, 0);
    missingLayout->setSpacing(3);
    missingLayout->addWidget(
        new QMSymbolView(QStringLiteral("wifi.exclamationmark"), caption, QMPalette::systemOrange, {caption, caption}));
    auto *missingText = qmLabel(QStringLiteral("source missing"), QMFont::system(caption));
    qmSetTextColor(missingText, QMPalette::systemOrange.darkColor());
    missingLayout->addWidget(missingText);
    headerLayout->addWidget(m_missing);
    outer->addWidget(header);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setAutoFillBackground(false);
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setContentsMargins(12, 12, 12, 12);
    m_contentLayout->setSpacing(14);
    // Rows keep their height; what does not fit scrolls.
    m_contentLayout->setSizeConstraint(QLayout::SetMinimumSize);
    scroll->setWidget(m_content);
    outer->addWidget(scroll, 1);

    rebuildRows();
    updateStatus();
}

// The running read has its own copies of the inputs and its own share of the handle, so it can
// outlive the panel; cancelling lets it stop at its next check.
ImageInfoOverlay::~ImageInfoOverlay()
{
    cancelLoad();
}

// Adds the 1-pixel margins, the padded header and the rows, up to the cap. With a text height of
// 14, rows of 400 give 2 + 30 + 400 = 432, while rows of 600 would give 632 and are held to 520.
QSize ImageInfoOverlay::sizeHint() const
{
    const int header = 8 + QFontMetrics(QMFont::style(QMTextStyle::caption)).height() + 8;
    return {panelWidth, std::min(maximumPanelHeight, 2 + header + m_content->sizeHint().height())};
}

// Rebuilds the rows for any change, such as a new rating, but reads the file again only when the
// identifier differs. Going from a photograph to none counts as a difference too. While hidden
// nothing is read, because showEvent will start a read.
void ImageInfoOverlay::setInputs(Inputs inputs)
{
    const std::optional<std::string> before = m_inputs.image ? std::optional(m_inputs.image->id) : std::nullopt;
    m_inputs = std::move(inputs);
    const std::optional<std::string> after = m_inputs.image ? std::optional(m_inputs.image->id) : std::nullopt;
    rebuildRows();
    if (before != after && isVisible())
        loadDetails();
}

// Gives up only the panel's share of the handle; the pool job and its continuation keep theirs, so
// the token stays valid for them.
void ImageInfoOverlay::cancelLoad()
{
    if (m_loadTask)
        m_loadTask->cancel();
    m_loadTask.reset();
}

// Replaces any running read. Without a photograph or a root path the panel settles at once: a
// photograph with no root counts as missing, while no photograph at all does not.
void ImageInfoOverlay::loadDetails()
{
    cancelLoad();
    if (!m_inputs.image || !m_inputs.rootPath) {
        m_detail.reset();
        m_sourceMissing = m_inputs.image.has_value();
        m_loading = false;
        m_loadID.reset();
        rebuildRows();
        updateStatus();
        Q_EMIT detailsSettled();
        return;
    }
    m_loading = true;
    m_sourceMissing = false;
    // Marks this read as the current one, so that apply can tell its result from an earlier
    // read's.
    const QUuid loadID = QUuid::createUuid();
    m_loadID = loadID;
    auto job = TaskHandle::make();
    m_loadTask = job;
    updateStatus();

    // Every disk access of the read, the look for a missing file included,
    // happens on the pool's thread with copies of the inputs.
    QFuture<ImageInfoDetailResult> read = QtConcurrent::run(
        QThreadPool::globalInstance(),
        [image = *m_inputs.image, root = *m_inputs.rootPath, job] {
            return readImageInfoDetail(image, root, job->token());
        });
    continueOnContext(read, this,
                      [this, loadID, job](ImageInfoDetailResult result) { apply(loadID, job, std::move(result)); });
}

// A result counts only if its own handle is uncancelled and its identifier is still current;
// hideEvent clears the identifier, so a late result then matches nothing. The new state is in
// place before detailsSettled goes out, so listeners see the new rows.
void ImageInfoOverlay::apply(const QUuid &loadID, const std::shared_ptr<TaskHandle> &job, ImageInfoDetailResult result)
{
    if (job->isCancelled() || m_loadID != loadID)
        return;
    m_detail = std::move(result.detail);
    m_sourceMissing = !m_detail && result.sourceMissing;
    m_loading = false;
    m_loadTask.reset();
    rebuildRows();
    updateStatus();
    Q_EMIT detailsSettled();
}

// The spinner takes precedence over the notice, so the two never show together.
void ImageInfoOverlay::updateStatus()
{
    m_spinner->setVisible(m_loading);
    m_missing->setVisible(!m_loading && m_sourceMissing);
}

// Deletes every row widget and makes new ones, so a pointer to a row must not be kept across a
// call.
void ImageInfoOverlay::rebuildRows()
{
    m_sections = imageInfoSections(m_inputs.image, m_inputs.rating, m_inputs.preview, m_detail);
    // An item taken out belongs to the caller, and a layout does not own its widgets, so both are
    // deleted here. The closing stretch has no widget, and deleting null does nothing.
    while (QLayoutItem *item = m_contentLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const ImageInfoSection &section : m_sections) {
        auto *box = new QWidget;
        box->setObjectName(QStringLiteral("section:") + section.title);
        auto *layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        auto *title = tinted(qmLabel(section.title.toUpper(), QMFont::system(9, QFont::DemiBold)), 0.4);
        title->setContentsMargins(0, 0, 0, 2);
        layout->addWidget(title);
        for (const ImageInfoRow &row : section.rows) {
            switch (row.kind) {
            case ImageInfoRow::Kind::line: layout->addWidget(lineRow(row)); break;
            case ImageInfoRow::Kind::block: layout->addWidget(blockRow(row)); break;
            case ImageInfoRow::Kind::rating: layout->addWidget(ratingRow(row)); break;
            }
        }
        m_contentLayout->addWidget(box);
        // Shown now rather than on the layout's next pass, so that the size
        // the host reads right after counts the new rows.
        box->show();
    }
    // Takes up spare height, so that the sections stay together at the top.
    m_contentLayout->addStretch(1);
    updateGeometry();
}

// The half-pixel inset keeps the 1-pixel pen, centred on the path, inside the widget: at 320 wide
// the path runs from 0.5 to 319.5. The outline comes last, so that neither fill covers it.
void ImageInfoOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panel = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(panel, 8, 8);
    painter.fillPath(shape, QColor::fromRgbF(0, 0, 0, 0.85));
    // The header's band, inside the rounded corners.
    if (auto *header = findChild<QWidget *>(QStringLiteral("header"), Qt::FindDirectChildrenOnly)) {
        // The clip must be lifted again before the outline is drawn, or it would cut off the outer
        // half of the line.
        painter.save();
        painter.setClipPath(shape);
        painter.fillRect(header->geometry(), QColor::fromRgbF(0, 0, 0, 0.7));
        painter.restore();
    }
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.2), 1));
    painter.drawPath(shape);
}

// Reads afresh on each showing, even for the same photograph, since hideEvent cancels a running
// read and setInputs starts none while hidden.
void ImageInfoOverlay::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    loadDetails();
}

// Ends a running read without emitting detailsSettled. The loading flag has to be cleared here,
// because apply returns early for a cancelled read; the last detail is kept.
void ImageInfoOverlay::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    cancelLoad();
    m_loadID.reset();
    m_loading = false;
    updateStatus();
}

} // namespace quillmere
