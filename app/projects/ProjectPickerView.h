#pragma once

#include "design/QMCanvas.h"
#include "projects/ProjectOpeningFlow.h"
#include "projects/RecentShootRow.h"

#include <QWidget>

class QBoxLayout;
class QLabel;
class QVBoxLayout;

namespace quillmere {

class ProjectPickerModel;
class QMLinkButton;
class QMNotice;
class QMProminentButton;
class QMSymbolButton;
class QMWelcomeArtwork;

// The start page: what the main window shows while no project is open and
// none is opening. It invites the photographer to open a shoot folder, lists
// the recent shoots for one-click reopening, leads to the storage manager
// and shows why the last opening failed. It keeps no state: it reads the
// shared state and acts through its model, which calls the opening flow or
// the shared state.
class ProjectPickerView : public QMCanvas {
    Q_OBJECT
public:
    static constexpr int welcomeColumnWidth = 450;
    static constexpr int recentPanelWidth = 410;
    static constexpr int heroSpacing = 56;
    static constexpr int heroMaximumWidth = 1000;
    static constexpr int failureMaximumHeight = 140;
    static constexpr int recentListMaximumHeight = 350;
    static constexpr int spacingWithFailure = 14;
    static constexpr int spacingWithoutFailure = 24;

    ProjectPickerView(ProjectHost &host, ProjectService::FolderChooser chooseFolder, QWidget *parent = nullptr);

    ProjectHost &host() const { return m_app; }

    // Parts, for the root view's tests.
    QMProminentButton *openButton() const { return m_open; }
    QMLinkButton *storageLink() const { return m_storage; }
    // Null while the artwork is shown.
    QWidget *recentPanel() const { return m_recentPanel; }
    QMSymbolButton *refreshButton() const { return m_refresh; }
    QLabel *recentErrorLabel() const { return m_recentError; }
    QList<RecentShootRow *> recentRows() const;
    // Null while the recent panel is shown.
    QMWelcomeArtwork *artwork() const { return m_artwork; }
    // Null while there is no failure to show.
    QMNotice *failureNotice() const { return m_failure; }
    // The cleanup's failure that outlived its page, while one is shown.
    QMNotice *cleanupFailureNotice() const { return m_cleanupFailure; }
    QVBoxLayout *welcomeLayout() const { return m_welcome; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeWelcomeColumn();
    QWidget *makeFeatureStrip();
    QWidget *makeFooter();
    void rebuildRightPart();
    void rebuildFailure();
    void updateEnabled();

    ProjectHost &m_app;
    ProjectPickerModel *m_model;

    QBoxLayout *m_hero = nullptr;
    QVBoxLayout *m_welcome = nullptr;
    QMProminentButton *m_open = nullptr;
    QMLinkButton *m_storage = nullptr;
    QWidget *m_failureArea = nullptr;
    QMNotice *m_failure = nullptr;
    QMNotice *m_cleanupFailure = nullptr;
    QWidget *m_right = nullptr;
    QWidget *m_recentPanel = nullptr;
    QMSymbolButton *m_refresh = nullptr;
    QLabel *m_recentError = nullptr;
    QWidget *m_rowsHolder = nullptr;
    QMWelcomeArtwork *m_artwork = nullptr;
};

} // namespace quillmere
