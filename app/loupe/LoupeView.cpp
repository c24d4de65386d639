/*
 * Puts the loupe together: a stage carrying the photograph, its placeholder, the header, the focus
 * monitor and the information panel, above a control bar. Signals of the controller and the
 * preferences lead to refresh(), which reads their state anew and hands it to the child widgets.
 * The bar's buttons act on the controller, the zoom state or the preferences and leave the
 * redrawing to those signals; the RAW button opens an inspector instead. A zoom change takes a
 * shorter way, to the two zoom chips and the prefetch. The prefetch waits from a new photograph
 * until the event filter sees it painted, and stops when the loupe is hidden.
 */
#include "loupe/LoupeView.h"

#include "catalogue/OriginalJPEGSource.h"
#include "culling/AsyncCachedImage.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "culling/ImageCache.h"
#include "design/QMAccessibility.h"
#include "design/QMPalette.h"
#include "design/QMText.h"
#include "focus/FocusMonitorOverlay.h"
#include "grid/ImageInfoOverlay.h"
#include "loupe/LoupeControls.h"
#include "loupe/LoupeHeader.h"
#include "loupe/LoupeImage.h"
#include "loupe/LoupePrefetch.h"
#include "loupe/RAWFocusInspector.h"
#include "previews/PreviewFailureText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmere {

namespace {

const QColor yellow(255, 204, 0);
// The number in these names is the opacity in percent, which QColor takes out of 255: 0.7 × 255 =
// 178.5, rounded up to 179.
const QColor white50(255, 255, 255, 128);
const QColor white70(255, 255, 255, 179);
const QColor white80(255, 255, 255, 204);

// A function and not a constant, so the palette is read when the bar is used and not during static
// initialisation, whose order between source files is not fixed.
QColor red()
{
    return QMPalette::systemRed.darkColor();
}
QColor green()
{
    return QMPalette::systemGreen.darkColor();
}

// Goes by the recorded extension alone; the file itself is not opened.
bool isJPEG(const ImageRecord &image)
{
    return isSupportedJPEGExtension(image.fileExtension);
}

// An empty path counts as no path, and either of the two screen previews is enough. The native
// preview is not considered, so a record with that path alone leads to the placeholder.
bool hasScreenPreview(const std::optional<PreviewRecord> &preview)
{
    auto nonEmpty = [](const std::optional<std::string> &path) { return path && !path->empty(); };
    return preview && (nonEmpty(preview->fullPreviewPath) || nonEmpty(preview->comparePreviewPath));
}

} // namespace

LoupeView::LoupeView(CullController &controller, LoupeZoomState &zoom, LoupeLayout layout, Preferences &preferences,
                     FocusService &focusService, QWidget *parent)
    : LoupeView(controller, zoom, layout, preferences, focusService, ImageCache::shared(), parent)
{
}

// The prefetch is created in the initialiser list, before m_image exists. That works because its
// function looks at m_image when called and not when made, and the view is not visible while it is
// being constructed. The children come next, then the connections, and refresh() last, since it
// writes to the children without checking them.
LoupeView::LoupeView(CullController &controller, LoupeZoomState &zoom, LoupeLayout layout, Preferences &preferences,
                     FocusService &focusService, ImageCache &cache, QWidget *parent)
    : QWidget(parent), m_controller(controller), m_focusService(focusService), m_zoom(zoom), m_layout(layout),
      m_preferences(preferences), m_cache(cache), m_prefetch(new LoupePrefetch(
                                                      controller, cache,
                                                      [this]() -> std::optional<QSize> {
                                                          // Visibility comes first: no value makes
                                                          // LoupePrefetch::update() return without work,
                                                          // whereas an empty size would still start the jobs,
                                                          // with full images for the neighbours.
                                                          if (!isVisible())
                                                              return std::nullopt;
                                                          return m_image->displayBox();
                                                      },
                                                      this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The backdrop colour is resolved at each paint and not once here, so it can differ from one
    // paint to the next without rebuilding the stage.
    auto *stage = new PaintedFrame([this](QPainter &painter, const QRect &area) {
        painter.fillRect(area, QMPalette::photoBackdrop.resolve(this));
    });
    // The neighbours are made for a new size once resizing pauses, not for
    // every step of a window being dragged larger.
    m_resizeSettled = new QTimer(this);
    m_resizeSettled->setSingleShot(true);
    // Each resize starts the 150 ms again: with steps at 0, 100 and 200 ms the prefetch is updated
    // once, at about 350 ms.
    m_resizeSettled->setInterval(150);
    connect(m_resizeSettled, &QTimer::timeout, m_prefetch, &LoupePrefetch::update);
    // The photograph and its overlays are placed at once on a resize; the prefetch alone is put
    // off.
    stage->onResize = [this] {
        layoutStage();
        m_resizeSettled->start();
    };
    m_stage = stage;
    // It fills itself whole: the screen behind it is not painted first.
    m_stage->setAttribute(Qt::WA_OpaquePaintEvent);
    // The information panel asks for more room as its rows arrive.
    m_stage->installEventFilter(this);
    // The stage takes the height the bar leaves. With the bar hidden, in the minimal layout, the
    // layout skips it and the stage fills the view.
    column->addWidget(m_stage, 1);

    // The stage is the parent of the photograph and of the layers over it: Qt deletes them with
    // it, and their geometry is in its coordinates.
    m_image = new LoupeImage(m_zoom, m_cache, m_stage);
    m_image->hide();
    // The prefetch waits for the frame of a new photograph (see refresh).
    m_image->loader().installEventFilter(this);
    // The identifier is read at paint time, so the signal names the photograph whose inputs the
    // image holds at that moment.
    connect(m_image, &LoupeImage::imagePainted, this,
            [this] { Q_EMIT photographPainted(QString::fromStdString(m_image->inputs().photoID)); });

    m_placeholder = new QWidget(m_stage);
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    {
        auto *placeholderColumn = new QVBoxLayout(m_placeholder);
        placeholderColumn->setSpacing(12);
        // This stretch and the equal one at the end keep the group centred vertically, also when
        // the reason line appears or goes.
        placeholderColumn->addStretch(1);
        auto *symbol = new LoupeSymbol(QStringLiteral("photo"), 64, QColor(255, 255, 255, 128), m_placeholder);
        placeholderColumn->addWidget(symbol, 0, Qt::AlignHCenter);
        m_placeholderTitle = passiveLabel(QStringLiteral("Preview not yet generated"), QMFont::style(QMTextStyle::body),
                                          white70, m_placeholder);
        placeholderColumn->addWidget(m_placeholderTitle, 0, Qt::AlignHCenter);
        // Why the preview run could not read the file, when it tried.
        m_placeholderReason = passiveLabel(QString(), QMFont::style(QMTextStyle::callout), white70, m_placeholder);
        m_placeholderReason->setObjectName(QStringLiteral("unreadableReason"));
        m_placeholderReason->setWordWrap(true);
        m_placeholderReason->setAlignment(Qt::AlignHCenter);
        m_placeholderReason->setMaximumWidth(520);
        m_placeholderReason->hide();
        placeholderColumn->addWidget(m_placeholderReason, 0, Qt::AlignHCenter);
        m_placeholderName = passiveLabel(QString(), QMFont::monospaced(QMFont::calloutSize), white70, m_placeholder);
        placeholderColumn->addWidget(m_placeholderName, 0, Qt::AlignHCenter);
        placeholderColumn->addStretch(1);
    }
    m_placeholder->hide();

    m_header = new LoupeHeader(m_preferences, m_stage);

    // The focus monitor takes no pointer events: gestures over it reach the
    // photograph.
    m_focusLayer = new FocusMonitorOverlay(focusService, m_stage);
    m_focusLayer->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_focusLayer->hide();

    // Above the focus monitor; unlike it, it takes the pointer's wheel, for
    // its content scrolls.
    m_infoLayer = new ImageInfoOverlay(m_stage);
    // The panel is dark over the photograph in either appearance.
    m_infoLayer->setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    m_infoLayer->hide();

    // Must come before the refresh() below, which uses the bar and its buttons.
    buildControlBar();
    column->addWidget(m_bar);
    // Back to front: photograph, header, focus monitor, information panel;
    // set once, since a raise repaints what it raises.
    m_header->raise();
    m_focusLayer->raise();
    m_infoLayer->raise();

    // All four signals share one full refresh. It compares the photograph's identifier itself, and
    // so tells a move to another photograph from a new rating or preview of the same one.
    for (auto signal : {&CullController::imagesChanged, &CullController::ratingsChanged,
                        &CullController::previewsChanged, &CullController::currentIndexChanged})
        connect(&m_controller, signal, this, &LoupeView::refresh);
    // A zoom change leaves the photograph and its rating as they are, so the full refresh is not
    // needed. LoupeImage listens to the same zoom state by itself and picks its files anew.
    connect(&m_zoom, &LoupeZoomState::zoomChanged, this, [this] {
        refreshZoomControls();
        m_prefetch->update();
    });
    for (auto signal : {&Preferences::focusMonitorVisibleChanged, &Preferences::infoOverlayVisibleChanged,
                        &Preferences::showFilenameChanged, &Preferences::showFolderChanged,
                        &Preferences::showCaptureTimeChanged, &Preferences::highContrastOverlaysChanged})
        connect(&m_preferences, signal, this, &LoupeView::refresh);
    connect(&m_preferences, &Preferences::hudLevelChanged, this, &LoupeView::refresh);
    connect(&m_preferences, &Preferences::focusMonitorCornerChanged, this, &LoupeView::refresh);

    // The widgets are still empty or hidden here; this fills them from the state the controller
    // already has, without waiting for a signal.
    refresh();
}

LoupeView::~LoupeView() = default;

// Builds the row from left to right: navigation, decisions, zoom chips, focus monitor, the JPEG
// and RAW pills, information. The buttons get their names and actions here, while what depends on
// the photograph (symbols, colours, what is visible or enabled) is left to refreshControls(),
// which runs again with each refresh.
void LoupeView::buildControlBar()
{
    // The contrast preference is read inside the paint function, so a change shows at the next
    // paint; refresh() asks for one with m_bar->update().
    auto *bar = new PaintedFrame([this](QPainter &painter, const QRect &area) {
        painter.fillRect(area,
                         m_preferences.highContrastOverlays() ? QColor(Qt::black)
                                                              : QMPalette::photoBackdrop.resolve(false, 0.95));
    });
    m_bar = bar;
    // Its content is always drawn in the dark appearance.
    m_bar->setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    m_bar->setFont(QMFont::system(14));
    auto *row = new QHBoxLayout(m_bar);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(10);

    auto *navigation = new QHBoxLayout;
    navigation->setSpacing(6);
    m_previous = new LoupeSymbolButton(QStringLiteral("chevron.left"), white80, QStringLiteral("Previous photograph"),
                                       QStringLiteral("Previous photograph (←)"), m_bar);
    m_position = passiveLabel(QString(), QMFont::monospaced(11), white70, m_bar);
    m_next = new LoupeSymbolButton(QStringLiteral("chevron.right"), white80, QStringLiteral("Next photograph"),
                                   QStringLiteral("Next photograph (→)"), m_bar);
    navigation->addWidget(m_previous);
    navigation->addWidget(m_position);
    navigation->addWidget(m_next);
    row->addLayout(navigation);
    // This stretch and the one after the decision group share the free width equally. The group is
    // therefore centred between its neighbours, not on the bar as a whole.
    row->addStretch(1);
    // The click asks the controller to move and touches no widget; the view follows through the
    // signals connected to refresh().
    connect(
        m_previous, &QPushButton::clicked, this, [this] { m_controller.movePrevious(1); });
    connect(m_next, &QPushButton::clicked, this, [this] { m_controller.moveNext(1); });

    // A widget of its own and not just a layout, so that refreshControls() can hide the stars, the
    // divider and the flags together when there is no photograph.
    m_decisionGroup = new QWidget(m_bar);
    auto *decisions = new QHBoxLayout(m_decisionGroup);
    decisions->setContentsMargins(0, 0, 0, 0);
    decisions->setSpacing(10);
    auto *starRow = new QHBoxLayout;
    starRow->setSpacing(2);
    // n is the rating and starts at 1, while the array starts at 0: the third star sets a rating
    // of 3 and is kept as m_stars[2]. The click handler captures n by value, since the loop
    // variable is gone by the time of a click.
    for (int n = 1; n <= 5; ++n) {
        auto *star = new LoupeSymbolButton(QStringLiteral("star"), white50, QStringLiteral("Rate %1 stars").arg(n),
                                           QStringLiteral("Rate %1 stars (%1)").arg(n), m_decisionGroup);
        // Refused decisions are shown through the controller, not these futures.
        connect(star, &QPushButton::clicked, this, [this, n] { (void)m_controller.setRating(n); });
        m_stars[static_cast<std::size_t>(n - 1)] = star;
        starRow->addWidget(star);
    }
    m_clearRating =
        new LoupeSymbolButton(QStringLiteral("arrow.uturn.backward"), white80, QStringLiteral("Clear rating"),
                              QStringLiteral("Clear rating (0)"), m_decisionGroup);
    // Zero lies below the first star's value of 1, so refreshControls() draws the five stars empty
    // for it.
    connect(m_clearRating, &QPushButton::clicked, this, [this] { (void)m_controller.setRating(0); });
    starRow->addWidget(m_clearRating);
    decisions->addLayout(starRow);
    auto *divider = new PaintedFrame(
        [](QPainter &painter, const QRect &area) { painter.fillRect(area, QColor(255, 255, 255, 38)); },
        m_decisionGroup);
    divider->setFixedSize(1, 20);
    decisions->addWidget(divider);
    auto *flagRow = new QHBoxLayout;
    flagRow->setSpacing(12);
    m_pick = new LoupeSymbolButton(QStringLiteral("flag"), white70, QStringLiteral("Toggle pick"),
                                   QStringLiteral("Pick (P) · Clear flag (U)"), m_decisionGroup);
    m_reject = new LoupeSymbolButton(QStringLiteral("xmark.circle"), white70, QStringLiteral("Toggle reject"),
                                     QStringLiteral("Reject (X) · Clear flag (U)"), m_decisionGroup);
    // The decision follows the flag as last drawn.
    connect(m_pick, &QPushButton::clicked, this, [this] {
        // refreshControls() sets the filled symbol just when the recorded flag is a pick. A click
        // on a filled flag clears it, and a click on an empty one picks the photograph, also when
        // it was rejected.
        const bool picked = m_pick->symbolName() == QStringLiteral("flag.fill");
        (void)m_controller.setFlag(picked ? FlagState::none : FlagState::pick);
    });
    connect(m_reject, &QPushButton::clicked, this, [this] {
        // The reject symbol has the same name in both states, so here the colour tells them apart.
        // If refreshControls() drew a rejected photograph in another colour than red(), a second
        // click would no longer clear the flag.
        const bool rejected = m_reject->color() == red();
        (void)m_controller.setFlag(rejected ? FlagState::none : FlagState::reject);
    });
    flagRow->addWidget(m_pick);
    flagRow->addWidget(m_reject);
    decisions->addLayout(flagRow);
    row->addWidget(m_decisionGroup);
    row->addStretch(1);

    auto *chips = new PaintedFrame([](QPainter &painter, const QRect &area) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, qRound(255 * 0.08)));
        // The background is 3 pixels shorter at the top and at the bottom than the chips' frame,
        // and the radius is half of what remains: a frame 30 high gives a capsule 24 high with a
        // radius of 12.
        const QRectF capsule = QRectF(area).adjusted(0, 3, 0, -3);
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    });
    m_chips = chips;
    m_chips->setToolTip(
        QStringLiteral("Fit or actual pixels · Space or double-click to toggle. JPEG zoom uses the original."));
    auto *chipRow = new QHBoxLayout(m_chips);
    chipRow->setContentsMargins(3, 0, 3, 0);
    chipRow->setSpacing(2);
    // A chip sets its zoom outright and does not toggle. The click handlers do not mark the chip
    // either: refreshZoomControls() does so on zoomChanged, which also covers a pinch or a
    // double-click on the photograph.
    m_fitChip = new LoupeCapsuleButton(QStringLiteral("Fit"), LoupeCapsuleButton::Style::chip, m_chips);
    m_fitChip->setAccessibleName(QStringLiteral("Fit preview to window"));
    m_actualChip = new LoupeCapsuleButton(QStringLiteral("100%"), LoupeCapsuleButton::Style::chip, m_chips);
    connect(
        m_fitChip, &QPushButton::clicked, this, [this] { m_zoom.setZoom(LoupeZoom::fit()); });
    connect(m_actualChip, &QPushButton::clicked, this, [this] { m_zoom.setZoom(LoupeZoom::actualSize()); });
    chipRow->addWidget(m_fitChip);
    chipRow->addWidget(m_actualChip);
    row->addWidget(m_chips);

    m_focusToggle = new LoupeSymbolButton(QStringLiteral("scope"), white70, QStringLiteral("Toggle focus monitor"),
                                          QStringLiteral("Focus monitor (F)"), m_bar);
    // Flips the preference and not the layer itself. refresh() shows or hides the layer on the
    // preference's signal, so a change made elsewhere has the same effect.
    connect(m_focusToggle, &QPushButton::clicked, this,
            [this] { m_preferences.setFocusMonitorVisible(!m_preferences.focusMonitorVisible()); });
    row->addWidget(m_focusToggle);

    m_originalPill = new LoupeCapsuleButton(QStringLiteral("Original 1:1"), LoupeCapsuleButton::Style::pill, m_bar);
    m_originalPill->setToolTip(
        QStringLiteral("Inspect the original JPEG at 100%; no re-encoding or changes to the file"));
    m_originalPill->setAccessibleName(QStringLiteral("Inspect original JPEG at actual pixels"));
    // The same zoom as the 100% chip. Away from fit LoupeImage hands the original JPEG to its
    // loader, so setting the zoom is all that is needed to bring the original in.
    connect(m_originalPill, &QPushButton::clicked, this, [this] { m_zoom.setZoom(LoupeZoom::actualSize()); });
    row->addWidget(m_originalPill);
    m_rawPill = new LoupeCapsuleButton(QStringLiteral("RAW 1:1"), LoupeCapsuleButton::Style::pill, m_bar);
    m_rawPill->setToolTip(QStringLiteral(
        "Inspect RAW pixels at 100% around the camera-reported focus location, or centre when unavailable"));
    m_rawPill->setAccessibleName(QStringLiteral("Inspect RAW focus at actual pixels"));
    // Stays disabled until refreshControls() finds both a photograph and an idle host.
    m_rawPill->setEnabled(false);
    connect(m_rawPill, &QPushButton::clicked, this, [this] { inspectRAW(); });
    row->addWidget(m_rawPill);

    m_infoToggle =
        new LoupeSymbolButton(QStringLiteral("info.circle"), white70, QStringLiteral("Toggle photo information"),
                              QStringLiteral("Photo information (I)"), m_bar);
    connect(m_infoToggle, &QPushButton::clicked, this,
            [this] { m_preferences.setInfoOverlayVisible(!m_preferences.infoOverlayVisible()); });
    row->addWidget(m_infoToggle);
}

// An unchanged layout returns early and spares a full refresh. The layout decides three things
// there: the header needs the full layout, while the bar and the zoom badge are absent in the
// minimal one alone.
void LoupeView::setLoupeLayout(LoupeLayout layout)
{
    if (layout == m_layout)
        return;
    m_layout = layout;
    refresh();
}

// isHidden() looks at the widget's own state and not at its parents', so the image is returned
// even while the loupe itself is not on screen. The accessors below for the placeholder, the
// header, the bar and the two layers follow the same rule.
LoupeImage *LoupeView::image() const
{
    return m_image->isHidden() ? nullptr : m_image;
}

QWidget *LoupeView::noPreviewPlaceholder() const
{
    return m_placeholder->isHidden() ? nullptr : m_placeholder;
}

QWidget *LoupeView::header() const
{
    return m_header->isHidden() ? nullptr : m_header;
}

QWidget *LoupeView::controlBar() const
{
    return m_bar->isHidden() ? nullptr : m_bar;
}

FocusMonitorOverlay *LoupeView::focusMonitorLayer() const
{
    return m_focusLayer->isHidden() ? nullptr : m_focusLayer;
}

ImageInfoOverlay *LoupeView::informationLayer() const
{
    return m_infoLayer->isHidden() ? nullptr : m_infoLayer;
}

QString LoupeView::positionText() const
{
    return m_position->text();
}

// Asked by both refreshHeader() and layoutStage(), so that the information panel leaves room at
// the top exactly when the header is there.
bool LoupeView::headerShown() const
{
    return m_layout == LoupeLayout::full && m_preferences.hudLevel() != HUDLevel::off;
}

// Brings the whole view up to the controller and the preferences, and may run at any time for the
// same photograph. The order matters: the zoom goes back to fit before the image gets its inputs,
// so that it asks for the files of a fitted photograph; the layers are filled before layoutStage()
// reads their size hints; the prefetch comes last, when it is known whether a new photograph is
// about to be painted.
void LoupeView::refresh()
{
    const std::optional<ImageRecord> current = m_controller.currentImage();
    const std::optional<std::string> currentID = current ? std::optional(current->id) : std::nullopt;
    // Every photograph opens fitted, the first one shown too.
    const bool photographChanged = !m_shownPhotoID || *m_shownPhotoID != currentID;
    // A refresh for the same photograph, after a new rating for example, skips this and keeps the
    // zoom the user chose.
    if (photographChanged) {
        m_shownPhotoID = currentID;
        m_zoom.setZoom(LoupeZoom::fit());
    }

    const std::optional<PreviewRecord> preview = current ? m_controller.preview(*current) : std::nullopt;
    // hasScreenPreview() is false for a missing record, so the preview can be read below without
    // another check.
    if (current && hasScreenPreview(preview)) {
        LoupeImage::Inputs inputs;
        // LoupeImage keeps this order at fit, and puts the native preview before both at another
        // zoom.
        inputs.screenPaths = {preview->fullPreviewPath, preview->comparePreviewPath};
        inputs.nativePath = preview->nativePreviewPath;
        inputs.originalJPEG = m_controller.originalJPEGSource(*current);
        inputs.cleanPresentation = false;
        inputs.showsZoomBadge = m_layout != LoupeLayout::minimal;
        // The photograph is copied into the callback: loading is asynchronous, and by the time it
        // fails the controller may be at another one.
        inputs.onLoadFailure = [this, photo = *current] { loadFailed(photo); };
        inputs.photoID = current->id;
        // LoupeImage compares the identifier with the one before: a different one centres the
        // viewport again, the same one keeps where the user has panned to.
        m_image->setInputs(std::move(inputs));
        m_image->show();
        m_placeholder->hide();
    } else {
        m_image->hide();
        // Without a photograph the placeholder is hidden as well, and the bare backdrop remains.
        m_placeholder->setVisible(current.has_value());
        m_placeholderName->setText(current ? QString::fromStdString(current->filename) : QString());
        // With a recorded failure the title changes and the reason appears; without one the
        // photograph counts as still waiting for its preview.
        const std::optional<PreviewFailureText> failure =
            current ? recordedPreviewFailure(*current, preview) : std::nullopt;
        m_placeholderTitle->setText(failure ? QStringLiteral("This photograph could not be read")
                                            : QStringLiteral("Preview not yet generated"));
        m_placeholderReason->setText(failure ? failure->reason : QString());
        m_placeholderReason->setVisible(failure.has_value());
    }

    refreshHeader(current);
    // There may be no host, and a host may have no project. The layers are then given empty values
    // in their place.
    const CullHost *host = m_controller.appState();
    const std::optional<ProjectRecord> project = host ? host->project() : std::nullopt;
    m_focusLayer->setInputs(current, host ? host->rootPath() : std::nullopt,
                            project ? std::optional(project->id) : std::nullopt, host ? host->database() : nullptr);
    m_focusLayer->setVisible(m_preferences.focusMonitorVisible());
    const bool informationShown = m_preferences.infoOverlayVisible() && current.has_value();
    // The panel gets its inputs only when it is to be shown, which also makes sure that there is a
    // photograph to look up the rating for. The focus monitor above is given its inputs in either
    // case.
    if (informationShown)
        m_infoLayer->setInputs(
            {current, m_controller.rating(*current), preview, host ? host->rootPath() : std::nullopt});
    m_infoLayer->setVisible(informationShown);
    m_bar->setVisible(m_layout != LoupeLayout::minimal);
    refreshControls(current);
    layoutStage();
    m_stage->update();
    m_header->update();
    m_bar->update();
    // isVisibleTo() asks whether the image is shown within the loupe, isVisible() whether the
    // loupe itself is on screen. If either is false no paint of the image is to be expected, so no
    // wait is begun.
    if (photographChanged && m_image->isVisibleTo(this) && isVisible()) {
        // Nothing new is started beside the frame that brings the new
        // photograph: the prefetch for it follows once that frame is
        // painted (or, should none come, shortly after).
        m_prefetch->awaitFrame();
    } else if (!m_prefetch->awaitingFrame()) {
        // Skipped during a wait, when a rating changes for example: frameShown() does this update
        // when the wait ends.
        m_prefetch->update();
    }
}

// A hidden header keeps its old photograph. It catches up when shown again, because a change of
// layout or of the HUD level leads through refresh() to here.
void LoupeView::refreshHeader(const std::optional<ImageRecord> &current)
{
    m_header->setVisible(headerShown());
    if (headerShown())
        m_header->setPhotograph(current, current ? std::optional(m_controller.rating(*current)) : std::nullopt);
}

// Runs as part of refresh() and by itself when the application's idle state changes, so it asks
// the controller for the rating and the host and relies on nothing refresh() has worked out
// besides the photograph.
void LoupeView::refreshControls(const std::optional<ImageRecord> &current)
{
    m_position->setText(QStringLiteral("%1 / %2")
                            .arg(m_controller.currentPosition())
                            .arg(static_cast<qint64>(m_controller.images().size())));
    m_position->setAccessibleName(m_position->text());
    m_decisionGroup->setVisible(current.has_value());
    if (current) {
        const RatingRecord rating = m_controller.rating(*current);
        for (std::size_t n = 0; n < m_stars.size(); ++n) {
            // With a rating of 3 the indexes 0 to 2 are filled, as 2 + 1 <= 3, and 3 and 4 stay
            // empty.
            const bool filled = static_cast<std::int64_t>(n + 1) <= rating.rating;
            m_stars[n]->setSymbol(filled ? QStringLiteral("star.fill") : QStringLiteral("star"),
                                  filled ? yellow : white50);
        }
        // The click handlers in buildControlBar() read this symbol, and the colour of the reject
        // button below, back as the current flag. A change here has to be made there too.
        m_pick->setSymbol(rating.flag == "pick" ? QStringLiteral("flag.fill") : QStringLiteral("flag"),
                          rating.flag == "pick" ? green() : white70);
        m_reject->setSymbol(QStringLiteral("xmark.circle"), rating.flag == "reject" ? red() : white70);
    }
    // False without a photograph as well, which leaves the RAW pill visible but disabled.
    const bool jpeg = current && isJPEG(*current);
    m_originalPill->setVisible(jpeg);
    // The source is looked up only for a JPEG, and so only when there is a photograph to read. A
    // JPEG without an available original keeps its pill, disabled.
    m_originalPill->setEnabled(jpeg && m_controller.originalJPEGSource(*current).has_value());
    m_rawPill->setVisible(!jpeg);
    const CullHost *host = m_controller.appState();
    // inspectRAW() tests the same conditions again at the click.
    m_rawPill->setEnabled(current.has_value() && host && host->isIdle());
    m_actualChip->setAccessibleName(jpeg ? QStringLiteral("View original JPEG at 100 percent")
                                         : QStringLiteral("View preview at 100 percent"));
    m_fitChip->setEnabled(current.has_value());
    m_actualChip->setEnabled(current.has_value());
    m_focusToggle->setSymbol(QStringLiteral("scope"),
                             m_preferences.focusMonitorVisible() ? QMPalette::accent.darkColor() : white70);
    m_infoToggle->setSymbol(QStringLiteral("info.circle"),
                            m_preferences.infoOverlayVisible() ? QMPalette::accent.darkColor() : white70);
    refreshZoomControls();
}

// The chips are compared with the zoom separately, so a zoom equal to neither, such as a pinch to
// 250 percent, leaves both unselected.
void LoupeView::refreshZoomControls()
{
    m_fitChip->setSelected(m_zoom.zoom() == LoupeZoom::fit());
    m_actualChip->setSelected(m_zoom.zoom() == LoupeZoom::actualSize());
    // Set in both states, so that "Selected" does not stay on a chip that no longer is.
    qmAccessibilityValue(m_fitChip, m_fitChip->isSelected() ? QStringLiteral("Selected") : QString());
    qmAccessibilityValue(m_actualChip, m_actualChip->isSelected() ? QStringLiteral("Selected") : QString());
}

// Places the stage's children by hand, since they overlap and the stage has no layout. It runs
// when the stage is resized, near the end of refresh() and when a child's size hint changes;
// hidden children are placed too, and so are in position when shown.
void LoupeView::layoutStage()
{
    const QRect area = m_stage->rect();
    m_image->setGeometry(area);
    m_placeholder->setGeometry(area);
    const int headerHeight = m_header->sizeHint().height();
    m_header->setGeometry(0, 0, area.width(), headerHeight);

    m_focusLayer->setGeometry(
        FocusMonitorOverlay::placement(m_preferences.focusMonitorCorner(), area, m_focusLayer->sizeHint()));
    const int informationTop = headerShown() ? 56 : 0;
    // The panel is cut off at the stage's edges. On a stage 800 by 400 with the header shown, a
    // panel asking for 320 by 500 starts at 16, 56 and gets a height of 400 - 56 = 344; its
    // content scrolls for the rest.
    m_infoLayer->setGeometry(QRect(QPoint(16, informationTop), m_infoLayer->sizeHint())
                                 .intersected(QRect(0, 0, area.width(), area.height())));
}

// Speaks up only for a JPEG away from fit, which is when the original file is asked for; a failure
// at fit, or of another kind of file, passes without a message. Going back to fit makes LoupeImage
// ask for the screen previews again, so the user is not left with an empty stage at 100 percent.
void LoupeView::loadFailed(const ImageRecord &photo)
{
    if (!isJPEG(photo) || m_zoom.zoom().isFit())
        return;
    // A file deleted while culling is gone, not too large or changed.
    m_controller.setError(m_controller.originalIsGone(photo) ? CullController::originalGoneMessage(photo)
                                                             : originalJPEGFailure);
    m_zoom.setZoom(LoupeZoom::fit());
}

void LoupeView::setPrefetchEnabled(bool enabled)
{
    m_prefetch->setEnabled(enabled);
}

bool LoupeView::prefetchEnabled() const
{
    return m_prefetch->enabled();
}

const KeyedPrefetch &LoupeView::displayPrefetch() const
{
    return m_prefetch->display();
}

const KeyedPrefetch &LoupeView::quickPrefetch() const
{
    return m_prefetch->quick();
}

const KeyedPrefetch &LoupeView::thumbnailPrefetch() const
{
    return m_prefetch->thumbnails();
}

// The idle state bears on the RAW pill alone, so the photograph, the layers and the prefetch are
// left as they are.
void LoupeView::applicationIdleChanged()
{
    refreshControls(m_controller.currentImage());
}

// Kept for later: inspectRAW() passes on whichever function is set at the time of the click.
void LoupeView::setOpenWindow(std::function<void(const QString &identifier)> openWindow)
{
    m_openWindow = std::move(openWindow);
}

// Watches the stage for layout requests and the image's loader for the paint that ends the
// prefetch's wait. It does not consume the events; they go on to their widgets.
bool LoupeView::eventFilter(QObject *watched, QEvent *event)
{
    // With no layout on the stage, Qt sends a child's changed size hint to the stage as this
    // event, and nothing else would act on it.
    if (watched == m_stage && event->type() == QEvent::LayoutRequest)
        layoutStage();
    // Queued, so it runs once this paint has been flushed to the window.
    if (m_prefetch->awaitingFrame() && m_image && watched == &m_image->loader() && event->type() == QEvent::Paint)
        QMetaObject::invokeMethod(m_prefetch, &LoupePrefetch::frameShown, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void LoupeView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The loupe comes up fitted, also on the photograph it showed before;
    // a window restored by the system keeps what it had.
    if (!event->spontaneous())
        m_zoom.setZoom(LoupeZoom::fit());
    // The view counts as visible by now, so the prefetch gets a box and can start; the updates
    // asked for while it was hidden did nothing.
    m_prefetch->update();
}

void LoupeView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Also drops the hold of an unfinished wait, so the cache's prefetches are not kept back by a
    // loupe that is out of sight.
    m_prefetch->stop();
}

// The inspector is built only with the project's folder and catalogue at
// hand, and only while nothing else works on the shoot.
void LoupeView::inspectRAW()
{
    const std::optional<ImageRecord> current = m_controller.currentImage();
    CullHost *host = m_controller.appState();
    // Tested at the click although the pill is disabled in these cases, for the host may have
    // become busy since the controls were last refreshed.
    if (!current || !host || !host->isIdle())
        return;
    const std::optional<std::filesystem::path> root = host->rootPath();
    std::shared_ptr<AppDatabase> database = host->database();
    if (!root || !database)
        return;
    RAWFocusInspector::present(this, m_focusService, *current, *root, std::move(database), m_openWindow);
}

} // namespace quillmere
