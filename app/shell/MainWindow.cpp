#include "shell/MainWindow.h"

#include "design/QMAccessibility.h"
#include "shell/ContentView.h"
#include "shell/WindowPlacement.h"

#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QShowEvent>

namespace quillmere {

MainWindow::MainWindow(AppState &appState, const PageRegistry &pages, QWidget *parent)
    : QMainWindow(parent), m_content(new ContentView(appState, pages, this))
{
    setObjectName(QStringLiteral("main"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(m_content->windowTitleText());
    m_content->setMinimumSize(minimumContentSize);
    setCentralWidget(m_content);
    resize(defaultSize);
    connect(m_content, &ContentView::windowTitleTextChanged, this, &QWidget::setWindowTitle);
    // Spoken announcements of the whole application come from this window.
    auto *announcer = new QLabel(this);
    announcer->setObjectName(QStringLiteral("announcer"));
    qmAccessibilityAnnouncer(announcer);
}

void MainWindow::fitToScreen()
{
    const QScreen *shownOn = screen();
    if (!shownOn)
        return;
    // The menu bar sits above the content, inside the window.
    const QSize chrome(0, menuWidget() ? menuWidget()->sizeHint().height() : 0);
    const QRect available = shownOn->availableGeometry();
    const WindowPlacement placement = placeWindow(defaultSize, minimumContentSize + chrome, available, available);
    m_content->setMinimumSize(placement.minimum - chrome);
    setGeometry(placement.geometry);
}

void MainWindow::showEvent(QShowEvent *event)
{
    if (!m_shown)
        fitToScreen();
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        Q_EMIT contentShown();
    }
}

} // namespace quillmere
