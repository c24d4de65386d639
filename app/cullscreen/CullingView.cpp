/*
 * Builds the culling page from its parts and connects them, leaving key mapping, list loading and
 * Keeper entry to helper objects it creates. State flows one way: the controller, preferences,
 * host and entry flow signal a change, and refreshChrome works out afresh what shows and hands it
 * to the parts. Keys come in through keyPressEvent or, for Tab, the application-wide event filter,
 * and both end in handleKeyPress. The screen holds the keyboard focus in its own modes and leaves
 * it to the Keeper and Play views in theirs. showEvent and hideEvent put the filter in and take it
 * out, and the destructor relies on its order of steps.
 */
#include "cullscreen/CullingView.h"

#include "culling/CullController.h"
#include "cullscreen/CullCentreView.h"
#include "cullscreen/CullFullScreen.h"
#include "cullscreen/CullHeaderView.h"
#include "cullscreen/CullKeyRouter.h"
#include "cullscreen/CullListFreshness.h"
#include "cullscreen/CullModeViews.h"
#include "cullscreen/CullSaveStatusView.h"
#include "cullscreen/CullScreenHost.h"
#include "cullscreen/KeeperEntryFlow.h"
#include "cullscreen/KeeperEntryViews.h"
#include "cullscreen/PassControlBar.h"
#include "design/QMDivider.h"
#include "design/QMPalette.h"
#include "loupe/LoupeView.h"
#include "loupe/PhotoPresentation.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <utility>

namespace quillmere {

CullingView::CullingView(CullScreenHost &host, Preferences &preferences, std::unique_ptr<CullController> controller,
                         QWidget *parent)
    : QWidget(parent), m_host(host), m_preferences(preferences), m_screenPreferences(preferences),
      m_controller(std::move(controller))
{
    setObjectName(QStringLiteral("CullingView"));
    // Noted before the fallback controller is made, because afterwards the pointer is set either
    // way and an adopted, loaded controller could not be told from a new, empty one.
    const bool loaded = m_controller != nullptr;
    if (!m_controller)
        m_controller = std::make_unique<CullController>();
    m_freshness = std::make_unique<CullListFreshness>(*m_controller, loaded);
    m_fullScreen = std::make_unique<CullFullScreen>(*m_controller, host, *this);
    m_keeperEntry = new KeeperEntryFlow(*m_controller, m_keeperEngine, this);
    // The router reaches the screen through two callbacks: one redraws the chrome and takes the
    // focus back, the other asks for Keeper Mode.
    m_keys = std::make_unique<CullKeyRouter>(*m_controller, m_screenPreferences, m_loupeZoom,
                                             CullKeyRouter::ScreenCommands{[this] {
                                                                               refreshChrome();
                                                                               takeKeyboardFocus();
                                                                           },
                                                                           [this] { requestKeeperMode(); }});
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MacShowFocusRect, false);

    // The parts are stacked from top to bottom in the order they are added. Spacing is zero and
    // the dividers are widgets of their own, so a hidden part leaves no gap once its divider is
    // hidden too.
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_header = new CullHeaderView(*m_controller, this);
    stack->addWidget(m_header);

    m_status = new CullSaveStatusView(*m_controller, this);
    stack->addWidget(m_status);
    connect(m_status, &CullSaveStatusView::confirmationClosed, this, &CullingView::takeKeyboardFocus);
    stack->addWidget(qmDivider(this));

    m_passBar = new PassControlBar(*m_controller, this);
    stack->addWidget(m_passBar);
    m_passDivider = qmDivider(this);
    stack->addWidget(m_passDivider);
    m_toastView = new PromotionToastView(this);
    stack->addWidget(m_toastView);
    m_toastDivider = qmDivider(this);
    stack->addWidget(m_toastDivider);
    m_guide = new KeeperSelectionGuide(this);
    stack->addWidget(m_guide);
    m_guideDivider = qmDivider(this);
    stack->addWidget(m_guideDivider);

    // Needs the controller in place, since effectiveLayout() asks it for the mode.
    m_centre =
        new CullCentreView(*m_controller, m_preferences, m_host, m_loupeZoom, m_keeperEngine, effectiveLayout(), this);
    // The only part with a stretch factor, so the centre takes the height that the others leave or
    // give up.
    stack->addWidget(m_centre, 1);
    connect(m_centre, &CullCentreView::contentRefreshed, this, &CullingView::contentRefreshed);
    connect(m_centre, &CullCentreView::keeperModeRequested, this, &CullingView::requestKeeperMode);
    connect(m_centre, &CullCentreView::promotionsApplied, m_keeperEntry, &KeeperEntryFlow::showPromotionToast);
    connect(m_centre, &CullCentreView::keeperReturnedWithoutComparison, m_keeperEntry,
            &KeeperEntryFlow::showSelectionGuide);

    m_stripDivider = qmDivider(this);
    stack->addWidget(m_stripDivider);
    m_strip = new RatingCountStrip(*m_controller, this);
    stack->addWidget(m_strip);

    // The divider below the toast comes and goes with it, after its move.
    connect(m_toastView, &PromotionToastView::shownChanged, m_toastDivider, &QWidget::setVisible);
    // Dismissals go to the flow, which holds the state of both banners; refreshChrome reads it
    // back when the flow reports a change.
    connect(m_toastView, &PromotionToastView::dismissed, m_keeperEntry, &KeeperEntryFlow::dismissPromotionToast);
    connect(m_guide, &KeeperSelectionGuide::dismissed, m_keeperEntry, &KeeperEntryFlow::dismissSelectionGuide);
    connect(m_keeperEntry, &KeeperEntryFlow::changed, this, [this] { refreshChrome(); });
    connect(m_keeperEntry, &KeeperEntryFlow::preflightRequested, this, &CullingView::presentPreflight);
    connect(m_centre->emptyState(), &CullEmptyStateView::actionRequested, this, [this](CullEmptyState::Action action) {
        switch (action) {
        case CullEmptyState::Action::showAllPhotographs: showAllPhotographs(); break;
        case CullEmptyState::Action::scanStep: m_host.showScanStep(); break;
        case CullEmptyState::Action::generateStep: m_host.showGenerateStep(); break;
        }
    });

    CullController *c = m_controller.get();
    auto chrome = [this] { refreshChrome(); };
    connect(c, &CullController::modeChanged, this, chrome);
    m_shownMode = c->mode();
    // Connected after the chrome handler, and Qt calls slots in the order of connection, so the
    // chrome and the centre already fit the new mode when the focus moves.
    connect(c, &CullController::modeChanged, this, [this] {
        // The signal is handled without an old mode, so m_shownMode remembers it. From play to
        // loupe, left is play and ownMode is true, so the screen takes the keys; from keeper to
        // play, ownMode is false and they stay with the Play view.
        const CullViewMode left = std::exchange(m_shownMode, m_controller->mode());
        // The Keeper and Play views hold the keys while they show; once one
        // of them is left for a mode of the screen's own, the keys come back.
        const bool ownMode = m_shownMode != CullViewMode::keeper && m_shownMode != CullViewMode::play;
        if ((left == CullViewMode::keeper || left == CullViewMode::play) && ownMode && isVisible())
            takeKeyboardFocus();
    });
    connect(c, &CullController::imagesChanged, this, chrome);
    connect(c, &CullController::errorChanged, this, chrome);
    connect(c, &CullController::selectedImageIDsChanged, this, chrome);
    connect(c, &CullController::filterChanged, this, chrome);
    connect(c, &CullController::folderFilterChanged, this, chrome);
    connect(&m_preferences, &Preferences::loupeLayoutChanged, this, chrome);
    connect(m_fullScreen.get(), &CullFullScreen::allowedChanged, this, &CullingView::refreshFullScreenButtons);
    connect(&host, &CullScreenHost::isIdleChanged, m_centre->loupeView(), &LoupeView::applicationIdleChanged);
    connect(&host, &CullScreenHost::scanProgressChanged, this, &CullingView::refreshCentre);
    connect(&host, &CullScreenHost::scanProgressChanged, this, [this] { m_freshness->scanProgressed(isVisible()); });
    connect(&host, &CullScreenHost::previewProgressChanged, this, &CullingView::refreshCentre);
    connect(
        &host, &CullScreenHost::keeperModeEntryRequestedChanged, this,
        [this] {
            // A request that arrives while the screen is hidden stays set at the host, and
            // showEvent picks it up.
            if (isVisible())
                handleKeeperModeRequest();
        });
    connect(&host, &CullScreenHost::previewCatalogueRevisionChanged, this, [this] { m_freshness->reloadAtCurrent(); });
    connect(&presentation(), &PhotoPresentation::isPresentedChanged, this, [this] {
        refreshChrome();
        if (!presentation().isPresented() && isVisible())
            takeKeyboardFocus();
    });

    connect(m_header, &CullHeaderView::layoutChosen, this, &CullingView::setLoupeLayout);
    connect(m_header, &CullHeaderView::restoreLayoutRequested, this, &CullingView::restoreLayout);
    connect(m_header, &CullHeaderView::keeperEntryRequested, this, &CullingView::beginKeeperEntry);
    connect(m_header, &CullHeaderView::fullScreenRequested, this, &CullingView::presentFullScreen);
    // Sets the first visibility of the banners, bars and dividers, which were all added to the
    // stack without regard to the mode.
    refreshChrome();
}

CullingView::~CullingView()
{
    qApp->removeEventFilter(this);
    // Closes a full-screen window that is still up.
    presentation().disconnect(this);
    // Disconnected before dismiss(), so that closing the window cannot call back into the chrome
    // refresh or the focus handling during destruction.
    m_fullScreen->disconnect(this);
    m_fullScreen->dismiss();
    // A controller going away with work still open ends it with the host,
    // whose signals would reach this half-destroyed screen.
    QObject::disconnect(&m_host, nullptr, this, nullptr);
    QObject::disconnect(&m_preferences, nullptr, this, nullptr);
    // Nor may the controller's last signals reach it; the views inside read
    // the controller and go before it does.
    QObject::disconnect(m_controller.get(), nullptr, this, nullptr);
    // Left to the QWidget base, the children would go only after the members, and so after the
    // controller they read. Direct children are enough, as each one deletes its own descendants.
    qDeleteAll(findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
    m_controller.reset();
}

// ---- State to chrome ------------------------------------------------------------

LoupeLayout CullingView::effectiveLayout() const
{
    return m_controller->mode() == CullViewMode::loupe ? m_preferences.loupeLayout() : LoupeLayout::full;
}

void CullingView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The limit itself is not short: 719 closes the bars up, 720 does not.
    const bool isShort = height() < shortHeight;
    m_header->setCompact(isShort);
    m_passBar->setCompact(isShort);
}

// Derives everything from the present state and not from what changed, so it can be called from
// any handler and more than once for the same change.
void CullingView::refreshChrome()
{
    const CullViewMode mode = m_controller->mode();
    const bool keeper = mode == CullViewMode::keeper;
    const LoupeLayout layout = effectiveLayout();
    // Keeper Mode needs its own test, because effectiveLayout() reports full there and the layout
    // alone would not hide the pass bar and the strip.
    const bool controls = showsCullingControls(layout) && !keeper;

    m_header->refresh(layout, m_preferences.loupeLayout(), controls);
    m_status->refreshErrorLine();

    m_passBar->setVisible(controls);
    m_passDivider->setVisible(controls);
    const auto &promotionToast = m_keeperEntry->promotionToast();
    // In Keeper Mode a pending toast is held back, not dropped: its message is still set below,
    // and it shows on the first refresh after leaving if the flow still has it.
    const bool toast = promotionToast.has_value() && !keeper;
    if (promotionToast)
        m_toastView->setMessage(promotionToast->message);
    m_toastView->setPresented(toast);
    // Asks the toast view instead of using the flag, since the view may stay up until its move
    // ends. isVisibleTo leaves aside whether the screen itself is shown, so the answer also holds
    // while the page is hidden.
    m_toastDivider->setVisible(m_toastView->isVisibleTo(this));
    const bool guide = mode == CullViewMode::grid && m_keeperEntry->showsSelectionGuide();
    m_guide->setVisible(guide);
    m_guideDivider->setVisible(guide);
    m_guide->setSelectedCount(m_controller->selectedImageIDs().size());
    m_stripDivider->setVisible(controls);
    m_strip->setVisible(controls);
    m_centre->loupeView()->setLoupeLayout(layout);

    // Without a focus policy in Keeper Mode, a click on the screen's own surface does not take the
    // keys from the Keeper view.
    setFocusPolicy(keeper ? Qt::NoFocus : Qt::StrongFocus);
    refreshFullScreenButtons();
    refreshCentre();
}

void CullingView::refreshFullScreenButtons()
{
    m_header->setFullScreenEnabled(m_fullScreen->allowed());
}

void CullingView::setOpenWindow(std::function<void(const QString &identifier)> openWindow)
{
    m_centre->loupeView()->setOpenWindow(std::move(openWindow));
}

void CullingView::presentFullScreen()
{
    m_fullScreen->present();
}

void CullingView::refreshCentre()
{
    // The centre is told whether the full-screen presentation is up, which is why a change of that
    // state also runs refreshChrome.
    m_centre->showCurrent(presentation().isPresented());
}

QWidget *CullingView::modeContent() const
{
    return m_centre->currentWidget();
}

// ---- Lifecycle ------------------------------------------------------------------

void CullingView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Tab reaches a focused view's own focus chain before any key handler;
    // the screen sees it first through the application's filter.
    qApp->installEventFilter(this);
    // Comes before screenShown() and the Keeper request below, so the controller has its host
    // before either of them puts it to work.
    m_controller->setAppState(&m_host.cullHost());
    // Gives the loupe the idle state as it stands, without waiting for the next signal.
    m_centre->loupeView()->applicationIdleChanged();
    takeKeyboardFocus();
    m_freshness->screenShown();
    m_status->refresh();
    handleKeeperModeRequest();
}

void CullingView::hideEvent(QHideEvent *event)
{
    m_freshness->screenHidden();
    // The filter sits on the application and would otherwise go on seeing the events of other
    // pages.
    qApp->removeEventFilter(this);
    m_fullScreen->dismiss();
    QWidget::hideEvent(event);
}

void CullingView::handleKeeperModeRequest()
{
    if (!m_host.keeperModeEntryRequested())
        return;
    // Cleared before the entry begins: the change signal this may send finds no request and
    // returns, and the next showing does not start the same entry again.
    m_host.setKeeperModeEntryRequested(false);
    beginKeeperEntry();
}

void CullingView::reclaimKeyboardFocus()
{
    // The Keeper and Play views hold the keys of their own modes.
    const CullViewMode mode = m_controller->mode();
    if (mode == CullViewMode::keeper || mode == CullViewMode::play)
        return;
    QWidget *focused = QApplication::focusWidget();
    // The focus stays put when nothing has it, when the screen already does, when it lies outside
    // the screen, or when the widget takes text input, so typing in a field is not cut off.
    // isAncestorOf is false across windows, so widgets in a dialog keep theirs too.
    if (!focused || focused == this || !isAncestorOf(focused) || focused->testAttribute(Qt::WA_InputMethodEnabled))
        return;
    setFocus(Qt::MouseFocusReason);
}

void CullingView::takeKeyboardFocus()
{
    // The Keeper and Play views hold the keys of their own modes, also when
    // the screen comes back to one of them.
    const CullViewMode mode = m_controller->mode();
    if (mode != CullViewMode::keeper && mode != CullViewMode::play)
        setFocus(Qt::OtherFocusReason);
}

void CullingView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QMPalette::canvas.resolve(this));
}

// ---- Keys -------------------------------------------------------------------------

namespace {

// Gives both ways in, the key handler and the filter, the same plain value to pass to the key map.
CullKeyPress pressOf(const QKeyEvent &event)
{
    return {event.key(), event.text(), event.modifiers(), event.isAutoRepeat()};
}

} // namespace

void CullingView::keyPressEvent(QKeyEvent *event)
{
    if (handleKeyPress(pressOf(*event)))
        event->accept();
    else
        QWidget::keyPressEvent(event);
}

bool CullingView::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        // The press has already moved the focus by the clicked widget's
        // policy; the keys stay with the screen's map all the same.
        if (auto *widget = qobject_cast<QWidget *>(watched); widget && (widget == this || isAncestorOf(widget)))
            reclaimKeyboardFocus();
        // The event still goes on to its widget; only the focus has been moved.
        return false;
    case QEvent::KeyPress: break;
    default: return false;
    }
    auto *key = static_cast<QKeyEvent *>(event);
    // Other keys take the normal way to keyPressEvent. Shift-Tab usually arrives as Backtab, hence
    // both.
    if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    // An application filter sees one press several times, at the window and again at the focused
    // widget. Acting only on the latter keeps a single Tab from cycling twice.
    if (!widget || widget != QApplication::focusWidget() || (widget != this && !isAncestorOf(widget)))
        return false;
    if (m_controller->mode() == CullViewMode::keeper)
        return false;
    const CullKeyAction action = cullKeyAction(pressOf(*key), m_controller->mode(), 0);
    // A held Tab cycles once; its repeats go nowhere rather than into the
    // focus chain.
    if (key->isAutoRepeat()
        && (m_controller->mode() == CullViewMode::loupe || m_controller->mode() == CullViewMode::compare))
        return true;
    // Returning true swallows the Tab. If the map has no action for it in this mode, or the router
    // declines it, it moves the focus as usual.
    return action.handled() && handleKeyPress(pressOf(*key));
}

bool CullingView::handleKeyPress(const CullKeyPress &press)
{
    return m_keys->route(press);
}

void CullingView::setLoupeLayout(LoupeLayout layout)
{
    m_screenPreferences.setLoupeLayout(layout);
    refreshChrome();
}

void CullingView::restoreLayout()
{
    setLoupeLayout(LoupeLayout::full);
    takeKeyboardFocus();
}

void CullingView::showAllPhotographs()
{
    // Both filters are cleared, since either one left in place could still keep the list empty.
    m_controller->setFilter(RatingFilter::all());
    m_controller->setFolderFilter(std::nullopt);
}

// ---- Keeper entry ---------------------------------------------------------------

void CullingView::beginKeeperEntry()
{
    m_keeperEntry->begin();
    // Does nothing if the entry has already switched to Keeper Mode, as takeKeyboardFocus checks
    // the mode.
    takeKeyboardFocus();
}

void CullingView::requestKeeperMode()
{
    m_keeperEntry->request();
}

void CullingView::presentPreflight()
{
    const auto &preflight = m_keeperEntry->preflight();
    if (!preflight)
        return;
    if (m_sheet) {
        // The old sheet is cut off first, so its closing cannot reach the flow as an answer to the
        // new preflight.
        m_sheet->disconnect(this);
        m_sheet->deleteLater();
    }
    m_sheet = new KeeperPreflightSheet(*preflight, this);
    // A copy, because the reference above points into the flow, whose preflight may change while
    // the sheet is open. The answer is thus returned with the figures the user saw.
    const KeeperPreflight shown = *preflight;
    connect(m_sheet, &QDialog::finished, this, [this, shown](int result) {
        // The sheet is let go before the flow hears the result, so a new preflight requested from
        // there starts without an old one. deleteLater is needed because the sheet is still
        // sending its signal.
        if (m_sheet) {
            m_sheet->deleteLater();
            m_sheet = nullptr;
        }
        m_keeperEntry->preflightFinished(result == QDialog::Accepted, shown);
    });
    // Returns at once; the answer comes through finished.
    m_sheet->open();
}

void CullingView::dismissPreflight()
{
    // Rejecting sends finished, so the handler above clears m_sheet and reports a refusal. The
    // flow is then told in any case, which also covers a preflight that has no sheet.
    if (m_sheet)
        m_sheet->reject();
    m_keeperEntry->dismissPreflight();
}

void CullingView::startKeeperMode(const std::vector<ImageRecord> &eligible, std::int64_t excluded)
{
    m_keeperEntry->start(eligible, excluded);
}

void CullingView::showPromotionToast(const std::vector<std::int64_t> &oldRatings)
{
    m_keeperEntry->showPromotionToast(oldRatings);
}

} // namespace quillmere
