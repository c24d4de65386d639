/*
 * Builds the ratings transfer page once and from then on sets its controls from the controller's
 * state. A click goes to the controller or to one of the injected services; the controller answers
 * with `changed`, and refreshControls then reads transfer, status and errors afresh, rebuilding
 * only the status block. The page itself holds just the blocked flag and the launch error. Show
 * and hide events tell the controller when to read the status and when to cancel. buildContent has
 * to run before the first refreshControls, which uses the widgets without checking them.
 */
#include "handoff/RatingsTransferView.h"

#include "design/ActivityIndicatorView.h"
#include "design/QMButtons.h"
#include "design/QMDisclosureGroup.h"
#include "design/QMDivider.h"
#include "design/QMNotice.h"
#include "design/QMPage.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMSwitch.h"
#include "design/QMText.h"
#include "platform/FileRevealer.h"
#include "platform/FinishedFuture.h"
#include "platform/LightroomLauncher.h"
#include "platform/PathConversion.h"

#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillmere {

namespace {

QLabel *textLabel(const QString &text, QMTextStyle style, QWidget *parent, QFont::Weight weight = QFont::Normal)
{
    return qmLabel(text, QMFont::style(style, weight), parent);
}

QLabel *wrapping(QLabel *label)
{
    label->setWordWrap(true);
    // With the Minimum policy the height hint is also the lower bound, so a tight layout may
    // stretch the wrapped text but not squeeze it.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

QLabel *secondaryCaption(const QString &text, QWidget *parent)
{
    QLabel *label = wrapping(textLabel(text, QMTextStyle::caption, parent));
    qmSetSecondary(label);
    return label;
}

// Starts without text; refreshControls fills the line and decides whether it is shown.
QLabel *messageLine(const QString &name, QWidget *parent)
{
    QLabel *label = wrapping(textLabel({}, QMTextStyle::callout, parent));
    label->setObjectName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label must draw with the same role that the next call colours, otherwise the red would
    // not reach its text.
    label->setForegroundRole(QPalette::WindowText);
    qmBindColor(label, QPalette::WindowText, QMPalette::systemRed);
    return label;
}

// The row comes back without a parent; the enclosing layout takes ownership when it is passed to
// addLayout.
QHBoxLayout *row(int spacing = 10)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Gives no value when the dialog is dismissed or nothing is selected. exec runs a nested event
// loop, so the state of the page and the controller can change before it returns.
std::optional<std::filesystem::path> chooseFolderWithDialog(QWidget *parent)
{
    QFileDialog dialog(parent, QStringLiteral("Choose a folder for your ratings file"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Export Ratings"));
    // Blocks the window of the parent alone, not the application's other windows.
    dialog.setWindowModality(Qt::WindowModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return fsPath(dialog.selectedFiles().constFirst());
}

} // namespace

// openWindow is not assigned here; the setup button tests it before calling, so without one a
// click does nothing.
RatingsTransferServices RatingsTransferServices::defaults()
{
    RatingsTransferServices services;
    services.launcher = &LightroomLauncher::system();
    services.reveal = revealInFileManager;
    services.chooseExportFolder = chooseFolderWithDialog;
    return services;
}

RatingsHandoffRecoveryView::RatingsHandoffRecoveryView(bool blocked, std::function<void()> exportAction,
                                                       QWidget *parent)
    : QWidget(parent), m_export(std::move(exportAction))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(
        textLabel(QStringLiteral("You can still transfer your stars"), QMTextStyle::callout, this, QFont::DemiBold));
    layout->addWidget(wrapping(textLabel(
        QStringLiteral("Your ratings remain saved in Quillmere. If folder access was refused, choose a folder you can "
                       "write to and export a ratings file instead. You do not need to grant Full Disk Access."),
        QMTextStyle::callout, this)));
    m_exportButton = new QPushButton(QStringLiteral("Export Ratings File Instead…"), this);
    m_exportButton->setObjectName(QStringLiteral("recoveryExportButton"));
    auto *buttons = row();
    buttons->addWidget(m_exportButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // The owner decides what the export does; the button only forwards the click, and an empty
    // action is passed over.
    connect(m_exportButton, &QPushButton::clicked, this, [this] {
        if (m_export)
            m_export();
    });
    layout->addWidget(
        secondaryCaption(QStringLiteral("Then in Lightroom choose File → Plug-in Extras → Import Quillmere Ratings "
                                        "File…. Review the changes before applying stars. No XMP sync is needed."),
                         this));
    // Has to follow the creation of the button, which setBlocked uses without a check.
    setBlocked(blocked);
}

void RatingsHandoffRecoveryView::setBlocked(bool blocked)
{
    m_exportButton->setEnabled(!blocked);
}

// The controller is made in the initializer list because buildContent connects the zero-star
// switch straight to it. As a child of the view it is destroyed with it, which cancels a running
// transfer.
RatingsTransferView::RatingsTransferView(RatingsTransferHost &host, bool blocked, std::filesystem::path supportPath,
                                         std::optional<RatingsHandoff::Status> initialStatus,
                                         RatingsTransferServices services, QWidget *parent)
    : QWidget(parent), m_blocked(blocked), m_services(std::move(services)),
      m_controller(new RatingsTransferController(host, std::move(supportPath), std::move(initialStatus), this))
{
    // openLightroomClassic uses the launcher without a check, so it must not stay null. The other
    // services are tested where they are called.
    if (!m_services.launcher)
        m_services.launcher = &LightroomLauncher::system();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(qmPanel(buildContent(), this));
    outer->addStretch(1);

    connect(m_controller, &RatingsTransferController::changed, this, &RatingsTransferView::refreshControls);
    // The controller emits `changed` before `transferEnded`, so the error line and the status
    // block are already up to date when the page scrolls to one of them. An export does not
    // scroll.
    connect(m_controller, &RatingsTransferController::transferEnded, this, [this](bool toFile) {
        if (!toFile)
            revealSendOutcome();
    });
    // Shows the initial status given to the constructor straight away, before a read has run.
    refreshControls();
}

// Creates the widgets that the other methods use through members, top to bottom in reading order.
// The returned widget has no parent yet; the constructor hands it to the panel.
QWidget *RatingsTransferView::buildContent()
{
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    column->addWidget(new QMSectionTitle(QStringLiteral("1 · Send your stars"),
                                         QStringLiteral("Lightroom Classic plug-in · ratings only"), content));
    column->addWidget(new QMNotice(QStringLiteral("No XMP sync needed"),
                                   QStringLiteral("This route transfers stars directly through the plug-in. Do not run "
                                                  "Save XMP sidecars or Read Metadata from Files for this handoff."),
                                   QStringLiteral("checkmark.shield"), QMPalette::accent, content));

    auto *setupRow = row();
    setupRow->addWidget(textLabel(QStringLiteral("First time here?"), QMTextStyle::callout, content), 0,
                        Qt::AlignVCenter);
    m_setupButton = new QPushButton(QStringLiteral("Install / Update Lightroom Plug-in…"), content);
    m_setupButton->setObjectName(QStringLiteral("setupButton"));
    connect(m_setupButton, &QPushButton::clicked, this, [this] {
        if (m_services.openWindow)
            m_services.openWindow(QString::fromLatin1(pluginSetupWindowID));
    });
    setupRow->addWidget(m_setupButton, 0, Qt::AlignVCenter);
    setupRow->addStretch(1);
    column->addLayout(setupRow);

    column->addWidget(secondaryCaption(
        QStringLiteral("Works with RAW and JPEG photographs. Import the originals into Lightroom Classic first. Only "
                       "stars transfer; Develop settings, keywords, labels and flags stay untouched. Nothing is "
                       "uploaded or applied automatically."),
        content));

    const QString zeroText = QStringLiteral("Include reviewed zero-star photos (can clear Lightroom stars)");
    const QString zeroHelp = QStringLiteral("Off by default. Includes zero-star photos with a recorded review date, "
                                            "including flag-only reviews. Untouched zero-star photos are never "
                                            "exported.");
    auto *zeroRow = row();
    m_zeroSwitch = new QMSwitch(zeroText, content);
    m_zeroSwitch->setObjectName(QStringLiteral("zeroStarSwitch"));
    m_zeroSwitch->setToolTip(zeroHelp);
    // Only stores the choice. startTransfer copies it at its start, and the switch is disabled
    // while a transfer runs, so a toggle applies to the next one.
    connect(m_zeroSwitch, &QAbstractButton::toggled, m_controller, &RatingsTransferController::setIncludeZeros);
    zeroRow->addWidget(m_zeroSwitch, 0, Qt::AlignVCenter);
    QLabel *zeroLabel = wrapping(textLabel(zeroText, QMTextStyle::body, content));
    zeroLabel->setToolTip(zeroHelp);
    zeroRow->addWidget(zeroLabel, 1, Qt::AlignVCenter);
    column->addLayout(zeroRow);

    auto *sendRow = row();
    m_sendButton = new QMProminentButton(QStringLiteral("star.square.on.square"),
                                         QStringLiteral("Send Ratings to Lightroom"), content);
    m_sendButton->setObjectName(QStringLiteral("sendButton"));
    // The view shows each transfer and its errors; its futures are for those that wait.
    connect(m_sendButton, &QPushButton::clicked, this, [this] { (void)startTransfer(false); });
    sendRow->addWidget(m_sendButton, 0, Qt::AlignVCenter);
    m_progress = new ActivityIndicatorView(16, content);
    sendRow->addWidget(m_progress, 0, Qt::AlignVCenter);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), content);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { cancelTransfer(); });
    sendRow->addWidget(m_cancelButton, 0, Qt::AlignVCenter);
    sendRow->addStretch(1);
    column->addLayout(sendRow);

    column->addWidget(qmDivider(content, 4));

    column->addWidget(new QMSectionTitle(QStringLiteral("2 · Apply in Lightroom"),
                                         QStringLiteral("One reviewed import—no file to find on this computer"),
                                         content));
    column->addWidget(wrapping(textLabel(
        QStringLiteral("In Lightroom Classic, choose File → Plug-in Extras → Get Quillmere Ratings…. Select the "
                       "matching shoot, review the changes, then click Apply Stars."),
        QMTextStyle::callout, content)));
    auto *openRow = row();
    m_openLightroomButton = new QPushButton(QStringLiteral("Open Lightroom Classic"), content);
    m_openLightroomButton->setObjectName(QStringLiteral("openLightroomButton"));
    connect(m_openLightroomButton, &QPushButton::clicked, this, [this] { openLightroomClassic(); });
    openRow->addWidget(m_openLightroomButton);
    openRow->addStretch(1);
    column->addLayout(openRow);
    column->addWidget(
        secondaryCaption(QStringLiteral("Sending makes a local snapshot available; it does not update Lightroom "
                                        "until you apply it there. Send again after changing ratings in Quillmere."),
                         content));

    // An empty container here: rebuildStatusBlock fills it and hides it while there is no
    // snapshot, so its place in the column stays fixed.
    m_statusBlock = new QWidget(content);
    m_statusBlock->setObjectName(QStringLiteral("statusBlock"));
    m_statusLayout = new QVBoxLayout(m_statusBlock);
    m_statusLayout->setContentsMargins(0, 0, 0, 0);
    m_statusLayout->setSpacing(6);
    column->addWidget(m_statusBlock);

    auto *refreshRow = row();
    m_refreshButton = new QPushButton(QStringLiteral("Refresh Lightroom Status"), content);
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    connect(m_refreshButton, &QPushButton::clicked, this, [this] { (void)refreshStatus(); });
    refreshRow->addWidget(m_refreshButton);
    refreshRow->addStretch(1);
    column->addLayout(refreshRow);

    auto *fileContent = new QWidget;
    auto *fileColumn = new QVBoxLayout(fileContent);
    fileColumn->setContentsMargins(0, 8, 0, 0);
    fileColumn->setSpacing(8);
    fileColumn->addWidget(secondaryCaption(
        QStringLiteral("The automatic handoff is local to this computer and user account. For another computer, "
                       "export a file and use Lightroom → File → Plug-in Extras → Import Quillmere Ratings File…."),
        fileContent));
    auto *fileButtons = row();
    m_exportButton = new QPushButton(QStringLiteral("Export Ratings File…"), fileContent);
    m_exportButton->setObjectName(QStringLiteral("exportButton"));
    connect(m_exportButton, &QPushButton::clicked, this, [this] { (void)startTransfer(true); });
    fileButtons->addWidget(m_exportButton, 0, Qt::AlignVCenter);
    m_showFolderButton = new QPushButton(QStringLiteral("Show Handoff Folder"), fileContent);
    m_showFolderButton->setObjectName(QStringLiteral("showFolderButton"));
    connect(m_showFolderButton, &QPushButton::clicked, this, [this] { showHandoffFolder(); });
    fileButtons->addWidget(m_showFolderButton, 0, Qt::AlignVCenter);
    fileButtons->addStretch(1);
    fileColumn->addLayout(fileButtons);
    m_fileGroup = new QMDisclosureGroup(QStringLiteral("Other computer / file transfer"), fileContent, false, content);
    column->addWidget(m_fileGroup);

    auto *sharingContent = new QWidget;
    auto *sharingColumn = new QVBoxLayout(sharingContent);
    sharingColumn->setContentsMargins(0, 8, 0, 0);
    sharingColumn->addWidget(secondaryCaption(
        QStringLiteral("Paths, ratings and small source fingerprints are stored locally—not images. The handoff is "
                       "for this computer and user account. If your registered plug-in is older than version 0.3, "
                       "use Install / Update above and register the new path once. Lightroom’s later edits and "
                       "native Undo/Redo are not tracked by Quillmere’s receipts."),
        sharingContent));
    m_sharingGroup =
        new QMDisclosureGroup(QStringLiteral("What is shared / upgrading the plug-in"), sharingContent, false, content);
    column->addWidget(m_sharingGroup);

    m_exportErrorLine = messageLine(QStringLiteral("exportErrorLine"), content);
    m_statusErrorLine = messageLine(QStringLiteral("statusErrorLine"), content);
    m_warningLine = messageLine(QStringLiteral("warningLine"), content);
    m_launchErrorLine = messageLine(QStringLiteral("launchErrorLine"), content);
    // The order of this list is the order on the page, and messageLines walks the same one.
    for (QLabel *line : {m_exportErrorLine, m_statusErrorLine, m_warningLine, m_launchErrorLine})
        column->addWidget(line);

    // Offers the same export as the button in the file group, for when the channel cannot be used.
    // The `false` is provisional, since refreshControls sets the real blocked state before the
    // constructor ends.
    m_recovery = new RatingsHandoffRecoveryView(
        false, [this] { (void)startTransfer(true); }, content);
    m_recovery->setObjectName(QStringLiteral("recoveryView"));
    column->addWidget(m_recovery);

    // Built once and kept; its visibility follows the controller's exported path, which is cleared
    // when the next transfer starts or the page appears again.
    m_exportedBlock = new QWidget(content);
    m_exportedBlock->setObjectName(QStringLiteral("exportedBlock"));
    auto *exported = new QVBoxLayout(m_exportedBlock);
    exported->setContentsMargins(0, 0, 0, 0);
    exported->setSpacing(8);
    exported->addWidget(wrapping(textLabel(
        QStringLiteral("Ratings file exported. In Lightroom choose File → Plug-in Extras → Import Quillmere Ratings "
                       "File…, select this file, review the changes, then Apply Stars. No XMP sync is needed."),
        QMTextStyle::callout, m_exportedBlock)));
    auto *revealRow = row();
    m_revealExportButton = new QPushButton(QStringLiteral("Show exported file in file manager"), m_exportedBlock);
    m_revealExportButton->setObjectName(QStringLiteral("revealExportButton"));
    connect(m_revealExportButton, &QPushButton::clicked, this, [this] { revealExportedFile(); });
    revealRow->addWidget(m_revealExportButton);
    revealRow->addStretch(1);
    exported->addLayout(revealRow);
    column->addWidget(m_exportedBlock);
    return content;
}

void RatingsTransferView::setBlocked(bool blocked)
{
    // Without a change there is nothing to redo, and the status block is spared a rebuild.
    if (m_blocked == blocked)
        return;
    m_blocked = blocked;
    refreshControls();
}

QList<QLabel *> RatingsTransferView::messageLines() const
{
    QList<QLabel *> shown;
    for (QLabel *line : {m_exportErrorLine, m_statusErrorLine, m_warningLine, m_launchErrorLine})
        if (!line->isHidden())
            shown << line;
    return shown;
}

// Derives the controls from the current state instead of tracking single changes, so it can be
// called at any time after construction and repeated calls give the same page.
void RatingsTransferView::refreshControls()
{
    const bool working = m_controller->working();
    // Starting needs both conditions: with blocked false and working true, the switch, send and
    // export are disabled. Cancel depends on working alone, so a running transfer can still be
    // stopped on a blocked page, and refresh likewise ignores the blocked flag.
    const bool startable = !m_blocked && !working;
    m_zeroSwitch->setEnabled(startable);
    m_sendButton->setEnabled(startable);
    m_exportButton->setEnabled(startable);
    m_progress->setVisible(working);
    m_cancelButton->setVisible(working);
    m_refreshButton->setEnabled(!working);

    rebuildStatusBlock();

    const std::optional<RatingsHandoff::Status> &status = m_controller->handoffStatus();
    // A local copy, because there may be no status to point into. The table below holds its
    // address, so it has to live until the loop is done.
    const std::optional<QString> warning = status ? status->warning : std::nullopt;
    const std::pair<QLabel *, const std::optional<QString> *> lines[] = {
        {m_exportErrorLine, &m_controller->exportError()},
        {m_statusErrorLine, &m_controller->statusError()},
        {m_warningLine, &warning},
        {m_launchErrorLine, &m_launchError}};
    for (const auto &[label, text] : lines) {
        label->setText(text->value_or(QString()));
        // Visibility follows the presence of a value: a line without one is emptied and hidden,
        // and takes no room in the column.
        label->setVisible(text->has_value());
    }

    // A status that cannot be read brings up the same advice as a failed send, since both concern
    // the handoff channel. A failed export shows only its error line.
    m_recovery->setVisible(m_controller->handoffSendFailed() || m_controller->statusError().has_value());
    m_recovery->setBlocked(m_blocked || working);
    m_exportedBlock->setVisible(m_controller->exportedPath().has_value());
}

void RatingsTransferView::rebuildStatusBlock()
{
    // takeAt returns null once the layout is empty, which ends the loop. A layout item does not
    // own its widget, so both are deleted, the widget first while the item can still name it. The
    // old labels go at once, so no pointer to one may be kept across a refresh.
    while (QLayoutItem *item = m_statusLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const std::optional<RatingsHandoff::Status> &status = m_controller->handoffStatus();
    // A status can be present without a snapshot; the block is then left empty and hidden, while a
    // warning of that status still appears in its own line.
    const bool shown = status && status->snapshot;
    m_statusBlock->setVisible(shown);
    if (!shown)
        return;
    m_statusLayout->addWidget(
        textLabel(lastSentLine(*status->snapshot), QMTextStyle::callout, m_statusBlock, QFont::Medium));
    // The waiting text and the receipt lines exclude each other: one receipt is enough to replace
    // it.
    if (status->receipts.empty()) {
        QLabel *ready =
            textLabel(QStringLiteral("Ready for Lightroom. No import receipt received for this snapshot yet."),
                      QMTextStyle::callout, m_statusBlock);
        qmSetSecondary(ready);
        m_statusLayout->addWidget(ready);
    }
    for (const RatingsHandoff::Receipt &receipt : status->receipts) {
        QLabel *line = wrapping(textLabel(receiptLine(receipt), QMTextStyle::callout, m_statusBlock));
        // The catalogue's id serves as the object name, so the line of one catalogue can be found
        // among several whatever its shown text.
        line->setObjectName(QString::fromStdString(receipt.catalogueID));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_statusLayout->addWidget(line);
    }
    m_statusLayout->addWidget(secondaryCaption(
        QStringLiteral("Send again after changing ratings. Receipts describe the last reported operation in each "
                       "catalogue, not subsequent Lightroom edits or native Undo/Redo."),
        m_statusBlock));
}

// Takes seconds counted from the start of 2001 in UTC and gives date and time in the computer's
// time zone and the default locale.
QString RatingsTransferView::formattedDate(double secondsSinceReferenceDate)
{
    // 978307200 is the distance from the Unix epoch to 2001: 11323 days of 86400 seconds. An input
    // of 0 gives 978307200000 ms, midnight UTC on 1 January 2001; an input of 1.5 adds 1500 ms.
    // Parts below a millisecond are cut off by the cast.
    const qint64 ms = qint64((secondsSinceReferenceDate + double(978307200)) * 1000.0);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    const QLocale locale;
    // The locale's long date without its weekday and with the month's short
    // name: "Jun 14, 2025" in English.
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    // For US English, "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy" and then "MMM d, yyyy". The
    // second removal serves locales that put no comma after the weekday.
    dateFormat.remove(QStringLiteral("dddd, "))
        .remove(QStringLiteral("dddd "))
        .replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // Trimming drops a space left at either end of the pattern by the removals, which would
    // otherwise be printed as part of the date.
    return locale.toString(local.date(), dateFormat.trimmed()) + QStringLiteral(", ")
        + locale.toString(local.time(), QLocale::ShortFormat);
}

QString RatingsTransferView::lastSentLine(const RatingsHandoff::Snapshot &snapshot)
{
    // The count is grouped by the locale, so 1234 entries read "1,234" in English. receiptLine
    // prints its counts without grouping.
    return QStringLiteral("Last sent: ") + QLocale().toString(qlonglong(snapshot.document.entries.size()))
        + QStringLiteral(" ratings · ") + formattedDate(snapshot.document.createdAt);
}

// An import with 12 applied, 3 already matching and 1 skipped reads "Name · Last import: 12
// applied, 3 already matching, 1 skipped · date".
QString RatingsTransferView::receiptLine(const RatingsHandoff::Receipt &receipt)
{
    const QString name = QString::fromStdString(receipt.catalogueName);
    const QString date = formattedDate(receipt.completedAt);
    // Only the exact text "undo" takes this form; other operations are worded as an import. Here
    // `applied` counts the stars put back and `skipped` those left alone, and the already matching
    // count is not shown.
    if (receipt.operation == "undo")
        return name + QStringLiteral(" · Undo reported: ") + QString::number(receipt.applied)
            + QStringLiteral(" restored, ") + QString::number(receipt.skipped) + QStringLiteral(" left unchanged · ")
            + date;
    return name + QStringLiteral(" · Last import: ") + QString::number(receipt.applied) + QStringLiteral(" applied, ")
        + QString::number(receipt.alreadyMatching) + QStringLiteral(" already matching, ")
        + QString::number(receipt.skipped) + QStringLiteral(" skipped · ") + date;
}

void RatingsTransferView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Also reached when the window system shows the window again, for instance after it was
    // minimised. The controller ignores the repeated value, so messages stay and no second read
    // starts.
    m_controller->setOnScreen(true);
}

void RatingsTransferView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A spontaneous hide comes from the window system, such as minimising. The page still counts
    // as on screen then, so a running transfer is not cancelled; leaving the page inside the
    // application does cancel it.
    if (!event->spontaneous())
        m_controller->setOnScreen(false);
}

QFuture<void> RatingsTransferView::startTransfer(bool toFile)
{
    // Checked before the folder dialog, so nobody picks a folder for a transfer that would be
    // refused. The controller makes its own checks after the dialog, during which events kept
    // running.
    if (m_blocked || m_controller->working())
        return finishedFuture();
    std::optional<std::filesystem::path> destination;
    if (toFile) {
        // Without a chooser the result is the same as a dismissed dialog.
        destination = m_services.chooseExportFolder ? m_services.chooseExportFolder(this) : std::nullopt;
        // An export has to stop here without a folder: the controller takes an absent destination
        // as a send, so passing it on would write to the handoff channel instead.
        if (!destination)
            return finishedFuture();
    }
    return m_controller->startTransfer(std::move(destination));
}

void RatingsTransferView::revealSendOutcome()
{
    // What a send did is told below the button that started it; on a short
    // window it would be out of sight, so the page scrolls to it once it is
    // laid out.
    QPointer<RatingsTransferView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            QWidget *told = nullptr;
            // The error line comes first, because after a failed send the block of an earlier
            // snapshot may still be shown and would hide the news. If neither is shown, the page
            // does not scroll.
            for (QWidget *candidate : {static_cast<QWidget *>(self->m_exportErrorLine), self->m_statusBlock}) {
                if (candidate && !candidate->isHidden()) {
                    told = candidate;
                    break;
                }
            }
            QScrollArea *page = nullptr;
            // Climbs from the parent until the first scroll area; the cast yields null for other
            // widgets, which keeps the loop going. A page outside a scroll area is left where it
            // is.
            for (QWidget *up = self->parentWidget(); up && !page; up = up->parentWidget())
                page = qobject_cast<QScrollArea *>(up);
            if (!told || !page || !page->widget())
                return;
            // Lines just shown or rebuilt may not have their final positions yet. Activating the
            // layout places them now, so that the scroll goes to where the widget ends up.
            page->widget()->layout()->activate();
            // Keeps 40 pixels above and below the widget in view, and no margin at the sides.
            page->ensureWidgetVisible(told, 0, 40);
        },
        Qt::QueuedConnection);
}

void RatingsTransferView::openLightroomClassic()
{
    // The message of an earlier attempt goes first, so that a retry does not appear to have failed
    // before it has answered.
    m_launchError.reset();
    refreshControls();
    const auto application =
        m_services.launcher->applicationPath(QString::fromLatin1(LightroomLauncher::lightroomClassicBundleIdentifier));
    if (!application) {
        m_launchError = QStringLiteral(
            "Lightroom Classic was not found. Open or install it manually; cloud Lightroom cannot use this plug-in.");
        refreshControls();
        // Comes after refreshControls, which has made the line visible; the button sits far above
        // it on the page.
        qmScrollIntoView(m_launchErrorLine);
        return;
    }
    // The launcher may answer after the page has gone, so the callback keeps a guarded pointer
    // instead of `this`.
    QPointer<RatingsTransferView> self(this);
    m_services.launcher->open(*application, [self](std::optional<QString> failure) {
        // No value means the application was opened; the error was already cleared above, so there
        // is nothing to update.
        if (!self || !failure)
            return;
        self->m_launchError = QStringLiteral("Could not open Lightroom Classic: ") + *failure;
        self->refreshControls();
        qmScrollIntoView(self->m_launchErrorLine);
    });
}

void RatingsTransferView::showHandoffFolder()
{
    if (!m_services.reveal)
        return;
    // The folder is looked up at each click, not remembered, so one created by a send in the
    // meantime is found.
    m_services.reveal(m_controller->handoffFolderToShow());
}

void RatingsTransferView::revealExportedFile()
{
    // The path is tested although the button's block is hidden without one: it is an optional the
    // controller resets, and reading it while empty would be undefined.
    if (m_services.reveal && m_controller->exportedPath())
        m_services.reveal(*m_controller->exportedPath());
}

} // namespace quillmere
