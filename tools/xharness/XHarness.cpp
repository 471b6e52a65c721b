/*
 * Runs Xvfb as a child process and drives it over an Xlib connection of its own. Start prepares
 * the environment, forks, waits on a pipe for the display number and then connects. Once the fork
 * has succeeded an XServer owns the child, so a later failure cleans up through the destructor.
 * The input methods end in Sync, while the queries wait for their own replies. The environment
 * changes apply to the whole process and stay after the server is gone.
 */
#include "tools/xharness/XHarness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zn::xharness {
namespace {

// How long Xvfb may take to say it is ready.
constexpr int kStartTimeoutMs = 30000;

// Makes one level only, so the parent must exist. A folder that is already there is accepted and
// given the mode too.
bool MakeFolder(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    // mkdir's mode is cut by the umask (0755 under 077 becomes 0700) and an existing folder keeps
    // its old one, so the mode is set explicitly.
    return chmod(path.c_str(), mode) == 0;
}

// The environment of a desktop program without a session, rooted in `folder`.
bool PrepareEnvironment(const std::string& folder, std::string* error) {
    const std::string home = folder + "/home";
    // Order matters: home comes before the folders inside it, since MakeFolder makes no parents.
    const struct {
        const char* name;
        std::string path;
        mode_t mode;
    } folders[] = {
        {"HOME", home, 0755},
        {"XDG_CONFIG_HOME", home + "/.config", 0755},
        {"XDG_DATA_HOME", home + "/.local-share", 0755},
        {"XDG_CACHE_HOME", home + "/.cache", 0755},
        {"XDG_STATE_HOME", home + "/.local-state", 0755},
        {"XDG_RUNTIME_DIR", folder + "/runtime", 0700},
        {"ZENTROVE_PLATFORM_ROOT", folder + "/root", 0755},
    };
    for (const auto& f : folders) {
        if (!MakeFolder(f.path, f.mode)) {
            *error = "cannot make " + f.path + ": " + std::strerror(errno);
            return false;
        }
        setenv(f.name, f.path.c_str(), 1);
    }
    // Only our folders: no system-wide XDG lists beyond the defaults.
    setenv("XDG_CONFIG_DIRS", "/etc/xdg", 1);
    setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GDK_SCALE", "1", 1);
    setenv("GIO_USE_VFS", "local", 1);
    // Inherited values would lead a toolkit to the developer's own session instead of the test's
    // server.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return true;
}

// Reads the display number Xvfb writes to its -displayfd descriptor.
bool ReadDisplayNumber(int fd, std::string* number) {
    // The number may arrive in pieces, so text is gathered until the newline: "9" and then "9\n"
    // give "99". The timeout applies to each wait for data.
    std::string text;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, kStartTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[32];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;  // the server ended before it was ready
        text.append(buffer, size_t(n));
        const size_t end = text.find('\n');
        if (end != std::string::npos) {
            *number = text.substr(0, end);
            return !number->empty();
        }
    }
}

// Blocks until the child has ended and collects its status, so no zombie keeps the pid; a wait cut
// short by a signal is repeated.
void Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::unique_ptr<XServer> XServer::Start(const std::string& folder, std::string* error) {
    if (!PrepareEnvironment(folder, error))
        return nullptr;
    // The server writes its number to fds[1] and we read it from fds[0]. Close-on-exec keeps both
    // ends out of other programs this process may start.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    char fdText[16];
    std::snprintf(fdText, sizeof fdText, "%d", fds[1]);
    // The server's own messages (display numbers it tried) go to a log.
    const std::string logPath = folder + "/xvfb.log";
    // A log that cannot be opened is not fatal: the server then keeps the test's own output
    // streams.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Taken before the fork, for the child to compare with its parent afterwards.
    const pid_t parent = getpid();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        if (log >= 0)
            close(log);
        return nullptr;
    }
    if (pid == 0) {
        // The server goes with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal would come; a changed
        // parent pid shows that case.
        if (getppid() != parent)
            _exit(127);
        // Clears close-on-exec in the child's descriptor table alone; the parent's copy keeps it.
        fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb keeps
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", fdText, "-screen", "0", "1440x900x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        // Reached only when Xvfb could not be run. _exit skips the exit handlers and stdio buffers
        // copied from the test; the parent then sees the pipe close.
        _exit(127);
    }
    // Our copy of the write end must go, or the read would never see end of file when the server
    // dies early.
    close(fds[1]);
    if (log >= 0)
        close(log);
    std::unique_ptr<XServer> server(new XServer);
    server->pid_ = pid;
    std::string number;
    const bool ready = ReadDisplayNumber(fds[0], &number);
    close(fds[0]);
    if (!ready) {
        *error = "Xvfb did not report a display";
        return nullptr;  // the destructor kills and reaps it
    }
    server->displayName_ = ":" + number;
    // Set only once the number is known, so that toolkits and children started later connect to
    // this server.
    setenv("DISPLAY", server->displayName_.c_str(), 1);
    server->display_ = XOpenDisplay(server->displayName_.c_str());
    if (!server->display_) {
        *error = "cannot connect to " + server->displayName_;
        return nullptr;
    }
    int event, errorBase, major, minor;
    if (!XTestQueryExtension(server->display_, &event, &errorBase, &major, &minor)) {
        *error = "the server has no XTest";
        return nullptr;
    }
    return server;
}

XServer::~XServer() {
    // The connection closes while the server still runs, because Xlib by default ends the process
    // when it finds a connection broken. It is null when Start failed before connecting.
    if (display_)
        XCloseDisplay(display_);
    // The guard matters: pid_ starts as -1, and kill with -1 would signal every process we may
    // signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        Reap(pid_);
    }
}

void XServer::Sync() {
    // False keeps events already queued on this connection instead of discarding them.
    XSync(display_, False);
}

void XServer::MovePointer(int x, int y) {
    // The last argument is a delay, and CurrentTime is 0, so the event happens at once.
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    Sync();
}

// A click takes two calls, first with press true and then with press false.
void XServer::Button(int button, bool press) {
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), press ? True : False, CurrentTime);
    Sync();
}

bool XServer::TapKey(unsigned long keysym) {
    // The keysym selects a key, not a modifier state: A and a share one, and no Shift is pressed
    // here.
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0)
        return false;
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    Sync();
    return true;
}

// Looks at the root's direct children only. They come in stacking order from the bottom, so of
// several windows with the same name the lowest is returned.
unsigned long XServer::FindWindow(const std::string& name) const {
    ::Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count))
        return 0;
    unsigned long found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* windowName = nullptr;
        if (XFetchName(display_, children[i], &windowName) && windowName) {
            if (name == windowName)
                found = children[i];
            XFree(windowName);
        }
    }
    if (children)
        XFree(children);
    return found;
}

bool XServer::Viewable(unsigned long window) const {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes))
        return false;
    // IsViewable needs the window and all its ancestors mapped; a mapped window in an unmapped
    // parent does not count.
    return attributes.map_state == IsViewable;
}

XRect XServer::Geometry(unsigned long window) const {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes))
        return {};
    // The attributes give a position relative to the parent, so the window's own origin is
    // translated instead: at (5, 25) in a borderless parent at (100, 50) it yields (105, 75).
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

void XServer::RequestClose(unsigned long window) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window, which
    // decides itself whether to close.
    XSendEvent(display_, window, False, NoEventMask, &event);
    Sync();
}

// The area must lie within the screen, as XGetImage is an error outside it.
int XServer::GrabRootPng(const XRect& area, const std::string& path) const {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y, unsigned(area.width),
                              unsigned(area.height), AllPlanes, ZPixmap);
    if (!image)
        return EIO;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, area.width, area.height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < area.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
        for (int x = 0; x < area.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // Each mask is shifted down to bit 0: with a red mask of 0xFF0000, pixel 0x336699
            // gives red 0x33, and the row receives 0xFF336699. The masks must not be zero, as
            // counting trailing zeros is undefined there.
            const uint32_t r = uint32_t((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask)) & 0xFF;
            const uint32_t g =
                uint32_t((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask)) & 0xFF;
            const uint32_t b =
                uint32_t((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask)) & 0xFF;
            row[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
        }
    }
    XDestroyImage(image);
    // The pixels were written behind cairo's back, so it must be told before it reads them.
    cairo_surface_mark_dirty(surface);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    return status == CAIRO_STATUS_SUCCESS ? 0 : EIO;
}

}  // namespace zn::xharness
