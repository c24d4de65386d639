/*
 * Builds both forms of the culling header once and afterwards only shows, hides and relabels their
 * parts. State arrives by two paths: controller signals run refreshToolbar, which rewrites the
 * filter, sort, folder and auto-advance controls, while the owner calls refresh for the visible
 * form, the layout name and the keeper count. User choices leave the same way, toolbar controls
 * writing to the controller and the other buttons emitting signals. The handlers listen to signals
 * Qt sends for user actions, so rewriting a control from the controller's state does not write
 * back to it.
 */
#include "cullscreen/CullHeaderView.h"

#include "culling/CullController.h"
#include "cullscreen/CullModeViews.h"
#include "cullscreen/KeeperEntry.h"
#include "design/QMButtons.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSwitch.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere {

namespace {

// The header's first line: the title block and the mode-picker row side by
// side when both fit at their natural widths, otherwise the title above the
// row, both at the leading edge.
class CullHeaderLine : public QWidget {
public:
    // The side-by-side form needs both natural widths plus sideSpacing and minimumGap. With a
    // title 300 wide and a picker row 500 wide that is 828, so a width of 828 fits and 827 stacks.
    static constexpr int sideSpacing = 16;
    static constexpr int minimumGap = 12;
    static constexpr int stackedSpacing = 10;

    CullHeaderLine(QWidget *title, QWidget *pickerRow, QWidget *parent)
        : QWidget(parent), m_title(title), m_pickerRow(pickerRow)
    {
        // As children of the line, both widgets are placed in its coordinates and their layout
        // requests arrive at its event().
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
    // The layout holding the line asks heightForWidth for the height at the width it grants. With
    // a title 40 high and a picker row 32 high, that is 40 side by side and 40 + 10 + 32 = 82
    // stacked.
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
            // updateGeometry tells the outer layout that the hints changed. The children are
            // placed straight away as well, because the line may keep its size and then gets no
            // resize event.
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

    // Places the children by hand, as the line has no layout of its own. It uses the same width
    // test as heightForWidth, so the height granted and the arrangement agree.
    void arrange()
    {
        const QSize title = m_title->sizeHint();
        const QSize picker = m_pickerRow->sizeHint();
        if (fitsSideBySide(width())) {
            m_title->setGeometry(0, (height() - title.height()) / 2, title.width(), title.height());
            m_pickerRow->setGeometry(width() - picker.width(), (height() - picker.height()) / 2, picker.width(),
                                     picker.height());
        } else {
            // Only the title is cut to the line's width; the picker row keeps its natural width,
            // which minimumSizeHint already demands.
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

// The rating picker's items carry positions in this list, and buildToolbar puts its separator
// before position 7. Adding or removing a choice ahead of Picked means changing that number too.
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

// Without a default case, a compiler that warns about switches can point out a new order that has
// no name here. A value outside the cases gives an empty string.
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

// The pixmap is drawn once, in the text colour and at the pixel ratio the widget has at the time
// of the call.
QIcon symbolIcon(const QString &name, const QWidget *widget)
{
    return QIcon(qmSymbolPixmap(name, 14, QMPalette::primaryText.resolve(widget), widget->devicePixelRatioF()));
}

} // namespace

CullHeaderView::CullHeaderView(CullController &controller, QWidget *parent) : QWidget(parent), m_controller(controller)
{
    auto *headerStack = new QVBoxLayout(this);
    headerStack->setContentsMargins(0, 0, 0, 0);
    headerStack->setSpacing(0);

    // The minimal header: one row of recovery controls.
    m_minimalHeader = panelRow(this);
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
    // The header's buttons, menus and pickers refuse focus, so clicking one leaves the keyboard
    // focus, and with it the culling keys, where it was.
    restore->setFocusPolicy(Qt::NoFocus);
    connect(restore, &QAbstractButton::clicked, this, &CullHeaderView::restoreLayoutRequested);
    minimal->addWidget(restore);
    m_minimalFullScreenButton = makeFullScreenButton(m_minimalHeader, true);
    minimal->addWidget(m_minimalFullScreenButton);
    headerStack->addWidget(m_minimalHeader);

    // The full header: title and mode controls, then the toolbar row.
    m_fullHeader = panelRow(this);
    m_fullHeader->setObjectName(QStringLiteral("fullHeader"));
    auto *full = new QVBoxLayout(m_fullHeader);
    full->setContentsMargins(22, 16, 22, 16);
    full->setSpacing(14);
    // Kept so that setCompact can change the margins and spacing later.
    m_fullHeaderLayout = full;
    m_title = new CullHeaderTitle(m_controller, m_fullHeader);
    m_modePickerRow = new QWidget(m_fullHeader);
    m_modePickerRow->setObjectName(QStringLiteral("modePickerRow"));
    auto *pickerRow = new QHBoxLayout(m_modePickerRow);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(10);
    m_modePicker = new CullModePicker(m_controller, m_modePickerRow);
    pickerRow->addWidget(m_modePicker);
    m_keeperButton = makeKeeperButton(m_modePickerRow);
    pickerRow->addWidget(m_keeperButton);
    pickerRow->addWidget(makeLayoutMenuButton(m_modePickerRow, true));
    m_fullScreenButton = makeFullScreenButton(m_modePickerRow, false);
    pickerRow->addWidget(m_fullScreenButton);
    // The line becomes the parent of the title and picker row and arranges them, so neither is
    // added to the header's layout directly.
    full->addWidget(new CullHeaderLine(m_title, m_modePickerRow, m_fullHeader));
    // Must come after m_fullHeader exists, as the toolbar is its child, and before refreshToolbar,
    // which uses the toolbar's controls without checking for null.
    buildToolbar();
    full->addWidget(m_toolbar);
    headerStack->addWidget(m_fullHeader);

    // The list deduces one pointer type, so a signal joins it only if its signature matches the
    // others; a different one needs its own connect.
    for (auto signal : {&CullController::filterChanged, &CullController::folderFilterChanged,
                        &CullController::sortChanged, &CullController::availableFoldersChanged,
                        &CullController::autoAdvanceOnRatingChanged, &CullController::autoAdvanceOnFlagChanged})
        connect(&controller, signal, this, &CullHeaderView::refreshToolbar);
    // The signals report later changes only, so the first state is read here.
    refreshToolbar();
}

// Builds one form's layout button and stores it in that form's member, m_layoutButton for the icon
// and m_minimalLayoutButton for the text. The constructor calls it once for each, and refresh
// relies on both being set.
QWidget *CullHeaderView::makeLayoutMenuButton(QWidget *parent, bool iconOnly)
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
        // The layout's string form is the key by which refresh finds the action to tick.
        action->setData(toString(layout));
        group->addAction(action);
        // The layout is captured by value, since the loop variable is gone when the action fires.
        // Ticking an action from refresh does not emit triggered, so it cannot be taken for a
        // choice.
        connect(action, &QAction::triggered, this, [this, layout] { Q_EMIT layoutChosen(layout); });
    }
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Restore all controls")), &QAction::triggered, this,
            &CullHeaderView::restoreLayoutRequested);
    button->setMenu(menu);
    // A choice in one menu ticks only that menu's action; keeping both groups lets refresh bring
    // the other into line.
    m_layoutGroups.push_back(group);
    if (iconOnly)
        m_layoutButton = button;
    else
        m_minimalLayoutButton = button;
    return button;
}

// Made without text: refresh writes the label, because it depends on the number of selected
// photographs.
QPushButton *CullHeaderView::makeKeeperButton(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("keeperButton"));
    button->setFocusPolicy(Qt::NoFocus);
    button->setIcon(symbolIcon(QStringLiteral("trophy"), this));
    button->setToolTip(
        QStringLiteral("Compare selected photos side by side; keepers gain +1★ only after you apply the summary"));
    button->setAccessibleDescription(
        QStringLiteral("With fewer than two selected photos, opens Grid and explains how to select them"));
    connect(button, &QAbstractButton::clicked, this, &CullHeaderView::keeperEntryRequested);
    return button;
}

QPushButton *CullHeaderView::makeFullScreenButton(QWidget *parent, bool iconOnly)
{
    auto *button = new QPushButton(iconOnly ? QString() : QStringLiteral("Full Screen"), parent);
    button->setObjectName(QStringLiteral("fullScreenButton"));
    // Set for both forms, since the icon-only button has no text for a screen reader to use.
    button->setAccessibleName(QStringLiteral("Full Screen"));
    button->setFocusPolicy(Qt::NoFocus);
    button->setIcon(symbolIcon(QStringLiteral("arrow.up.left.and.arrow.down.right"), this));
    button->setToolTip(
        QStringLiteral("Clean full-screen photograph (Ctrl+Shift+F). Space: Fit → 100% → 50%. Escape: return."));
    connect(button, &QAbstractButton::clicked, this, &CullHeaderView::fullScreenRequested);
    return button;
}

// Creates the toolbar's controls and connects them, but leaves their current values to
// refreshToolbar.
void CullHeaderView::buildToolbar()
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
        // Position 7 is Picked, the first flag choice. The separator takes row 7 and moves Picked
        // to row 8, which is why each item stores its list position and the row number is not used
        // as one.
        if (i == 7)
            m_ratingPicker->insertSeparator(m_ratingPicker->count());
        m_ratingPicker->addItem(QString::fromUtf16(ratingChoices()[i].label), int(i));
    }
    connect(m_ratingPicker, &QComboBox::activated, this, [this](int index) {
        const QVariant choice = m_ratingPicker->itemData(index);
        if (choice.isValid())
            m_controller.setFilter(ratingChoices()[std::size_t(choice.toInt())].filter);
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
        connect(action, &QAction::triggered, this, [this, order] { m_controller.setSort(order); });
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
    // The All folders row has no data, so an invalid value lifts the restriction. A folder whose
    // name is empty still has valid data and is passed on as a restriction.
    connect(m_folderPicker, &QComboBox::activated, this, [this](int index) {
        if (m_filtering)
            return;
        const QVariant folder = m_folderPicker->itemData(index);
        if (!folder.isValid())
            m_controller.setFolderFilter(std::nullopt);
        else
            m_controller.setFolderFilter(folder.toString());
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
    // One switch drives two settings. If the first call emits its change at once, refreshToolbar
    // runs while the two differ and may briefly turn the switch off; the second call still uses
    // the clicked value, held in `on`.
    connect(m_autoAdvance, &QAbstractButton::clicked, this, [this](bool on) {
        m_controller.setAutoAdvanceOnRating(on);
        m_controller.setAutoAdvanceOnFlag(on);
    });
    row->addWidget(m_autoAdvance);
}

// The effective layout decides which header shows, while the stored one is named and ticked. The
// two may differ: with minimal stored and another layout in effect, the full header shows and its
// layout button still names minimal.
void CullHeaderView::refresh(LoupeLayout effective, LoupeLayout stored, bool controls)
{
    const CullViewMode mode = m_controller.mode();
    m_minimalHeader->setVisible(effective == LoupeLayout::minimal);
    m_fullHeader->setVisible(effective != LoupeLayout::minimal);
    m_toolbar->setVisible(controls);
    // Showing or hiding a button changes the picker row's natural width, and CullHeaderLine may
    // then switch between its two arrangements.
    m_layoutButton->setVisible(mode == CullViewMode::loupe);
    const QString layoutName = displayLabel(stored);
    for (QToolButton *button : {m_layoutButton, m_minimalLayoutButton}) {
        button->setText(QStringLiteral("Layout: ") + layoutName);
        button->setToolTip(QStringLiteral("Loupe layout: ") + layoutName
                           + QStringLiteral(". Tab hides more; Shift-Tab shows more. ") + layoutDescription(stored));
        button->setAccessibleName(QStringLiteral("Loupe layout, ") + layoutName);
    }
    for (QActionGroup *group : m_layoutGroups)
        for (QAction *action : group->actions())
            action->setChecked(action->data().toString() == toString(stored));

    // No signal in this class follows the selection, so the count is only as recent as the last
    // refresh.
    const QString label = keeperButtonLabel(m_controller.selectedImageIDs().size());
    m_keeperButton->setText(label);
    m_minimalKeeperButton->setText(label);
    m_keeperButton->setVisible(mode != CullViewMode::keeper);
}

// Sets both buttons, so the state is already right when the other header takes over.
void CullHeaderView::setFullScreenEnabled(bool enabled)
{
    m_fullScreenButton->setEnabled(enabled);
    m_minimalFullScreenButton->setEnabled(enabled);
}

// Compact takes 6 from the top and bottom margins and 6 from the spacing, which makes the header
// 18 lower with the toolbar showing and 12 lower without it.
void CullHeaderView::setCompact(bool compact)
{
    m_fullHeaderLayout->setContentsMargins(22, compact ? 10 : 16, 22, compact ? 10 : 16);
    m_fullHeaderLayout->setSpacing(compact ? 8 : 14);
}

void CullHeaderView::refreshToolbar()
{
    // The folder picker's handler ignores choices while this is set. It is cleared on the last
    // line, so an early return added in between would leave the picker dead.
    m_filtering = true;
    const RatingFilter &filter = m_controller.filter();
    // A filter that equals none of the choices leaves -1, and the picker then shows no entry.
    int ratingIndex = -1;
    for (int i = 0; i < m_ratingPicker->count(); ++i) {
        const QVariant choice = m_ratingPicker->itemData(i);
        // The separator has no data, and an invalid value converts to 0. Without the check, row 7
        // would pass for choice 0, and with the last match winning, All photographs would select
        // the separator.
        if (choice.isValid() && ratingChoices()[std::size_t(choice.toInt())].filter == filter)
            ratingIndex = i;
    }
    m_ratingPicker->setCurrentIndex(ratingIndex);
    for (QAction *action : m_sortGroup->actions())
        action->setChecked(action->data().toString() == toString(m_controller.sort()));
    m_sortButton->setText(sortName(m_controller.sort()));

    // The folder list is rebuilt on each call, so rows cannot be remembered between calls. All
    // folders is row 0, the separator row 1, and the folders start at row 2.
    m_folderPicker->clear();
    m_folderPicker->addItem(QStringLiteral("All folders"));
    m_folderPicker->insertSeparator(1);
    for (const QString &folder : m_controller.availableFolders())
        m_folderPicker->addItem(folder, folder);
    int folderIndex = 0;
    // Looked up by data, not by the text shown. A restricted folder missing from the available
    // ones gives -1, so no entry is shown and All folders is not claimed.
    if (const auto &folder = m_controller.folderFilter())
        folderIndex = m_folderPicker->findData(*folder);
    m_folderPicker->setCurrentIndex(folderIndex);
    m_folderPicker->setVisible(!m_controller.availableFolders().empty());

    // Shown as on only when both settings are on. With rating on and flag off it reads off, and a
    // click then turns both on.
    m_autoAdvance->setChecked(m_controller.autoAdvanceOnRating() && m_controller.autoAdvanceOnFlag());
    m_filtering = false;
}

} // namespace quillmere
