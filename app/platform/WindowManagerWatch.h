#pragma once

#include <QAbstractNativeEventFilter>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillmere {

// What only the window manager decides about a top-level window on X11: the
// frame it puts around the window, and whether it lets the window on screen
// at all. Where there is no X server (the offscreen platform) nothing frames
// a window and every window shows when asked, so this does nothing there.
// Main thread only.
class WindowManagerWatch : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Watches `window`, whose native window must exist (shown or not), for
    // as long as both live.
    explicit WindowManagerWatch(QWindow *window, QObject *parent = nullptr);
    ~WindowManagerWatch() override;

    // Before the window is first mapped: the frame the running window
    // manager will put around it (_NET_REQUEST_FRAME_EXTENTS, answered as
    // _NET_FRAME_EXTENTS), waiting for the answer at most `budget`. Empty
    // when no window manager runs, when it takes no such request, or when it
    // does not answer in time.
    std::optional<QMargins> requestFrameExtents(std::chrono::milliseconds budget);

    // The frame the window manager has put around `window`, as it says in
    // _NET_FRAME_EXTENTS; empty when it says nothing (no X server, no such
    // window manager, or the window not framed). Qt can keep the frame it
    // saw before the window was framed, so this is the one to trust.
    static std::optional<QMargins> frameExtents(const QWindow *window);

    // The window's place on the screen now (its inside, without the frame),
    // as the X server has it: Qt takes a geometry asked for as granted, even
    // when the window manager never carried the request out. Empty off X11.
    std::optional<QRect> placedGeometry() const;
    // Asks for the window's inside to be `geometry`, whatever Qt takes its
    // geometry to be now.
    void requestGeometry(const QRect &geometry);

    // Until the window is first exposed, its map request is sent again every
    // `interval`: a window manager that was still coming up when the window
    // was shown may have taken the first request and dropped it, which
    // leaves the window off screen for good.
    void mapUntilExposed(std::chrono::milliseconds interval = std::chrono::milliseconds(250));

Q_SIGNALS:
    // The window manager put a new frame around the window (it reparented
    // the window or changed its _NET_FRAME_EXTENTS). Sent once Qt has seen
    // the event; frameExtents() gives the new frame.
    void frameChanged();

private:
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
    void repeatMapRequest();

    QPointer<QWindow> m_window;
    void *m_connection = nullptr; // xcb_connection_t, owned by Qt
    std::uint32_t m_windowID = 0;
    std::uint32_t m_frameExtentsAtom = 0;
    QTimer m_mapTimer;
};

} // namespace quillmere
