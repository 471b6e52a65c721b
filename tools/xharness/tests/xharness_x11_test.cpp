/*
 * Tests the harness against real Xvfb processes, so Xvfb must be on the PATH. Each test starts a
 * server in a temporary folder and checks it from outside the harness: through the environment,
 * Xlib queries, the process table or the PNG file read back.
 */
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tools/testsupport/TestSupport.h"
#include "tools/xharness/XHarness.h"

// Xlib defines None, Bool and Status as macros: it comes after the test framework.
#include <X11/Xlib.h>

namespace {

using zn::xharness::XRect;
using zn::xharness::XServer;

TEST(XHarness, StartsAPrivateServerWithItsEnvironmentAndKillsItAtTheEnd) {
    zn::test::TempDir folder;
    std::string error;
    std::unique_ptr<XServer> server = XServer::Start(folder.path(), &error);
    ASSERT_TRUE(server) << error;
    // Kept because the object that knows the pid is gone when the process is checked.
    const pid_t pid = server->pid();
    EXPECT_EQ(std::string(getenv("DISPLAY")), server->displayName());
    EXPECT_EQ(std::string(getenv("HOME")), folder / "home");
    EXPECT_EQ(std::string(getenv("ZENTROVE_PLATFORM_ROOT")), folder / "root");
    EXPECT_EQ(std::string(getenv("GSETTINGS_BACKEND")), "memory");
    EXPECT_EQ(zn::test::ModeOf(getenv("XDG_RUNTIME_DIR")), 0700u);
    EXPECT_EQ(DisplayWidth(server->display(), 0), 1440);
    EXPECT_EQ(DisplayHeight(server->display(), 0), 900);
    EXPECT_EQ(DefaultDepth(server->display(), 0), 24);

    // A second server beside it gets a display of its own.
    zn::test::TempDir other;
    // This Start also rewrites DISPLAY, HOME and the rest for the whole process, so the checks of
    // the first server's environment come before it.
    std::unique_ptr<XServer> second = XServer::Start(other.path(), &error);
    ASSERT_TRUE(second) << error;
    EXPECT_NE(second->displayName(), server->displayName());
    second.reset();

    server.reset();
    // Signal 0 only asks whether the process exists. A killed but unreaped child would still
    // answer, so ESRCH shows that the destructor waited for it.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(XHarness, MovesThePointerAndGrabsTheRootAsPng) {
    // Declared before the server, so it is destroyed after it, also when an assertion returns
    // early.
    zn::test::TempDir folder;
    std::string error;
    std::unique_ptr<XServer> server = XServer::Start(folder.path(), &error);
    ASSERT_TRUE(server) << error;
    server->MovePointer(321, 123);
    Window root, child;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    // Asks on the harness's own connection, after MovePointer's round trip, so the move has
    // already been handled.
    XQueryPointer(server->display(), DefaultRootWindow(server->display()), &root, &child, &rootX, &rootY, &x,
                  &y, &mask);
    EXPECT_EQ(rootX, 321);
    EXPECT_EQ(rootY, 123);

    const std::string png = folder / "root.png";
    // Width and height differ, so swapped dimensions would show up below.
    ASSERT_EQ(server->GrabRootPng({10, 20, 30, 40}, png), 0);
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image), 30);
    EXPECT_EQ(cairo_image_surface_get_height(image), 40);
    cairo_surface_destroy(image);
    EXPECT_EQ(server->FindWindow("no such window"), 0u);
}

}  // namespace
