#include "design/QMWindowFrame.h"

#include "platform/WindowManagerWatch.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <optional>

namespace quillmere {

QMargins qmFrameMargins(const QWidget *window)
{
    if (!window || !window->isWindow() || !window->isVisible())
        return {};
    // Qt can keep the frame it saw before the window manager framed the
    // window (none); what the window manager says of it now holds.
    if (const std::optional<QMargins> said = WindowManagerWatch::frameExtents(window->windowHandle()))
        return *said;
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

QSize qmSizeWithinScreen(QSize preferred, const QRect &available, const QMargins &frame)
{
    return preferred.boundedTo(available.marginsRemoved(frame).size()).expandedTo(QSize(0, 0));
}

QSize qmSheetSizeWithinScreen(QSize preferred, const QWidget *over)
{
    const QWidget *window = over ? over->window() : nullptr;
    const QScreen *screen = window ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return preferred;
    // A sheet gets the same decoration from the window manager as its
    // window; the window's own frame is the best guess before it is shown.
    return qmSizeWithinScreen(preferred, screen->availableGeometry(), qmFrameMargins(window));
}

} // namespace quillmere
