/*
 * Handles the input of the full-screen window and reports to its owner through callbacks, which
 * may be empty and are tested before each call. A mapped key is claimed at ShortcutOverride and
 * performed by routeKey when it comes back as a key press. Key use hides the pointer; a filter on
 * the whole application watches for the mouse move that shows it again.
 */
#include "loupe/PhotoPresentationWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QWindow>

namespace quillmere {

PhotoPresentationWindow::PhotoPresentationWindow(const QRect &frame)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
{
    setWindowTitle(title);
    setAccessibleName(accessibilityLabel);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(frame);
}

PhotoPresentationWindow::~PhotoPresentationWindow()
{
    showPointer();
}

void PhotoPresentationWindow::hidePointerUntilMouseMoves()
{
    setCursor(Qt::BlankCursor);
    // routeKey comes here for key after key; the flag keeps the filter from being installed again
    // while the pointer is hidden.
    if (!m_pointerHidden)
        qApp->installEventFilter(this);
    m_pointerHidden = true;
}

void PhotoPresentationWindow::showPointer()
{
    if (!m_pointerHidden)
        return;
    m_pointerHidden = false;
    qApp->removeEventFilter(this);
    unsetCursor();
}

bool PhotoPresentationWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseMove) {
        // A move may be seen at the native window or at a widget inside it, such as the photo
        // view. The type check must precede the cast, because an application filter sees objects
        // of every kind.
        const bool ours =
            watched == windowHandle() || (watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == this);
        if (ours)
            showPointer();
    }
    return QWidget::eventFilter(watched, event);
}

// Returns whether the key belongs to the map, not whether it was performed: a swallowed repeat
// also gives true, so it travels no further.
bool PhotoPresentationWindow::routeKey(QKeyEvent *event)
{
    const std::optional<PhotoPresentationAction> action =
        PhotoPresentationAction::fromKey(event->key(), event->modifiers());
    if (!action)
        return false;
    event->accept();
    if (event->modifiers() & Qt::ControlModifier) {
        // A Ctrl chord: held down it repeats nothing, and the pointer stays.
        if (!event->isAutoRepeat() && onAction)
            onAction(*action);
        return true;
    }
    // Holding P flags once, while holding Right moves on with each repeat.
    if (event->isAutoRepeat() && !action->repeatsWhileHeld())
        return true;
    // Done before the action, which may dismiss the presentation and show the pointer; hiding it
    // afterwards would put the filter and blank cursor back on a closing window.
    if (isActiveWindow())
        hidePointerUntilMouseMoves();
    if (onAction)
        onAction(*action);
    return true;
}

bool PhotoPresentationWindow::event(QEvent *event)
{
    switch (event->type()) {
    // Qt sends this before it looks up shortcuts; accepting it makes the key arrive as an ordinary
    // press.
    case QEvent::ShortcutOverride:
        // A key of the map is ours before any application shortcut.
        if (PhotoPresentationAction::fromKey(static_cast<QKeyEvent *>(event)->key(),
                                             static_cast<QKeyEvent *>(event)->modifiers())) {
            event->accept();
            return true;
        }
        break;
    case QEvent::KeyPress:
        if (routeKey(static_cast<QKeyEvent *>(event)))
            return true;
        break;
    case QEvent::WindowActivate: m_wasActive = true; break;
    case QEvent::WindowDeactivate:
        // A deactivation counts only after an activation, so onResignKey runs at most once for
        // each time the window became active.
        if (m_wasActive) {
            m_wasActive = false;
            if (onResignKey)
                onResignKey();
        }
        break;
    default: break;
    }
    return QWidget::event(event);
}

void PhotoPresentationWindow::closeEvent(QCloseEvent *event)
{
    if (onClose)
        onClose();
    QWidget::closeEvent(event);
}

} // namespace quillmere
