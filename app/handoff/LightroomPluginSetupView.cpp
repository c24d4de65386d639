/*
 * Lays out a scrolling page of three setup steps above a fixed footer and keeps its widgets in
 * line with an installer object. Showing the page or pressing a button starts the installer's
 * prepare, and the installer's changed signal runs refresh, which alone derives texts, visibility
 * and enabled state from the installer and from the copied, shown-path and launch-error members.
 * The three build methods must run before the first refresh, because it uses the widgets they
 * create. File manager, clipboard, browser and launcher are reached through the services struct,
 * so each can be swapped without touching the page.
 */
#include "handoff/LightroomPluginSetupView.h"

#include "design/ActivityIndicatorView.h"
#include "design/QMButtons.h"
#include "design/QMDivider.h"
#include "design/QMNotice.h"
#include "design/QMPage.h"
#include "design/QMPageHeader.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMText.h"
#include "platform/FileRevealer.h"
#include "platform/LightroomLauncher.h"
#include "platform/PathConversion.h"
#include "quillmere/BuildInfo.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <sys/stat.h>

namespace quillmere {

namespace {

// The vertical policy Minimum treats the size hint as a lower bound, so a wrapped text is not
// squeezed below the height its lines ask for when the column gets tight.
QLabel *text(const QString &content, QMTextStyle style, QWidget *parent, QFont::Weight weight = QFont::Normal)
{
    QLabel *label = qmLabel(content, QMFont::style(style, weight), parent);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

QLabel *secondary(const QString &content, QMTextStyle style, QWidget *parent)
{
    QLabel *label = text(content, style, parent);
    qmSetSecondary(label);
    return label;
}

// Starts empty because refresh supplies the words later. The text can be selected with the mouse
// so that a user can copy an error message out of the window.
QLabel *red(QMTextStyle style, QWidget *parent)
{
    QLabel *label = text({}, style, parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    qmBindColor(label, QPalette::WindowText, QMPalette::systemRed);
    return label;
}

// The layout has no parent yet. The caller must add it to another layout or set it on a widget,
// which then owns it; the zero margins keep its buttons flush with the labels above.
QHBoxLayout *row()
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

QString displayed(const std::filesystem::path &path)
{
    return qPath(path);
}

// Returns true only when the clipboard hands back the same text, since setText itself reports
// nothing. The caller uses the answer to decide whether the button may claim that the path was
// copied.
bool copyToClipboard(const QString &content)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    // Without this, an equal text left on the clipboard by an earlier copy would pass the
    // comparison below even if the new one had not been taken.
    clipboard->clear();
    clipboard->setText(content);
    return clipboard->text() == content;
}

} // namespace

LightroomPluginSetupServices LightroomPluginSetupServices::defaults()
{
    LightroomPluginSetupServices services;
    services.launcher = &LightroomLauncher::system();
    services.reveal = revealInFileManager;
    services.copyText = copyToClipboard;
    // The result of openUrl is dropped: openLink returns nothing, so a browser that fails to open
    // is not reported in the window.
    services.openLink = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    return services;
}

// The view is built without a parent, which makes it a top-level window, and nothing here ties its
// lifetime to another object. The caller has to show it and to see to its deletion.
LightroomPluginSetupView *LightroomPluginSetupView::makeWindow()
{
    auto *window = new LightroomPluginSetupView;
    window->setWindowTitle(tr("Install Lightroom Plug-in"));
    window->resize(defaultWindowSize);
    return window;
}

LightroomPluginSetupView::LightroomPluginSetupView(std::optional<std::filesystem::path> sourcePath,
                                                   std::optional<std::filesystem::path> applicationSupport,
                                                   LightroomPluginSetupServices services, QWidget *parent)
    : QMCanvas(parent),
      m_installer(new LightroomPluginInstaller(std::move(sourcePath), std::move(applicationSupport), this)),
      m_services(std::move(services))
{
    // A caller may fill in only some services. The launcher is used later without a null check, so
    // it is completed here, while the function members are tested at the point of use.
    if (!m_services.launcher)
        m_services.launcher = &LightroomLauncher::system();
    setMinimumSize(minimumContentSize);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *scroll = new QScrollArea(this);
    // The content follows the width of the viewport, so long texts wrap instead of running past
    // the edge. This matters because the horizontal scroll bar is switched off below.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Created without a parent on purpose: setWidget below hands the content to the scroll area,
    // which then owns it.
    auto *content = new QMCanvas;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);
    column->addWidget(new QMPageHeader(
        QStringLiteral("Optional companion / Lightroom Classic"), QStringLiteral("Your stars. Right where you edit."),
        QStringLiteral("Install Quillmere Ratings without a download or a trip to GitHub. Finish setup once in "
                       "Lightroom, then transfer just the stars."),
        content));
    column->addWidget(buildStepOne(content));
    column->addWidget(buildStepTwo(content));
    column->addWidget(buildStepThree(content));
    m_guideLink = new QMLinkButton(QStringLiteral("Advanced / manual installation guide ↗"), content);
    m_guideLink->setFont(QMFont::style(QMTextStyle::caption));
    m_guideLink->setObjectName(QStringLiteral("guideLink"));
    // The address is read from the build information at click time, and the click does nothing
    // when no openLink function was supplied.
    connect(m_guideLink, &QPushButton::clicked, this, [this] {
        if (m_services.openLink)
            m_services.openLink(QUrl(QString::fromUtf8(buildinfo::pluginGuideURL)));
    });
    column->addWidget(m_guideLink, 0, Qt::AlignLeft);
    // Takes up the spare height in a tall window, so the panels stay together at the top.
    column->addStretch(1);
    scroll->setWidget(content);
    // The stretch factor gives all extra height to the scroll area. The footer added after it
    // keeps its own height and stays in sight while the steps scroll.
    root->addWidget(scroll, 1);

    root->addWidget(qmDivider(this));
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(16, 16, 16, 16);
    footer->addWidget(
        secondary(QStringLiteral("Lightroom Classic · optional · ratings only"), QMTextStyle::caption, this), 1,
        Qt::AlignVCenter);
    m_doneButton = new QPushButton(QStringLiteral("Done"), this);
    m_doneButton->setObjectName(QStringLiteral("doneButton"));
    // Qt itself ties Return to a default button only inside a QDialog, so keyPressEvent below does
    // the clicking for this page.
    m_doneButton->setDefault(true);
    m_doneButton->setAutoDefault(true);
    // Goes through window() so that the top-level window closes even when this view is embedded as
    // a child of another widget.
    connect(m_doneButton, &QPushButton::clicked, this, [this] { window()->close(); });
    footer->addWidget(m_doneButton, 0, Qt::AlignVCenter);
    root->addLayout(footer);

    connect(m_installer, &LightroomPluginInstaller::changed, this, &LightroomPluginSetupView::refresh);
    // The blocks for ready, progress and error have all just been created visible. This first pass
    // hides those that do not apply before the page is shown.
    refresh();
}

// Creates the widgets for every state of the preparation at once: the install button, the ready
// block, the progress row and the error block. Nothing is added or removed afterwards; refresh
// only toggles and fills them, each by its own condition, so an error can stand beside the install
// button.
QWidget *LightroomPluginSetupView::buildStepOne(QWidget *parent)
{
    auto *panel = new QWidget(parent);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new QMSectionTitle(QStringLiteral("1. Prepare the plug-in files"),
                                         QStringLiteral("A copy is saved in your user data folder, outside the app "
                                                        "and your photo folders. Existing versions are kept "
                                                        "untouched."),
                                         panel));

    m_installButton =
        new QMProminentButton(QStringLiteral("square.and.arrow.down"), QStringLiteral("Install Plug-in Files"), panel);
    m_installButton->setObjectName(QStringLiteral("installButton"));
    connect(m_installButton, &QPushButton::clicked, this, &LightroomPluginSetupView::install);
    column->addWidget(m_installButton, 0, Qt::AlignLeft);

    // One container for notice, path and buttons, so that refresh can show or hide them together
    // with a single call.
    m_readyBlock = new QWidget(panel);
    auto *ready = new QVBoxLayout(m_readyBlock);
    ready->setContentsMargins(0, 0, 0, 0);
    ready->setSpacing(12);
    ready->addWidget(new QMNotice(QStringLiteral("Files ready — finish in Lightroom below"),
                                  QStringLiteral("Quillmere cannot confirm whether Lightroom has registered or "
                                                 "enabled this copy."),
                                  QStringLiteral("checkmark.shield"), QMPalette::accent, m_readyBlock));
    m_pathLabel = qmLabel({}, QMFont::monospaced(QMFont::captionSize), m_readyBlock);
    m_pathLabel->setObjectName(QStringLiteral("preparedPath"));
    m_pathLabel->setWordWrap(true);
    m_pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    qmSetSecondary(m_pathLabel);
    ready->addWidget(m_pathLabel);
    auto *readyButtons = row();
    m_revealButton = new QPushButton(QStringLiteral("Show Plug-in in file manager"), m_readyBlock);
    m_revealButton->setObjectName(QStringLiteral("revealButton"));
    // The path is read when the button is clicked and not captured when it is connected, since
    // each preparation may change it. The check keeps the dereference valid if the path has gone
    // in the meantime.
    connect(m_revealButton, &QPushButton::clicked, this, [this] {
        if (m_installer->preparedPath())
            revealPreparedPlugin(*m_installer->preparedPath());
    });
    m_copyButton = new QPushButton(QStringLiteral("Copy Folder Path"), m_readyBlock);
    m_copyButton->setObjectName(QStringLiteral("copyButton"));
    connect(m_copyButton, &QPushButton::clicked, this, [this] {
        if (m_installer->preparedPath())
            copyFolderPath(*m_installer->preparedPath());
    });
    readyButtons->addWidget(m_revealButton);
    readyButtons->addWidget(m_copyButton);
    readyButtons->addStretch(1);
    ready->addLayout(readyButtons);
    column->addWidget(m_readyBlock);

    m_progressRow = new QWidget(panel);
    auto *progress = row();
    // Setting the layout on the widget gives it an owner; row() returns it without one.
    m_progressRow->setLayout(progress);
    m_progress = new ActivityIndicatorView(14, m_progressRow);
    progress->addWidget(m_progress, 0, Qt::AlignVCenter);
    progress->addWidget(text(QStringLiteral("Checking plug-in files…"), QMTextStyle::caption, m_progressRow), 1,
                        Qt::AlignVCenter);
    column->addWidget(m_progressRow);

    m_errorBlock = new QWidget(panel);
    auto *error = new QVBoxLayout(m_errorBlock);
    error->setContentsMargins(0, 0, 0, 0);
    error->setSpacing(12);
    m_errorLabel = red(QMTextStyle::callout, m_errorBlock);
    m_errorLabel->setObjectName(QStringLiteral("errorLine"));
    error->addWidget(m_errorLabel);
    auto *errorButtons = row();
    m_checkAgainButton = new QPushButton(QStringLiteral("Check Again"), m_errorBlock);
    m_checkAgainButton->setObjectName(QStringLiteral("checkAgainButton"));
    connect(m_checkAgainButton, &QPushButton::clicked, this, &LightroomPluginSetupView::checkAgain);
    m_showFolderButton = new QPushButton(QStringLiteral("Show installation folder"), m_errorBlock);
    m_showFolderButton->setObjectName(QStringLiteral("showFolderButton"));
    connect(m_showFolderButton, &QPushButton::clicked, this, &LightroomPluginSetupView::revealInstallationFolder);
    errorButtons->addWidget(m_checkAgainButton);
    errorButtons->addWidget(m_showFolderButton);
    errorButtons->addStretch(1);
    error->addLayout(errorButtons);
    column->addWidget(m_errorBlock);
    return qmPanel(panel, parent);
}

// Only the open button and the launch error line are kept as members, because they are the only
// parts of this step that change after construction.
QWidget *LightroomPluginSetupView::buildStepTwo(QWidget *parent)
{
    auto *panel = new QWidget(parent);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new QMSectionTitle(QStringLiteral("2. Add it in Lightroom Classic"), std::nullopt, panel));
    column->addWidget(text(QStringLiteral("Open Lightroom Classic → File → Plug-in Manager… → Add."),
                           QMTextStyle::callout, panel, QFont::Medium));
    column->addWidget(secondary(
        QStringLiteral("Click Copy Folder Path above. In Lightroom’s file chooser, paste the path into its "
                       "location field, press Return, then select Quillmere.lrplugin and click Add Plug-in. Enable "
                       "it if needed and click Done."),
        QMTextStyle::callout, panel));
    m_openLightroomButton = new QPushButton(QStringLiteral("Open Lightroom Classic"), panel);
    m_openLightroomButton->setObjectName(QStringLiteral("openLightroomButton"));
    // Keeps this button from becoming the automatic default, a role the footer gives to Done.
    m_openLightroomButton->setAutoDefault(false);
    connect(m_openLightroomButton, &QPushButton::clicked, this, &LightroomPluginSetupView::openLightroomClassic);
    column->addWidget(m_openLightroomButton, 0, Qt::AlignLeft);
    m_launchErrorLabel = red(QMTextStyle::caption, panel);
    m_launchErrorLabel->setObjectName(QStringLiteral("launchErrorLine"));
    m_launchErrorLabel->hide();
    column->addWidget(m_launchErrorLabel);
    column->addWidget(secondary(
        QStringLiteral("Already using an older copy? Finish any active import first. Remove its entry in Lightroom’s "
                       "Plug-in Manager, then add the new path above. Setup never replaces or deletes your old "
                       "plug-in files."),
        QMTextStyle::caption, panel));
    return qmPanel(panel, parent);
}

// Fixed text throughout. No widget from this step is kept, so refresh has nothing to update here
// and a change of wording needs no other edit.
QWidget *LightroomPluginSetupView::buildStepThree(QWidget *parent)
{
    auto *panel = new QWidget(parent);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new QMSectionTitle(QStringLiteral("3. Transfer your ratings"), std::nullopt, panel));
    column->addWidget(secondary(
        QStringLiteral("In Quillmere’s Sync screen, choose Send Ratings to Lightroom. Then in Lightroom: File → "
                       "Plug-in Extras → Get Quillmere Ratings…. The plug-in finds the shoot automatically; review "
                       "the changes and click Apply Stars. Version 0.3 or newer is required—update an older "
                       "registered copy using step 2 above."),
        QMTextStyle::callout, panel));
    column->addWidget(secondary(
        QStringLiteral("No Save XMP sidecars or Read Metadata command is needed for this route. Pick/reject flags, "
                       "keywords and Develop settings are not imported. Background syncing is not enabled."),
        QMTextStyle::caption, panel));
    column->addWidget(new QMNotice(QStringLiteral("Back up before your first transfer"),
                                   QStringLiteral("Use a disposable catalogue for your first test if you can. "
                                                  "Lightroom’s own automatic XMP-writing preference still applies to "
                                                  "rating changes."),
                                   QStringLiteral("exclamationmark.triangle"), QMPalette::systemOrange, panel));
    return qmPanel(panel, parent);
}

// Spontaneous show events come from the window system, for instance when a minimised window is
// restored, and they start no new check. Only a show made by the program does.
void LightroomPluginSetupView::showEvent(QShowEvent *event)
{
    QMCanvas::showEvent(event);
    // Each time the content comes on screen it only looks; nothing is
    // written until the user asks.
    if (!event->spontaneous())
        m_preparation = m_installer->prepare(false);
}

// Plain Return clicks Done. With a modifier such as Shift held, the key goes to the base class
// instead.
void LightroomPluginSetupView::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        if (m_doneButton->isEnabled())
            m_doneButton->click();
        // Accepted even when Done is disabled during a preparation, so that the key does nothing
        // then, rather than passing on to a parent widget.
        event->accept();
        return;
    }
    QMCanvas::keyPressEvent(event);
}

// The argument true is the permission to write; the other two callers of prepare pass false. The
// stored future is simply replaced by the newest one, which does not cancel the work behind the
// old one.
void LightroomPluginSetupView::install()
{
    m_preparation = m_installer->prepare(true);
}

// Repeats the look taken when the page is shown, for use after the user has moved a folder aside.
// The button is disabled while the installer works, so clicks cannot pile up.
void LightroomPluginSetupView::checkAgain()
{
    m_preparation = m_installer->prepare(false);
}

// Safe to repeat, as it recomputes every widget from current state. The installer announces its
// own changes, but m_copiedPath and m_launchError have no signal, so code that sets them must call
// this afterwards.
void LightroomPluginSetupView::refresh()
{
    const LightroomPluginInstaller &installer = *m_installer;
    // The note that a path was copied belongs to one path only. If path A was copied and the
    // installer then reports path B, or none, the flag falls back to false and the button reads
    // Copy Folder Path again.
    if (installer.preparedPath() != m_shownPath) {
        m_shownPath = installer.preparedPath();
        m_copiedPath = false;
    }
    const bool ready = installer.preparedPath().has_value();
    m_installButton->setVisible(!ready);
    // Needs both an idle installer and a known package ID. Until an ID is reported the button may
    // be visible but cannot be pressed.
    m_installButton->setEnabled(!installer.isWorking() && installer.packageID().has_value());
    m_readyBlock->setVisible(ready);
    if (ready)
        m_pathLabel->setText(displayed(*installer.preparedPath()));
    m_copyButton->setText(m_copiedPath ? QStringLiteral("Folder path copied") : QStringLiteral("Copy Folder Path"));
    m_progressRow->setVisible(installer.isWorking());
    m_errorBlock->setVisible(installer.error().has_value());
    // Also clears the label when there is no error, so an old message cannot reappear when the
    // block is next shown.
    m_errorLabel->setText(installer.error().value_or(QString()));
    m_checkAgainButton->setEnabled(!installer.isWorking());
    // Disabling Done also switches off the Return key, because keyPressEvent asks the button
    // first.
    m_doneButton->setEnabled(!installer.isWorking());
    m_launchErrorLabel->setVisible(m_launchError.has_value());
    m_launchErrorLabel->setText(m_launchError.value_or(QString()));
}

void LightroomPluginSetupView::revealPreparedPlugin(const std::filesystem::path &plugin)
{
    if (m_services.reveal)
        m_services.reveal(plugin);
}

// Copies the parent, not the plug-in itself: for /a/b/Quillmere.lrplugin the clipboard receives
// /a/b. Pasted into Lightroom's file chooser, that leads to the folder in which the plug-in can be
// selected, as step two describes. If the clipboard refuses or no copy function is set, the flag
// stays false and the caption does not change.
void LightroomPluginSetupView::copyFolderPath(const std::filesystem::path &plugin)
{
    const std::filesystem::path folder = plugin.parent_path();
    m_copiedPath = m_services.copyText && m_services.copyText(displayed(folder));
    refresh();
}

// The plug-ins folder may not exist before a first installation, so the application support folder
// is shown in its place.
void LightroomPluginSetupView::revealInstallationFolder()
{
    const std::filesystem::path plugins = LightroomPluginInstaller::pluginsFolder(m_installer->applicationSupport());
    struct stat status {};
    // A failure of any kind counts as absent, not just a missing folder. The call follows links,
    // so a link to an existing folder counts as present.
    const bool exists = ::stat(plugins.c_str(), &status) == 0;
    if (m_services.reveal)
        m_services.reveal(exists ? plugins : m_installer->applicationSupport());
}

void LightroomPluginSetupView::openLightroomClassic()
{
    // Removes the message of an earlier attempt at once, so it is not mistaken for the outcome of
    // this one.
    m_launchError.reset();
    refresh();
    const std::optional<std::filesystem::path> application =
        m_services.launcher->applicationPath(QString::fromLatin1(LightroomLauncher::lightroomClassicBundleIdentifier));
    if (!application) {
        m_launchError =
            QStringLiteral("Lightroom Classic wasn’t found on this computer. Install or open it manually, then "
                           "follow the steps above. Cloud Lightroom does not support this plug-in.");
        // Must come before the scrolling: refresh makes the label visible and gives it its text,
        // and a hidden label has no useful place to scroll to.
        refresh();
        qmScrollIntoView(m_launchErrorLabel);
        return;
    }
    // The launcher may answer after the window has been closed and deleted. The guarded pointer
    // turns null then, whereas a captured this would dangle.
    QPointer<LightroomPluginSetupView> self(this);
    m_services.launcher->open(*application, [self](std::optional<QString> failure) {
        // Success is silent: the error line was already cleared before the launch, so only a
        // failure needs work here.
        if (!self || !failure)
            return;
        self->m_launchError = QStringLiteral("Could not open Lightroom Classic: ") + *failure;
        self->refresh();
        qmScrollIntoView(self->m_launchErrorLabel);
    });
}

} // namespace quillmere
