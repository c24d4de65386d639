#include "cullscreen/CullingView.h"

#include "catalogue/AppDatabase.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "culling/ImageCache.h"
#include "cullscreen/CullEmptyState.h"
#include "cullscreen/CullModeViews.h"
#include "cullscreen/CullScreenHost.h"
#include "cullscreen/KeeperEntryViews.h"
#include "cullscreen/PassControlBar.h"
#include "design/QMButtons.h"
#include "design/QMDivider.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSwitch.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "grid/CompareView.h"
#include "grid/GridView.h"
#include "grid/ImageInfoOverlay.h"
#include "keeper/KeeperModeView.h"
#include "keeper/PlayModeView.h"
#include "loupe/LoupeView.h"
#include "loupe/PhotoPresentation.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

namespace quillmere {

namespace {

// The centre: one view per mode, of which only the current one counts for
// the screen's size. A plain stack takes the largest minimum of all its
// views, so Keeper Mode's tall panes, never shown in the loupe, made the
// whole screen taller than a laptop's and cut off its bottom.
class CurrentViewStack : public QStackedWidget {
public:
    explicit CurrentViewStack(QWidget *parent) : QStackedWidget(parent)
    {
        connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
    }
    QSize sizeHint() const override { return currentWidget() ? currentWidget()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override
    {
        return currentWidget() ? currentWidget()->minimumSizeHint().expandedTo(currentWidget()->minimumSize())
                               : QSize();
    }
};

// The header's first line: the title block and the mode-picker row side by
// side when both fit at their natural widths, otherwise the title above the
// row, both at the leading edge.
class CullHeaderLine : public QWidget {
public:
    static constexpr int sideSpacing = 16;
    static constexpr int minimumGap = 12;
    static constexpr int stackedSpacing = 10;

    CullHeaderLine(QWidget *title, QWidget *pickerRow, QWidget *parent)
        : QWidget(parent), m_title(title), m_pickerRow(pickerRow)
    {
        title->setParent(this);
        pickerRow->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool fitsSideBySide(int width) const { return sideBySideWidth() <= width; }

    QSize sizeHint() const override
    {
        return {sideBySideWidth(), std::max(m_title->sizeHint().height(), m_pickerRow->sizeHint().height())};
    }
    // The narrowest the line can be is the stacked one; its height for a
    // width comes from heightForWidth, so the minimum does not hold the
    // stacked height in a wide window.
    QSize minimumSizeHint() const override
    {
        return {std::max(m_title->minimumSizeHint().width(), m_pickerRow->sizeHint().width()), sizeHint().height()};
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const int title = m_title->sizeHint().height();
        const int picker = m_pickerRow->sizeHint().height();
        return fitsSideBySide(width) ? std::max(title, picker) : title + stackedSpacing + picker;
    }

protected:
    bool event(QEvent *event) override
    {
        // A child's natural size changed (a longer title, the keeper button's
        // count, the layout menu coming and going): arrange again.
        if (event->type() == QEvent::LayoutRequest) {
            updateGeometry();
            arrange();
        }
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent *) override { arrange(); }

private:
    int sideBySideWidth() const
    {
        return m_title->sizeHint().width() + sideSpacing + minimumGap + m_pickerRow->sizeHint().width();
    }

    void arrange()
    {
        const QSize title = m_title->sizeHint();
        const QSize picker = m_pickerRow->sizeHint();
        if (fitsSideBySide(width())) {
            m_title->setGeometry(0, (height() - title.height()) / 2, title.width(), title.height());
            m_pickerRow->setGeometry(width() - picker.width(), (height() - picker.height()) / 2, picker.width(),
                                     picker.height());
        } else {
            m_title->setGeometry(0, 0, std::min(title.width(), width()), title.height());
            m_pickerRow->setGeometry(0, title.height() + stackedSpacing, picker.width(), picker.height());
        }
    }

    QWidget *m_title;
    QWidget *m_pickerRow;
};

QWidget *panelRow(QWidget *parent)
{
    return new QMSurface(QMPalette::panel, 1.0, 0, parent);
}

struct RatingChoice {
    const char16_t *label;
    RatingFilter filter;
};

const std::vector<RatingChoice> &ratingChoices()
{
    static const std::vector<RatingChoice> choices = {
        {u"All photographs", RatingFilter::all()},
        {u"Unrated", RatingFilter::unrated()},
        {u"1 stars & above", RatingFilter::ratingAtLeast(1)},
        {u"2 stars & above", RatingFilter::ratingAtLeast(2)},
        {u"3 stars & above", RatingFilter::ratingAtLeast(3)},
        {u"4 stars & above", RatingFilter::ratingAtLeast(4)},
        {u"5 stars", RatingFilter::ratingEquals(5)},
        {u"Picked", RatingFilter::picked()},
        {u"Rejected", RatingFilter::rejected()},
    };
    return choices;
}

QString sortName(CullSortOrder order)
{
    switch (order) {
    case CullSortOrder::captureTime: return QStringLiteral("Capture Time");
    case CullSortOrder::filename: return QStringLiteral("Filename");
    case CullSortOrder::folderPath: return QStringLiteral("Folder Path");
    case CullSortOrder::rating: return QStringLiteral("Rating");
    case CullSortOrder::cullingOrder: return QStringLiteral("Culling Order");
    }
    return {};
}

QIcon symbolIcon(const QString &name, const QWidget *widget)
{
    return QIcon(qmSymbolPixmap(name, 14, QMPalette::primaryText.resolve(widget), widget->devicePixelRatioF()));
}

// The photographs of a list of decisions, each named once, in the order of
// their first decision.
std::vector<std::string> photographNames(const std::vector<RatingWriteQueue::Unsaved> &decisions, bool refused)
{
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto &decision : decisions) {
        if (decision.refused != refused)
            continue;
        if (seen.insert(decision.decision.photograph.id).second)
            names.push_back(decision.decision.photograph.filename);
    }
    return names;
}

QString joinedNames(const std::vector<std::string> &names)
{
    QStringList list;
    for (const std::string &name : names)
        list.push_back(QString::fromStdString(name));
    return list.join(QStringLiteral(", "));
}

// What the mark says of decisions still waiting for the catalogue.
QString waitingText(std::size_t photographs, bool currentAmong)
{
    const QString waiting = QStringLiteral(" — waiting for the catalogue.");
    if (currentAmong && photographs <= 1)
        return QStringLiteral("Not yet saved: this photograph") + waiting;
    if (currentAmong) {
        const std::size_t others = photographs - 1;
        return QStringLiteral("Not yet saved: this photograph and %1 %2")
                   .arg(others)
                   .arg(others == 1 ? "other" : "others")
            + waiting;
    }
    return QStringLiteral("Not yet saved: %1 %2").arg(photographs).arg(photographs == 1 ? "photograph" : "photographs")
        + waiting;
}

// The sentence of a refused decision, as the controller's error gives it.
QString refusalSentence(const RatingWriteQueue::Unsaved &decision)
{
    const bool rating = decision.decision.kind == RatingDecision::Kind::rating;
    return (rating ? QStringLiteral("Could not save the rating for ") : QStringLiteral("Could not save the flag for "))
        + QString::fromStdString(decision.decision.photograph.filename) + QStringLiteral(": ")
        + (decision.error ? decision.error->message() : QString());
}

} // namespace

CullingView::CullingView(CullScreenHost &host, Preferences &preferences, std::unique_ptr<CullController> controller,
                         QWidget *parent)
    : QWidget(parent), m_host(host), m_preferences(preferences), m_controller(std::move(controller)),
      m_presentation(std::make_unique<PhotoPresentation>(ImageCache::shared()))
{
    setObjectName(QStringLiteral("CullingView"));
    m_hasLoaded = m_controller != nullptr;
    if (!m_controller)
        m_controller = std::make_unique<CullController>();
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MacShowFocusRect, false);

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    buildHeader();
    stack->addWidget(m_header);

    m_errorLine = qmLabel(QString(), QMFont::style(QMTextStyle::callout), this);
    m_errorLine->setObjectName(QStringLiteral("errorLine"));
    m_errorLine->setContentsMargins(16, 6, 16, 6);
    m_errorLine->setWordWrap(true);
    qmBindColor(m_errorLine, QPalette::WindowText, QMPalette::systemRed);
    stack->addWidget(m_errorLine);
    buildUnsavedParts(stack);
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

    buildCentre();
    stack->addWidget(m_centre, 1);

    m_stripDivider = qmDivider(this);
    stack->addWidget(m_stripDivider);
    m_strip = new RatingCountStrip(*m_controller, this);
    stack->addWidget(m_strip);

    // The divider below the toast comes and goes with it, after its move.
    connect(m_toastView, &PromotionToastView::shownChanged, m_toastDivider, &QWidget::setVisible);
    connect(m_toastView, &PromotionToastView::dismissed, this, [this] {
        m_promotionToast.reset();
        refreshChrome();
    });
    connect(m_guide, &KeeperSelectionGuide::dismissed, this, [this] {
        m_showKeeperSelectionGuide = false;
        refreshChrome();
    });
    connect(m_emptyState, &CullEmptyStateView::actionRequested, this, [this](CullEmptyState::Action action) {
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
    connect(c, &CullController::modeChanged, this, [this] {
        const CullViewMode left = std::exchange(m_shownMode, m_controller->mode());
        // The Keeper and Play views hold the keys while they show; once one
        // of them is left for a mode of the screen's own, the keys come back.
        const bool ownMode = m_shownMode != CullViewMode::keeper && m_shownMode != CullViewMode::play;
        if ((left == CullViewMode::keeper || left == CullViewMode::play) && ownMode && isVisible())
            takeKeyboardFocus();
    });
    connect(c, &CullController::imagesChanged, this, chrome);
    connect(c, &CullController::errorChanged, this, chrome);
    connect(c, &CullController::unsavedDecisionsChanged, this, &CullingView::refreshUnsaved);
    for (auto signal : {&CullController::currentIndexChanged, &CullController::compareActiveTileChanged,
                        &CullController::modeChanged, &CullController::imagesChanged})
        connect(c, signal, this, [this] {
            refreshErrorLine();
            refreshUnsaved();
        });
    connect(c, &CullController::selectedImageIDsChanged, this, chrome);
    connect(c, &CullController::currentIndexChanged, this, &CullingView::refreshFullScreenButtons);
    for (auto signal : {&CullController::filterChanged, &CullController::folderFilterChanged,
                        &CullController::sortChanged, &CullController::availableFoldersChanged,
                        &CullController::autoAdvanceOnRatingChanged, &CullController::autoAdvanceOnFlagChanged})
        connect(c, signal, this, &CullingView::refreshToolbar);
    connect(c, &CullController::filterChanged, this, chrome);
    connect(c, &CullController::folderFilterChanged, this, chrome);
    connect(&m_preferences, &Preferences::loupeLayoutChanged, this, chrome);
    connect(&host, &CullScreenHost::isIdleChanged, this, &CullingView::refreshFullScreenButtons);
    connect(&host, &CullScreenHost::isIdleChanged, m_loupe, &LoupeView::applicationIdleChanged);
    connect(&host, &CullScreenHost::scanProgressChanged, this, &CullingView::refreshCentre);
    connect(&host, &CullScreenHost::scanProgressChanged, this, [this] {
        if (!isVisible())
            m_scannedWhileHidden = true;
    });
    connect(&host, &CullScreenHost::previewProgressChanged, this, &CullingView::refreshCentre);
    connect(&host, &CullScreenHost::keeperModeEntryRequestedChanged, this, [this] {
        if (isVisible())
            handleKeeperModeRequest();
    });
    connect(&host, &CullScreenHost::previewCatalogueRevisionChanged, this, &CullingView::reloadAfterPreviewChange);
    connect(m_presentation.get(), &PhotoPresentation::isPresentedChanged, this, [this] {
        refreshChrome();
        if (!m_presentation->isPresented() && isVisible())
            takeKeyboardFocus();
    });
    // The screen's own, so it works whichever header is shown.
    auto *fullScreen = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), this);
    connect(fullScreen, &QShortcut::activated, this, &CullingView::presentFullScreen);

    refreshToolbar();
    refreshChrome();
}

CullingView::~CullingView()
{
    qApp->removeEventFilter(this);
    // Closes a full-screen window that is still up.
    m_presentation->disconnect(this);
    m_presentation->dismiss(std::nullopt, true);
    // A controller going away with work still open ends it with the host,
    // whose signals would reach this half-destroyed screen.
    QObject::disconnect(&m_host, nullptr, this, nullptr);
    QObject::disconnect(&m_preferences, nullptr, this, nullptr);
    // Nor may the controller's last signals reach it; the views inside read
    // the controller and go before it does.
    QObject::disconnect(m_controller.get(), nullptr, this, nullptr);
    qDeleteAll(findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
    m_controller.reset();
}

// ---- Building -----------------------------------------------------------------

void CullingView::buildHeader()
{
    m_header = new QWidget(this);
    auto *headerStack = new QVBoxLayout(m_header);
    headerStack->setContentsMargins(0, 0, 0, 0);
    headerStack->setSpacing(0);

    // The minimal header: one row of recovery controls.
    m_minimalHeader = panelRow(m_header);
    m_minimalHeader->setObjectName(QStringLiteral("minimalHeader"));
    auto *minimal = new QHBoxLayout(m_minimalHeader);
    minimal->setContentsMargins(16, 7, 16, 7);
    minimal->setSpacing(14);
    minimal->addWidget(makeLayoutMenuButton(m_minimalHeader, false));
    QLabel *hint = qmLabel(QStringLiteral("Tab / Shift-Tab"), QMFont::style(QMTextStyle::caption), m_minimalHeader);
    qmSetSecondary(hint);
    minimal->addWidget(hint);
    minimal->addStretch(1);
    m_minimalKeeperButton = makeKeeperButton(m_minimalHeader);
    minimal->addWidget(m_minimalKeeperButton);
    auto *restore = new QPushButton(QStringLiteral("Restore controls"), m_minimalHeader);
    restore->setObjectName(QStringLiteral("restoreControls"));
    restore->setFocusPolicy(Qt::NoFocus);
    connect(restore, &QAbstractButton::clicked, this, &CullingView::restoreLayout);
    minimal->addWidget(restore);
    m_minimalFullScreenButton = makeFullScreenButton(m_minimalHeader, true);
    minimal->addWidget(m_minimalFullScreenButton);
    headerStack->addWidget(m_minimalHeader);

    // The full header: title and mode controls, then the toolbar row.
    m_fullHeader = panelRow(m_header);
    m_fullHeader->setObjectName(QStringLiteral("fullHeader"));
    auto *full = new QVBoxLayout(m_fullHeader);
    full->setContentsMargins(22, 16, 22, 16);
    full->setSpacing(14);
    m_fullHeaderLayout = full;
    m_title = new CullHeaderTitle(*m_controller, m_fullHeader);
    m_modePickerRow = new QWidget(m_fullHeader);
    m_modePickerRow->setObjectName(QStringLiteral("modePickerRow"));
    auto *pickerRow = new QHBoxLayout(m_modePickerRow);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(10);
    m_modePicker = new CullModePicker(*m_controller, m_modePickerRow);
    pickerRow->addWidget(m_modePicker);
    m_keeperButton = makeKeeperButton(m_modePickerRow);
    pickerRow->addWidget(m_keeperButton);
    pickerRow->addWidget(makeLayoutMenuButton(m_modePickerRow, true));
    m_fullScreenButton = makeFullScreenButton(m_modePickerRow, false);
    pickerRow->addWidget(m_fullScreenButton);
    full->addWidget(new CullHeaderLine(m_title, m_modePickerRow, m_fullHeader));
    buildToolbar();
    full->addWidget(m_toolbar);
    headerStack->addWidget(m_fullHeader);
}

QWidget *CullingView::makeLayoutMenuButton(QWidget *parent, bool iconOnly)
{
    auto *button = new QMMenuButton(parent);
    button->setObjectName(iconOnly ? QStringLiteral("layoutMenuIcon") : QStringLiteral("layoutMenu"));
    button->setFocusPolicy(Qt::NoFocus);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolButtonStyle(iconOnly ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    button->setIcon(symbolIcon(QStringLiteral("rectangle.3.group"), this));
    auto *menu = new QMenu(button);
    menu->addSection(QStringLiteral("Loupe layout"));
    auto *group = new QActionGroup(menu);
    group->setExclusive(true);
    for (LoupeLayout layout : allLoupeLayouts) {
        QAction *action = menu->addAction(displayLabel(layout));
        action->setCheckable(true);
        action->setData(toString(layout));
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, layout] { setLoupeLayout(layout); });
    }
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Restore all controls")), &QAction::triggered, this,
            &CullingView::restoreLayout);
    button->setMenu(menu);
    m_layoutGroups.push_back(group);
    if (iconOnly)
        m_layoutButton = button;
    else
        m_minimalLayoutButton = button;
    return button;
}

QPushButton *CullingView::makeKeeperButton(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("keeperButton"));
    button->setFocusPolicy(Qt::NoFocus);
    button->setIcon(symbolIcon(QStringLiteral("trophy"), this));
    button->setToolTip(
        QStringLiteral("Compare selected photos side by side; keepers gain +1★ only after you apply the summary"));
    button->setAccessibleDescription(
        QStringLiteral("With fewer than two selected photos, opens Grid and explains how to select them"));
    connect(button, &QAbstractButton::clicked, this, &CullingView::beginKeeperEntry);
    return button;
}

QPushButton *CullingView::makeFullScreenButton(QWidget *parent, bool iconOnly)
{
    auto *button = new QPushButton(iconOnly ? QString() : QStringLiteral("Full Screen"), parent);
    button->setObjectName(QStringLiteral("fullScreenButton"));
    button->setAccessibleName(QStringLiteral("Full Screen"));
    button->setFocusPolicy(Qt::NoFocus);
    button->setIcon(symbolIcon(QStringLiteral("arrow.up.left.and.arrow.down.right"), this));
    button->setToolTip(
        QStringLiteral("Clean full-screen photograph (Ctrl+Shift+F). Space: Fit → 100% → 50%. Escape: return."));
    connect(button, &QAbstractButton::clicked, this, &CullingView::presentFullScreen);
    return button;
}

void CullingView::buildToolbar()
{
    m_toolbar = new QWidget(m_fullHeader);
    m_toolbar->setObjectName(QStringLiteral("cullingToolbar"));
    auto *row = new QHBoxLayout(m_toolbar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    m_ratingPicker = new QComboBox(m_toolbar);
    m_ratingPicker->setObjectName(QStringLiteral("ratingPicker"));
    m_ratingPicker->setAccessibleName(QStringLiteral("Rating"));
    m_ratingPicker->setFocusPolicy(Qt::NoFocus);
    m_ratingPicker->setFixedWidth(144);
    m_ratingPicker->setToolTip(QStringLiteral("Filter photographs by rating or flag"));
    for (std::size_t i = 0; i < ratingChoices().size(); ++i) {
        if (i == 7)
            m_ratingPicker->insertSeparator(m_ratingPicker->count());
        m_ratingPicker->addItem(QString::fromUtf16(ratingChoices()[i].label), int(i));
    }
    connect(m_ratingPicker, &QComboBox::activated, this, [this](int index) {
        const QVariant choice = m_ratingPicker->itemData(index);
        if (choice.isValid())
            m_controller->setFilter(ratingChoices()[std::size_t(choice.toInt())].filter);
    });
    row->addWidget(m_ratingPicker);

    m_sortButton = new QMMenuButton(m_toolbar);
    m_sortButton->setObjectName(QStringLiteral("sortMenu"));
    m_sortButton->setFocusPolicy(Qt::NoFocus);
    m_sortButton->setPopupMode(QToolButton::InstantPopup);
    m_sortButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_sortButton->setIcon(symbolIcon(QStringLiteral("arrow.up.arrow.down"), this));
    m_sortButton->setToolTip(QStringLiteral("Change the order of photographs"));
    auto *sortMenu = new QMenu(m_sortButton);
    sortMenu->addSection(QStringLiteral("Sort photographs"));
    m_sortGroup = new QActionGroup(sortMenu);
    for (CullSortOrder order : allCullSortOrders) {
        QAction *action = sortMenu->addAction(sortName(order));
        action->setCheckable(true);
        action->setData(toString(order));
        m_sortGroup->addAction(action);
        connect(action, &QAction::triggered, this, [this, order] { m_controller->setSort(order); });
    }
    m_sortButton->setMenu(sortMenu);
    row->addWidget(m_sortButton);

    m_folderPicker = new QComboBox(m_toolbar);
    m_folderPicker->setObjectName(QStringLiteral("folderPicker"));
    m_folderPicker->setAccessibleName(QStringLiteral("Folder"));
    m_folderPicker->setFocusPolicy(Qt::NoFocus);
    m_folderPicker->setMaximumWidth(150);
    m_folderPicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_folderPicker->setMinimumContentsLength(8);
    m_folderPicker->setToolTip(QStringLiteral("Show a single folder or card"));
    connect(m_folderPicker, &QComboBox::activated, this, [this](int index) {
        if (m_filtering)
            return;
        const QVariant folder = m_folderPicker->itemData(index);
        if (!folder.isValid())
            m_controller->setFolderFilter(std::nullopt);
        else
            m_controller->setFolderFilter(folder.toString());
    });
    row->addWidget(m_folderPicker);

    row->addStretch(1);
    row->addSpacing(4);
    auto *switchLabel = qmLabel(QStringLiteral("Auto-advance"), QMFont::style(QMTextStyle::caption), m_toolbar);
    row->addWidget(switchLabel);
    m_autoAdvance = new QMSwitch(QStringLiteral("Auto-advance"), m_toolbar);
    m_autoAdvance->setObjectName(QStringLiteral("autoAdvance"));
    m_autoAdvance->setFocusPolicy(Qt::NoFocus);
    m_autoAdvance->setToolTip(QStringLiteral("Move to the next photograph after rating or flagging"));
    connect(m_autoAdvance, &QAbstractButton::clicked, this, [this](bool on) {
        m_controller->setAutoAdvanceOnRating(on);
        m_controller->setAutoAdvanceOnFlag(on);
    });
    row->addWidget(m_autoAdvance);
}

void CullingView::buildCentre()
{
    m_centre = new CurrentViewStack(this);
    m_centre->setObjectName(QStringLiteral("modeContent"));
    m_presentationBlack = new QWidget(m_centre);
    m_presentationBlack->setAutoFillBackground(true);
    QPalette black = m_presentationBlack->palette();
    black.setColor(QPalette::Window, Qt::black);
    m_presentationBlack->setPalette(black);
    m_centre->addWidget(m_presentationBlack);
    m_emptyState = new CullEmptyStateView(m_centre);
    m_centre->addWidget(m_emptyState);
    for (CullViewMode mode : allCullViewModes) {
        QWidget *view = nullptr;
        switch (mode) {
        case CullViewMode::grid:
            view = new GridView(
                *m_controller, [this] { requestKeeperMode(); }, ImageCache::shared(), m_centre);
            break;
        case CullViewMode::compare:
            view = new CompareView(*m_controller, m_preferences, ImageCache::shared(), m_centre);
            break;
        case CullViewMode::loupe:
            m_loupe = new LoupeView(*m_controller, m_loupeZoom, effectiveLayout(), m_preferences, m_host.focusService(),
                                    ImageCache::shared(), m_centre);
            connect(m_loupe, &LoupeView::photographPainted, this, [this](const QString &photoID) {
                const auto current = m_controller->currentImage();
                if (current && QString::fromStdString(current->id) == photoID)
                    Q_EMIT contentRefreshed();
            });
            view = m_loupe;
            break;
        case CullViewMode::play:
            m_playView = makePlayView();
            view = m_playView;
            break;
        case CullViewMode::keeper:
            m_keeperView = new KeeperModeView(
                *m_controller, m_keeperEngine, m_preferences,
                [this](const std::vector<KeeperModeEngine::PromotionChange> &changes) {
                    std::vector<std::int64_t> oldRatings;
                    oldRatings.reserve(changes.size());
                    for (const auto &change : changes)
                        oldRatings.push_back(change.oldRating);
                    showPromotionToast(oldRatings);
                },
                m_centre);
            // Chosen with nothing to compare, Keeper goes back to the grid;
            // the selection guide there says why.
            connect(m_keeperView, &KeeperModeView::returningWithoutComparison, this, [this] {
                m_showKeeperSelectionGuide = true;
                refreshChrome();
            });
            view = m_keeperView;
            break;
        }
        m_centre->addWidget(view);
        m_modeViews.emplace_back(mode, view);
    }
}

PlayModeView *CullingView::makePlayView()
{
    auto *play = new PlayModeView(*m_controller, playHoldThresholdSeconds, m_preferences, m_centre);
    auto *information = new ImageInfoOverlay;
    // Dark over the photograph in either appearance; it takes the pointer's
    // wheel, for its content scrolls.
    information->setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    play->setInfoOverlay(information, [this](QWidget *panel) {
        const auto current = m_controller->currentImage();
        if (!current)
            return;
        CullHost *cullHost = m_controller->appState();
        static_cast<ImageInfoOverlay *>(panel)->setInputs({current, m_controller->rating(*current),
                                                           m_controller->preview(*current),
                                                           cullHost ? cullHost->rootPath() : std::nullopt});
    });
    return play;
}

// ---- State to chrome ------------------------------------------------------------

LoupeLayout CullingView::effectiveLayout() const
{
    return m_controller->mode() == CullViewMode::loupe ? m_preferences.loupeLayout() : LoupeLayout::full;
}

void CullingView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const bool isShort = height() < shortHeight;
    m_fullHeaderLayout->setContentsMargins(22, isShort ? 10 : 16, 22, isShort ? 10 : 16);
    m_fullHeaderLayout->setSpacing(isShort ? 8 : 14);
    m_passBar->setCompact(isShort);
}

void CullingView::refreshChrome()
{
    const CullViewMode mode = m_controller->mode();
    const bool keeper = mode == CullViewMode::keeper;
    const LoupeLayout layout = effectiveLayout();
    const bool controls = showsCullingControls(layout) && !keeper;

    m_minimalHeader->setVisible(layout == LoupeLayout::minimal);
    m_fullHeader->setVisible(layout != LoupeLayout::minimal);
    m_toolbar->setVisible(controls);
    m_layoutButton->setVisible(mode == CullViewMode::loupe);
    const QString layoutName = displayLabel(m_preferences.loupeLayout());
    for (QToolButton *button : {m_layoutButton, m_minimalLayoutButton}) {
        button->setText(QStringLiteral("Layout: ") + layoutName);
        button->setToolTip(QStringLiteral("Loupe layout: ") + layoutName
                           + QStringLiteral(". Tab hides more; Shift-Tab shows more. ")
                           + layoutDescription(m_preferences.loupeLayout()));
        button->setAccessibleName(QStringLiteral("Loupe layout, ") + layoutName);
    }
    for (QActionGroup *group : m_layoutGroups)
        for (QAction *action : group->actions())
            action->setChecked(action->data().toString() == toString(m_preferences.loupeLayout()));

    refreshErrorLine();

    m_passBar->setVisible(controls);
    m_passDivider->setVisible(controls);
    const bool toast = m_promotionToast.has_value() && !keeper;
    if (m_promotionToast)
        m_toastView->setMessage(m_promotionToast->message);
    m_toastView->setPresented(toast);
    m_toastDivider->setVisible(m_toastView->isVisibleTo(this));
    const bool guide = mode == CullViewMode::grid && m_showKeeperSelectionGuide;
    m_guide->setVisible(guide);
    m_guideDivider->setVisible(guide);
    m_guide->setSelectedCount(m_controller->selectedImageIDs().size());
    m_stripDivider->setVisible(controls);
    m_strip->setVisible(controls);
    m_loupe->setLoupeLayout(layout);

    setFocusPolicy(keeper ? Qt::NoFocus : Qt::StrongFocus);
    refreshKeeperButtons();
    refreshFullScreenButtons();
    refreshCentre();
}

void CullingView::buildUnsavedParts(QVBoxLayout *stack)
{
    // Small, under the error line, in every layout: the decisions on screen
    // that the catalogue does not have yet.
    m_unsavedLine = qmLabel(QString(), QMFont::style(QMTextStyle::caption), this);
    m_unsavedLine->setObjectName(QStringLiteral("unsavedLine"));
    m_unsavedLine->setContentsMargins(16, 3, 16, 3);
    m_unsavedLine->setWordWrap(true);
    m_unsavedLine->setToolTip(QStringLiteral("Another program is using the catalogue. Quillmere keeps these ratings "
                                             "and flags and saves them, in the order you gave them, as soon as it "
                                             "can."));
    qmBindColor(m_unsavedLine, QPalette::WindowText, QMPalette::systemOrange);
    m_unsavedLine->hide();
    stack->addWidget(m_unsavedLine);
    m_unsavedMarkDelay = new QTimer(this);
    m_unsavedMarkDelay->setSingleShot(true);
    connect(m_unsavedMarkDelay, &QTimer::timeout, this, &CullingView::refreshUnsaved);

    // What the catalogue refused stays until it is saved or discarded.
    m_refusedBanner = new QWidget(this);
    m_refusedBanner->setObjectName(QStringLiteral("refusedBanner"));
    auto *row = new QHBoxLayout(m_refusedBanner);
    row->setContentsMargins(16, 6, 16, 6);
    row->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_refusedHeadline = qmLabel(QString(), QMFont::style(QMTextStyle::callout), m_refusedBanner);
    m_refusedHeadline->setObjectName(QStringLiteral("refusedHeadline"));
    m_refusedHeadline->setWordWrap(true);
    qmBindColor(m_refusedHeadline, QPalette::WindowText, QMPalette::systemRed);
    texts->addWidget(m_refusedHeadline);
    // Every photograph is named; a long list scrolls rather than push the
    // photograph off the screen.
    auto *scroll = new QScrollArea(m_refusedBanner);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    m_refusedNames = qmLabel(QString(), QMFont::style(QMTextStyle::caption));
    m_refusedNames->setObjectName(QStringLiteral("refusedNames"));
    m_refusedNames->setWordWrap(true);
    m_refusedNames->setTextInteractionFlags(Qt::TextSelectableByMouse);
    scroll->setWidget(m_refusedNames);
    scroll->setMaximumHeight(3 * QFontMetrics(m_refusedNames->font()).lineSpacing() + 4);
    scroll->viewport()->setAutoFillBackground(false);
    m_refusedNames->setAutoFillBackground(false);
    texts->addWidget(scroll);
    row->addLayout(texts, 1);
    m_tryAgainButton = new QPushButton(QStringLiteral("Try Again"), m_refusedBanner);
    m_tryAgainButton->setObjectName(QStringLiteral("tryAgain"));
    m_tryAgainButton->setFocusPolicy(Qt::NoFocus);
    m_tryAgainButton->setToolTip(QStringLiteral("Save these ratings and flags again, in the order you gave them"));
    // False only when no catalogue work is admitted; the banner stays up then.
    connect(m_tryAgainButton, &QAbstractButton::clicked, this, [this] { (void)m_controller->retryRefusedDecisions(); });
    row->addWidget(m_tryAgainButton, 0, Qt::AlignTop);
    m_discardButton = new QPushButton(QStringLiteral("Discard…"), m_refusedBanner);
    m_discardButton->setObjectName(QStringLiteral("discardUnsaved"));
    m_discardButton->setFocusPolicy(Qt::NoFocus);
    m_discardButton->setToolTip(QStringLiteral("Leave these photographs as the catalogue has them"));
    connect(m_discardButton, &QAbstractButton::clicked, this, &CullingView::confirmDiscard);
    row->addWidget(m_discardButton, 0, Qt::AlignTop);
    m_refusedBanner->hide();
    stack->addWidget(m_refusedBanner);
}

void CullingView::refreshUnsaved()
{
    const std::vector<RatingWriteQueue::Unsaved> unsaved = m_controller->unsavedDecisions();
    const auto current = m_controller->currentImage();
    const auto active = m_controller->activeImage();
    std::set<std::string> waiting;
    bool metBusy = false;
    bool shownAmong = false;
    const RatingWriteQueue::Unsaved *latestRefusal = nullptr;
    for (const auto &decision : unsaved) {
        const std::string &id = decision.decision.photograph.id;
        if (decision.refused) {
            latestRefusal = &decision;
            continue;
        }
        waiting.insert(id);
        metBusy = metBusy || decision.metBusyCatalogue;
        shownAmong = shownAmong || (current && current->id == id) || (active && active->id == id);
    }

    if (waiting.empty()) {
        m_unsavedMarkDelay->stop();
        m_waitingSince.invalidate();
        m_unsavedLine->hide();
    } else {
        if (!m_waitingSince.isValid())
            m_waitingSince.start();
        const qint64 waited = m_waitingSince.elapsed();
        if (metBusy || waited >= unsavedMarkDelayMs) {
            m_unsavedMarkDelay->stop();
            m_unsavedLine->setText(waitingText(waiting.size(), shownAmong));
            m_unsavedLine->show();
        } else if (!m_unsavedMarkDelay->isActive()) {
            m_unsavedMarkDelay->start(int(unsavedMarkDelayMs - waited));
        }
    }

    if (latestRefusal) {
        m_refusedHeadline->setText(refusalSentence(*latestRefusal));
        m_refusedNames->setText(QStringLiteral("Not saved: ") + joinedNames(photographNames(unsaved, true)));
        m_refusedBanner->show();
    } else {
        m_refusedBanner->hide();
        if (m_discardConfirmation)
            m_discardConfirmation->reject();
    }
    refreshErrorLine();
}

void CullingView::refreshErrorLine()
{
    const auto &error = m_controller->error();
    const auto &about = m_controller->errorPhotograph();
    const auto current = m_controller->currentImage();
    const auto active = m_controller->activeImage();
    // An error about one photograph shows only while that photograph does;
    // the banner already says what the catalogue refused.
    const bool aboutShown = !about || (current && current->id == *about) || (active && active->id == *about);
    const bool inBanner = error && m_refusedBanner->isVisibleTo(this) && m_refusedHeadline->text() == *error;
    const bool shown = error.has_value() && aboutShown && !inBanner;
    m_errorLine->setVisible(shown);
    m_errorLine->setText(shown ? *error : QString());
}

void CullingView::confirmDiscard()
{
    const std::vector<std::string> names = photographNames(m_controller->unsavedDecisions(), true);
    if (names.empty())
        return;
    if (m_discardConfirmation)
        m_discardConfirmation->deleteLater();
    auto *box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("discardConfirmation"));
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Discard unsaved ratings and flags?"));
    box->setText(QStringLiteral("Discard the unsaved ratings and flags of %1 %2?")
                     .arg(names.size())
                     .arg(names.size() == 1 ? "photograph" : "photographs"));
    box->setInformativeText(QStringLiteral("The catalogue did not save them. These photographs stay as the catalogue "
                                           "has them: ")
                            + joinedNames(names) + QStringLiteral("."));
    QPushButton *discard = box->addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discard"));
    QPushButton *keep = box->addButton(QStringLiteral("Keep"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keep"));
    box->setDefaultButton(keep);
    m_discardConfirmation = box;
    connect(box, &QMessageBox::finished, this, [this, box, discard] {
        if (box->clickedButton() == discard)
            m_controller->discardRefusedDecisions();
        box->deleteLater();
        takeKeyboardFocus();
    });
    box->open();
}

void CullingView::refreshToolbar()
{
    m_filtering = true;
    const RatingFilter &filter = m_controller->filter();
    int ratingIndex = -1;
    for (int i = 0; i < m_ratingPicker->count(); ++i) {
        const QVariant choice = m_ratingPicker->itemData(i);
        if (choice.isValid() && ratingChoices()[std::size_t(choice.toInt())].filter == filter)
            ratingIndex = i;
    }
    m_ratingPicker->setCurrentIndex(ratingIndex);
    for (QAction *action : m_sortGroup->actions())
        action->setChecked(action->data().toString() == toString(m_controller->sort()));
    m_sortButton->setText(sortName(m_controller->sort()));

    m_folderPicker->clear();
    m_folderPicker->addItem(QStringLiteral("All folders"));
    m_folderPicker->insertSeparator(1);
    for (const QString &folder : m_controller->availableFolders())
        m_folderPicker->addItem(folder, folder);
    int folderIndex = 0;
    if (const auto &folder = m_controller->folderFilter()) {
        folderIndex = m_folderPicker->findData(*folder);
    }
    m_folderPicker->setCurrentIndex(folderIndex);
    m_folderPicker->setVisible(!m_controller->availableFolders().empty());

    m_autoAdvance->setChecked(m_controller->autoAdvanceOnRating() && m_controller->autoAdvanceOnFlag());
    m_filtering = false;
}

void CullingView::refreshKeeperButtons()
{
    const QString label = keeperButtonLabel(m_controller->selectedImageIDs().size());
    m_keeperButton->setText(label);
    m_minimalKeeperButton->setText(label);
    m_keeperButton->setVisible(m_controller->mode() != CullViewMode::keeper);
}

bool CullingView::fullScreenAllowed() const
{
    const CullViewMode mode = m_controller->mode();
    return m_controller->currentImage().has_value() && mode != CullViewMode::keeper && mode != CullViewMode::play
        && m_host.isIdle();
}

void CullingView::refreshFullScreenButtons()
{
    const bool enabled = fullScreenAllowed();
    m_fullScreenButton->setEnabled(enabled);
    m_minimalFullScreenButton->setEnabled(enabled);
}

void CullingView::setOpenWindow(std::function<void(const QString &identifier)> openWindow)
{
    m_loupe->setOpenWindow(std::move(openWindow));
}

void CullingView::presentFullScreen()
{
    // Until the screen sits in a shown window there is no window to own
    // the presentation, and the request is refused.
    if (!fullScreenAllowed() || !isVisible())
        return;
    m_presentation->present(*m_controller, window());
}

void CullingView::refreshCentre()
{
    QWidget *target = nullptr;
    if (m_presentation->isPresented()) {
        target = m_presentationBlack;
    } else if (m_controller->images().empty()) {
        const auto &scan = m_host.scanProgress();
        const auto &previews = m_host.previewProgress();
        m_emptyState->show(cullEmptyState(hasActiveFilters(m_controller->filter(), m_controller->folderFilter()),
                                          scan.totalFound, previews.canContinue, previews.done));
        target = m_emptyState;
    } else {
        for (const auto &[mode, view] : m_modeViews)
            if (mode == m_controller->mode())
                target = view;
    }
    if (target == m_playView && m_centre->currentWidget() != target) {
        // Every visit to Play starts from a fresh pass: the view that held an
        // earlier one goes, with its ended engine.
        if (m_playViewUsed) {
            PlayModeView *fresh = makePlayView();
            m_centre->insertWidget(m_centre->indexOf(m_playView), fresh);
            m_centre->removeWidget(m_playView);
            m_playView->deleteLater();
            for (auto &[mode, view] : m_modeViews)
                if (view == m_playView)
                    view = fresh;
            m_playView = fresh;
            target = fresh;
        }
        m_playViewUsed = true;
    }
    if (target && m_centre->currentWidget() != target)
        m_centre->setCurrentWidget(target);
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
    m_controller->setAppState(&m_host.cullHost());
    m_loupe->applicationIdleChanged();
    takeKeyboardFocus();
    std::shared_ptr<AppDatabase> catalogue = m_controller->appState() ? m_controller->appState()->database() : nullptr;
    // Another step wrote to the catalogue while the screen was out of sight
    // (a scan, a restore, a clean-up, promotions): what it shows is read
    // again.
    const bool written = catalogue && m_catalogueWhenHidden == catalogue.get()
        && catalogue->dbWriter().committedWrites() != m_writesWhenHidden;
    if (!m_hasLoaded) {
        m_hasLoaded = true;
        // The controller shows the list and its errors; the future is for those that wait.
        (void)m_controller->reload();
    } else if (m_scannedWhileHidden || written) {
        // The list is read again, at the photograph it was left at.
        reloadAfterPreviewChange();
    }
    m_scannedWhileHidden = false;
    m_catalogueWhenHidden = nullptr;
    refreshUnsaved();
    handleKeeperModeRequest();
}

void CullingView::hideEvent(QHideEvent *event)
{
    if (CullHost *host = m_controller->appState())
        if (std::shared_ptr<AppDatabase> catalogue = host->database()) {
            m_catalogueWhenHidden = catalogue.get();
            m_writesWhenHidden = catalogue->dbWriter().committedWrites();
        }
    qApp->removeEventFilter(this);
    m_presentation->dismiss(std::nullopt, true);
    QWidget::hideEvent(event);
}

void CullingView::handleKeeperModeRequest()
{
    if (!m_host.keeperModeEntryRequested())
        return;
    m_host.setKeeperModeEntryRequested(false);
    beginKeeperEntry();
}

void CullingView::reloadAfterPreviewChange()
{
    const auto current = m_controller->currentImage();
    // The controller shows the list and its errors; the future is for those that wait.
    (void)m_controller->reload(current ? std::optional<std::string>(current->id) : std::nullopt);
}

void CullingView::reclaimKeyboardFocus()
{
    // The Keeper and Play views hold the keys of their own modes.
    const CullViewMode mode = m_controller->mode();
    if (mode == CullViewMode::keeper || mode == CullViewMode::play)
        return;
    QWidget *focused = QApplication::focusWidget();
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
        return false;
    case QEvent::KeyPress: break;
    default: return false;
    }
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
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
    return action.handled() && handleKeyPress(pressOf(*key));
}

bool CullingView::handleKeyPress(const CullKeyPress &press)
{
    if (m_controller->mode() == CullViewMode::keeper)
        return false;
    CullController &c = *m_controller;
    const CullKeyAction action = cullKeyAction(press, c.mode(), c.selectedImageIDs().size());
    using Kind = CullKeyAction::Kind;
    switch (action.kind) {
    case Kind::ignored: return false;
    case Kind::cycleLayout:
        setLoupeLayout(cycled(m_preferences.loupeLayout(), action.backwards));
        takeKeyboardFocus();
        break;
    case Kind::toggleZoom: m_loupeZoom.setZoom(m_loupeZoom.zoom().toggled()); break;
    case Kind::moveFocusCorner: {
        const QString raw =
            m_preferences.store()
                .value(QString::fromLatin1(PreferenceKeys::focusMonitorCorner), QStringLiteral("bottomRight"))
                .toString();
        if (const auto corner = focusMonitorCornerFromString(nextFocusCorner(raw)))
            m_preferences.setFocusMonitorCorner(*corner);
        break;
    }
    case Kind::toggleFocusMonitor: m_preferences.setFocusMonitorVisible(!m_preferences.focusMonitorVisible()); break;
    case Kind::toggleInfo: m_preferences.setInfoOverlayVisible(!m_preferences.infoOverlayVisible()); break;
    // Refused decisions reach the banner through the controller, not these futures.
    case Kind::rate: (void)c.setRating(action.stars); break;
    case Kind::flag: (void)c.setFlag(action.flag); break;
    case Kind::setMode: c.setMode(action.mode); break;
    case Kind::compare:
        c.setMode(CullViewMode::compare);
        c.setCompareActiveTile(0);
        break;
    case Kind::keeperPreflight: requestKeeperMode(); break;
    case Kind::stepCompareTile: c.stepCompareTile(!action.backwards); break;
    case Kind::nextCompareGroup: c.nextCompareGroup(); break;
    case Kind::previousCompareGroup: c.previousCompareGroup(); break;
    case Kind::moveNext: c.moveNext(action.step); break;
    case Kind::movePrevious: c.movePrevious(action.step); break;
    }
    return true;
}

void CullingView::setLoupeLayout(LoupeLayout layout)
{
    m_preferences.setLoupeLayout(layout);
    refreshChrome();
}

void CullingView::restoreLayout()
{
    setLoupeLayout(LoupeLayout::full);
    takeKeyboardFocus();
}

void CullingView::showAllPhotographs()
{
    m_controller->setFilter(RatingFilter::all());
    m_controller->setFolderFilter(std::nullopt);
}

// ---- Keeper entry ---------------------------------------------------------------

void CullingView::beginKeeperEntry()
{
    if (m_controller->mode() == CullViewMode::keeper)
        return;
    if (m_controller->selectedImageIDs().size() < 2) {
        m_showKeeperSelectionGuide = true;
        m_controller->setMode(CullViewMode::grid);
        refreshChrome();
    } else {
        m_showKeeperSelectionGuide = false;
        refreshChrome();
        requestKeeperMode();
    }
    takeKeyboardFocus();
}

void CullingView::requestKeeperMode()
{
    const KeeperPreflightDecision decision =
        keeperPreflight(m_controller->selectedImages(),
                        [this](const ImageRecord &image) { return m_controller->rating(image).rating; });
    switch (decision.kind) {
    case KeeperPreflightDecision::Kind::nothing: return;
    case KeeperPreflightDecision::Kind::start: startKeeperMode(decision.eligible, 0); return;
    case KeeperPreflightDecision::Kind::sheet:
        m_preflight = decision.sheet;
        presentPreflight();
        return;
    }
}

void CullingView::presentPreflight()
{
    if (!m_preflight)
        return;
    if (m_sheet) {
        m_sheet->disconnect(this);
        m_sheet->deleteLater();
    }
    m_sheet = new KeeperPreflightSheet(*m_preflight, this);
    const KeeperPreflight shown = *m_preflight;
    connect(m_sheet, &QDialog::finished, this, [this, shown](int result) {
        m_preflight.reset();
        if (m_sheet) {
            m_sheet->deleteLater();
            m_sheet = nullptr;
        }
        if (result == QDialog::Accepted)
            if (const auto *confirm = std::get_if<KeeperConfirm>(&shown))
                startKeeperMode(confirm->eligible, confirm->excluded5Star);
    });
    m_sheet->open();
}

void CullingView::dismissPreflight()
{
    if (m_sheet)
        m_sheet->reject();
    m_preflight.reset();
}

void CullingView::startKeeperMode(const std::vector<ImageRecord> &eligible, std::int64_t excluded)
{
    std::unordered_map<std::string, std::int64_t> ratings;
    for (const ImageRecord &image : eligible)
        ratings[image.id] = m_controller->rating(image).rating;
    // The engine refuses fewer than two distinct photographs; the mode then
    // stays as it is, without a message.
    if (!m_keeperEngine.start(eligible, ratings, excluded))
        return;
    m_controller->setMode(CullViewMode::keeper);
}

void CullingView::showPromotionToast(const std::vector<std::int64_t> &oldRatings)
{
    auto toast = quillmere::promotionToast(oldRatings);
    if (!toast)
        return;
    m_promotionToast = toast;
    const QUuid id = toast->id;
    QTimer::singleShot(promotionToastMilliseconds, this, [this, id] {
        if (m_promotionToast && m_promotionToast->id == id) {
            m_promotionToast.reset();
            refreshChrome();
        }
    });
    refreshChrome();
}

} // namespace quillmere
