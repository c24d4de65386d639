#pragma once

#include "design/QMCanvas.h"
#include "preferences/Preferences.h"
#include "shell/SettingsSegmentedControl.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;

namespace quillmere {

class DisplaySettings;
class SoftwareUpdateController;

// Opens a window by its scene identifier ("third-party-notices").
using OpenWindowAction = std::function<void(const QString &identifier)>;

// The Display tab: appearance, loupe layout, photo overlay and its details.
class HUDSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit HUDSettingsTab(Preferences &preferences, QWidget *parent = nullptr);

    SettingsSegmentedControl *appearancePicker() const { return m_appearance; }
    QComboBox *layoutPicker() const { return m_layout; }
    QLabel *layoutFootnote() const { return m_layoutFootnote; }
    QPushButton *restoreButton() const { return m_restore; }
    SettingsSegmentedControl *overlayPicker() const { return m_overlay; }
    QLabel *overlayFootnote() const { return m_overlayFootnote; }
    QLabel *layoutNote() const { return m_layoutNote; }
    QWidget *detailsSection() const { return m_details; }
    QCheckBox *showFilenameToggle() const { return m_showFilename; }
    QCheckBox *showFolderToggle() const { return m_showFolder; }
    QCheckBox *showCaptureTimeToggle() const { return m_showCaptureTime; }
    QCheckBox *highContrastToggle() const { return m_highContrast; }

private:
    void refresh();

    DisplaySettings *m_choices;
    SettingsSegmentedControl *m_appearance;
    QComboBox *m_layout;
    QLabel *m_layoutFootnote;
    QPushButton *m_restore;
    SettingsSegmentedControl *m_overlay;
    QLabel *m_overlayFootnote;
    QLabel *m_layoutNote;
    QWidget *m_details;
    QCheckBox *m_showFilename;
    QCheckBox *m_showFolder;
    QCheckBox *m_showCaptureTime;
    QCheckBox *m_highContrast;
};

// The Feedback tab: the rating and flag click.
class FeedbackSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit FeedbackSettingsTab(Preferences &preferences, QWidget *parent = nullptr);
    QCheckBox *soundToggle() const { return m_sound; }

private:
    QCheckBox *m_sound;
};

// The Processing tab: keeping the computer awake during preview runs.
class ProcessingSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit ProcessingSettingsTab(Preferences &preferences, QWidget *parent = nullptr);
    QCheckBox *preventSleepToggle() const { return m_preventSleep; }

private:
    QCheckBox *m_preventSleep;
};

// The Updates tab, over the update controller.
class SoftwareUpdateSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit SoftwareUpdateSettingsTab(SoftwareUpdateController &updates, QWidget *parent = nullptr);

    QCheckBox *automaticToggle() const { return m_automatic; }
    QPushButton *checkButton() const { return m_check; }
    QLabel *busyLabel() const { return m_busy; }
    QLabel *lastCheckedLabel() const { return m_lastChecked; }
    QLabel *startupErrorLabel() const { return m_startupError; }
    // Shown instead of the controls when this build has no update feed.
    QLabel *notConfiguredLabel() const { return m_notConfigured; }

private:
    void refresh();

    SoftwareUpdateController &m_updates;
    QCheckBox *m_automatic;
    QPushButton *m_check;
    QLabel *m_busy;
    QLabel *m_lastChecked;
    QLabel *m_startupError;
    QLabel *m_where;
    QLabel *m_privacy;
    QLabel *m_notConfigured;
};

// The About tab: privacy, support and the licence notices.
class AboutSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit AboutSettingsTab(OpenWindowAction openWindow, QWidget *parent = nullptr);
    QLabel *privacyLink() const { return m_privacy; }
    QLabel *supportLink() const { return m_support; }
    QPushButton *noticesButton() const { return m_notices; }

private:
    QLabel *m_privacy;
    QLabel *m_support;
    QPushButton *m_notices;
};

// The settings window's content: five tabs on the canvas, in a fixed
// 540 x 450 area. Every control writes its preference the moment it
// changes; there is nothing to apply or cancel.
class SettingsView : public QMCanvas {
    Q_OBJECT
public:
    static constexpr QSize contentSize{540, 450};
    static constexpr int inset = 20;

    SettingsView(Preferences &preferences, SoftwareUpdateController &updates, OpenWindowAction openWindow,
                 QWidget *parent = nullptr);

    QTabWidget *tabs() const { return m_tabs; }
    HUDSettingsTab *displayTab() const { return m_display; }
    FeedbackSettingsTab *feedbackTab() const { return m_feedback; }
    ProcessingSettingsTab *processingTab() const { return m_processing; }
    SoftwareUpdateSettingsTab *updatesTab() const { return m_updatesTab; }
    AboutSettingsTab *aboutTab() const { return m_about; }

    // The one settings window, over the shared preferences unless others are
    // given: created on first use, brought forward afterwards. `openWindow`
    // opens the windows the About tab names; without one it opens the
    // licence notices itself.
    static SettingsView *showWindow(SoftwareUpdateController &updates, OpenWindowAction openWindow = {},
                                    Preferences *preferences = nullptr);
    static SettingsView *sharedWindow();

private:
    QTabWidget *m_tabs;
    HUDSettingsTab *m_display;
    FeedbackSettingsTab *m_feedback;
    ProcessingSettingsTab *m_processing;
    SoftwareUpdateSettingsTab *m_updatesTab;
    AboutSettingsTab *m_about;
};

} // namespace quillmere
