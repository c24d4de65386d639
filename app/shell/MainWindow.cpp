#include "shell/MainWindow.h"

#include "design/QMAccessibility.h"
#include "design/QMWindowFrame.h"
#include "shell/ContentView.h"
#include "shell/UnsavedDecisionsSheet.h"
#include "shell/WindowPlacement.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QShowEvent>

namespace quillmere {

MainWindow::MainWindow(AppState &appState, const PageRegistry &pages, QWidget *parent)
    : QMainWindow(parent), m_app(appState), m_content(new ContentView(appState, pages, this))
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

void MainWindow::fitToScreen(const QMargins &frame)
{
    const QScreen *shownOn = screen();
    if (!shownOn)
        return;
    // The menu bar sits above the content, inside the window.
    const QSize chrome(0, menuWidget() ? menuWidget()->sizeHint().height() : 0);
    const QRect available = shownOn->availableGeometry();
    const WindowPlacement placement =
        placeWindow(defaultSize, minimumContentSize + chrome, available, available, frame);
    m_content->setMinimumSize(placement.minimum - chrome);
    setGeometry(placement.geometry);
}

void MainWindow::showEvent(QShowEvent *event)
{
    if (!m_shown)
        fitToScreen(qmFrameMargins(this));
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        Q_EMIT contentShown();
    }
}

UnsavedDecisionsSheet *MainWindow::unsavedDecisionsSheet() const
{
    return m_unsavedSheet;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Quitting with decisions not yet saved asks first, and closes once they
    // are saved or given up.
    if (UnsavedDecisionsSheet::isNeeded(m_app)) {
        event->ignore();
        if (m_unsavedSheet)
            return;
        m_unsavedSheet = new UnsavedDecisionsSheet(m_app, UnsavedDecisionsSheet::Purpose::quit, this);
        connect(m_unsavedSheet, &QDialog::finished, this, [this](int result) {
            m_unsavedSheet->deleteLater();
            m_unsavedSheet = nullptr;
            if (result == QDialog::Accepted)
                QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        });
        m_unsavedSheet->open();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    fitToFrameOnce();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    fitToFrameOnce();
}

void MainWindow::fitToFrameOnce()
{
    // An X11 window manager frames the window only after it is mapped, so
    // the first placement could not count the title bar; once the frame is
    // known, the window is placed again so that none of it is off screen.
    if (!m_shown || m_fittedToFrame)
        return;
    const QMargins frame = qmFrameMargins(this);
    if (frame.isNull())
        return;
    m_fittedToFrame = true;
    fitToScreen(frame);
}

} // namespace quillmere
