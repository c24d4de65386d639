#include "shell/SettingsView.h"

#include "design/QMDivider.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSymbol.h"
#include "design/QMText.h"
#include "shell/AppState.h"
#include "shell/DisplaySettings.h"
#include "shell/ProductLinks.h"
#include "shell/SceneWindow.h"
#include "shell/SoftwareUpdateController.h"
#include "shell/UpdateSettingsState.h"
#include "shell/WindowPlacement.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quillmere {

namespace {

QLabel *footnote(const QString &text, QWidget *parent)
{
    QLabel *label = qmLabel(text, QMFont::style(QMTextStyle::caption), parent);
    label->setWordWrap(true);
    qmSetSecondary(label);
    return label;
}

QLabel *headline(const QString &text, QWidget *parent)
{
    return qmLabel(text, QMFont::style(QMTextStyle::body, QFont::DemiBold), parent);
}

// One group of a grouped form: an optional title over a rounded inset
// panel that holds the rows.
class FormSection : public QWidget {
public:
    FormSection(const QString &title, QWidget *parent) : QWidget(parent)
    {
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(6);
        if (!title.isEmpty()) {
            QLabel *heading = qmLabel(title, QMFont::style(QMTextStyle::callout, QFont::DemiBold), this);
            heading->setObjectName(QStringLiteral("sectionTitle"));
            heading->setContentsMargins(4, 0, 0, 0);
            outer->addWidget(heading);
        }
        auto *panel = new QMSurface(QMPalette::panel, 1.0, 8, this);
        panel->setOutline(QMPalette::stroke);
        m_panel = panel;
        m_rows = new QVBoxLayout(m_panel);
        m_rows->setContentsMargins(12, 10, 12, 10);
        m_rows->setSpacing(6);
        outer->addWidget(m_panel);
    }

    QVBoxLayout *rows() const { return m_rows; }

private:
    QWidget *m_panel;
    QVBoxLayout *m_rows;
};

// A labelled control on one row: the label leading, the control trailing.
QWidget *labelledRow(const QString &label, QWidget *control, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    QLabel *text = qmLabel(label, QMFont::style(QMTextStyle::body), row);
    text->setBuddy(control);
    layout->addWidget(text);
    layout->addStretch(1);
    control->setParent(row);
    layout->addWidget(control);
    return row;
}

// A tab's form, scrolling when it is taller than the window.
QWidget *scrollingForm(QWidget *form, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    form->setAutoFillBackground(false);
    scroll->setWidget(form);
    return scroll;
}

void fillTab(QWidget *tab, QWidget *content)
{
    auto *layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
}

QCheckBox *toggle(const QString &text, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    box->setFont(QMFont::style(QMTextStyle::body));
    return box;
}

// Keeps a checkbox and a boolean preference in step both ways.
template <typename Getter, typename Setter, typename Signal>
void bindToggle(QCheckBox *box, Preferences &preferences, Getter get, Setter set, Signal changed)
{
    box->setChecked((preferences.*get)());
    QObject::connect(box, &QCheckBox::toggled, box, [&preferences, set](bool on) { (preferences.*set)(on); });
    QObject::connect(&preferences, changed, box, [box](bool on) {
        const QSignalBlocker block(box);
        box->setChecked(on);
    });
}

// A link whose colour is the palette's link colour of the moment: rich text
// takes its link colour when the text is set, so an appearance switch sets
// the text again.
class LinkLabel : public QMLabel {
public:
    LinkLabel(const QString &text, const QUrl &url, QWidget *parent) : QMLabel(parent), m_text(text), m_url(url)
    {
        setTextFormat(Qt::RichText);
        relabel();
    }

protected:
    void changeEvent(QEvent *event) override
    {
        QMLabel::changeEvent(event);
        if (event->type() == QEvent::PaletteChange)
            relabel();
    }

private:
    void relabel()
    {
        setText(QStringLiteral("<a href=\"%1\" style=\"color: %2\">%3</a>")
                    .arg(m_url.toString(QUrl::FullyEncoded).toHtmlEscaped(), palette().color(QPalette::Link).name(),
                         m_text.toHtmlEscaped()));
    }

    QString m_text;
    QUrl m_url;
};

QLabel *link(const QString &text, const QUrl &url, QWidget *parent)
{
    auto *label = new LinkLabel(text, url, parent);
    label->setOpenExternalLinks(true);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setFont(QMFont::style(QMTextStyle::body));
    label->setAccessibleName(text);
    return label;
}

// Every tab draws the window's own background, whatever its content: the
// tab frame of the style would otherwise show through some of them.
void paintCanvas(QWidget *tab)
{
    tab->setAutoFillBackground(true);
    tab->setBackgroundRole(QPalette::Window);
}

} // namespace

// ---------------------------------------------------------------------------

HUDSettingsTab::HUDSettingsTab(Preferences &preferences, QWidget *parent)
    : QWidget(parent), m_choices(new DisplaySettings(preferences, this))
{
    auto *form = new QWidget;
    auto *sections = new QVBoxLayout(form);
    sections->setContentsMargins(4, 8, 12, 8);
    sections->setSpacing(14);

    // 1. Appearance
    auto *appearance = new FormSection(tr("Appearance"), form);
    m_appearance = new SettingsSegmentedControl(tr("Window appearance"), DisplaySettings::appearanceOptions());
    m_appearance->setObjectName(QStringLiteral("appearancePicker"));
    appearance->rows()->addWidget(labelledRow(tr("Window appearance"), m_appearance, appearance));
    appearance->rows()->addWidget(footnote(tr("Photographs always sit on a neutral dark background."), appearance));
    sections->addWidget(appearance);

    // 2. Loupe workspace
    auto *loupe = new FormSection(tr("Loupe workspace"), form);
    m_layout = new QComboBox;
    m_layout->setObjectName(QStringLiteral("layoutPicker"));
    m_layout->setAccessibleName(tr("Layout"));
    m_layout->addItems(DisplaySettings::layoutOptions());
    loupe->rows()->addWidget(labelledRow(tr("Layout"), m_layout, loupe));
    m_layoutFootnote = footnote({}, loupe);
    m_layoutFootnote->setObjectName(QStringLiteral("layoutFootnote"));
    loupe->rows()->addWidget(m_layoutFootnote);
    m_restore = new QPushButton(tr("Restore all Loupe controls"), loupe);
    m_restore->setObjectName(QStringLiteral("restoreLoupeControls"));
    loupe->rows()->addWidget(m_restore, 0, Qt::AlignLeft);
    sections->addWidget(loupe);

    // 3. Photo overlay, without a title
    auto *overlay = new FormSection({}, form);
    m_overlay = new SettingsSegmentedControl(tr("Photo overlay"), DisplaySettings::overlayOptions());
    m_overlay->setObjectName(QStringLiteral("overlayPicker"));
    overlay->rows()->addWidget(labelledRow(tr("Photo overlay"), m_overlay, overlay));
    m_overlayFootnote =
        footnote(tr("Keep your view clear, show just the rating, or include photograph details."), overlay);
    overlay->rows()->addWidget(m_overlayFootnote);
    m_layoutNote = footnote(tr("The current Loupe layout hides this overlay without changing its "
                               "settings. Choose Full layout to show it again."),
                            overlay);
    m_layoutNote->setObjectName(QStringLiteral("layoutNote"));
    overlay->rows()->addWidget(m_layoutNote);
    sections->addWidget(overlay);

    // 4. Photograph details
    auto *details = new FormSection(tr("Photograph details"), form);
    m_details = details;
    m_details->setObjectName(QStringLiteral("photographDetails"));
    m_showFilename = toggle(tr("Show filename"), details);
    m_showFolder = toggle(tr("Show folder / card"), details);
    m_showCaptureTime = toggle(tr("Show capture time"), details);
    details->rows()->addWidget(m_showFilename);
    details->rows()->addWidget(m_showFolder);
    details->rows()->addWidget(m_showCaptureTime);
    sections->addWidget(details);

    // 5. Overlay style
    auto *style = new FormSection(tr("Overlay style"), form);
    m_highContrast = toggle(tr("High-contrast overlay backgrounds"), style);
    style->rows()->addWidget(m_highContrast);
    style->rows()->addWidget(footnote(tr("Use solid black backgrounds instead of translucent \u2014 "
                                         "more legible on bright images."),
                                      style));
    sections->addWidget(style);
    sections->addStretch(1);

    fillTab(this, scrollingForm(form, this));

    bindToggle(m_showFilename, preferences, &Preferences::showFilename, &Preferences::setShowFilename,
               &Preferences::showFilenameChanged);
    bindToggle(m_showFolder, preferences, &Preferences::showFolder, &Preferences::setShowFolder,
               &Preferences::showFolderChanged);
    bindToggle(m_showCaptureTime, preferences, &Preferences::showCaptureTime, &Preferences::setShowCaptureTime,
               &Preferences::showCaptureTimeChanged);
    bindToggle(m_highContrast, preferences, &Preferences::highContrastOverlays, &Preferences::setHighContrastOverlays,
               &Preferences::highContrastOverlaysChanged);

    connect(m_appearance, &SettingsSegmentedControl::activated, m_choices, &DisplaySettings::chooseAppearance);
    connect(m_layout, &QComboBox::activated, m_choices, &DisplaySettings::chooseLayout);
    connect(m_overlay, &SettingsSegmentedControl::activated, m_choices, &DisplaySettings::chooseOverlay);
    connect(m_restore, &QPushButton::clicked, m_choices, &DisplaySettings::restoreLoupeControls);
    connect(m_choices, &DisplaySettings::changed, this, &HUDSettingsTab::refresh);
    refresh();
}

void HUDSettingsTab::refresh()
{
    m_appearance->setCurrentIndex(m_choices->appearanceIndex());
    {
        const QSignalBlocker block(m_layout);
        m_layout->setCurrentIndex(m_choices->layoutIndex());
    }
    m_layoutFootnote->setText(m_choices->layoutFootnote());
    m_layoutNote->setVisible(m_choices->layoutHidesOverlay());
    m_overlay->setCurrentIndex(m_choices->overlayIndex());
    // Dimmed, not reset: the toggles keep their stored values.
    m_details->setEnabled(m_choices->detailsApply());
}

// ---------------------------------------------------------------------------

FeedbackSettingsTab::FeedbackSettingsTab(Preferences &preferences, QWidget *parent) : QWidget(parent)
{
    auto *form = new QWidget;
    auto *sections = new QVBoxLayout(form);
    sections->setContentsMargins(4, 8, 12, 8);
    auto *sound = new FormSection(tr("Sound"), form);
    m_sound = toggle(tr("Play a click on rating / flag"), sound);
    sound->rows()->addWidget(m_sound);
    sound->rows()->addWidget(footnote(tr("Off by default. Uses system sounds."), sound));
    sections->addWidget(sound);
    sections->addStretch(1);
    fillTab(this, scrollingForm(form, this));
    bindToggle(m_sound, preferences, &Preferences::soundFeedbackEnabled, &Preferences::setSoundFeedbackEnabled,
               &Preferences::soundFeedbackEnabledChanged);
}

ProcessingSettingsTab::ProcessingSettingsTab(Preferences &preferences, QWidget *parent) : QWidget(parent)
{
    auto *form = new QWidget;
    auto *sections = new QVBoxLayout(form);
    sections->setContentsMargins(4, 8, 12, 8);
    auto *previews = new FormSection(tr("Preview generation"), form);
    m_preventSleep = toggle(tr("Prevent the computer from sleeping while processing"), previews);
    previews->rows()->addWidget(m_preventSleep);
    previews->rows()->addWidget(
        footnote(tr("Keep long preview sessions running when you step away from your computer."), previews));
    sections->addWidget(previews);
    sections->addStretch(1);
    fillTab(this, scrollingForm(form, this));
    bindToggle(m_preventSleep, preferences, &Preferences::preventSleepDuringPreview,
               &Preferences::setPreventSleepDuringPreview, &Preferences::preventSleepDuringPreviewChanged);
}

// ---------------------------------------------------------------------------

SoftwareUpdateSettingsTab::SoftwareUpdateSettingsTab(SoftwareUpdateController &updates, QWidget *parent)
    : QWidget(parent), m_updates(updates)
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(16);

    stack->addWidget(headline(tr("Keep Quillmere up to date"), this));
    m_where = qmLabel(tr("Updates are downloaded securely from %1. You choose when to install "
                         "them.")
                          .arg(downloadDomain()),
                      QMFont::style(QMTextStyle::body), this);
    m_where->setWordWrap(true);
    qmSetSecondary(m_where);
    stack->addWidget(m_where);

    // A build without an update feed says so plainly, instead of offering
    // controls that can only fail.
    m_notConfigured = qmLabel(tr("This build of Quillmere does not check for updates. Install newer versions "
                                 "the same way you installed this one."),
                              QMFont::style(QMTextStyle::body), this);
    m_notConfigured->setObjectName(QStringLiteral("updatesNotConfigured"));
    m_notConfigured->setWordWrap(true);
    qmSetSecondary(m_notConfigured);
    stack->addWidget(m_notConfigured);

    m_automatic = toggle(tr("Automatically check for updates"), this);
    m_automatic->setObjectName(QStringLiteral("automaticChecks"));
    stack->addWidget(m_automatic);

    m_check = new QPushButton(tr("Check for Updates\u2026"), this);
    m_check->setObjectName(QStringLiteral("checkForUpdates"));
    stack->addWidget(m_check, 0, Qt::AlignLeft);

    m_busy = qmLabel(tr("Updates will be available when the current task finishes."),
                     QMFont::style(QMTextStyle::callout), this);
    m_busy->setObjectName(QStringLiteral("busyNote"));
    m_busy->setWordWrap(true);
    qmSetSecondary(m_busy);
    stack->addWidget(m_busy);

    m_lastChecked = qmLabel({}, QMFont::style(QMTextStyle::caption), this);
    m_lastChecked->setObjectName(QStringLiteral("lastChecked"));
    qmSetSecondary(m_lastChecked);
    stack->addWidget(m_lastChecked);

    m_startupError = qmLabel({}, QMFont::style(QMTextStyle::body), this);
    m_startupError->setObjectName(QStringLiteral("startupError"));
    m_startupError->setWordWrap(true);
    qmBindColor(m_startupError, QPalette::WindowText, QMPalette::systemRed);
    stack->addWidget(m_startupError);

    m_privacy = footnote(tr("Update checks send standard connection information to the "
                            "download server. Photographs and culling decisions stay on your "
                            "computer."),
                         this);
    stack->addWidget(m_privacy);
    stack->addStretch(1);

    // The toggle writes the updater's setting; it shows the mirror, which
    // follows once the updater reports the new value.
    connect(
        m_automatic, &QCheckBox::clicked, this, [this](bool on) { m_updates.setAutomaticallyChecksForUpdates(on); });
    connect(m_check, &QPushButton::clicked, this, [this] { m_updates.checkForUpdates(); });
    for (auto signal :
         {&SoftwareUpdateController::canCheckForUpdatesChanged, &SoftwareUpdateController::workInProgressChanged,
          &SoftwareUpdateController::automaticallyChecksForUpdatesChanged})
        connect(&updates, signal, this, &SoftwareUpdateSettingsTab::refresh);
    connect(&updates, &SoftwareUpdateController::lastCheckDateChanged, this, &SoftwareUpdateSettingsTab::refresh);
    connect(&updates, &SoftwareUpdateController::startupErrorChanged, this, &SoftwareUpdateSettingsTab::refresh);
    refresh();
}

void SoftwareUpdateSettingsTab::refresh()
{
    const UpdateSettingsState state = UpdateSettingsState::of(m_updates);
    {
        const QSignalBlocker block(m_automatic);
        m_automatic->setChecked(state.automatic);
    }
    m_notConfigured->setVisible(!state.configured);
    for (QWidget *control : std::initializer_list<QWidget *>{m_where, m_automatic, m_check, m_privacy})
        control->setVisible(state.configured);
    m_check->setEnabled(state.checkEnabled);
    m_busy->setVisible(state.busyNoteShown);
    m_lastChecked->setVisible(state.lastChecked.has_value());
    m_lastChecked->setText(state.lastChecked.value_or(QString()));
    m_startupError->setVisible(state.startupError.has_value());
    m_startupError->setText(state.startupError.value_or(QString()));
}

// ---------------------------------------------------------------------------

AboutSettingsTab::AboutSettingsTab(OpenWindowAction openWindow, QWidget *parent) : QWidget(parent)
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(16);

    stack->addWidget(headline(tr("Privacy & support"), this));
    QLabel *privacy = qmLabel(tr("Culling runs locally. Diagnostics stay on this computer unless you choose to share "
                                 "them. Ratings are sent to other photo software only when you choose an export route "
                                 "in Sync."),
                              QMFont::style(QMTextStyle::callout), this);
    privacy->setWordWrap(true);
    qmSetSecondary(privacy);
    stack->addWidget(privacy);

    auto *links = new QHBoxLayout;
    links->setSpacing(20);
    m_privacy = link(tr("Privacy policy"), privacyPolicyURL(), this);
    m_privacy->setObjectName(QStringLiteral("privacyPolicyLink"));
    m_support = link(tr("Contact support"), supportURL(), this);
    m_support->setObjectName(QStringLiteral("supportLink"));
    links->addWidget(m_privacy, 0, Qt::AlignVCenter);
    links->addWidget(m_support, 0, Qt::AlignVCenter);
    links->addStretch(1);
    stack->addLayout(links);

    stack->addWidget(qmDivider(this));

    stack->addWidget(headline(tr("Made possible by open source"), this));
    QLabel *open = qmLabel(tr("Read the licences and acknowledgements for the components included "
                              "in this edition."),
                           QMFont::style(QMTextStyle::body), this);
    open->setWordWrap(true);
    stack->addWidget(open);

    m_notices = new QPushButton(tr("Third-Party Notices\u2026"), this);
    m_notices->setObjectName(QStringLiteral("thirdPartyNotices"));
    stack->addWidget(m_notices, 0, Qt::AlignLeft);
    stack->addStretch(1);

    connect(m_notices, &QPushButton::clicked, this, [openWindow = std::move(openWindow)] {
        if (openWindow)
            openWindow(QString::fromLatin1(SceneWindow::thirdPartyNotices));
    });
}

// ---------------------------------------------------------------------------

namespace {
QPointer<SettingsView> &sharedSettings()
{
    static QPointer<SettingsView> window;
    return window;
}
} // namespace

SettingsView::SettingsView(Preferences &preferences, SoftwareUpdateController &updates, OpenWindowAction openWindow,
                           QWidget *parent)
    : QMCanvas(parent)
{
    setObjectName(QStringLiteral("SettingsView"));
    setFixedSize(contentSize);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(inset, inset, inset, inset);
    m_tabs = new QTabWidget(this);
    m_tabs->setDocumentMode(false);
    layout->addWidget(m_tabs);

    m_display = new HUDSettingsTab(preferences);
    m_feedback = new FeedbackSettingsTab(preferences);
    m_processing = new ProcessingSettingsTab(preferences);
    m_updatesTab = new SoftwareUpdateSettingsTab(updates);
    m_about = new AboutSettingsTab(std::move(openWindow));
    for (QWidget *tab :
         {static_cast<QWidget *>(m_display), static_cast<QWidget *>(m_feedback), static_cast<QWidget *>(m_processing),
          static_cast<QWidget *>(m_updatesTab), static_cast<QWidget *>(m_about)})
        paintCanvas(tab);

    const auto icon = [this](const char *symbol) {
        const QPixmap pixmap =
            qmSymbolPixmap(QString::fromLatin1(symbol), 16, QMPalette::primaryText.resolve(this), devicePixelRatioF());
        return QIcon(pixmap);
    };
    m_tabs->addTab(m_display, icon("rectangle.on.rectangle"), tr("Display"));
    m_tabs->addTab(m_feedback, icon("speaker.wave.2"), tr("Feedback"));
    m_tabs->addTab(m_processing, icon("wand.and.rays"), tr("Processing"));
    m_tabs->addTab(m_updatesTab, icon("arrow.triangle.2.circlepath"), tr("Updates"));
    m_tabs->addTab(m_about, icon("info.circle"), tr("About"));
}

SettingsView *SettingsView::sharedWindow()
{
    return sharedSettings();
}

SettingsView *SettingsView::showWindow(SoftwareUpdateController &updates, OpenWindowAction openWindow,
                                       Preferences *preferences)
{
    QPointer<SettingsView> &window = sharedSettings();
    if (!window) {
        if (!openWindow)
            openWindow = [](const QString &identifier) { SceneWindow::open(identifier); };
        window = new SettingsView(preferences ? *preferences : Preferences::shared(), updates, std::move(openWindow));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(tr("Settings"));
        placeOnMainWindowScreen(window, window->sizeHint());
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace quillmere
