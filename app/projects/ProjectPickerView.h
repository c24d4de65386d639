#pragma once

#include "projects/ProjectOpeningFlow.h"
#include "storage/StoredProject.h"

#include <QAbstractButton>
#include <QDate>
#include <QLocale>
#include <QPointer>
#include <QWidget>

#include <memory>

class QBoxLayout;
class QLabel;
class QVBoxLayout;

namespace quillmere {

class PathTextView;
class QMLinkButton;
class QMNotice;
class QMProminentButton;
class QMSymbolButton;
class QMWelcomeArtwork;
class TaskHandle;

// One recently opened shoot on the start page; clicking it reopens the shoot.
class RecentShootRow : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr qreal cornerRadius = 12;
    static constexpr int padding = 14;

    explicit RecentShootRow(const StoredProject &project, QWidget *parent = nullptr);

    const StoredProject &project() const { return m_project; }
    PathTextView *nameView() const { return m_name; }
    QLabel *lastOpenedLabel() const { return m_lastOpened; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void focusInEvent(QFocusEvent *event) override;

private:
    StoredProject m_project;
    PathTextView *m_name = nullptr;
    QLabel *m_lastOpened = nullptr;
    bool m_keyboardFocus = false;
};

// The start page: what the main window shows while no project is open and
// none is opening. It invites the photographer to open a shoot folder, lists
// the recent shoots for one-click reopening, leads to the storage manager
// and shows why the last opening failed. It keeps no state: it reads the
// shared state and acts through the opening flow or the shared state.
class ProjectPickerView : public QWidget {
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
    ~ProjectPickerView() override;

    ProjectHost &host() const { return m_app; }

    // The last path component of a folder path (the folder itself for "/").
    static QString folderName(const QString &rootPath);
    // A date in the locale's short month-name form, without the time.
    static QString abbreviatedDate(const QDate &date, const QLocale &locale = QLocale());
    static QString lastOpenedText(ReferenceTime lastOpenedAt, const QLocale &locale = QLocale());
    static QString rowToolTip(const StoredProject &project);
    static QString rowAccessibilityLabel(const StoredProject &project);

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
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeWelcomeColumn();
    QWidget *makeFeatureStrip();
    QWidget *makeFooter();
    void rebuildRightPart();
    void rebuildFailure();
    void updateEnabled();
    void refreshOnShow();

    ProjectHost &m_app;
    ProjectService::FolderChooser m_chooseFolder;
    std::shared_ptr<TaskHandle> m_refreshTask;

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
