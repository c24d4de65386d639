/*
 * Builds the screen of an open project and keeps it matching the application state. A click on a
 * step does not swap the page itself: it writes the step into AppState, whose change signal comes
 * back here and leads to showStep, while the shoot's name, the banners and the enabled buttons
 * follow signals in the same way. ProjectWorkspaceModel answers what may be pressed and carries
 * out the close once the sheet about unsaved decisions is settled. Step pages come from
 * PageRegistry on demand; some are kept for later visits, the others are deleted when left. The
 * widgets must exist before the first refresh, since the refresh methods write straight into them.
 */
#include "shell/ProjectWorkspaceView.h"

#include "design/PathTextView.h"
#include "design/QMAppIcon.h"
#include "design/QMButtons.h"
#include "design/QMCanvas.h"
#include "design/QMDivider.h"
#include "design/QMEmptyState.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "shell/AppState.h"
#include "shell/HelpSheet.h"
#include "shell/PageRegistry.h"
#include "shell/ProjectWorkspaceModel.h"
#include "shell/UnsavedDecisionsSheet.h"
#include "shell/WorkspaceBanners.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace quillmere {

namespace {

// Changes no letters: callers that want capitals pass them. The tracking is in pixels, not
// percent, so -0.4 draws the letters together and 1.6 spreads them.
QLabel *smallCaps(const QString &text, int size, QFont::Weight weight, qreal tracking, QWidget *parent)
{
    QFont font = QMFont::system(size, weight);
    font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return qmLabel(text, font, parent);
}

// Normalizing keeps a trailing slash, which leaves the file name empty, so the parent is taken
// instead: "/photos/2024/wedding/" becomes "/photos/2024/wedding" and yields "wedding". The root
// "/" has no last component and is returned whole; an empty path gives an empty string. decodeName
// turns the file system's bytes into text.
QString lastComponent(const std::filesystem::path &path)
{
    std::filesystem::path clean = path.lexically_normal();
    if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path())
        clean = clean.parent_path();
    const std::string name = clean.filename().string();
    return name.empty() ? QFile::decodeName(clean.string().c_str()) : QFile::decodeName(name.c_str());
}

} // namespace

QString ProjectWorkspaceView::windowTitleText() const
{
    if (const auto &root = m_app.rootPath())
        return lastComponent(*root);
    return QStringLiteral("Quillmere");
}

// --- construction ---

ProjectWorkspaceView::ProjectWorkspaceView(AppState &appState, const PageRegistry &pages, QWidget *parent)
    : QWidget(parent), m_app(appState), m_pages(pages), m_model(std::make_unique<ProjectWorkspaceModel>(appState))
{
    setObjectName(QStringLiteral("ProjectWorkspaceView"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("workspaceSplit"));
    // Otherwise dragging the handle past the minimum width would fold the sidebar away entirely.
    split->setChildrenCollapsible(false);
    split->setHandleWidth(1);
    split->addWidget(makeSidebar());
    split->addWidget(makeDetail());
    // Width gained by the window goes to the detail column: starting from 230 and 1090, a window
    // 200 pixels wider leaves the sidebar at 230 and gives the detail 1290. The user can still
    // drag the sidebar between 210 and 260.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({sidebarIdealWidth, 1090});
    layout->addWidget(split);

    // The signals connected below report later changes only, so the state as it is now has to be
    // read once by hand.
    showStep(m_app.workflowStep());
    refreshShoot();
    refreshOfflineBanner();
    refreshNoticeBanner();
    refreshEnablement();

    // Which steps may be chosen depends on the current one, so enablement is worked out again
    // after each switch. Changing step is also an occasion to look whether the source folder is
    // still there.
    connect(&m_app, &AppState::workflowStepChanged, this, [this] {
        showStep(m_app.workflowStep());
        refreshEnablement();
        m_app.updateOfflineState();
    });
    // The offline banner is built with the folder's path, so a new root needs a new banner even if
    // the offline flag stays the same.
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
    connect(m_model.get(), &ProjectWorkspaceModel::changed, this, &ProjectWorkspaceView::refreshEnablement);
    connect(m_model.get(), &ProjectWorkspaceModel::projectClosed, this, &ProjectWorkspaceView::projectClosed);
}

ProjectWorkspaceView::~ProjectWorkspaceView()
{
    // The sheet's parent is the window, not this view, so it would otherwise stay open after the
    // view is gone.
    if (m_helpSheet)
        m_helpSheet->deleteLater();
    // The pages go after this body, and the work they end on the way (a
    // culling screen's load, say) is announced by the state: none of it may
    // reach this half-destroyed view.
    for (QObject *source : std::initializer_list<QObject *>{&m_app, m_model.get()})
        QObject::disconnect(source, nullptr, this, nullptr);
}

// The sidebar is created without a parent; the splitter takes ownership when the constructor adds
// it. The rows are stacked from top to bottom in the order of the code, and the member pointers
// set here are plain references to widgets the sidebar owns.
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
    // Created empty; refreshShoot fills in the name, both at construction and when the root
    // changes.
    m_shootName = new PathTextView(QString(), QMFont::system(13, QFont::Medium), sidebar);
    m_shootName->setObjectName(QStringLiteral("shootName"));
    m_shootName->setMaximumLines(2);
    m_shootName->setSecondary(false);
    nameRow->addWidget(m_shootName, 1);
    card->addLayout(nameRow);
    // Two labels share this place and refreshShoot shows one of them at a time, depending on the
    // offline flag. shootStatusLabel picks by the same flag.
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

    // Takes up the spare height, so the divider and footer stay at the bottom of a tall window.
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
    // Goes through the button, so the shortcut does exactly what a click does and has no effect
    // while the button is disabled.
    connect(shortcut, &QShortcut::activated, m_helpButton, &QPushButton::click);
    footer->addWidget(m_helpButton);
    m_closeButton = new QMLabelButton(QStringLiteral("rectangle.portrait.and.arrow.right"), tr("Close project"),
                                      footerFont, sidebar);
    m_closeButton->setObjectName(QStringLiteral("closeProject"));
    // Connected to the view's closeProject and not the model's, so that the question about unsaved
    // decisions comes before the close.
    connect(m_closeButton, &QPushButton::clicked, this, &ProjectWorkspaceView::closeProject);
    footer->addWidget(m_closeButton);
    stack->addLayout(footer);
    return sidebar;
}

// The page stack is the one stretching item here. Banners are inserted above it later, at index 0
// or 1, and keep their own height.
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
    // Show events come again, for instance after the window was hidden, but the folder is checked
    // on the first one only.
    if (!m_shownOnce) {
        m_shownOnce = true;
        m_app.updateOfflineState();
    }
}

// The one place that changes m_page. Going from Cull, which is kept for the project, to Sync
// leaves the Cull page hidden in the stack and adds a Sync page; going back deletes the Sync page
// and brings the same Cull page forward.
void ProjectWorkspaceView::showStep(WorkflowStep step)
{
    // Choosing the step already shown keeps its page as it is.
    if (m_page && step == m_shownStep) {
        for (auto &[s, button] : m_stepButtons)
            button->setSelected(s == step);
        return;
    }
    m_shownStep = step;
    // Looked up by page and not by step, because m_shownStep already names the new step at this
    // point.
    const bool leavingKeptPage =
        std::ranges::any_of(m_keptPages, [&](const auto &kept) { return kept.second == m_page; });
    if (m_page && !leavingKeptPage) {
        // Taking a widget out of the stack does not delete it. The deletion waits for the event
        // loop, so a page whose own handler changed the step is not destroyed while that handler
        // still runs.
        m_stack->removeWidget(m_page);
        m_page->deleteLater();
    }
    // A page kept for the project comes back as it was left (the Cull
    // step's photograph, mode and filter); any other is built anew.
    if (const auto kept = m_keptPages.find(step); kept != m_keptPages.end() && kept->second) {
        // Never taken out of the stack, so it needs no adding. The map holds guarded pointers: if
        // the page was destroyed elsewhere, the test above fails and a new one is built.
        m_page = kept->second;
    } else {
        m_page = m_pages.makeStepPage(step, m_app);
        // A missing page is not recorded, so the placeholder below is deleted on leaving and the
        // registry is asked again at the next visit.
        if (m_page && m_pages.stepPageLife(step) == PageRegistry::PageLife::perProject)
            m_keptPages[step] = m_page;
        if (!m_page) {
            // Stand-in until the step's own page is registered: its empty state.
            auto *placeholder = new QMCanvas;
            auto *layout = new QVBoxLayout(placeholder);
            layout->addStretch(1);
            auto *empty = new QMEmptyState(WorkflowStepButton::symbol(step), WorkflowStepButton::title(step),
                                           tr("This step is not available in this build yet."), placeholder);
            layout->addWidget(empty, 0, Qt::AlignHCenter);
            layout->addStretch(1);
            m_page = placeholder;
        }
        // Replaces any object name the page gave itself, so a step's page can be found by its
        // step.
        m_page->setObjectName(QStringLiteral("stepPage-") + toString(step));
        m_stack->addWidget(m_page);
    }
    m_stack->setCurrentWidget(m_page);
    for (auto &[s, button] : m_stepButtons)
        button->setSelected(s == step);
    refreshClosingLook();
}

// Asks the model afresh and keeps no copy of its answers. Runs on the model's changed signal and
// on a step change; the button's text follows the same answers, so it returns to "Close project"
// when no close is under way.
void ProjectWorkspaceView::refreshEnablement()
{
    for (auto &[step, button] : m_stepButtons)
        button->setEnabled(m_model->isStepEnabled(step));
    m_closeButton->setEnabled(m_model->isCloseEnabled());
    m_closeButton->setText(m_model->isClosingProject() ? tr("Closing project…") : tr("Close project"));
    refreshClosingLook();
}

// Either flag is enough: this workspace's own close or one the application state reports.
// Disabling the stack disables the pages inside it, including one added while it is disabled.
void ProjectWorkspaceView::refreshClosingLook()
{
    // While closing the page is greyed out and takes no input.
    m_stack->setEnabled(!(m_model->isClosingProject() || m_app.isClosingProject()));
}

// Without a root the card says "Untitled shoot", whereas windowTitleText falls back to the product
// name.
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
    // The banner is replaced, not updated. Its own button can lead here, through
    // updateOfflineState and isOfflineChanged, so the old banner is deleted later and not under
    // its running click handler. The pointer is cleared at once because refreshNoticeBanner uses
    // it to find its index.
    if (m_offlineBanner) {
        m_detailLayout->removeWidget(m_offlineBanner);
        m_offlineBanner->deleteLater();
        m_offlineBanner = nullptr;
    }
    if (!m_app.isOffline())
        return;
    // The banner gets a null path when no folder is set.
    const auto &root = m_app.rootPath();
    m_offlineBanner = makeOfflineBanner(
        root ? &*root : nullptr, [this] { m_app.updateOfflineState(); }, this);
    m_detailLayout->insertWidget(0, m_offlineBanner);
}

void ProjectWorkspaceView::refreshNoticeBanner()
{
    if (m_noticeBanner) {
        m_detailLayout->removeWidget(m_noticeBanner);
        m_noticeBanner->deleteLater();
        m_noticeBanner = nullptr;
    }
    // Dismissing the banner clears the notice in the state; the change signal then leads back
    // here, the old banner is removed above and this test ends the call.
    const auto &notice = m_app.projectOpenNotice();
    if (!notice)
        return;
    m_noticeBanner = makeOpenNoticeBanner(
        *notice, [this] { m_app.setProjectOpenNotice(std::nullopt); }, this);
    // With both banners the column reads offline, notice, pages at 0, 1 and 2. If the offline
    // banner comes later, its insertion at 0 pushes the notice down to 1, so the order is the
    // same.
    m_detailLayout->insertWidget(m_offlineBanner ? 1 : 0, m_noticeBanner);
}

void ProjectWorkspaceView::setShowHelp(bool show)
{
    // Also ends the loop through finished: closing the sheet from code emits finished, which calls
    // this again with false and stops here, so showHelpChanged goes out once.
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
        // When the user closed the sheet, it is already hidden by the time finished arrives, and
        // must not be closed a second time.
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

// Returns null for a step that has no button.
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

// May run twice for one close. The first call opens the sheet and returns; accepting the sheet
// calls it again, and if decisions are waiting once more by then, a new sheet is opened.
void ProjectWorkspaceView::closeProject()
{
    // One close per workspace, and never two at once.
    if (!m_model->mayClose())
        return;
    // Nothing the photographer decided goes unasked: decisions still waiting
    // are waited for, refused ones tried again or given up, in the sheet.
    if (UnsavedDecisionsSheet::isNeeded(m_app)) {
        m_unsavedSheet = new UnsavedDecisionsSheet(m_app, UnsavedDecisionsSheet::Purpose::closeProject, window());
        connect(m_unsavedSheet, &QDialog::finished, this, [this](int result) {
            // The sheet is still emitting finished, so it is deleted later. The pointer and the
            // asking flag are reset before the second call: mayClose would refuse while the flag
            // is set, and clearing the pointer afterwards would lose a newly opened sheet.
            m_unsavedSheet->deleteLater();
            m_unsavedSheet = nullptr;
            m_model->setAskingToClose(false);
            if (result == QDialog::Accepted)
                closeProject();
        });
        // Returns at once, leaving the answer to the handler above. Until then the asking flag
        // makes mayClose false, so a second press of Close opens no second sheet.
        m_unsavedSheet->open();
        m_model->setAskingToClose(true);
        return;
    }
    // Returns before the work has ended; the view's projectClosed signal follows when the model
    // reports the end.
    m_model->closeProject();
}

} // namespace quillmere
