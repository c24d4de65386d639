#include "shell/WindowPlacement.h"

#include "shell/MainWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace quillmere {

WindowPlacement placeWindow(QSize preferred, QSize minimum, const QRect &available, const QRect &over)
{
    WindowPlacement placement;
    placement.minimum = minimum.boundedTo(available.size());
    const QSize size = preferred.boundedTo(available.size()).expandedTo(placement.minimum);
    QRect rect(over.topLeft() + QPoint((over.width() - size.width()) / 2, (over.height() - size.height()) / 2), size);
    if (rect.right() > available.right())
        rect.moveRight(available.right());
    if (rect.bottom() > available.bottom())
        rect.moveBottom(available.bottom());
    if (rect.left() < available.left())
        rect.moveLeft(available.left());
    if (rect.top() < available.top())
        rect.moveTop(available.top());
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
    const WindowPlacement placement = placeWindow(preferred, window->minimumSize(), available, over);
    window->setMinimumSize(placement.minimum);
    window->setGeometry(placement.geometry);
}

} // namespace quillmere
