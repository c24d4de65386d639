#include "shell/ProjectWorkspaceView.h"

#include "scanning/ScanService.h"

#include "catalogue/AppDatabase.h"
#include "culling/RatingWriteQueue.h"
#include "design/PathTextView.h"
#include "design/QMAccessibility.h"
#include "design/QMAppIcon.h"
#include "design/QMButtons.h"
#include "design/QMCanvas.h"
#include "design/QMDivider.h"
#include "design/QMEmptyState.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "focus/FocusService.h"
#include "platform/MainThreadContinuation.h"
#include "platform/PollUntil.h"
#include "previews/PreviewService.h"
#include "projects/UnusedWorkingFolder.h"
#include "shell/AppState.h"
#include "shell/HelpSheet.h"
#include "shell/PageRegistry.h"
#include "shell/UnsavedDecisionsSheet.h"
#include "storage/CleanupService.h"
#include "storage/StorageManagerService.h"
#include "sync/XMPSyncService.h"

#include <QFile>
#include <QFocusEvent>
#include <QFuture>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPromise>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace quillmere {

namespace {

// A strip with a wash of a colour and, optionally, a line along its bottom.
class Banner : public QWidget {
public:
    Banner(const QMDynamicColor &color, qreal opacity, qreal lineOpacity, QWidget *parent)
        : QWidget(parent), m_color(color), m_opacity(opacity), m_lineOpacity(lineOpacity)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), m_color.resolve(this, m_opacity));
        if (m_lineOpacity > 0)
            p.fillRect(QRect(0, height() - 1, width(), 1), m_color.resolve(this, m_lineOpacity));
    }

private:
    QMDynamicColor m_color;
    qreal m_opacity;
    qreal m_lineOpacity;
};

QLabel *smallCaps(const QString &text, int size, QFont::Weight weight, qreal tracking, QWidget *parent)
{
    QFont font = QMFont::system(size, weight);
    font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return qmLabel(text, font, parent);
}

QString lastComponent(const std::filesystem::path &path)
{
    std::filesystem::path clean = path.lexically_normal();
    if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path())
        clean = clean.parent_path();
    const std::string name = clean.filename().string();
    return name.empty() ? QFile::decodeName(clean.string().c_str()) : QFile::decodeName(name.c_str());
}

QString pathText(const std::filesystem::path &path)
{
    return QFile::decodeName(path.string().c_str());
}

// Waits for every future in turn (they all run already), then calls `done`
// on the context's thread. Watchers belong to the context, so nothing is
// called once it has gone.
void awaitInOrder(std::shared_ptr<std::vector<QFuture<void>>> waits, std::size_t next, QObject *context,
                  std::function<void()> done)
{
    if (next >= waits->size()) {
        done();
        return;
    }
    auto *watcher = new QFutureWatcher<void>(context);
    QObject::connect(watcher, &QFutureWatcher<void>::finished, context,
                     [watcher, waits, next, context, done = std::move(done)]() mutable {
                         watcher->deleteLater();
                         awaitInOrder(waits, next + 1, context, std::move(done));
                     });
    watcher->setFuture((*waits)[next]);
}

} // namespace

// --- step button ---

WorkflowStepButton::WorkflowStepButton(WorkflowStep step, QWidget *parent) : QAbstractButton(parent), m_step(step)
{
    setObjectName(QStringLiteral("step-") + toString(step));
    setText(ProjectWorkspaceView::stepTitle(step));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void WorkflowStepButton::setSelected(bool selected)
{
    setChecked(selected);
    update();
}

QSize WorkflowStepButton::sizeHint() const
{
    const QFontMetrics metrics(QMFont::system(13, QFont::DemiBold));
    return {20 + 12 + metrics.horizontalAdvance(text()) + 12 + 3 + 2 * padding,
            qMax(20, metrics.height()) + 2 * padding};
}

void WorkflowStepButton::focusInEvent(QFocusEvent *event)
{
    // The ring marks keyboard focus only; a click needs no ring.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

bool WorkflowStepButton::hitButton(const QPoint &pos) const
{
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    return shape.contains(pos);
}

void WorkflowStepButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = isSelected();
    if (!isEnabled())
        p.setOpacity(0.45);
    const QRectF bounds = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(bounds, cornerRadius, cornerRadius);
    if (selected)
        p.fillPath(shape, QMPalette::accent.resolve(this, 0.1));
    else if (isEnabled() && (underMouse() || isDown()))
        p.fillPath(shape, QMPalette::primaryText.resolve(this, isDown() ? 0.08 : 0.04));
    if (hasFocus() && m_keyboardFocus) {
        p.setPen(QPen(QMPalette::accent.resolve(this, 0.6), 1.5));
        p.drawPath(shape);
    }

    const QColor foreground = selected ? QMPalette::accent.resolve(this) : QMPalette::primaryText.resolve(this);
    const qreal centreY = height() / 2.0;
    // The symbol's weight follows the selection; our symbols come in one
    // weight, so the selected one draws a little larger instead.
    const QPixmap symbol =
        qmSymbolPixmap(ProjectWorkspaceView::stepSymbol(m_step), selected ? 16 : 15, foreground, devicePixelRatioF());
    if (!symbol.isNull()) {
        const QSizeF size = symbol.deviceIndependentSize();
        p.drawPixmap(QPointF(padding + (20 - size.width()) / 2, centreY - size.height() / 2), symbol);
    }
    p.setPen(foreground);
    p.setFont(QMFont::system(13, selected ? QFont::DemiBold : QFont::Normal));
    const qreal textX = padding + 20 + 12;
    p.drawText(QRectF(textX, 0, width() - textX - padding - 3 - 8, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (selected) {
        QPainterPath bar;
        bar.addRoundedRect(QRectF(width() - padding - 3, centreY - 8, 3, 16), 2, 2);
        p.fillPath(bar, QMPalette::accent.resolve(this));
    }
}

// --- rules ---

QString ProjectWorkspaceView::stepTitle(WorkflowStep step)
{
    switch (step) {
    case WorkflowStep::scan: return tr("Scan");
    case WorkflowStep::generate: return tr("Generate Previews");
    case WorkflowStep::cull: return tr("Cull");
    case WorkflowStep::sync: return tr("Sync");
    case WorkflowStep::cleanup: return tr("Clean Up");
    }
    return {};
}

QString ProjectWorkspaceView::stepSymbol(WorkflowStep step)
{
    switch (step) {
    case WorkflowStep::scan: return QStringLiteral("magnifyingglass");
    case WorkflowStep::generate: return QStringLiteral("photo.on.rectangle.angled");
    case WorkflowStep::cull: return QStringLiteral("rectangle.stack");
    case WorkflowStep::sync: return QStringLiteral("arrow.triangle.2.circlepath");
    case WorkflowStep::cleanup: return QStringLiteral("trash");
    }
    return {};
}

bool ProjectWorkspaceView::isBusy(const BusyState &s)
{
    return s.scanServiceRunning || s.scanProgressRunning || s.previewServiceRunning || s.previewProgressRunning
        || s.syncServiceSyncing || s.cleanupServiceWorking || s.coreCatalogWorkCount >= 1 || s.isManagingStorage
        || s.isClosingProject;
}

bool ProjectWorkspaceView::isBusyBesidesDecisions(BusyState state)
{
    state.coreCatalogWorkCount -= std::min(state.decisionsWaiting, state.coreCatalogWorkCount);
    return isBusy(state);
}

bool ProjectWorkspaceView::isStepEnabled(WorkflowStep step, WorkflowStep current, bool optionalWork, bool busy,
                                         bool closing)
{
    if (step == current)
        return true;
    return !optionalWork && !busy && !closing;
}

ProjectWorkspaceView::BusyState ProjectWorkspaceView::busyState() const
{
    BusyState state;
    state.syncServiceSyncing = m_app.syncService().isSyncing();
    state.scanServiceRunning = m_app.scanService().isRunning();
    state.scanProgressRunning = m_app.scanProgress().isRunning;
    state.previewServiceRunning = m_app.previewService().isRunning();
    state.previewProgressRunning = m_app.previewProgress().isRunning;
    state.cleanupServiceWorking = m_app.cleanupService().isWorking();
    state.coreCatalogWorkCount = m_app.coreCatalogWorkCount();
    state.isManagingStorage = m_app.isManagingStorage();
    state.isClosingProject = m_app.isClosingProject();
    if (const std::shared_ptr<AppDatabase> &catalogue = m_app.database())
        state.decisionsWaiting = qint64(m_app.ratingWrites().waitingCount(catalogue.get()));
    return state;
}

bool ProjectWorkspaceView::isStepEnabled(WorkflowStep step) const
{
    return isStepEnabled(step, m_app.workflowStep(), m_app.optionalCapabilityWorkInProgress(), isBusy(),
                         m_app.isClosingProject());
}

bool ProjectWorkspaceView::isCloseEnabled() const
{
    return !m_isClosingProject && !m_unsavedSheet && !isBusyBesidesDecisions(busyState())
        && !m_app.optionalCapabilityWorkInProgress();
}

QString ProjectWorkspaceView::windowTitleText() const
{
    if (const auto &root = m_app.rootPath())
        return lastComponent(*root);
    return QStringLiteral("Quillmere");
}

// --- construction ---

ProjectWorkspaceView::ProjectWorkspaceView(AppState &appState, const PageRegistry &pages, QWidget *parent)
    : QWidget(parent), m_app(appState), m_pages(pages)
{
    setObjectName(QStringLiteral("ProjectWorkspaceView"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("workspaceSplit"));
    split->setChildrenCollapsible(false);
    split->setHandleWidth(1);
    split->addWidget(makeSidebar());
    split->addWidget(makeDetail());
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({sidebarIdealWidth, 1090});
    layout->addWidget(split);

    m_scanWasRunning = m_app.scanProgress().isRunning;
    m_previewWasRunning = m_app.previewProgress().isRunning;
    showStep(m_app.workflowStep());
    refreshShoot();
    refreshOfflineBanner();
    refreshNoticeBanner();
    refreshEnablement();

    connect(&m_app, &AppState::workflowStepChanged, this, [this] {
        showStep(m_app.workflowStep());
        refreshEnablement();
        m_app.updateOfflineState();
    });
    connect(&m_app, &AppState::rootPathChanged, this, [this] {
        refreshShoot();
        refreshOfflineBanner();
        Q_EMIT windowTitleTextChanged(windowTitleText());
    });
    connect(&m_app, &AppState::isOfflineChanged, this, [this] {
        refreshShoot();
        refreshOfflineBanner();
    });
    connect(&m_app, &AppState::projectOpenNoticeChanged, this, &ProjectWorkspaceView::refreshNoticeBanner);
    connect(&m_app, &AppState::scanProgressChanged, this, &ProjectWorkspaceView::onProgressRunning);
    connect(&m_app.scanService(), &ScanService::isRunningChanged, this, &ProjectWorkspaceView::refreshEnablement);
    connect(&m_app.previewService(), &PreviewService::isRunningChanged, this, &ProjectWorkspaceView::refreshEnablement);
    connect(&m_app.cleanupService(), &CleanupService::isWorkingChanged, this, &ProjectWorkspaceView::refreshEnablement);
    connect(&m_app.syncService(), &XMPSyncService::isSyncingChanged, this, &ProjectWorkspaceView::refreshEnablement);
    connect(&m_app.ratingWrites(), &RatingWriteQueue::changed, this, &ProjectWorkspaceView::refreshEnablement);
    connect(&m_app, &AppState::previewProgressChanged, this, &ProjectWorkspaceView::onProgressRunning);
    for (auto signal : {&AppState::coreCatalogWorkCountChanged, &AppState::isManagingStorageChanged,
                        &AppState::isClosingProjectChanged, &AppState::optionalCapabilityWorkInProgressChanged})
        connect(&m_app, signal, this, &ProjectWorkspaceView::refreshEnablement);
}

ProjectWorkspaceView::~ProjectWorkspaceView()
{
    if (m_helpSheet)
        m_helpSheet->deleteLater();
    // The pages go after this body, and the work they end on the way (a
    // culling screen's load, say) is announced by the state: none of it may
    // reach this half-destroyed view.
    for (QObject *source : std::initializer_list<QObject *>{&m_app, &m_app.scanService(), &m_app.previewService(),
                                                            &m_app.cleanupService(), &m_app.syncService()})
        QObject::disconnect(source, nullptr, this, nullptr);
}

QWidget *ProjectWorkspaceView::makeSidebar()
{
    auto *sidebar = new QMCanvas;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setMinimumWidth(sidebarMinimumWidth);
    sidebar->setMaximumWidth(sidebarMaximumWidth);
    auto *stack = new QVBoxLayout(sidebar);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    // Brand header.
    auto *brand = new QHBoxLayout;
    brand->setContentsMargins(22, 26, 22, 30);
    brand->setSpacing(10);
    brand->addWidget(new QMAppIcon(40, sidebar));
    auto *brandTexts = new QVBoxLayout;
    brandTexts->setSpacing(3);
    QLabel *product = smallCaps(QStringLiteral("Quillmere"), 17, QFont::DemiBold, -0.4, sidebar);
    product->setObjectName(QStringLiteral("productName"));
    brandTexts->addWidget(product);
    QLabel *tagline = smallCaps(tr("MAKE ROOM FOR THE BEST"), 8, QFont::Medium, 1.1, sidebar);
    tagline->setObjectName(QStringLiteral("tagline"));
    brandTexts->addWidget(tagline);
    brand->addLayout(brandTexts, 1);
    stack->addLayout(brand);

    // Current shoot card.
    auto *card = new QVBoxLayout;
    card->setContentsMargins(22, 0, 22, 26);
    card->setSpacing(8);
    QLabel *cardTitle = smallCaps(tr("CURRENT SHOOT"), 9, QFont::Bold, 1.6, sidebar);
    qmSetSecondary(cardTitle);
    card->addWidget(cardTitle);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    nameRow->addWidget(new QMSymbolView(QStringLiteral("folder"), 13, QMPalette::primaryText, QSize(16, 16), sidebar),
                       0, Qt::AlignTop);
    m_shootName = new PathTextView(QString(), QMFont::system(13, QFont::Medium), sidebar);
    m_shootName->setObjectName(QStringLiteral("shootName"));
    m_shootName->setMaximumLines(2);
    m_shootName->setSecondary(false);
    nameRow->addWidget(m_shootName, 1);
    card->addLayout(nameRow);
    m_status = qmLabel(tr("Originals stay untouched"), QMFont::style(QMTextStyle::caption), sidebar);
    m_status->setObjectName(QStringLiteral("shootStatus"));
    qmSetSecondary(m_status);
    card->addWidget(m_status);
    m_offlineStatus = qmLabel(tr("Source folder offline"), QMFont::style(QMTextStyle::caption), sidebar);
    m_offlineStatus->setObjectName(QStringLiteral("shootStatusOffline"));
    qmBindColor(m_offlineStatus, QPalette::WindowText, QMPalette::systemOrange);
    m_offlineStatus->hide();
    card->addWidget(m_offlineStatus);
    stack->addLayout(card);

    QLabel *heading = smallCaps(tr("WORKSPACE"), 9, QFont::Bold, 1.6, sidebar);
    heading->setContentsMargins(22, 0, 22, 10);
    qmSetSecondary(heading);
    stack->addWidget(heading);

    for (WorkflowStep step : allWorkflowSteps) {
        auto *button = new WorkflowStepButton(step, sidebar);
        connect(button, &QAbstractButton::clicked, this, [this, step] { m_app.setWorkflowStep(step); });
        m_stepButtons[step] = button;
        auto *holder = new QHBoxLayout;
        holder->setContentsMargins(10, 0, 10, 3);
        holder->addWidget(button);
        stack->addLayout(holder);
    }

    stack->addSpacerItem(new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Expanding));

    QWidget *divider = qmDivider(sidebar);
    auto *dividerRow = new QHBoxLayout;
    dividerRow->setContentsMargins(18, 0, 18, 0);
    dividerRow->addWidget(divider);
    stack->addLayout(dividerRow);

    auto *footer = new QVBoxLayout;
    footer->setContentsMargins(22, 22, 22, 22);
    footer->setSpacing(16);
    const QFont footerFont = QMFont::system(12);
    m_storageButton = new QMLabelButton(QStringLiteral("internaldrive"), tr("Storage Manager"), footerFont, sidebar);
    m_storageButton->setObjectName(QStringLiteral("storageManager"));
    connect(m_storageButton, &QPushButton::clicked, this, [this] { m_app.setShowStorageManager(true); });
    footer->addWidget(m_storageButton);
    m_helpButton = new QMLabelButton(QStringLiteral("keyboard"), tr("Keyboard shortcuts"), footerFont, sidebar);
    m_helpButton->setObjectName(QStringLiteral("keyboardShortcuts"));
    connect(m_helpButton, &QPushButton::clicked, this, [this] { setShowHelp(true); });
    // Ctrl+Shift+? as typed: the keyboard offers that press as Ctrl+? and as
    // Ctrl+Shift+ with the unshifted key ("/" here, another on other
    // layouts). Ctrl+? is the one form every layout gives, and a second
    // sequence for the same press would make it ambiguous, so none fired.
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Question), this);
    connect(shortcut, &QShortcut::activated, m_helpButton, &QPushButton::click);
    footer->addWidget(m_helpButton);
    m_closeButton = new QMLabelButton(QStringLiteral("rectangle.portrait.and.arrow.right"), tr("Close project"),
                                      footerFont, sidebar);
    m_closeButton->setObjectName(QStringLiteral("closeProject"));
    connect(m_closeButton, &QPushButton::clicked, this, &ProjectWorkspaceView::closeProject);
    footer->addWidget(m_closeButton);
    stack->addLayout(footer);
    return sidebar;
}

QWidget *ProjectWorkspaceView::makeDetail()
{
    auto *detail = new QMCanvas;
    detail->setObjectName(QStringLiteral("detail"));
    m_detailLayout = new QVBoxLayout(detail);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    m_detailLayout->setSpacing(0);
    m_stack = new QStackedWidget(detail);
    m_stack->setObjectName(QStringLiteral("stepStack"));
    m_detailLayout->addWidget(m_stack, 1);
    return detail;
}

// --- reactions ---

void ProjectWorkspaceView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_shownOnce) {
        m_shownOnce = true;
        m_app.updateOfflineState();
    }
}

void ProjectWorkspaceView::showStep(WorkflowStep step)
{
    // Choosing the step already shown keeps its page as it is.
    if (m_page && step == m_shownStep) {
        for (auto &[s, button] : m_stepButtons)
            button->setSelected(s == step);
        return;
    }
    m_shownStep = step;
    const bool leavingKeptPage =
        std::ranges::any_of(m_keptPages, [&](const auto &kept) { return kept.second == m_page; });
    if (m_page && !leavingKeptPage) {
        m_stack->removeWidget(m_page);
        m_page->deleteLater();
    }
    // A page kept for the project comes back as it was left (the Cull
    // step's photograph, mode and filter); any other is built anew.
    if (const auto kept = m_keptPages.find(step); kept != m_keptPages.end() && kept->second) {
        m_page = kept->second;
    } else {
        m_page = m_pages.makeStepPage(step, m_app);
        if (m_page && m_pages.stepPageLife(step) == PageRegistry::PageLife::perProject)
            m_keptPages[step] = m_page;
        if (!m_page) {
            // Stand-in until the step's own page is registered: its empty state.
            auto *placeholder = new QMCanvas;
            auto *layout = new QVBoxLayout(placeholder);
            layout->addStretch(1);
            auto *empty = new QMEmptyState(stepSymbol(step), stepTitle(step),
                                           tr("This step is not available in this build yet."), placeholder);
            layout->addWidget(empty, 0, Qt::AlignHCenter);
            layout->addStretch(1);
            m_page = placeholder;
        }
        m_page->setObjectName(QStringLiteral("stepPage-") + toString(step));
        m_stack->addWidget(m_page);
    }
    m_stack->setCurrentWidget(m_page);
    for (auto &[s, button] : m_stepButtons)
        button->setSelected(s == step);
    refreshClosingLook();
}

void ProjectWorkspaceView::refreshEnablement()
{
    for (auto &[step, button] : m_stepButtons)
        button->setEnabled(isStepEnabled(step));
    m_closeButton->setEnabled(isCloseEnabled());
    m_closeButton->setText(m_isClosingProject ? tr("Closing project…") : tr("Close project"));
    refreshClosingLook();
}

void ProjectWorkspaceView::refreshClosingLook()
{
    // While closing the page is greyed out and takes no input.
    m_stack->setEnabled(!(m_isClosingProject || m_app.isClosingProject()));
}

void ProjectWorkspaceView::refreshShoot()
{
    const auto &root = m_app.rootPath();
    m_shootName->setText(root ? lastComponent(*root) : tr("Untitled shoot"));
    const bool offline = m_app.isOffline();
    m_offlineStatus->setVisible(offline);
    m_status->setVisible(!offline);
}

void ProjectWorkspaceView::refreshOfflineBanner()
{
    if (m_offlineBanner) {
        m_detailLayout->removeWidget(m_offlineBanner);
        m_offlineBanner->deleteLater();
        m_offlineBanner = nullptr;
    }
    if (!m_app.isOffline())
        return;
    auto *banner = new Banner(QMPalette::systemOrange, 0.15, 0.4, this);
    banner->setObjectName(QStringLiteral("offlineBanner"));
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);
    row->addWidget(
        new QMSymbolView(QStringLiteral("wifi.exclamationmark"), 16, QMPalette::systemOrange, QSize(20, 20), banner));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(
        qmLabel(tr("Project folder offline"), QMFont::style(QMTextStyle::callout, QFont::DemiBold), banner));
    if (const auto &root = m_app.rootPath()) {
        auto *path = new PathTextView(pathText(*root), QMFont::monospaced(QMFont::captionSize), banner);
        path->setObjectName(QStringLiteral("offlinePath"));
        path->setMaximumLines(1);
        texts->addWidget(path);
    }
    QLabel *explain = qmLabel(tr("Reconnect the source drive then click Reconnect. Existing records aren't lost; "
                                 "preview / sync work resumes once the path is reachable."),
                              QMFont::style(QMTextStyle::caption), banner);
    explain->setWordWrap(true);
    qmSetSecondary(explain);
    texts->addWidget(explain);
    row->addLayout(texts, 1);
    auto *reconnect = new QPushButton(tr("Reconnect"), banner);
    reconnect->setObjectName(QStringLiteral("reconnect"));
    reconnect->setFont(QMFont::system(11));
    connect(reconnect, &QPushButton::clicked, this, [this] { m_app.updateOfflineState(); });
    row->addWidget(reconnect, 0, Qt::AlignVCenter);
    m_offlineBanner = banner;
    m_detailLayout->insertWidget(0, banner);
}

void ProjectWorkspaceView::refreshNoticeBanner()
{
    if (m_noticeBanner) {
        m_detailLayout->removeWidget(m_noticeBanner);
        m_noticeBanner->deleteLater();
        m_noticeBanner = nullptr;
    }
    const auto &notice = m_app.projectOpenNotice();
    if (!notice)
        return;
    auto *banner = new Banner(QMPalette::accent, 0.08, 0, this);
    banner->setObjectName(QStringLiteral("openNoticeBanner"));
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    row->addWidget(new QMSymbolView(QStringLiteral("info.circle"), 16, QMPalette::accent, QSize(20, 20), banner), 0,
                   Qt::AlignTop);
    QLabel *text = qmLabel(*notice, QMFont::style(QMTextStyle::callout), banner);
    text->setObjectName(QStringLiteral("noticeText"));
    text->setWordWrap(true);
    row->addWidget(text, 1, Qt::AlignTop);
    auto *dismiss = new QMSymbolButton(QStringLiteral("xmark"), tr("Dismiss reopen information"), 12,
                                       QMPalette::secondaryText, banner);
    dismiss->setObjectName(QStringLiteral("dismissNotice"));
    connect(dismiss, &QPushButton::clicked, this, [this] { m_app.setProjectOpenNotice(std::nullopt); });
    row->addWidget(dismiss, 0, Qt::AlignTop);
    m_noticeBanner = banner;
    m_detailLayout->insertWidget(m_offlineBanner ? 1 : 0, banner);
}

void ProjectWorkspaceView::onProgressRunning()
{
    const bool scanRunning = m_app.scanProgress().isRunning;
    const bool previewRunning = m_app.previewProgress().isRunning;
    // A run that starts takes the place of the note the opening left.
    if ((scanRunning && !m_scanWasRunning) || (previewRunning && !m_previewWasRunning))
        m_app.setProjectOpenNotice(std::nullopt);
    m_scanWasRunning = scanRunning;
    m_previewWasRunning = previewRunning;
    refreshEnablement();
}

void ProjectWorkspaceView::setShowHelp(bool show)
{
    if (show == m_showHelp)
        return;
    m_showHelp = show;
    if (show) {
        m_helpSheet = new HelpSheet(window());
        m_helpSheet->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_helpSheet, &QDialog::finished, this, [this] { setShowHelp(false); });
        m_helpSheet->open();
    } else if (m_helpSheet) {
        HelpSheet *sheet = m_helpSheet;
        m_helpSheet = nullptr;
        if (sheet->isVisible())
            sheet->close();
    }
    Q_EMIT showHelpChanged(show);
}

HelpSheet *ProjectWorkspaceView::helpSheet() const
{
    return m_helpSheet;
}

QLabel *ProjectWorkspaceView::shootStatusLabel() const
{
    return m_app.isOffline() ? m_offlineStatus : m_status;
}

WorkflowStepButton *ProjectWorkspaceView::stepButton(WorkflowStep step) const
{
    auto it = m_stepButtons.find(step);
    return it == m_stepButtons.end() ? nullptr : it->second;
}

// --- closing ---

UnsavedDecisionsSheet *ProjectWorkspaceView::unsavedDecisionsSheet() const
{
    return m_unsavedSheet;
}

void ProjectWorkspaceView::closeProject()
{
    // One close per workspace, and never two at once.
    if (m_isClosingProject || m_hasClosed || m_unsavedSheet)
        return;
    // Nothing the photographer decided goes unasked: decisions still waiting
    // are waited for, refused ones tried again or given up, in the sheet.
    if (UnsavedDecisionsSheet::isNeeded(m_app)) {
        m_unsavedSheet = new UnsavedDecisionsSheet(m_app, UnsavedDecisionsSheet::Purpose::closeProject, window());
        connect(m_unsavedSheet, &QDialog::finished, this, [this](int result) {
            m_unsavedSheet->deleteLater();
            m_unsavedSheet = nullptr;
            refreshEnablement();
            if (result == QDialog::Accepted)
                closeProject();
        });
        m_unsavedSheet->open();
        refreshEnablement();
        return;
    }
    m_isClosingProject = true;
    m_app.setIsClosingProject(true);
    refreshEnablement();

    // Stop the runs first; the waits below see them end.
    m_app.scanService().cancelToken().cancel();
    m_app.previewService().cancel();

    // The close belongs to the application state, not to this view: it runs
    // to its end even if the window goes away meanwhile, and nothing can
    // cancel it once it is under way.
    QPointer<ProjectWorkspaceView> self(this);
    AppState *app = &m_app;
    QMetaObject::invokeMethod(
        app,
        [app, self] {
            // Every wait starts before any is awaited, so the close lasts as
            // long as the slowest job rather than their sum. In order: the
            // scan service, the preview service, the focus work
            // and the XMP sync service, then the registered
            // catalogue work and storage management.
            auto waits = std::make_shared<std::vector<QFuture<void>>>();
            waits->push_back(app->scanService().cancelAndWait());
            PreviewService *previews = &app->previewService();
            waits->push_back(
                pollUntil(app, previewServiceWaitIntervalMs, [previews] { return !previews->isRunning(); }));
            waits->push_back(app->focusService().cancelAllAndWait());
            waits->push_back(app->syncService().drain());
            waits->push_back(app->waitForCoreCatalogWork());
            awaitInOrder(waits, 0, app, [app, self] {
                // A folder that never got a photograph keeps nothing of ours,
                // and is not listed as a recent shoot either: the start page
                // comes once the registry has forgotten it.
                const std::optional<std::filesystem::path> root = app->rootPath();
                const std::optional<ProjectRecord> project = app->project();
                bool removed = false;
                if (const std::shared_ptr<AppDatabase> database = app->database())
                    removed = ProjectService::closeCatalogue(*database, root ? &*root : nullptr);
                const auto finish = [app, self] {
                    app->resetProjectState();
                    if (self) {
                        self->m_isClosingProject = false;
                        self->m_hasClosed = true;
                        self->refreshEnablement();
                        Q_EMIT self->projectClosed();
                    }
                };
                if (!removed || !root || !project) {
                    finish();
                    return;
                }
                continueOnContext(app->storageManager().forgetProject(*root, QString::fromStdString(project->id)), app,
                                  [app, finish] {
                                      finish();
                                      (void)app->refreshRecentProjects();
                                  });
            });
        },
        Qt::QueuedConnection);
}

} // namespace quillmere
