#include "shell/MainWindow.h"

#include "design/QMAccessibility.h"
#include "design/QMWindowFrame.h"
#include "platform/WindowManagerWatch.h"
#include "shell/ContentView.h"
#include "shell/UnsavedDecisionsSheet.h"
#include "shell/WindowPlacement.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <optional>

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

bool MainWindow::fitToScreen(const QMargins &frame, bool centre)
{
    const QScreen *shownOn = screen();
    if (!shownOn)
        return false;
    // The menu bar sits above the content, inside the window.
    const QSize chrome(0, menuWidget() ? menuWidget()->sizeHint().height() : 0);
    const QRect available = shownOn->availableGeometry();
    const QRect placed =
        !centre && m_windowManager ? m_windowManager->placedGeometry().value_or(geometry()) : geometry();
    const WindowPlacement placement = centre
        ? placeWindow(defaultSize, minimumContentSize + chrome, available, available, frame)
        : placeWindow(placed.size(), minimumContentSize + chrome, available, placed, frame);
    m_content->setMinimumSize(placement.minimum - chrome);
    // The window manager keeps a window no smaller than the minimum it was
    // last told of, so the new one goes out before the new size does.
    if (layout())
        layout()->activate();
    if (placement.geometry != geometry()) {
        setGeometry(placement.geometry);
        return true;
    }
    if (placement.geometry != placed) {
        // Qt takes the window to be there already; the window manager has
        // not put it there.
        m_windowManager->requestGeometry(placement.geometry);
        return true;
    }
    return false;
}

void MainWindow::showEvent(QShowEvent *event)
{
    if (!m_shown) {
        // The window exists but is not mapped yet: a window manager that
        // says what frame it will put around the window lets it open in
        // place at once; any other frame is seen, and made room for, once
        // the window manager has put it on.
        m_windowManager = new WindowManagerWatch(windowHandle(), this);
        const std::optional<QMargins> frame = m_windowManager->requestFrameExtents(std::chrono::milliseconds(200));
        fitToScreen(frame.value_or(qmFrameMargins(this)), true);
        connect(m_windowManager, &WindowManagerWatch::frameChanged, this, &MainWindow::refitToScreen);
        connect(windowHandle(), &QWindow::screenChanged, this, &MainWindow::watchScreen);
        watchScreen(screen());
    }
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        m_windowManager->mapUntilExposed();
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

void MainWindow::watchScreen(QScreen *shownOn)
{
    disconnect(m_screenWatch);
    if (shownOn)
        m_screenWatch = connect(shownOn, &QScreen::availableGeometryChanged, this, &MainWindow::refitToScreen);
    refitToScreen();
}

void MainWindow::refitToScreen()
{
    m_checksLeft = 5;
    keepOnScreen();
}

void MainWindow::keepOnScreen()
{
    // The window manager sizes a maximised or full-screen window itself.
    if (!m_shown || (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)))
        return;
    // A window manager may carry a request out late, or not at all.
    if (fitToScreen(qmFrameMargins(this), false) && m_checksLeft-- > 0)
        QTimer::singleShot(std::chrono::milliseconds(300), this, &MainWindow::keepOnScreen);
}

} // namespace quillmere
