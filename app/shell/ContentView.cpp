/*
 * Keeps one page widget in the layout and swaps it to match AppState. Signals about the opening or
 * the project lead to updatePage, which asks pageFor what is wanted, then refreshes the current
 * page or replaces it and announces the new one. The open-folder request and the storage sheet run
 * beside this, each driven by a flag in AppState that this code lowers again. Lowering a flag can
 * re-enter the slot that handles it, so members are settled before the flag is touched.
 */
#include "shell/ContentView.h"

#include "design/QMPalette.h"
#include "projects/OpenFolderDialog.h"
#include "projects/ProjectOpeningView.h"
#include "projects/ProjectPickerView.h"
#include "shell/AppState.h"
#include "shell/PageRegistry.h"
#include "shell/ProjectWorkspaceView.h"
#include "storage/StorageManagerView.h"

#include <QTimer>
#include <QVBoxLayout>

namespace quillmere {

ContentView::ContentView(AppState &appState, const PageRegistry &pages, QWidget *parent)
    : QWidget(parent), m_app(appState), m_pages(pages)
{
    setObjectName(QStringLiteral("ContentView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Every collapsible section on the pages is a QMDisclosureGroup, which
    // draws in the design system's disclosure style by construction.

    updatePage();
    connect(&m_app, &AppState::projectOpeningChanged, this, &ContentView::updatePage);
    connect(&m_app, &AppState::projectChanged, this, &ContentView::updatePage);
    connect(&m_app, &AppState::requestOpenFolderChanged, this, &ContentView::onOpenFolderRequest);
    connect(&m_app, &AppState::showStorageManagerChanged, this, &ContentView::updateStorageSheet);
    // A sheet asked for before this view existed is presented once it is
    // on screen.
    if (m_app.showStorageManager())
        QTimer::singleShot(0, this, &ContentView::updateStorageSheet);
}

ContentView::~ContentView()
{
    // The sheet's parent is window(), which may outlive this view, so the sheet has to be disposed
    // of here.
    if (m_storageSheet)
        m_storageSheet->deleteLater();
}

void ContentView::setFolderChooser(ProjectService::FolderChooser chooser)
{
    m_chooser = std::move(chooser);
    // The start page captured the chooser it was built with.
    if (m_page == Page::start && m_current) {
        // Clearing m_current makes updatePage build a page although the wanted one is still start;
        // otherwise its early return would keep the page with the old chooser.
        m_current->deleteLater();
        layout()->removeWidget(m_current);
        m_current = nullptr;
        updatePage();
    }
}

ProjectService::FolderChooser ContentView::folderChooser() const
{
    if (m_chooser)
        return m_chooser;
    // The returned function can outlive the view. The guarded pointer then reads null and the
    // dialog opens without a parent window.
    QPointer<const ContentView> self(this);
    return [self]() -> std::optional<std::filesystem::path> {
        return runOpenFolderDialog(self ? self->window() : nullptr);
    };
}

ContentView::Page ContentView::pageFor(const AppState &appState)
{
    // The opening is tested first, so opening shoot B while A is still open gives the opening
    // page, not the workspace.
    if (appState.projectOpening())
        return Page::opening;
    if (appState.hasOpenProject())
        return Page::workspace;
    return Page::start;
}

ProjectPickerView *ContentView::pickerView() const
{
    return qobject_cast<ProjectPickerView *>(m_current);
}
ProjectOpeningView *ContentView::openingView() const
{
    return qobject_cast<ProjectOpeningView *>(m_current);
}
ProjectWorkspaceView *ContentView::workspaceView() const
{
    return qobject_cast<ProjectWorkspaceView *>(m_current);
}

void ContentView::cancelOpening(AppState &appState)
{
    if (!appState.isOpeningProject())
        return;
    // The progress is copied, marked and handed back through the setter, so the page can show the
    // cancelling before the job is asked to stop.
    if (std::optional<ProjectOpeningProgress> progress = appState.projectOpening()) {
        progress->isCancelling = true;
        appState.setProjectOpening(std::move(progress));
    }
    if (const auto &task = appState.projectOpenTask())
        task->cancel();
}

QString ContentView::windowTitleText() const
{
    if (ProjectWorkspaceView *workspace = workspaceView())
        return workspace->windowTitleText();
    return QStringLiteral("Quillmere");
}

void ContentView::updatePage()
{
    const Page wanted = pageFor(m_app);
    if (m_current && wanted == m_page) {
        // The same opening page shows the newer progress.
        if (wanted == Page::opening)
            openingView()->setProgress(*m_app.projectOpening());
        return;
    }
    if (m_current) {
        layout()->removeWidget(m_current);
        // Hidden now because the deletion waits for the event loop, and the old page would
        // otherwise stay visible beside the new one.
        m_current->hide();
        // Later, because the change may come from inside the old page.
        m_current->deleteLater();
        m_current = nullptr;
    }
    m_page = wanted;
    switch (wanted) {
    case Page::opening: {
        // The callback holds AppState, not the view: cancelOpening is static and needs nothing
        // else.
        AppState *app = &m_app;
        m_current = new ProjectOpeningView(
            *m_app.projectOpening(), [app] { cancelOpening(*app); }, this);
        break;
    }
    case Page::workspace: {
        auto *workspace = new ProjectWorkspaceView(m_app, m_pages, this);
        connect(workspace, &ProjectWorkspaceView::windowTitleTextChanged, this, &ContentView::windowTitleTextChanged);
        m_current = workspace;
        break;
    }
    case Page::start: m_current = new ProjectPickerView(m_app.projectHost(), folderChooser(), this); break;
    }
    layout()->addWidget(m_current);
    m_current->show();
    if (m_page == Page::opening || m_page == Page::start)
        m_current->setFocus();
    // Sent last, so a listener that asks for the current page or its title gets the new one.
    Q_EMIT pageChanged(m_page);
    Q_EMIT windowTitleTextChanged(windowTitleText());
}

void ContentView::onOpenFolderRequest()
{
    // Lowering the flag below can signal again; that nested call finds the flag down and ends
    // here.
    if (!m_app.requestOpenFolder())
        return;
    // Lowered first, so that the next request is a change again.
    m_app.setRequestOpenFolder(false);
    if (m_app.hasOpenProject() || m_app.isOpeningProject() || m_app.isManagingStorage())
        return;
    // The chooser runs its own event loop; it starts once the command that
    // raised the request has returned.
    QPointer<ContentView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            ProjectService::chooseFolderAndOpen(self->m_app.projectHost(), self->folderChooser());
    });
}

void ContentView::updateStorageSheet()
{
    if (m_app.showStorageManager()) {
        if (m_storageSheet)
            return;
        QWidget *parent = window();
        const PageRegistry::SheetFactory &factory = m_pages.storageManagerSheetFactory();
        QDialog *sheet = factory ? factory(m_app, parent)
                                 : new StorageManagerView(m_app.storageManager(), m_app.storageManagerHost(), parent);
        if (!sheet)
            return;
        sheet->setWindowModality(Qt::WindowModal);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        m_storageSheet = sheet;
        connect(sheet, &QDialog::finished, this, [this] {
            // Cleared before the flag is lowered: the change signal can lead back to
            // updateStorageSheet, which then finds no sheet to close.
            m_storageSheet = nullptr;
            m_app.setShowStorageManager(false);
        });
        sheet->open();
    } else if (m_storageSheet) {
        QDialog *sheet = m_storageSheet;
        // Dropped before close(), whose finished signal runs the handler above while this call is
        // still active.
        m_storageSheet = nullptr;
        sheet->close();
    }
}

} // namespace quillmere
