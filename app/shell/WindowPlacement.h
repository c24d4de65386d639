#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace quillmere {

// Where a window opens and how small it may be made, on a screen whose free
// area is `available`: its own size and minimum where the screen holds them,
// otherwise no more than the screen; centred over the rectangle `over` and
// moved as far as needed to lie wholly inside the free area. `geometry` is
// the window's inside; with the window manager's `frame` around it, the
// whole window, title bar included, lies in the free area.
struct WindowPlacement {
    QRect geometry;
    QSize minimum;

    bool operator==(const WindowPlacement &) const = default;
};

WindowPlacement placeWindow(QSize preferred, QSize minimum, const QRect &available, const QRect &over,
                            const QMargins &frame = {});

// Opens `window` at `preferred` size on the screen of the main window,
// centred on it (the primary screen's centre when no main window is shown).
void placeOnMainWindowScreen(QWidget *window, QSize preferred);

} // namespace quillmere
