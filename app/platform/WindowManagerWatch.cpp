/*
 * Talks to the X server about one top-level window over the connection Qt already holds. The
 * constructor stores the connection, the window's id and the frame atom; without X11 the
 * connection stays null and the public methods return without doing anything. Questions to the
 * server block until its reply comes, and a failed one yields a null reply, which callers treat as
 * no answer. Sizes are native pixels on the server's side and are scaled by the window's
 * devicePixelRatio on the way in and out. A repeating timer drives the map requests, and a native
 * event filter turns frame changes into a signal.
 */
#include "platform/WindowManagerWatch.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace quillmere {

namespace {

// ICCCM's WM_STATE values.
constexpr std::uint32_t iconicState = 3;

// xcb hands over each reply as malloc'd memory that the caller must free, so Reply releases it
// with free, on early returns too.
struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_connection_t *connectionOf(void *connection)
{
    return static_cast<xcb_connection_t *>(connection);
}

// Each call is a round trip to the server. The 0 lets the server create a name it does not know,
// so XCB_ATOM_NONE means the request itself failed.
xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The length counts 32-bit units, not bytes: 4 reads up to 16 bytes.
Reply<xcb_get_property_reply_t> readProperty(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t name,
                                             xcb_atom_t type, std::uint32_t length)
{
    return Reply<xcb_get_property_reply_t>(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, length), nullptr));
}

// A property that is not set still gets a reply, with format 0, and one of another type comes with
// an empty value. Format and length are therefore both tested before the value is read.
std::optional<xcb_window_t> singleWindow(const Reply<xcb_get_property_reply_t> &reply)
{
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const xcb_window_t *>(xcb_get_property_value(reply.get()));
}

xcb_window_t rootOf(xcb_connection_t *connection, xcb_window_t window)
{
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    return geometry ? geometry->root : xcb_window_t(XCB_WINDOW_NONE);
}

// A window manager that follows the EWMH runs now and takes `request`: its
// check window names itself, and its supported list holds the request.
bool windowManagerTakes(xcb_connection_t *connection, xcb_window_t root, xcb_atom_t request)
{
    const xcb_atom_t check = atom(connection, "_NET_SUPPORTING_WM_CHECK");
    const std::optional<xcb_window_t> manager = singleWindow(readProperty(connection, root, check, XCB_ATOM_WINDOW, 1));
    // A manager that has gone leaves its check window behind it no more.
    if (!manager || singleWindow(readProperty(connection, *manager, check, XCB_ATOM_WINDOW, 1)) != manager)
        return false;
    const Reply<xcb_get_property_reply_t> supported =
        readProperty(connection, root, atom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 4096);
    if (!supported || supported->format != 32)
        return false;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(supported.get()));
    // The length is in bytes and an atom takes four: 240 bytes are 60 atoms.
    const int count = xcb_get_property_value_length(supported.get()) / 4;
    return std::find(atoms, atoms + count, request) != atoms + count;
}

} // namespace

WindowManagerWatch::WindowManagerWatch(QWindow *window, QObject *parent) : QObject(parent), m_window(window)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!window || !x11 || !x11->connection())
        return;
    m_connection = x11->connection();
    m_windowID = static_cast<std::uint32_t>(window->winId());
    m_frameExtentsAtom = atom(connectionOf(m_connection), "_NET_FRAME_EXTENTS");
    QCoreApplication::instance()->installNativeEventFilter(this);
    m_mapTimer.setSingleShot(false);
    connect(&m_mapTimer, &QTimer::timeout, this, &WindowManagerWatch::repeatMapRequest);
}

WindowManagerWatch::~WindowManagerWatch()
{
    // The application object may already be gone when this runs, and then there is nothing to
    // remove the filter from.
    if (m_connection && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

std::optional<QMargins> WindowManagerWatch::requestFrameExtents(std::chrono::milliseconds budget)
{
    if (!m_connection || !m_window)
        return std::nullopt;
    xcb_connection_t *connection = connectionOf(m_connection);
    const xcb_window_t root = rootOf(connection, m_windowID);
    const xcb_atom_t request = atom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    // A manager that does not list the request would leave the wait below to use up its whole
    // budget, so that case ends here.
    if (root == XCB_WINDOW_NONE || !windowManagerTakes(connection, root, request))
        return std::nullopt;

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = m_windowID;
    message.type = request;
    // The event goes to the root window with both substructure masks, which is how a window
    // manager receives client messages; the message's own window field says which window is meant.
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(connection);

    // Qt reads the connection's events on a thread of its own, so the
    // answer is looked for as the property it sets, not as its event.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        // The property is read before the deadline is tested, so even a zero budget gets one look.
        // The calling thread blocks meanwhile and can overrun the budget by one sleep and one
        // look.
        if (std::optional<QMargins> extents = frameExtents(m_window))
            return extents;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<QMargins> WindowManagerWatch::frameExtents(const QWindow *window)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // winId() creates the native window when there is none, so handle() is tested first to keep
    // this a mere look.
    if (!window || !x11 || !x11->connection() || !window->handle())
        return std::nullopt;
    xcb_connection_t *connection = x11->connection();
    const Reply<xcb_get_property_reply_t> extents =
        readProperty(connection, static_cast<xcb_window_t>(window->winId()), atom(connection, "_NET_FRAME_EXTENTS"),
                     XCB_ATOM_CARDINAL, 4);
    if (!extents || extents->format != 32 || xcb_get_property_value_length(extents.get()) != 16)
        return std::nullopt;
    // Left, right, top, bottom, in the screen's own pixels.
    const auto *edges = static_cast<const std::uint32_t *>(xcb_get_property_value(extents.get()));
    const double ratio = window->devicePixelRatio();
    const auto scaled = [ratio](std::uint32_t edge) { return int(std::lround(edge / ratio)); };
    // QMargins takes left, top, right, bottom, hence the order 0, 2, 1, 3. At a ratio of 2, the
    // edges 4, 4, 60, 4 give a left of 2, a top of 30, a right of 2 and a bottom of 2.
    return QMargins(scaled(edges[0]), scaled(edges[2]), scaled(edges[1]), scaled(edges[3]));
}

std::optional<QRect> WindowManagerWatch::placedGeometry() const
{
    if (!m_connection || !m_window)
        return std::nullopt;
    xcb_connection_t *connection = connectionOf(m_connection);
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, m_windowID), nullptr));
    if (!geometry)
        return std::nullopt;
    // The geometry reply places a window relative to its parent, which is the frame once the
    // window is reparented. Translating the window's own corner (0, 0) to the root gives its place
    // on the screen; only the size and the root come from the first reply.
    const Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, m_windowID, geometry->root, 0, 0), nullptr));
    if (!origin)
        return std::nullopt;
    const double ratio = m_window->devicePixelRatio();
    const auto scaled = [ratio](int value) { return int(std::lround(value / ratio)); };
    return QRect(scaled(origin->dst_x), scaled(origin->dst_y), scaled(geometry->width), scaled(geometry->height));
}

// A running window manager may get this as a request and alter or ignore it. Nothing here waits
// for the outcome; placedGeometry() reads it.
void WindowManagerWatch::requestGeometry(const QRect &geometry)
{
    if (!m_connection || !m_window)
        return;
    const double ratio = m_window->devicePixelRatio();
    // A negative position wraps to unsigned and the server reads it back as signed: at a ratio of
    // 1.5, an x of -100 becomes -150 and is sent as 4294967146.
    const auto native = [ratio](int value) { return std::uint32_t(std::lround(value * ratio)); };
    // The server takes the values in the order of the mask's bits, lowest first, so x, y, width
    // and height must keep this order.
    const std::uint32_t values[] = {native(geometry.x()), native(geometry.y()), native(geometry.width()),
                                    native(geometry.height())};
    xcb_connection_t *connection = connectionOf(m_connection);
    xcb_configure_window(connection, m_windowID,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    // No reply is awaited here, so without the flush the request could stay in xcb's output
    // buffer.
    xcb_flush(connection);
}

void WindowManagerWatch::mapUntilExposed(std::chrono::milliseconds interval)
{
    if (!m_connection || !m_window || m_window->isExposed())
        return;
    m_mapTimer.setInterval(interval);
    // The first repeat comes one interval from now; calling again while the timer runs restarts it
    // with the new interval.
    m_mapTimer.start();
}

void WindowManagerWatch::repeatMapRequest()
{
    // Hiding the window ends the repeats as well, since a later tick would otherwise map a window
    // the application has hidden. Only another mapUntilExposed() starts them again.
    if (!m_window || !m_window->isVisible() || m_window->isExposed()) {
        m_mapTimer.stop();
        return;
    }
    xcb_connection_t *connection = connectionOf(m_connection);
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, m_windowID), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_UNMAPPED)
        return; // mapped, and about to be exposed
    // WM_STATE serves as the property's name and as its type.
    const xcb_atom_t wmState = atom(connection, "WM_STATE");
    const Reply<xcb_get_property_reply_t> state = readProperty(connection, m_windowID, wmState, wmState, 2);
    if (state && state->format == 32 && xcb_get_property_value_length(state.get()) >= 4) {
        // The window manager has taken the window in: it maps it when it is
        // ready, or keeps it iconic as it was asked to.
        if (*static_cast<const std::uint32_t *>(xcb_get_property_value(state.get())) == iconicState)
            m_mapTimer.stop();
        return;
    }
    // Still unmapped and with no WM_STATE, the window has not been taken in by a window manager.
    // The timer keeps running, so the next tick looks again.
    xcb_map_window(connection, m_windowID);
    xcb_flush(connection);
}

bool WindowManagerWatch::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (!m_windowID || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    bool reframed = false;
    // The top bit marks an event sent by another client rather than the server; masking it off
    // lets both kinds match. A sent property notify arrives as 156, and 156 & 0x7f is 28, its
    // plain code.
    switch (event->response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY: {
        const auto *changed = reinterpret_cast<const xcb_property_notify_event_t *>(event);
        // Deleting the property is notified too, so frameExtents() can be empty when
        // frameChanged() arrives.
        reframed = changed->window == m_windowID && changed->atom == m_frameExtentsAtom;
        break;
    }
    case XCB_REPARENT_NOTIFY:
        reframed = reinterpret_cast<const xcb_reparent_notify_event_t *>(event)->window == m_windowID;
        break;
    default: break;
    }
    // Qt takes the event in after this filter; the signal follows once it
    // has.
    if (reframed)
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT frameChanged(); }, Qt::QueuedConnection);
    // False leaves the event to Qt, which needs it to keep its own idea of the window up to date.
    return false;
}

} // namespace quillmere
