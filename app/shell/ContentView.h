#pragma once

#include "projects/ProjectOpeningFlow.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace quillmere {

class AppState;
class PageRegistry;
class ProjectOpeningView;
class ProjectPickerView;
class ProjectWorkspaceView;

// The content of the main window. It shows the opening progress while a
// shoot opens (even over an open project), the workspace while a project is
// open, and otherwise the start page; it answers the menu's open-folder
// request and presents the storage manager as a sheet over any page. It
// keeps no state of its own: everything follows the shared state.
class ContentView : public QWidget {
    Q_OBJECT
public:
    enum class Page { start, opening, workspace };

    // `pages` gives the workspace its step pages and this view the storage
    // manager's sheet; it outlives the view.
    ContentView(AppState &appState, const PageRegistry &pages, QWidget *parent = nullptr);
    ~ContentView() override;

    AppState &appState() const { return m_app; }

    // The folder chooser every "open" here uses; by default the system's
    // folder dialog over this window. Tests answer with a folder of theirs.
    void setFolderChooser(ProjectService::FolderChooser chooser);
    ProjectService::FolderChooser folderChooser() const;

    // Which page the shared state calls for now.
    static Page pageFor(const AppState &appState);
    Page currentPage() const { return m_page; }
    QWidget *currentPageWidget() const { return m_current; }
    ProjectPickerView *pickerView() const;
    ProjectOpeningView *openingView() const;
    ProjectWorkspaceView *workspaceView() const;
    QDialog *storageManagerSheet() const { return m_storageSheet; }

    // The opening page's cancel action: only while an opening runs, it marks
    // the progress as cancelling and asks the opening job to stop.
    static void cancelOpening(AppState &appState);

    // What the main window's title should read for the page shown.
    QString windowTitleText() const;

Q_SIGNALS:
    void pageChanged(quillmere::ContentView::Page page);
    void windowTitleTextChanged(const QString &title);

private:
    void updatePage();
    void onOpenFolderRequest();
    void updateStorageSheet();

    AppState &m_app;
    const PageRegistry &m_pages;
    ProjectService::FolderChooser m_chooser;
    Page m_page = Page::start;
    QWidget *m_current = nullptr;
    QPointer<QDialog> m_storageSheet;
};

} // namespace quillmere
