/*
 * Works out where a window opens and puts it there. placeOnMainWindowScreen collects the screen's
 * free area, the main window's outer frame and the frame margins from the running application, and
 * placeWindow turns them into a rectangle and a minimum size without touching a window. The result
 * is then applied to the window.
 */
#include "shell/WindowPlacement.h"

#include "design/QMWindowFrame.h"
#include "shell/MainWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace quillmere {

WindowPlacement placeWindow(QSize preferred, QSize minimum, const QRect &available, const QRect &over,
                            const QMargins &frame)
{
    // The inside of the window gets what the free area holds once the frame
    // is taken off.
    const QRect inside = available.marginsRemoved(frame);
    WindowPlacement placement;
    placement.minimum = minimum.boundedTo(inside.size());
    const QSize size = qmSizeWithinScreen(preferred, available, frame).expandedTo(placement.minimum);
    QRect rect(over.topLeft() + QPoint((over.width() - size.width()) / 2, (over.height() - size.height()) / 2), size);
    // Right and bottom are pulled in first, left and top last, so the top left corner wins should
    // both sides ever conflict.
    if (rect.right() > inside.right())
        rect.moveRight(inside.right());
    if (rect.bottom() > inside.bottom())
        rect.moveBottom(inside.bottom());
    if (rect.left() < inside.left())
        rect.moveLeft(inside.left());
    if (rect.top() < inside.top())
        rect.moveTop(inside.top());
    placement.geometry = rect;
    return placement;
}

void placeOnMainWindowScreen(QWidget *window, QSize preferred)
{
    const MainWindow *main = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (auto *candidate = qobject_cast<MainWindow *>(top); candidate && candidate->isVisible()) {
            main = candidate;
            break;
        }
    }
    QScreen *screen = main ? main->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QRect over = main ? main->frameGeometry() : available;
    // A new window gets the same frame from the window manager as the main
    // window has.
    const WindowPlacement placement =
        placeWindow(preferred, window->minimumSize(), available, over, qmFrameMargins(main));
    // The minimum goes first: Qt holds setGeometry to the minimum size, so an old, larger minimum
    // could push the window past the free area.
    window->setMinimumSize(placement.minimum);
    window->setGeometry(placement.geometry);
}

} // namespace quillmere
