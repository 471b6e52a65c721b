// A private X server for a test: Xvfb started with -displayfd (so parallel
// tests never race for a display number, as picking a free one first would),
// one 1440x900 screen of depth 24, no TCP listener. Starting it sets DISPLAY
// and the environment a desktop toolkit needs to run without a session
// (in-memory settings, no accessibility bus, the X11 backend at scale 1, local
// files only) and roots HOME, the XDG folders (a private 0700 runtime folder)
// and ZENTROVE_PLATFORM_ROOT inside the test's folder, for the test and every
// child it starts. The server dies with the harness (killed by its pid and
// reaped), and with the test process should that end first.
//
// The harness keeps an X connection of its own: input goes through XTest
// (synthetic events sent with XSendEvent are flagged and ignored by toolkits),
// and windows and pixels are read back from the server. All coordinates here
// are the server's: root-window pixels, origin top-left, y down.
//
// One harness per process, used from the thread that made it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace zn::xharness {

struct XRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const XRect&) const = default;
};

class XServer {
  public:
    // Starts the server with its environment under `folder` (which must
    // exist); null with `error` set when it cannot start.
    static std::unique_ptr<XServer> Start(const std::string& folder, std::string* error);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& displayName() const { return displayName_; }
    pid_t pid() const { return pid_; }
    Display* display() const { return display_; }

    // XTest input, followed by a round trip: once it returns the server has
    // delivered the events to their clients' queues.
    void MovePointer(int x, int y);
    void Button(int button, bool press);
    // Presses and releases the key of `keysym`; false when the keymap lacks it.
    bool TapKey(unsigned long keysym);
    // A round trip on the harness's connection.
    void Sync();

    // The top-level window whose name (WM_NAME) is `name`; 0 when none.
    unsigned long FindWindow(const std::string& name) const;
    bool Viewable(unsigned long window) const;
    // Where the window's pixels are on the root window.
    XRect Geometry(unsigned long window) const;
    // Sends the window manager's close request (WM_DELETE_WINDOW).
    void RequestClose(unsigned long window);

    // Writes the root window's pixels in `area` to a PNG file (opaque, as the
    // screen shows them); 0 or an errno-like reason.
    int GrabRootPng(const XRect& area, const std::string& path) const;

  private:
    XServer() = default;

    pid_t pid_ = -1;
    std::string displayName_;
    Display* display_ = nullptr;
};

}  // namespace zn::xharness
