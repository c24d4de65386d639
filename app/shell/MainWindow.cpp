#include "shell/MainWindow.h"

#include "design/QMAccessibility.h"
#include "shell/ContentView.h"

#include <QLabel>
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

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        Q_EMIT contentShown();
    }
}

} // namespace quillmere
