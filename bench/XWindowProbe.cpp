/*
 * Starts a private X server for a benchmark, then lets the caller type arrow keys into it and read
 * back what the screen shows. VirtualXServer::start launches Xvfb, learns its display number over
 * a pipe and, where openbox is installed, launches that on the same display. The display string it
 * stores is what a caller passes to XWindowProbe::connect, which opens a separate Xlib connection
 * for the key events and pixel reads. The server has to outlive its probes, since their connection
 * ends with it.
 */
#include "XWindowProbe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char **environ;

namespace quillmere::bench {

namespace {

// Returns the child's pid, or -1 when the spawn fails. `arguments` must not be empty: its first
// entry is also the program's path, and posix_spawn does not search PATH, so it is given in full.
// It is taken by value because argv needs writable char pointers, which point into this copy.
pid_t spawnQuietly(std::vector<std::string> arguments, const std::vector<std::pair<int, int>> &dups,
                   const char *const *environment)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto &[from, to] : dups)
        posix_spawn_file_actions_adddup2(&actions, from, to);
    // File actions run in the order added, so these come after the dups and decide what
    // descriptors 1 and 2 finally are.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), const_cast<char *const *>(environment));
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Waits for the child after SIGTERM so that no zombie remains, then resets the pid, which makes a
// second call, or one for a child that never started, do nothing.
void stop(pid_t &pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// A read of a window the server cannot give (unmapped, or reaching off the
// screen) is an error reply; Xlib's own handler would end the program.
int ignoreError(Display *, XErrorEvent *)
{
    return 0;
}

} // namespace

std::unique_ptr<VirtualXServer> VirtualXServer::start(const std::string &screen, std::string &failure)
{
    // Owned from the start, so each early return below also stops an Xvfb that is already running.
    std::unique_ptr<VirtualXServer> server(new VirtualXServer);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure = "no pipe for Xvfb";
        return nullptr;
    }
    // The server writes its display number to descriptor 3 once it accepts
    // connections.
    server->m_server = spawnQuietly({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
                                    {{fds[1], 3}}, environ);
    ::close(fds[1]);
    if (server->m_server <= 0) {
        ::close(fds[0]);
        failure = "Xvfb could not be started";
        return nullptr;
    }
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    // The number may come in pieces, such as "9" and then "9\n", so only the newline marks it
    // complete. The 30 seconds apply to each wait, not to the whole loop. With our copy of the
    // write end closed, an Xvfb that dies early gives end of file here instead of a full wait.
    while (number.find('\n') == std::string::npos && ::poll(&pfd, 1, 30000) > 0) {
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        failure = "Xvfb gave no display number";
        return nullptr;
    }
    char display[32];
    // atoi stops at the newline, so "99\n" becomes ":99".
    std::snprintf(display, sizeof display, ":%d", std::atoi(number.c_str()));
    server->m_display = display;

    if (::access("/usr/bin/openbox", X_OK) == 0) {
        // Our environment with DISPLAY replaced: the inherited entry is left out, as a duplicate
        // could send openbox to the user's own screen.
        std::vector<std::string> variables{"DISPLAY=" + server->m_display};
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0)
                variables.emplace_back(*e);
        // These pointers borrow from `variables`, which must stay unchanged until the spawn
        // returns.
        std::vector<const char *> environment;
        for (const std::string &v : variables)
            environment.push_back(v.c_str());
        environment.push_back(nullptr);
        server->m_windowManager = spawnQuietly({"/usr/bin/openbox"}, {}, environment.data());
        // The manager has taken the screen once it owns the WM_S0 selection.
        if (Display *dpy = XOpenDisplay(server->m_display.c_str())) {
            // The wait below is bounded at 1000 polls of 10 ms, about 10 seconds, after which
            // start returns the server regardless.
            const Atom selection = XInternAtom(dpy, "WM_S0", False);
            for (int i = 0; i < 1000 && XGetSelectionOwner(dpy, selection) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            XCloseDisplay(dpy);
        }
    }
    return server;
}

VirtualXServer::~VirtualXServer()
{
    // The window manager goes first, while the display it is connected to still exists.
    stop(m_windowManager);
    stop(m_server);
}

struct XWindowProbe::Impl {
    Display *display = nullptr;
    KeyCode right = 0;
    KeyCode left = 0;
};

std::unique_ptr<XWindowProbe> XWindowProbe::connect(const std::string &display, std::string &failure)
{
    std::unique_ptr<XWindowProbe> probe(new XWindowProbe);
    probe->d = std::make_unique<Impl>();
    // Xlib keeps one error handler for the whole process, so this also covers any other connection
    // in it.
    XSetErrorHandler(ignoreError);
    probe->d->display = XOpenDisplay(display.c_str());
    if (!probe->d->display) {
        failure = "no connection to " + display;
        return nullptr;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(probe->d->display, &event, &error, &major, &minor)) {
        failure = "the X server has no XTest";
        return nullptr;
    }
    // A server that falls behind must not add repeats of its own to the
    // keys typed.
    XAutoRepeatOff(probe->d->display);
    // Xlib only queues requests; the flush sends this one now.
    XFlush(probe->d->display);
    // Keycodes depend on the server's keymap, so they are looked up once per connection.
    probe->d->right = XKeysymToKeycode(probe->d->display, XK_Right);
    probe->d->left = XKeysymToKeycode(probe->d->display, XK_Left);
    return probe;
}

XWindowProbe::~XWindowProbe()
{
    // The display is null when connect failed to open it.
    if (d && d->display)
        XCloseDisplay(d->display);
}

XWindowProbe::Clock::time_point XWindowProbe::type(Key key)
{
    const KeyCode code = key == Key::right ? d->right : d->left;
    // Taken before the requests are queued, so a latency measured from it includes the sending.
    const Clock::time_point sent = Clock::now();
    // The last argument is a delay in milliseconds; CurrentTime is 0, so the server adds none.
    XTestFakeKeyEvent(d->display, code, True, CurrentTime);
    XTestFakeKeyEvent(d->display, code, False, CurrentTime);
    XFlush(d->display);
    return sent;
}

bool XWindowProbe::readRow(unsigned long window, int x, int y, int width, std::vector<std::uint32_t> &pixels)
{
    // Waits for the server's reply. A refused read comes back as null because ignoreError lets the
    // call return, and `pixels` is then left as it was.
    XImage *image = XGetImage(d->display, window, x, y, static_cast<unsigned>(width), 1, AllPlanes, ZPixmap);
    if (!image)
        return false;
    // A vector reused between calls keeps its capacity, so repeated reads of the same width do not
    // allocate here.
    pixels.resize(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i)
        pixels[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(XGetPixel(image, i, 0));
    XDestroyImage(image);
    return true;
}

} // namespace quillmere::bench
