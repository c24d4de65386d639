/*
 * Shows one photograph's RAW crop, developed on a pool thread, in a pixel area that switches
 * between a viewport, a progress view and a failure view. The first show starts loadDetail(),
 * which clears the last result and queues the work; the worker posts its result to the main
 * thread, where finishAttempt() stores pixels or an error. refresh() derives the visible state
 * from the members, so they are changed first and refresh() is called after. A cancel token and an
 * attempt number keep late results out. The header, pixel area, controls and footer must exist
 * before refresh(), which uses them unchecked.
 */
#include "loupe/RAWFocusInspector.h"

#include "catalogue/AppDatabase.h"
#include "design/ActivityIndicatorView.h"
#include "design/QMCanvas.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "design/QMWindowFrame.h"
#include "files/CancelToken.h"
#include "loupe/PixelInspectionViewport.h"
#include "loupe/RAWDiagnosticsControls.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedLayout>
#include <QThreadPool>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// Both entries of each colour are equal, so text over the photograph backdrop does not change with
// the appearance.
constexpr QMDynamicColor white{{1, 1, 1, 1}, {1, 1, 1, 1}};
constexpr QMDynamicColor whiteSecondary{{1, 1, 1, 0.55f}, {1, 1, 1, 0.55f}};
constexpr QMDynamicColor whiteAt65{{1, 1, 1, 0.65f}, {1, 1, 1, 0.65f}};

// Stands in when m_error is empty. refresh() writes it even while the failure layer is hidden, so
// that layer never has a blank message.
const QString defaultFailure = QStringLiteral("The decoder could not render this photograph.");

QFont headline()
{
    return QMFont::system(QMFont::bodySize, QFont::DemiBold);
}

// The width cap makes long messages wrap into a readable column instead of running across the
// whole panel.
QLabel *pixelAreaLabel(const QString &text, const QFont &font, const QMDynamicColor &color, QWidget *parent)
{
    auto *label = qmLabel(text, font, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setMaximumWidth(540);
    qmBindColor(label, QPalette::WindowText, color);
    return label;
}

// The pixel area's bottom layer: the photograph backdrop, whatever the
// appearance.
class Backdrop : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QMPalette::photoBackdrop.darkColor()); }
};

} // namespace

RAWFocusInspector::RAWFocusInspector(FocusService &service, rawkit::RAWFocusRendering &renderer, ImageRecord image,
                                     std::filesystem::path rootPath, std::shared_ptr<AppDatabase> database,
                                     OpenWindowAction openWindow, QWidget *parent)
    : QWidget(parent), m_service(service), m_renderer(renderer), m_image(std::move(image)),
      m_rootPath(std::move(rootPath)), m_database(std::move(database)), m_openWindow(std::move(openWindow))
{
    setObjectName(QStringLiteral("rawFocusInspector"));
    // Its own size, or what a small screen holds: the pixels pan, so a
    // shorter panel still shows every control.
    setMinimumSize(minimumPanelSize);
    resize(panelSize);
    auto *canvas = new QMCanvas(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(canvas);

    auto *stack = new QVBoxLayout(canvas);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(makeHeader());
    // The only stretch in the column: extra height goes to the pixels, while the header, controls
    // and footer keep theirs.
    stack->addWidget(makePixelArea(), 1);
    m_controlsHolder = new QWidget(canvas);
    auto *controlsInset = new QVBoxLayout(m_controlsHolder);
    controlsInset->setContentsMargins(18, 8, 18, 0);
    m_controls = new RAWDiagnosticsControls(m_controlsHolder);
    controlsInset->addWidget(m_controls);
    stack->addWidget(m_controlsHolder);
    stack->addWidget(makeFooter());
    // Nothing is loaded yet, but m_loading starts true, so this first pass selects the progress
    // layer. The diagnostics controls stay hidden until loadDetail() creates a session.
    refresh();
}

RAWFocusInspector::~RAWFocusInspector()
{
    // Only signals the worker and does not wait for it. The worker has its own copies of the
    // image, path, database pointer and token, but holds the service and renderer as plain
    // pointers, so those two must outlive the queued work and not just the panel.
    cancelAttempt();
}

QDialog *RAWFocusInspector::present(QWidget *over, FocusService &service, const ImageRecord &image,
                                    const std::filesystem::path &rootPath, std::shared_ptr<AppDatabase> database,
                                    OpenWindowAction openWindow)
{
    // A null `over` gives a sheet without a parent window.
    auto *sheet = new QDialog(over ? over->window() : nullptr);
    sheet->setObjectName(QStringLiteral("rawFocusInspectorSheet"));
    sheet->setWindowTitle(tr("RAW detail \u00B7 100%"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The minimum wins over the screen fit: a fitted size of 900 × 500 becomes 900 × 560.
    sheet->setFixedSize(qmSheetSizeWithinScreen(panelSize, over).expandedTo(minimumPanelSize));
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *panel = new RAWFocusInspector(service, rawkit::RAWRenderer::shared(), image, rootPath, std::move(database),
                                        std::move(openWindow), sheet);
    layout->addWidget(panel);
    // Escape rejects the sheet as "Close" does; either way the panel goes
    // and its render with it.
    connect(panel, &RAWFocusInspector::closeRequested, sheet, &QDialog::reject);
    // open() returns at once, and the sheet deletes itself when closed, so a caller that keeps the
    // returned pointer needs a QPointer or must drop it on close.
    sheet->open();
    return sheet;
}

QWidget *RAWFocusInspector::makeHeader()
{
    auto *header = new QWidget;
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(14);
    row->addWidget(new QMSymbolView(QStringLiteral("viewfinder"), 20, QMPalette::accent, QSize(24, 24), header));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto *title = qmLabel(tr("RAW detail \u00B7 100%"), QMFont::style(QMTextStyle::title3, QFont::DemiBold), header);
    title->setObjectName(QStringLiteral("rawDetailTitle"));
    titles->addWidget(title);
    auto *filename =
        new QMElidedLabel(QString::fromStdString(m_image.filename), QMFont::style(QMTextStyle::caption), header);
    filename->setObjectName(QStringLiteral("rawDetailFilename"));
    qmSetSecondary(filename);
    titles->addWidget(filename);
    row->addLayout(titles, 1);
    m_focusToggle = new QCheckBox(tr("Focus location"), header);
    m_focusToggle->setObjectName(QStringLiteral("focusLocationToggle"));
    m_focusToggle->setToolTip(tr("Camera-reported location; marker size may be estimated"));
    // Set before the connection below, so building the header does not run the handler.
    m_focusToggle->setChecked(m_showAF);
    // Changes the marker on the existing viewport, so no new render is needed. Without a viewport
    // only the choice is kept, and refresh() applies it when the next one is made.
    connect(m_focusToggle, &QCheckBox::toggled, this, [this](bool on) {
        m_showAF = on;
        if (m_viewport)
            m_viewport->setIndicator(shownIndicator());
    });
    row->addWidget(m_focusToggle);
    m_close = new QPushButton(tr("Close"), header);
    m_close->setObjectName(QStringLiteral("rawDetailClose"));
    // The panel only announces the wish to close; whoever hosts it, such as the sheet in
    // present(), does the closing.
    connect(m_close, &QPushButton::clicked, this, &RAWFocusInspector::closeRequested);
    row->addWidget(m_close);
    return header;
}

QWidget *RAWFocusInspector::makePixelArea()
{
    auto *area = new Backdrop;
    area->setObjectName(QStringLiteral("rawPixelArea"));
    // Pixels are judged on the dark scheme in both appearances.
    area->setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    // Shows one of its three pages at a time; refresh() alone chooses which.
    m_pixelStack = new QStackedLayout(area);

    // Stays empty until refresh() puts a viewport in it, and is emptied again whenever the pixels
    // are cleared.
    m_viewportHolder = new QWidget(area);
    auto *holder = new QVBoxLayout(m_viewportHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    m_pixelStack->addWidget(m_viewportHolder);

    m_developing = new QWidget(area);
    m_developing->setObjectName(QStringLiteral("rawDeveloping"));
    auto *developing = new QVBoxLayout(m_developing);
    developing->setSpacing(14);
    developing->addStretch(1);
    auto *progress = new ActivityIndicatorView(20, m_developing);
    progress->setTint(Qt::white);
    developing->addWidget(progress, 0, Qt::AlignHCenter);
    developing->addWidget(pixelAreaLabel(tr("Developing RAW detail\u2026"), headline(), white, m_developing), 0,
                          Qt::AlignHCenter);
    developing->addWidget(pixelAreaLabel(tr("The first render can take a few seconds. Your original is read-only."),
                                         QMFont::style(QMTextStyle::callout), whiteSecondary, m_developing),
                          0, Qt::AlignHCenter);
    developing->addStretch(1);
    m_pixelStack->addWidget(m_developing);

    // The failure is read whole however little room the panel leaves it:
    // its column scrolls instead of squeezing its lines.
    auto *unavailableScroll = new QScrollArea(area);
    unavailableScroll->setObjectName(QStringLiteral("rawUnavailable"));
    unavailableScroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the scroll area, so the text wraps to it; with the
    // horizontal bar off, any excess is scrolled vertically.
    unavailableScroll->setWidgetResizable(true);
    unavailableScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    unavailableScroll->viewport()->setAutoFillBackground(false);
    m_unavailable = unavailableScroll;
    auto *unavailableContent = new QWidget;
    unavailableContent->setAutoFillBackground(false);
    auto *unavailable = new QVBoxLayout(unavailableContent);
    unavailable->setContentsMargins(28, 28, 28, 28);
    unavailable->setSpacing(16);
    // Together with the stretch at the end of the column, this centres the message when there is
    // height to spare.
    unavailable->addStretch(1);
    unavailable->addWidget(
        new QMSymbolView(QStringLiteral("camera.aperture"), 30, white, QSize(34, 34), unavailableContent), 0,
        Qt::AlignHCenter);
    unavailable->addWidget(pixelAreaLabel(tr("RAW detail unavailable"), headline(), white, unavailableContent), 0,
                           Qt::AlignHCenter);
    // Created empty; refresh() fills it from m_error.
    m_failureText = pixelAreaLabel(QString(), QMFont::style(QMTextStyle::body), white, unavailableContent);
    m_failureText->setObjectName(QStringLiteral("rawFailureText"));
    // Lets the user select the message and copy it.
    m_failureText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    unavailable->addWidget(m_failureText, 0, Qt::AlignHCenter);
    unavailable->addWidget(
        pixelAreaLabel(tr("No preview has been substituted. Close this panel to keep culling with the generated "
                          "preview."),
                       QMFont::style(QMTextStyle::callout), whiteAt65, unavailableContent),
        0, Qt::AlignHCenter);
    m_tryAgain = new QPushButton(tr("Try again"), unavailableContent);
    m_tryAgain->setObjectName(QStringLiteral("rawTryAgain"));
    m_tryAgain->setDefault(true);
    qmBindColor(m_tryAgain, QPalette::Button, QMPalette::actionTint);
    qmBindColor(m_tryAgain, QPalette::ButtonText, white);
    connect(m_tryAgain, &QPushButton::clicked, this, &RAWFocusInspector::tryAgain);
    unavailable->addWidget(m_tryAgain, 0, Qt::AlignHCenter);
    unavailable->addStretch(1);
    unavailableScroll->setWidget(unavailableContent);
    m_pixelStack->addWidget(m_unavailable);
    return area;
}

QWidget *RAWFocusInspector::makeFooter()
{
    auto *footer = new QWidget;
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(18, 18, 18, 18);
    row->setSpacing(0);
    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    // This label and the cache warning start empty; refresh() fills them and hides each one that
    // has nothing to say.
    m_statusLabel = qmLabel(QString(), QMFont::style(QMTextStyle::callout, QFont::Medium), footer);
    m_statusLabel->setObjectName(QStringLiteral("rawFocusStatus"));
    column->addWidget(m_statusLabel);
    m_cacheWarning = qmLabel(QString(), QMFont::style(QMTextStyle::caption), footer);
    m_cacheWarning->setObjectName(QStringLiteral("rawCacheWarning"));
    qmBindColor(m_cacheWarning, QPalette::WindowText, QMPalette::systemOrange);
    column->addWidget(m_cacheWarning);
    auto *hint =
        qmLabel(tr("Actual RAW pixels at 100% \u00B7 Drag to inspect"), QMFont::style(QMTextStyle::caption), footer);
    qmSetSecondary(hint);
    column->addWidget(hint);
    row->addLayout(column);
    row->addSpacing(16);
    row->addStretch(1);
    m_about = new QPushButton(tr("About RAW detail"), footer);
    m_about->setObjectName(QStringLiteral("aboutRAWDetail"));
    m_about->setFont(QMFont::style(QMTextStyle::caption));
    connect(m_about, &QPushButton::clicked, this, &RAWFocusInspector::showAbout);
    row->addWidget(m_about, 0, Qt::AlignTop);
    return footer;
}

void RAWFocusInspector::makeAboutPopover()
{
    // Qt::Popup makes a click outside close it. It is hidden, not destroyed, so one instance
    // serves later openings and the panel owns it.
    m_aboutPopover = new QFrame(this, Qt::Popup);
    m_aboutPopover->setObjectName(QStringLiteral("aboutRAWDetailPopover"));
    m_aboutPopover->setFrameShape(QFrame::StyledPanel);
    m_aboutPopover->setFixedWidth(390);
    auto *column = new QVBoxLayout(m_aboutPopover);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(10);
    const QFont callout = QMFont::style(QMTextStyle::callout);
    column->addWidget(qmLabel(tr("About RAW detail"), headline(), m_aboutPopover));
    for (const QString &line :
         {tr("One rendered RAW pixel is shown per display pixel. The original file is never changed."),
          tr("Camera white balance is used without added sharpening. Colour and brightness may differ from the "
             "camera preview."),
          tr("When the camera reports a focus location, the crop opens there. Otherwise, it opens at the centre.")}) {
        auto *label = qmLabel(line, callout, m_aboutPopover);
        label->setWordWrap(true);
        column->addWidget(label);
    }
    m_aboutDimensions = qmLabel(QString(), callout, m_aboutPopover);
    m_aboutDimensions->setObjectName(QStringLiteral("aboutRAWDimensions"));
    qmSetSecondary(m_aboutDimensions);
    column->addWidget(m_aboutDimensions);
    // Doubled, or Qt takes the ampersand for a shortcut marker.
    m_licences = new QPushButton(tr("Decoder && licences"), m_aboutPopover);
    m_licences->setObjectName(QStringLiteral("decoderAndLicences"));
    connect(m_licences, &QPushButton::clicked, this, [this] {
        // The popover goes first, so the window opens over the panel.
        m_aboutPopover->hide();
        // The action defaults to an empty function, and calling an empty std::function throws.
        if (m_openWindow)
            m_openWindow(QString::fromLatin1(decoderNoticeWindow));
    });
    column->addWidget(m_licences, 0, Qt::AlignLeft);
}

void RAWFocusInspector::showAbout()
{
    if (!m_aboutPopover)
        makeAboutPopover();
    // The popover outlives attempts, so its text is rebuilt on each opening. A cached 1536 × 1536
    // crop of an 8256 × 5504 render reads "8256 × 5504 rendered RAW · 1536 × 1536 crop · cached".
    if (m_detail) {
        const rawkit::RAWFocusMetadata &m = m_detail->crop.metadata();
        QString text = QStringLiteral("%1 \u00D7 %2 rendered RAW \u00B7 %3 \u00D7 %4 crop")
                           .arg(m.nativeWidth())
                           .arg(m.nativeHeight())
                           .arg(m.width())
                           .arg(m.height());
        if (m_detail->cached)
            text += QStringLiteral(" \u00B7 cached");
        m_aboutDimensions->setText(text);
    }
    m_aboutDimensions->setVisible(m_detail.has_value());
    // Comes after the text and visibility changes, because both affect the height needed, and
    // before the move below, which reads the resulting width.
    m_aboutPopover->adjustSize();
    const QPoint anchor = m_about->mapToGlobal(QPoint(m_about->width(), 0));
    // Lines up the right edges and leaves 6 pixels above the button. With the button's top right
    // corner at (900, 700) and a popover of 390 × 300, it moves to (510, 394) and ends at 694.
    m_aboutPopover->move(anchor - QPoint(m_aboutPopover->width(), m_aboutPopover->sizeHint().height() + 6));
    m_aboutPopover->show();
}

void RAWFocusInspector::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Show events can come again, for example when a minimised window is restored; only the first
    // one starts a render.
    if (!m_started) {
        m_started = true;
        loadDetail();
    }
}

void RAWFocusInspector::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A minimised window keeps its render; a closed panel does not.
    if (!event->spontaneous())
        cancelAttempt();
}

void RAWFocusInspector::tryAgain()
{
    // Raised before loading, so a result of the earlier attempt that is already on its way no
    // longer matches in finishAttempt().
    ++m_attempt;
    loadDetail();
}

void RAWFocusInspector::cancelAttempt()
{
    // Does nothing when no attempt is running. Dropping the pointer does not destroy a token in
    // use, because the worker shares its ownership.
    if (m_task)
        m_task->cancel();
    m_task.reset();
}

void RAWFocusInspector::loadDetail()
{
    // The old token must be cancelled before m_task takes the new one, or the earlier worker could
    // no longer be told to stop.
    cancelAttempt();
    m_loading = true;
    m_error.reset();
    m_detail.reset();
    m_pixels.reset();
    // A fresh session for each attempt keeps its log apart from earlier ones. The worker shares
    // ownership, so the session lasts even if the panel replaces it or goes away.
    m_diagnostics = std::make_shared<RAWDiagnosticSession>(m_image, cropEdge, diagnosticsTarget);
    // With the pixels cleared and m_loading set, this removes the old viewport and shows progress
    // before any work is queued.
    refresh();

    auto token = std::make_shared<CancelToken>();
    m_task = token;
    const int attempt = m_attempt;
    // Carried through the worker but not examined there: a QPointer test means something only on
    // the main thread, where the panel is destroyed.
    QPointer<RAWFocusInspector> panel(this);
    FocusService *service = &m_service;
    rawkit::RAWFocusRendering *renderer = &m_renderer;
    // The priority given at the end only orders the pool's queue; it does not change the priority
    // of the thread.
    QThreadPool::globalInstance()->start(
        [panel, service, renderer, token, attempt, image = m_image, root = m_rootPath, database = m_database,
         session = m_diagnostics] {
            // The database is dereferenced without a test, so the panel must be constructed with a
            // non-null one.
            auto result = service->loadRAWFocusDetail(image, root, *database, *renderer, cropEdge, std::nullopt,
                                                      *session, token.get());
            // Posted to the application object because the panel may no longer exist. The queued
            // call runs on the main thread, so the panel cannot be destroyed between the check and
            // its use.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [panel, token, attempt, result = std::move(result)]() mutable {
                    // Closed, or replaced by a newer attempt: dropped.
                    if (panel && !token->isCancelled())
                        panel->finishAttempt(attempt, std::move(result));
                },
                Qt::QueuedConnection);
        },
        QThread::HighPriority);
}

void RAWFocusInspector::finishAttempt(int attempt, std::expected<FocusService::RAWDetail, RAWFocusDetailError> result)
{
    // A second guard beside the token: after "Try again" raises m_attempt from 0 to 1, a result
    // numbered 0 is dropped here.
    if (attempt != m_attempt)
        return;
    // The work is over, so the token is released without being cancelled.
    m_task.reset();
    if (result) {
        // The image is made before the result is moved into m_detail. Pixels and detail are set
        // together or not at all, and a crop that cannot become an image counts as a failure.
        auto image = result->crop.makeImage();
        if (image) {
            m_pixels = std::move(*image);
            m_detail = std::move(*result);
        } else {
            m_error = QString::fromStdString(image.error().message());
        }
    } else {
        // A cancellation the panel did not ask for (focus work refused
        // while the project closes, say) ends the attempt like any failure,
        // so "Try again" is offered instead of a progress that never ends.
        m_error = message(result.error());
    }
    // Cleared before refresh(), which would otherwise show the progress layer for a failed
    // attempt.
    m_loading = false;
    refresh();
    // Sent last, so receivers see the new state already applied.
    Q_EMIT attemptEnded();
}

std::optional<QRectF> RAWFocusInspector::shownIndicator() const
{
    // No marker is drawn when the toggle is off, when nothing is loaded, or when the crop's
    // metadata carries no indicator.
    if (!m_showAF || !m_detail)
        return std::nullopt;
    const auto indicator = m_detail->crop.metadata().indicator();
    if (!indicator)
        return std::nullopt;
    return QRectF(indicator->x, indicator->y, indicator->width, indicator->height);
}

void RAWFocusInspector::refresh()
{
    const bool hasAF = m_detail && m_detail->crop.metadata().hasAF();
    // Only the visibility changes: the checked state and m_showAF carry over from one attempt to
    // the next.
    m_focusToggle->setVisible(hasAF);

    if (m_pixels) {
        // A new crop gets a new viewport, which opens centred.
        if (!m_viewport || m_viewport->image().cacheKey() != m_pixels->cacheKey()) {
            delete m_viewport;
            m_viewport = new PixelInspectionViewport(*m_pixels, shownIndicator(), QMPalette::systemGreen.darkColor(),
                                                     m_viewportHolder);
            m_viewportHolder->layout()->addWidget(m_viewport);
        }
        m_pixelStack->setCurrentWidget(m_viewportHolder);
    } else {
        // The pointer is reset after the delete because the toggle handler and the next refresh()
        // both test it. Deleting a null pointer does nothing.
        delete m_viewport;
        m_viewport = nullptr;
        m_pixelStack->setCurrentWidget(m_loading ? m_developing : m_unavailable);
    }
    // The failure's own description, whole: the unavailable view and its
    // "Try again" show for every failure alike.
    m_failureText->setText(m_error.value_or(defaultFailure));

    m_controlsHolder->setVisible(m_diagnostics != nullptr);
    if (m_diagnostics)
        m_controls->setInputs(m_diagnostics, m_loading, m_error.has_value());

    m_statusLabel->setVisible(m_detail.has_value());
    m_statusLabel->setText(m_detail ? m_detail->focus.statusLabel : QString());
    // True only when there is both a detail and a warning in it, which is what allows the
    // dereference below.
    const bool warns = m_detail && m_detail->cacheWarning;
    m_cacheWarning->setVisible(warns);
    m_cacheWarning->setText(warns ? *m_detail->cacheWarning : QString());
}

} // namespace quillmere
