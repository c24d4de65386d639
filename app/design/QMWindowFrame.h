#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace quillmere {

// The window manager's frame around a shown top-level window (title bar and
// borders); empty while the window is not shown yet or has no frame.
QMargins qmFrameMargins(const QWidget *window);

// The largest size up to `preferred` whose window, framed by `frame`, fits
// in the screen's free area `available`.
QSize qmSizeWithinScreen(QSize preferred, const QRect &available, const QMargins &frame);

// A sheet or dialog over `over` at its `preferred` size, or smaller where
// the screen under `over` cannot hold it with a title bar like the one
// `over` has.
QSize qmSheetSizeWithinScreen(QSize preferred, const QWidget *over);

} // namespace quillmere
