/*
 * Builds the page that shows what the open project stores on disk and offers deletions for it.
 * Figures and texts flow one way: the service's signals make the view rebuild its two panels or
 * refresh its message labels, and the controller's busy signal switches the delete buttons. A
 * click on a delete button deletes nothing yet; it sets the pending action, which opens a
 * confirmation, and the confirming button then calls start(). m_pendingAction and m_dialog
 * describe that confirmation together and have to change together, so the order of steps in
 * setPendingAction and in the dialog's finished handler matters.
 */
#include "storage/CleanupView.h"

#include "design/QMDivider.h"
#include "design/QMNotice.h"
#include "design/QMPage.h"
#include "design/QMPageHeader.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "platform/ByteCountFormatter.h"
#include "storage/CleanupHost.h"
#include "storage/CleanupService.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

namespace {

using PendingAction = CleanupView::PendingAction;

// Lower bound, in pixels, for the spacer that showConfirmation puts into the dialog; a long title
// goes beyond it.
constexpr int confirmationWidth = 520;

// Texts of one confirmation dialog. The title serves as both window title and headline, and
// confirm labels the destructive button.
struct Confirmation {
    QString title;
    QString message;
    QString confirm;
};

// Has a case for each of the four actions and no default, so an action added to the enum needs its
// own texts here or its dialog comes up blank.
Confirmation confirmationFor(PendingAction action)
{
    switch (action) {
    case PendingAction::previews:
        return {QStringLiteral("Delete Previews"),
                QStringLiteral("This deletes every generated preview and focus crop in the current project, "
                               "including older or orphaned preview files. Your ratings, catalogue, backups, "
                               "original RAW and JPEG photographs and XMP sidecars are kept. Other projects are not "
                               "affected."),
                QStringLiteral("Delete")};
    case PendingAction::nativePreviews:
        return {QStringLiteral("Delete Native-Resolution Previews"),
                QStringLiteral("This will delete only the native-resolution RAW previews. Comparison and screen "
                               "previews are kept. Your original RAW and JPEG photographs are not touched."),
                QStringLiteral("Delete")};
    case PendingAction::focusCrops:
        return {QStringLiteral("Delete Focus Crops"),
                QStringLiteral("This will delete cached focus crops only. Your original photographs and XMP "
                               "sidecars will not be touched."),
                QStringLiteral("Delete")};
    case PendingAction::everything:
        return {QStringLiteral("Delete All Quillmere Data?"),
                QStringLiteral("This deletes the .Quillmere folder, including the project database. Any ratings or "
                               "decisions that haven't been exported to another app will be lost. Your original "
                               "photographs and XMP sidecars will not be touched."),
                QStringLiteral("Delete Everything")};
    }
    // Reached when the value matches none of the cases; gives three empty strings.
    return {};
}

} // namespace

// The order matters towards the end: the two panel layouts and the two message labels must exist
// before the first rebuildSummary(), rebuildActions() and refreshTexts(), which use them without a
// null check. The controller is a child of the view and goes with it.
CleanupView::CleanupView(CleanupHost &host, CleanupService &service, QWidget *parent)
    : QWidget(parent), m_host(host), m_service(service), m_controller(new CleanupController(host, service, this))
{
    setObjectName(QStringLiteral("CleanupView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_page = new QMPage({}, this);
    outer->addWidget(m_page);

    m_page->addContent(new QMPageHeader(
        QStringLiteral("Finish / A little housekeeping"), QStringLiteral("Make room for what\u2019s next."),
        QStringLiteral("Free up preview space when your edit is done. You can always build previews again.")));
    m_page->addContent(new QMNotice(QStringLiteral("Originals and XMP sidecars are always kept"),
                                    QStringLiteral("Cleanup only removes Quillmere\u2019s local working files."),
                                    QStringLiteral("checkmark.shield"), QMPalette::accent));

    auto *scope = new QWidget;
    auto *scopeRow = new QHBoxLayout(scope);
    scopeRow->setContentsMargins(0, 0, 0, 0);
    QLabel *only = qmLabel(QStringLiteral("Cleaning this project only"), QMFont::style(QMTextStyle::callout));
    qmSetSecondary(only);
    scopeRow->addWidget(only, 0, Qt::AlignVCenter);
    scopeRow->addStretch(1);
    auto *manage = new QPushButton(QStringLiteral("Manage all projects\u2026"));
    manage->setObjectName(QStringLiteral("manageAllProjects"));
    connect(manage, &QPushButton::clicked, this, [this] { m_host.showStorageManager(); });
    scopeRow->addWidget(manage, 0, Qt::AlignVCenter);
    m_page->addContent(scope);

    auto *summary = new QWidget;
    // Kept as a member because rebuildSummary() empties and refills this layout, while the panel
    // around it stays in place; m_actions below works the same way for rebuildActions().
    m_summary = new QVBoxLayout(summary);
    m_summary->setContentsMargins(0, 0, 0, 0);
    m_summary->setSpacing(10);
    m_page->addContent(qmPanel(summary));

    auto *actions = new QWidget;
    m_actions = new QVBoxLayout(actions);
    m_actions->setContentsMargins(0, 0, 0, 0);
    m_actions->setSpacing(18);
    m_page->addContent(qmPanel(actions));

    QLabel *explain = qmLabel(
        QStringLiteral("Deleting previews keeps your culling work \u2014 you can regenerate previews and resume. "
                       "Deleting all data removes the project database, including ratings that have not yet been "
                       "synced to XMP."),
        QMFont::style(QMTextStyle::callout));
    explain->setWordWrap(true);
    qmSetSecondary(explain);
    m_page->addContent(explain);

    // This label and the error label start empty; refreshTexts() hides them at the end of the
    // constructor unless the service already has something to say.
    m_lastMessage = qmLabel(QString(), QMFont::style(QMTextStyle::callout));
    m_lastMessage->setObjectName(QStringLiteral("cleanupMessage"));
    m_lastMessage->setWordWrap(true);
    qmSetSecondary(m_lastMessage);
    m_page->addContent(m_lastMessage);
    m_error = qmLabel(QString(), QMFont::style(QMTextStyle::body));
    m_error->setObjectName(QStringLiteral("cleanupError"));
    m_error->setWordWrap(true);
    qmBindColor(m_error, QPalette::WindowText, QMPalette::systemRed);
    m_page->addContent(m_error);

    // New sizes affect the buttons too: the row for native previews exists only while there are
    // such bytes, so the actions are rebuilt along with the figures.
    connect(&m_service, &CleanupService::sizesChanged, this, [this] {
        rebuildSummary();
        rebuildActions();
    });
    connect(&m_service, &CleanupService::errorChanged, this, &CleanupView::refreshTexts);
    connect(&m_service, &CleanupService::lastMessageChanged, this, &CleanupView::refreshTexts);
    // A change of the busy state keeps the existing buttons and just switches them on or off.
    connect(m_controller, &CleanupController::busyChanged, this, &CleanupView::refreshEnablement);

    rebuildSummary();
    rebuildActions();
    refreshTexts();
}

CleanupView::~CleanupView()
{
    // The dialog is also a child of this view. When the base destructor deletes it first, Qt drops
    // the deferred deletion, so it isn't deleted twice.
    if (m_dialog)
        m_dialog->deleteLater();
}

void CleanupView::showEvent(QShowEvent *event)
{
    // Measures again whenever the page comes into view, as the files may have changed meanwhile.
    // The old figures stay visible until sizesChanged arrives.
    QWidget::showEvent(event);
    m_controller->refreshSizes();
}

// ---- Layout ---------------------------------------------------------------------

static void clearLayout(QLayout *layout)
{
    // takeAt() hands over the item and returns null once the layout is empty, which ends the loop.
    // Only widgets added directly are handled, so rows must be added as widgets, not as nested
    // layouts.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Detaching at once matters because deleteLater() acts only back in the event loop:
            // until then an old row left in the tree could still be found by actionButton() or
            // storageValue() in place of its successor.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // The layout item is separate from its widget; deleting it leaves the widget to
        // deleteLater().
        delete item;
    }
}

QWidget *CleanupView::storageRow(const QString &label, std::int64_t bytes, bool total)
{
    auto *row = new QWidget;
    // Every storage row has this same object name; the label property below tells them apart when
    // storageValue() searches.
    row->setObjectName(QStringLiteral("storageRow"));
    row->setProperty("label", label);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    QLabel *name = qmLabel(label, QMFont::style(QMTextStyle::body, total ? QFont::DemiBold : QFont::Normal));
    qmSetSecondary(name);
    layout->addWidget(name, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    QLabel *value = qmLabel(formatKilobytesToGigabytes(bytes),
                            QMFont::style(QMTextStyle::body, total ? QFont::DemiBold : QFont::Medium));
    value->setObjectName(QStringLiteral("storageValue"));
    layout->addWidget(value, 0, Qt::AlignVCenter);
    return row;
}

void CleanupView::rebuildSummary()
{
    clearLayout(m_summary);
    const CleanupSizes &sizes = m_service.sizes();

    auto *header = new QWidget;
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(new QMSectionTitle(QStringLiteral("In this project")), 0, Qt::AlignBottom);
    headerRow->addStretch(1);
    // The previous label went with the old header in clearLayout(), so the pointer has to be set
    // anew on every rebuild.
    m_total = qmLabel(formatKilobytesToGigabytes(sizes.total()), QMFont::system(28, QFont::Medium));
    m_total->setObjectName(QStringLiteral("cleanupTotal"));
    headerRow->addWidget(m_total, 0, Qt::AlignBottom);
    m_summary->addWidget(header);
    m_summary->addWidget(qmDivider(nullptr, 6));

    m_summary->addWidget(storageRow(QStringLiteral("Comparison previews"), sizes.comparePreviews));
    m_summary->addWidget(storageRow(QStringLiteral("Screen previews"), sizes.fullPreviews));
    // Shown only above zero, like the other generated previews below; the remaining rows appear
    // even when their count is 0.
    if (sizes.nativePreviews > 0)
        m_summary->addWidget(storageRow(QStringLiteral("Native-resolution previews"), sizes.nativePreviews));
    m_summary->addWidget(storageRow(QStringLiteral("Focus crops"), sizes.focusCrops));
    if (sizes.otherPreviews > 0)
        m_summary->addWidget(storageRow(QStringLiteral("Other generated previews"), sizes.otherPreviews));
    m_summary->addWidget(storageRow(QStringLiteral("Backups (existing XMPs)"), sizes.backups));
    m_summary->addWidget(storageRow(QStringLiteral("Logs"), sizes.logs));
    m_summary->addWidget(storageRow(QStringLiteral("Project database"), sizes.database));
    m_summary->addWidget(qmDivider(nullptr, 4));
    m_summary->addWidget(storageRow(QStringLiteral("Total"), sizes.total(), true));
}

QWidget *CleanupView::actionRow(const QString &symbol, const QString &title, const QString &detail,
                                PendingAction action)
{
    // Removing the whole project is set apart from the partial clean-ups by red colour, heavier
    // type and its own button text.
    const bool project = action == PendingAction::everything;
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("actionRow-") + identifier(action));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new QMSymbolView(symbol, 16, project ? QMPalette::systemRed : QMPalette::accent, QSize(24, 24)),
                      0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(qmLabel(title, QMFont::style(QMTextStyle::callout, project ? QFont::DemiBold : QFont::Medium)));
    QLabel *detailLabel = qmLabel(detail, QMFont::style(QMTextStyle::caption));
    detailLabel->setWordWrap(true);
    qmSetSecondary(detailLabel);
    texts->addWidget(detailLabel);
    layout->addLayout(texts, 1);
    auto *button = new QPushButton(project ? QStringLiteral("Delete project\u2026") : QStringLiteral("Remove\u2026"));
    // actionButton() finds the button by this name, so both must build it from the same prefix and
    // identifier().
    button->setObjectName(QStringLiteral("action-") + identifier(action));
    // The partial clean-ups share the visible text "Remove…", which a screen reader couldn't tell
    // apart; the title is added for it, so "All previews" is announced as "Remove all previews".
    if (project)
        qmBindColor(button, QPalette::ButtonText, QMPalette::systemRed);
    else
        button->setAccessibleName(QStringLiteral("Remove ") + title.toLower());
    // A rebuild can happen while work is running, with no further busyChanged at that moment, so a
    // new button has to take the current state itself.
    button->setEnabled(!isBusy());
    connect(button, &QPushButton::clicked, this, [this, action] { setPendingAction(action); });
    layout->addWidget(button, 0, Qt::AlignVCenter);
    return row;
}

void CleanupView::rebuildActions()
{
    clearLayout(m_actions);
    m_actions->addWidget(new QMSectionTitle(QStringLiteral("Free up space"),
                                            QStringLiteral("Your ratings and edit stay in the catalogue.")));
    m_actions->addWidget(actionRow(QStringLiteral("photo.stack"), QStringLiteral("All previews"),
                                   QStringLiteral("Every generated preview tier and focus crop in this project"),
                                   PendingAction::previews));
    if (m_service.sizes().nativePreviews > 0) {
        m_actions->addWidget(qmDivider(nullptr));
        m_actions->addWidget(actionRow(QStringLiteral("magnifyingglass"), QStringLiteral("Native previews"),
                                       QStringLiteral("Keep Compare and Screen for everyday viewing"),
                                       PendingAction::nativePreviews));
    }
    m_actions->addWidget(qmDivider(nullptr));
    m_actions->addWidget(actionRow(QStringLiteral("scope"), QStringLiteral("Focus crops"),
                                   QStringLiteral("Small cached crops for focus inspection"),
                                   PendingAction::focusCrops));
    m_actions->addWidget(qmDivider(nullptr, 4));
    m_actions->addWidget(actionRow(QStringLiteral("trash"), QStringLiteral("Remove this project"),
                                   QStringLiteral("Includes the catalogue and any ratings you haven\u2019t synced."),
                                   PendingAction::everything));
}

void CleanupView::refreshTexts()
{
    // An absent value hides its label, while a present but empty string would leave it visible.
    // Both labels are updated whichever of the two signals came.
    const auto &message = m_service.lastMessage();
    m_lastMessage->setText(message.value_or(QString()));
    m_lastMessage->setVisible(message.has_value());
    const auto &error = m_service.error();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

void CleanupView::refreshEnablement()
{
    const bool busy = isBusy();
    // Tries all four actions, though the native one has no button while there are no native
    // previews; hence the null check.
    for (PendingAction action :
         {PendingAction::previews, PendingAction::nativePreviews, PendingAction::focusCrops, PendingAction::everything})
        if (QPushButton *button = actionButton(action))
            button->setEnabled(!busy);
}

QPushButton *CleanupView::actionButton(PendingAction action) const
{
    // Searched afresh on each call, since rebuildActions() replaces the buttons and a stored
    // pointer would go stale. Null when the action has no row at present.
    return findChild<QPushButton *>(QStringLiteral("action-") + identifier(action));
}

QString CleanupView::storageValue(const QString &label) const
{
    // The label must match exactly. A row that isn't shown, such as "Native-resolution previews"
    // at 0 bytes, gives an empty string rather than a zero figure.
    for (QWidget *row : findChildren<QWidget *>(QStringLiteral("storageRow")))
        if (row->property("label").toString() == label)
            if (auto *value = row->findChild<QLabel *>(QStringLiteral("storageValue")))
                return value->text();
    return {};
}

QString CleanupView::totalText() const
{
    return m_total ? m_total->text() : QString();
}

// ---- Confirming and running -------------------------------------------------------

void CleanupView::setPendingAction(std::optional<PendingAction> action)
{
    // Asking again for the action already pending leaves its open dialog alone.
    if (action == m_pendingAction)
        return;
    m_pendingAction = action;
    // m_dialog is cleared before close(), because closing emits finished. Going from previews to
    // focusCrops, the old dialog's handler then sees that it is no longer current and leaves the
    // new focusCrops in place; otherwise it would reset it. As that handler also skips its
    // deleteLater(), the old dialog is disposed of here.
    if (m_dialog) {
        QMessageBox *old = m_dialog;
        m_dialog = nullptr;
        old->close();
        old->deleteLater();
    }
    if (action)
        showConfirmation(*action);
}

void CleanupView::showConfirmation(PendingAction action)
{
    const Confirmation texts = confirmationFor(action);
    auto *dialog = new QMessageBox(this);
    dialog->setObjectName(QStringLiteral("cleanupConfirmation"));
    dialog->setWindowTitle(texts.title);
    dialog->setText(texts.title);
    dialog->setInformativeText(texts.message);
    dialog->setWindowModality(Qt::WindowModal);
    QPushButton *confirm = dialog->addButton(texts.confirm, QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirm"));
    QPushButton *cancel = dialog->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Return picks Cancel, so deleting takes a deliberate choice of the other button.
    dialog->setDefaultButton(cancel);
    // A message box is only as wide as its longest word run, which cuts the
    // title in the window's title bar and packs a short warning into a
    // narrow column; it gets the width of a readable paragraph instead.
    if (auto *grid = qobject_cast<QGridLayout *>(dialog->layout())) {
        const QFontMetrics metrics(dialog->font());
        // One and a half times the title's width plus 160, but at least 520. A title 200 pixels
        // wide gives 460 and so 520; one of 300 gives 610. The title takes over above 240 pixels.
        const int width = std::max(confirmationWidth, metrics.horizontalAdvance(texts.title) * 3 / 2 + 160);
        // An empty row of no height below the existing ones, spanning every column, forces the
        // grid to this width without moving its contents.
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    // The action is captured by value because the finished handler may already have cleared
    // m_pendingAction when this runs.
    connect(
        confirm, &QPushButton::clicked, this, [this, action] { start(action); });
    // Runs however the dialog ends, by confirming, cancelling or Escape, and clears the state so
    // that the same action can be asked for again. A dialog that was replaced fails the comparison
    // and changes nothing.
    connect(dialog, &QMessageBox::finished, this, [this, dialog] {
        if (m_dialog == dialog) {
            m_dialog = nullptr;
            m_pendingAction.reset();
            dialog->deleteLater();
        }
    });
    m_dialog = dialog;
    // Returns at once instead of waiting for an answer; the outcome arrives through the two
    // connections above.
    dialog->open();
}

} // namespace quillmere
