#pragma once

// What a benchmark of a shown window needs of the X server, kept apart from
// Qt (Xlib's macros and Qt's names collide): a virtual X server of its own
// with a window manager, and a probe on a connection of its own that types
// keys through XTest, as a keyboard does, and reads back the pixels that
// reached the screen, as a camera pointed at it would.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillmere::bench {

// Xvfb on a display number it chooses itself (-displayfd), and openbox on it
// when installed. Both stop with the object.
class VirtualXServer {
public:
    // `screen` as Xvfb takes it: "1920x1200x24". None when Xvfb does not start.
    static std::unique_ptr<VirtualXServer> start(const std::string &screen, std::string &failure);
    ~VirtualXServer();
    const std::string &display() const { return m_display; }
    bool hasWindowManager() const { return m_windowManager > 0; }

private:
    VirtualXServer() = default;
    std::string m_display;
    pid_t m_server = -1;
    pid_t m_windowManager = -1;
};

// One connection to the display, used from one thread only.
class XWindowProbe {
public:
    enum class Key { right, left };
    using Clock = std::chrono::steady_clock;

    static std::unique_ptr<XWindowProbe> connect(const std::string &display, std::string &failure);
    ~XWindowProbe();
    XWindowProbe(const XWindowProbe &) = delete;
    XWindowProbe &operator=(const XWindowProbe &) = delete;

    // Presses and releases the key and sends both to the server at once;
    // returns the time just before sending.
    Clock::time_point type(Key key);
    // The pixels of a row of `width` from (x, y) of the window, as the
    // screen shows them now; false when the server refuses the read.
    bool readRow(unsigned long window, int x, int y, int width, std::vector<std::uint32_t> &pixels);

private:
    XWindowProbe() = default;
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillmere::bench
