/*
 * Lays out the sync page and keeps it in step with the host, the service and the controller.
 * Choices and buttons do not alter the page directly: they call the host or the controller, and
 * the signals that come back rebuild or refresh the blocks affected. Below the chooser stands
 * either the ratings transfer view or the XMP blocks, and m_transfer and m_xmpRoute tell which one
 * exists. Methods that touch XMP blocks first test for them, because signals also arrive while the
 * other route is shown. Most blocks are thrown away and rebuilt from current state, while the
 * guide is updated in place where possible.
 */
#include "sync/SyncView.h"

#include "catalogue/CatalogueWorkGate.h"
#include "design/QMButtons.h"
#include "design/QMNotice.h"
#include "design/QMPage.h"
#include "design/QMPageHeader.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "sync/RestoreSheet.h"
#include "sync/SyncController.h"
#include "sync/SyncHandoffGuide.h"
#include "sync/SyncHost.h"
#include "sync/SyncIssuesView.h"
#include "sync/SyncMethodCard.h"
#include "sync/SyncPageParts.h"
#include "sync/XMPSyncService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

namespace quillmere {

SyncView::SyncView(SyncHost &host, XMPSyncService &service, RatingsTransferServices transferServices, QWidget *parent)
    : QWidget(parent), m_host(host), m_service(service), m_transferServices(std::move(transferServices)),
      m_controller(new SyncController(host, service, this)), m_route(host.storedRoute())
{
    setObjectName(QStringLiteral("SyncView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_page = new QMPage({}, this);
    outer->addWidget(m_page);

    m_page->addContent(new QMPageHeader(
        QStringLiteral("Finish / Sync"), QStringLiteral("Take your edit with you."),
        QStringLiteral("Choose your next app and how to transfer your ratings. Follow one route\u2014not both.")));

    auto *chooser = new QWidget;
    m_chooserLayout = syncColumn(chooser, 16);
    m_chooser = qmPanel(chooser);
    m_chooser->setObjectName(QStringLiteral("routeChooser"));
    m_page->addContent(m_chooser);

    auto *route = new QWidget;
    route->setObjectName(QStringLiteral("routeContent"));
    m_routeLayout = syncColumn(route, QMPage::spacing);
    m_page->addContent(route);

    // The frame must be complete by now: both calls fill the layouts made above, and building the
    // XMP route ends in refreshBusy(), which uses m_chooser.
    rebuildChooser();
    rebuildRouteContent();

    // The summary block is rebuilt, not just enabled or disabled, because its progress line exists
    // only while work is under way.
    connect(m_controller, &SyncController::preparingChanged, this, [this] {
        rebuildSummary();
        refreshBusy();
    });
    connect(m_controller, &SyncController::ownReadingEnded, this, &SyncView::refreshBusy);
    connect(&m_service, &XMPSyncService::summaryChanged, this, [this] {
        rebuildSummary();
        refreshGuide();
    });
    connect(&m_service, &XMPSyncService::lastResultChanged, this, [this] {
        rebuildResult();
        rebuildIssues();
        refreshGuide();
    });
    connect(&m_service, &XMPSyncService::recordedIssuesChanged, this, [this] {
        rebuildIssues();
        refreshGuide();
    });
    connect(&m_service, &XMPSyncService::errorChanged, this, [this] {
        refreshError();
        refreshGuide();
    });
    connect(&m_service, &XMPSyncService::isSyncingChanged, this, [this] {
        rebuildSummary();
        refreshBusy();
    });
    connect(&m_host.catalogueWork(), &CatalogueWorkGate::busyChanged, this, &SyncView::refreshBusy);
    connect(&m_host, &SyncHost::storedRouteChanged, this, [this] {
        // The signal may come without a real change. Comparing with the route on show avoids
        // replacing controls, and moving focus, for nothing.
        const SyncRoute route = m_host.storedRoute();
        if (route == m_route)
            return;
        m_route = route;
        switchRoute();
        // A hidden page skips the reading here; showEvent() starts it when the page is next shown.
        if (isVisible())
            routeTriggered();
    });
    // The Lightroom route starts afresh for another project.
    connect(&m_host, &SyncHost::projectChanged, this, [this] {
        // Only the transfer view is tied to a project id. The XMP blocks follow the service's own
        // signals instead.
        if (m_transfer) {
            const auto id = m_host.project() ? std::optional<std::string>(m_host.project()->id) : std::nullopt;
            if (id != m_transferProjectID)
                rebuildRouteContent();
        }
    });
}

SyncView::~SyncView()
{
    if (m_restoreSheet)
        m_restoreSheet->deleteLater();
}

void SyncView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. They do not start another reading.
    if (!event->spontaneous())
        routeTriggered();
}

void SyncView::routeTriggered()
{
    // The transfer route does not use the XMP summary, so nothing is read for it.
    if (m_host.storedRoute().usesXMP())
        // The summary and its errors are shown by the view; the future is for those that wait.
        (void)refreshSummary();
}

bool SyncView::isBusy() const
{
    return m_controller->isBusy();
}

bool SyncView::preparing() const
{
    return m_controller->preparing();
}

QFuture<void> SyncView::refreshSummary()
{
    return m_controller->refreshSummary();
}

QFuture<void> SyncView::startSync()
{
    return m_controller->startSync();
}

const std::vector<XMPSyncIssue> &SyncView::shownIssues() const
{
    return m_controller->shownIssues();
}

// Works from its arguments alone, so a readiness can be found without a page. The overload below
// uses the controller's current state.
SyncHandoffReadiness SyncView::handoffReadiness(bool busy, const std::optional<XMPSyncSummary> &summary,
                                                const std::optional<QString> &error,
                                                const std::vector<XMPSyncIssue> &issues)
{
    return SyncController::handoffReadiness(busy, summary, error, issues);
}

SyncHandoffReadiness SyncView::handoffReadiness() const
{
    return m_controller->handoffReadiness();
}

// ---- Layout ---------------------------------------------------------------------------

void SyncView::rebuildChooser()
{
    // The old controls live on until the event loop deletes them, but they no longer belong to the
    // page. Their pointers are cleared at once so that nothing reaches them in between.
    clearSyncLayout(m_chooserLayout);
    m_destinationPicker = nullptr;
    m_methodCards = nullptr;
    QWidget *owner = m_chooserLayout->parentWidget();

    QStringList labels;
    // The labels follow the order of allSyncDestinations, because the picker reports an index that
    // is used to look up the same array.
    for (SyncDestination destination : allSyncDestinations)
        labels << displayLabel(destination);
    m_destinationPicker = new SyncSegmentedPicker(QStringLiteral("Where are you going next?"),
                                                  QStringLiteral("Next photo app"), labels, owner);
    m_destinationPicker->setObjectName(QStringLiteral("destinationPicker"));
    // This relies on otherApp being the second entry of allSyncDestinations. A reordered or longer
    // list needs this line changed too.
    m_destinationPicker->setCurrentIndex(m_route.destination == SyncDestination::otherApp ? 1 : 0);
    connect(m_destinationPicker, &SyncSegmentedPicker::activated, this,
            [this](int index) { m_host.setSyncDestination(allSyncDestinations[std::size_t(index)]); });
    m_chooserLayout->addWidget(m_destinationPicker);

    // Another app has no choice of method, so a description takes the place of the cards.
    // m_methodCards stays null, and methodCard() then returns null.
    if (m_route.destination == SyncDestination::otherApp) {
        auto *line = new QWidget(owner);
        line->setObjectName(QStringLiteral("xmpDescription"));
        auto *layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        layout->addWidget(new QMSymbolView(QStringLiteral("doc.on.doc"), 12, QMPalette::secondaryText, QSize(16, 16)),
                          0, Qt::AlignTop);
        layout->addWidget(
            syncWrappingLabel(
                QStringLiteral("XMP sidecars \u00b7 for apps that support reading RAW ratings from metadata"),
                QMFont::style(QMTextStyle::callout), true),
            1);
        m_chooserLayout->addWidget(line);
        return;
    }
    m_methodCards = new QWidget(owner);
    m_methodCards->setObjectName(QStringLiteral("methodCards"));
    auto *cards = new QHBoxLayout(m_methodCards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(12);
    for (SyncMethod method : allSyncMethods) {
        // The selected card follows the effective method of the route. A click only asks the host
        // to store another, and the cards are rebuilt once the route has changed.
        auto *card = new SyncMethodCard(method, method == m_route.effectiveMethod(), m_methodCards);
        connect(card, &QAbstractButton::clicked, this, [this, method] { m_host.setSyncMethod(method); });
        cards->addWidget(card, 1, Qt::AlignTop);
    }
    m_chooserLayout->addWidget(m_methodCards);
}

QAbstractButton *SyncView::methodCard(SyncMethod method) const
{
    if (!m_methodCards)
        return nullptr;
    return m_methodCards->findChild<QAbstractButton *>(QStringLiteral("methodCard-") + toString(method));
}

void SyncView::rebuildRouteContent()
{
    const std::optional<std::string> projectID =
        m_host.project() ? std::optional<std::string>(m_host.project()->id) : std::nullopt;
    if (!m_route.usesXMP()) {
        // For the same project the existing transfer view is kept, along with whatever state it
        // holds. A different id, or going from a project to none, builds a new one.
        if (m_transfer && m_transferProjectID == projectID)
            return;
        // Everything the XMP route owned goes here, so each pointer into it is reset. The block
        // layouts go with it but keep their old values, which is why they may be used only after
        // m_xmpRoute has been tested.
        clearSyncLayout(m_routeLayout);
        m_xmpRoute = nullptr;
        m_issues = nullptr;
        m_guide = nullptr;
        m_error = nullptr;
        m_restoreButton = nullptr;
        // The view starts with the present busy state, as no signal may follow to tell it. Later
        // changes reach it through setBlocked() in refreshBusy().
        m_transfer = new RatingsTransferView(m_host.ratingsTransferHost(), isBusy(), m_host.handoffSupportPath(),
                                             std::nullopt, m_transferServices);
        m_transferProjectID = projectID;
        m_routeLayout->addWidget(m_transfer);
        return;
    }
    // Two blocks depend on the destination: the summary, whose plug-in button is offered only for
    // lightroomClassic, and the guide. The result, the issues and the error stay as they are.
    if (m_xmpRoute) {
        // The same blocks for another destination: only what names it changes.
        rebuildSummary();
        refreshGuide();
        return;
    }
    clearSyncLayout(m_routeLayout);
    m_transfer = nullptr;
    m_transferProjectID.reset();

    m_xmpRoute = new QWidget;
    m_xmpRoute->setObjectName(QStringLiteral("xmpRoute"));
    QVBoxLayout *blocks = syncColumn(m_xmpRoute, QMPage::spacing);
    blocks->addWidget(new QMNotice(QStringLiteral("Your ratings travel. Your originals stay untouched."),
                                   QStringLiteral("RAW ratings are saved to XMP sidecars. JPEGs are excluded. Existing "
                                                  "sidecars are backed up automatically, so you can restore an earlier "
                                                  "edit."),
                                   QStringLiteral("checkmark.shield"), QMPalette::accent));
    // Each block gets a holder with a fixed place in the column, so it can be refilled without
    // disturbing the order. Callers keep the layout and reach the holder through parentWidget(),
    // to hide an empty block together with its spacing.
    const auto container = [&](const QString &name) {
        auto *holder = new QWidget;
        holder->setObjectName(name);
        QVBoxLayout *layout = syncColumn(holder, QMPage::spacing);
        blocks->addWidget(holder);
        return layout;
    };
    m_summaryLayout = container(QStringLiteral("summaryBlock"));
    m_resultLayout = container(QStringLiteral("resultBlock"));
    m_issuesLayout = container(QStringLiteral("issuesBlock"));
    m_error = syncWrappingLabel(QString(), QMFont::style(QMTextStyle::body), false);
    m_error->setObjectName(QStringLiteral("syncError"));
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    qmBindColor(m_error, QPalette::WindowText, QMPalette::systemRed);
    blocks->addWidget(m_error);
    m_guideLayout = container(QStringLiteral("guideBlock"));

    auto *restoreRow = new QWidget;
    auto *restoreLayout = new QHBoxLayout(restoreRow);
    restoreLayout->setContentsMargins(0, 8, 0, 0);
    m_restoreButton = new QPushButton(QStringLiteral("Restore from backup\u2026"));
    m_restoreButton->setObjectName(QStringLiteral("restoreFromBackup"));
    m_restoreButton->setIcon(QIcon(qmSymbolPixmap(QStringLiteral("clock.arrow.circlepath"), 14,
                                                  palette().color(QPalette::ButtonText), devicePixelRatioF())));
    m_restoreButton->setToolTip(QStringLiteral("Roll back a previous sync by restoring an XMP from "
                                               ".Quillmere/backups/xmp-before-sync/"));
    connect(m_restoreButton, &QPushButton::clicked, this, &SyncView::showRestore);
    restoreLayout->addWidget(m_restoreButton);
    restoreLayout->addStretch(1);
    blocks->addWidget(restoreRow);
    m_routeLayout->addWidget(m_xmpRoute);

    // All the blocks exist now and can be filled. Each call reads current state, which makes up
    // for signals that were ignored while the transfer route was shown.
    rebuildSummary();
    rebuildResult();
    rebuildIssues();
    refreshError();
    refreshGuide();
    refreshBusy();
}

void SyncView::rebuildSummary()
{
    if (!m_xmpRoute)
        return;
    clearSyncLayout(m_summaryLayout);
    const bool busy = isBusy();
    const auto &summary = m_service.summary();
    // Without a summary there are no counts to show and nothing to save, so the block holds only
    // the button that prepares one.
    if (!summary) {
        auto *block = new QWidget;
        QVBoxLayout *layout = syncColumn(block, 10);
        auto *prepare = new QMProminentButton(QStringLiteral("doc.text.magnifyingglass"),
                                              QStringLiteral("Prepare Sync Summary"), block);
        prepare->setObjectName(QStringLiteral("prepareSummary"));
        // The text area is at least 220 wide, but a longer label wins. If the padding were 10, the
        // floor would be 240: a hint of 200 gives 240, and a hint of 260 stays 260.
        prepare->setFixedWidth(std::max(prepare->sizeHint().width(), 220 + 2 * QMProminentButton::horizontalPadding));
        prepare->setEnabled(!busy);
        connect(prepare, &QPushButton::clicked, this, [this] { (void)refreshSummary(); });
        layout->addWidget(prepare, 0, Qt::AlignLeft);
        // Busy for another reason only disables the button; the progress line belongs to
        // preparing.
        if (m_controller->preparing())
            layout->addLayout(syncProgressRow(QStringLiteral("Checking XMP sidecars\u2026")));
        m_summaryLayout->addWidget(block);
        return;
    }

    if (summary->jpegImageCount >= 1) {
        auto *notice = new QWidget;
        QVBoxLayout *layout = syncColumn(notice, 10);
        layout->addWidget(new QMNotice(
            QStringLiteral("JPEG ratings use a different route"),
            QString::number(summary->jpegImageCount)
                + QStringLiteral(" JPEG photographs are excluded from XMP sidecar sync. Their ratings are saved in "
                                 "Quillmere. For Lightroom Classic, import the originals and use the Lightroom "
                                 "plug-in above. Exporting JPEG ratings to other apps or writing them inside the "
                                 "originals is not yet supported."),
            QStringLiteral("info.circle"), QMPalette::accent));
        // Only this destination has a plug-in method to switch to. The click goes through the host
        // like a card's click, and the route change that follows replaces this notice.
        if (m_route.destination == SyncDestination::lightroomClassic) {
            auto *use = new QPushButton(QStringLiteral("Use Lightroom plug-in"));
            use->setObjectName(QStringLiteral("useLightroomPlugin"));
            connect(use, &QPushButton::clicked, this, [this] { m_host.setSyncMethod(SyncMethod::lightroomPlugin); });
            layout->addWidget(use, 0, Qt::AlignLeft);
        }
        m_summaryLayout->addWidget(notice);
    }

    m_summaryLayout->addWidget(syncSummaryPanel(*summary));

    auto *actions = new QWidget;
    auto *row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addStretch(1);
    auto *save = new QMProminentButton(QStringLiteral("arrow.triangle.2.circlepath"),
                                       QStringLiteral("Save XMP sidecars"), actions);
    save->setObjectName(QStringLiteral("saveSidecars"));
    save->setFixedWidth(std::max(save->sizeHint().width(), 180 + 2 * QMProminentButton::horizontalPadding));
    // With nothing pending there is nothing to write. refreshBusy() repeats this condition for the
    // button already on show, so the two must agree.
    save->setEnabled(!busy && summary->pendingChanges != 0);
    connect(save, &QPushButton::clicked, this, [this] { (void)startSync(); });
    row->addWidget(save, 0, Qt::AlignVCenter);
    // The progress line appears only during a save. Its text follows the stage: checking while the
    // controller prepares, saving after that. A plain refresh merely disables the buttons.
    if (m_service.isSyncing())
        row->addLayout(syncProgressRow(m_controller->preparing() ? QStringLiteral("Checking XMP sidecars\u2026")
                                                                 : QStringLiteral("Saving your edit\u2026")));
    auto *refresh = new QPushButton(QStringLiteral("Refresh Summary"), actions);
    refresh->setObjectName(QStringLiteral("refreshSummary"));
    refresh->setEnabled(!busy);
    connect(refresh, &QPushButton::clicked, this, [this] { (void)refreshSummary(); });
    row->addWidget(refresh, 0, Qt::AlignVCenter);
    row->addStretch(1);
    m_summaryLayout->addWidget(actions);
}

void SyncView::rebuildResult()
{
    if (!m_xmpRoute)
        return;
    clearSyncLayout(m_resultLayout);
    const auto &result = m_service.lastResult();
    // The holder is hidden as well as emptied, otherwise the column would keep a gap for it.
    m_resultLayout->parentWidget()->setVisible(result.has_value());
    if (!result)
        return;
    m_resultLayout->addWidget(syncResultPanel(*result));
}

void SyncView::rebuildIssues()
{
    if (!m_xmpRoute)
        return;
    clearSyncLayout(m_issuesLayout);
    // The old view has just been handed over for deletion, and the early return below must not
    // leave a pointer to it.
    m_issues = nullptr;
    const std::vector<XMPSyncIssue> &issues = shownIssues();
    m_issuesLayout->parentWidget()->setVisible(!issues.empty());
    if (issues.empty())
        return;
    // While the service has no result from a run, the issues shown are taken to be recorded ones,
    // and the view is told that they come from an earlier session.
    m_issues = new SyncIssuesView(issues, !m_service.lastResult().has_value());
    m_issuesLayout->addWidget(m_issues);
}

void SyncView::refreshError()
{
    // m_error is null on the transfer route, so it serves as the test here in place of m_xmpRoute.
    if (!m_error)
        return;
    const auto &error = m_service.error();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

void SyncView::refreshGuide()
{
    if (!m_xmpRoute)
        return;
    const auto &summary = m_service.summary();
    // The guide is pointless when no photograph can have a sidecar. With 40 JPEGs among 40
    // photographs it is hidden, with 39 it stays. An empty project counts as hidden too, since 0
    // is not less than 0. Without a summary the guide is shown.
    const bool hidden = summary && summary->jpegImageCount >= summary->totalImagesInProject;
    if (hidden) {
        clearSyncLayout(m_guideLayout);
        // The chosen workflow is lost with the guide here: when it returns, a new one is made with
        // its initial workflow.
        m_guide = nullptr;
        m_guideLayout->parentWidget()->hide();
        return;
    }
    const SyncHandoffReadiness readiness = handoffReadiness();
    if (m_guide && m_guide->destination() != m_route.destination) {
        // Another destination's guide, keeping the workflow chosen.
        const SyncHandoffGuide::Workflow workflow = m_guide->workflow();
        clearSyncLayout(m_guideLayout);
        m_guide = new SyncHandoffGuide(readiness, m_route.destination);
        m_guide->setWorkflow(workflow);
        m_guideLayout->addWidget(m_guide);
    } else if (!m_guide) {
        m_guide = new SyncHandoffGuide(readiness, m_route.destination);
        m_guideLayout->addWidget(m_guide);
    } else {
        // For the same destination the guide itself stays and only its readiness changes, so
        // frequent signals do not reset what the user chose in it.
        m_guide->setReadiness(readiness);
    }
    m_guideLayout->parentWidget()->show();
}

void SyncView::switchRoute()
{
    // The route is chosen with the controls being replaced: a focused one
    // that goes would hand the focus on down the page and scroll to it.
    // The choice keeps its place on screen and the keyboard focus instead.
    QScrollBar *bar = m_page->verticalScrollBar();
    const int scrolled = bar->value();
    QWidget *focused = QApplication::focusWidget();
    // Where the focus lies must be found before the rebuild, while the pointers still lead to the
    // old controls.
    const bool onDestination = focused && m_destinationPicker && m_destinationPicker->isAncestorOf(focused);
    const bool onMethod = focused && m_methodCards && m_methodCards->isAncestorOf(focused);
    // The page takes the focus for the moment, so that hiding the old control does not pass it to
    // the next one down.
    if (onDestination || onMethod)
        m_page->setFocus(Qt::OtherFocusReason);

    rebuildChooser();
    rebuildRouteContent();

    // The new content is shown now rather than from the event loop, as its
    // layout would, so the page has its full height before it scrolls back.
    for (QLayout *layout : {static_cast<QLayout *>(m_chooserLayout), static_cast<QLayout *>(m_routeLayout)}) {
        for (int i = 0; i < layout->count(); ++i) {
            QWidget *widget = layout->itemAt(i)->widget();
            // A new child counts as hidden until it is first shown. The attribute marks widgets
            // that were shown or hidden on purpose, and those keep their state.
            if (widget && widget->isHidden() && !widget->testAttribute(Qt::WA_WState_ExplicitShowHide))
                widget->show();
        }
    }
    // Activating the layout brings the page to its new height first. A scroll bar limits its value
    // to the current range: with a maximum of 400, a saved position of 600 would end up at 400.
    m_page->widget()->layout()->activate();
    bar->setValue(scrolled);
    QAbstractButton *chosen = nullptr;
    if (onMethod)
        chosen = methodCard(m_route.effectiveMethod());
    // If the focus was on a card but the new route has no cards, the selected destination takes
    // it, so the focus stays within the chooser.
    if (onDestination || (onMethod && !chosen))
        chosen = m_destinationPicker->segment(m_destinationPicker->currentIndex());
    if (chosen)
        chosen->setFocus(Qt::OtherFocusReason);
}

void SyncView::refreshBusy()
{
    const bool busy = isBusy();
    // The chooser has its own rule, separate from the busy flag that governs the buttons below.
    m_chooser->setEnabled(!m_controller->routeChoiceBlocked());
    if (m_transfer)
        m_transfer->setBlocked(busy);
    if (!m_xmpRoute)
        return;
    const auto &summary = m_service.summary();
    // Buttons are looked up each time because rebuildSummary() replaces them. Which ones exist
    // depends on whether there is a summary, so a missing one is simply passed over.
    if (QPushButton *button = prepareButton())
        button->setEnabled(!busy);
    if (QPushButton *button = saveButton())
        button->setEnabled(!busy && summary && summary->pendingChanges != 0);
    if (QPushButton *button = refreshButton())
        button->setEnabled(!busy);
    m_restoreButton->setEnabled(!busy);
    // Being busy is one of the inputs to the readiness, so the guide is brought up to date as
    // well.
    refreshGuide();
}

// ---- Restore sheet ------------------------------------------------------------------

void SyncView::showRestore()
{
    // One sheet at a time: another request while it is open does nothing.
    if (m_restoreSheet)
        return;
    auto *sheet = new RestoreSheet(m_host, m_service, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_restoreSheet = sheet;
    sheet->open();
}

// ---- Parts ----------------------------------------------------------------------------

QPushButton *SyncView::prepareButton() const
{
    // The search finds only the current button, since clearSyncLayout() detaches old widgets
    // before they are deleted. The other lookups below depend on this too.
    return m_xmpRoute ? m_xmpRoute->findChild<QPushButton *>(QStringLiteral("prepareSummary")) : nullptr;
}

QPushButton *SyncView::saveButton() const
{
    return m_xmpRoute ? m_xmpRoute->findChild<QPushButton *>(QStringLiteral("saveSidecars")) : nullptr;
}

QPushButton *SyncView::refreshButton() const
{
    return m_xmpRoute ? m_xmpRoute->findChild<QPushButton *>(QStringLiteral("refreshSummary")) : nullptr;
}

QPushButton *SyncView::useLightroomPluginButton() const
{
    return m_xmpRoute ? m_xmpRoute->findChild<QPushButton *>(QStringLiteral("useLightroomPlugin")) : nullptr;
}

QWidget *SyncView::resultPanel() const
{
    // Null until a run has left a result, because the panel is built only then.
    return m_xmpRoute ? m_xmpRoute->findChild<QWidget *>(QStringLiteral("resultPanel")) : nullptr;
}

QString SyncView::rowValue(const QString &label) const
{
    if (!m_xmpRoute)
        return {};
    // The first visible row with this exact label wins, so "Create" does not match "Created". The
    // text is the plain number without grouping, 1200 as "1200". A row left out for a zero count
    // gives an empty string, not "0".
    for (QWidget *row : m_xmpRoute->findChildren<QWidget *>(QStringLiteral("valueRow")))
        if (row->property("label").toString() == label && !row->isHidden() && row->parent())
            if (auto *value = row->findChild<QLabel *>(QStringLiteral("rowValue")))
                return value->text();
    return {};
}

QStringList SyncView::starLabels() const
{
    QStringList labels;
    if (!m_xmpRoute)
        return labels;
    // The labels come in the order in which the summary panel added them, highest star first.
    // Ratings without photographs have no label and are absent from the list.
    for (QLabel *label : m_xmpRoute->findChildren<QLabel *>(QStringLiteral("starCount")))
        labels << label->text();
    return labels;
}

} // namespace quillmere
