// The fixture of the tests that run GTK in their own process on a private X
// server: one server and one GTK window layer for the test process (ctest
// runs every test in a process of its own), the pointer parked at the root's
// corner before each test, the dialog shown now, and waits until the toolkit
// and the server agree (everything the server sent has been handled by GTK,
// everything GTK asked has been done by the server). Header only, for the
// tests that link GTK beside the harness.
//
// Main thread (the one that opened GTK and the harness).
#pragma once

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/gtk/GtkWindowLayer.h"
#include "tools/testsupport/TestSupport.h"
#include "tools/xharness/XHarness.h"

namespace zn::xharness {

// The dialog GTK shows now (the last mapped one), or null.
inline GtkDialog* OpenDialog() {
    GtkDialog* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)))
            found = GTK_DIALOG(item->data);
    }
    g_list_free(toplevels);
    return found;
}

class GtkX11Test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new zn::test::TempDir;
        std::string error;
        server_ = XServer::Start(folder_->path(), &error).release();
        ASSERT_NE(server_, nullptr) << error;
        layer_ = zn::platform::GtkWindowLayer::Open().release();
        ASSERT_NE(layer_, nullptr);
    }
    static void TearDownTestSuite() {
        delete layer_;
        delete server_;  // GTK makes no more X calls once the tests are over
        delete folder_;
        layer_ = nullptr;
        server_ = nullptr;
        folder_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(layer_, nullptr);
        server_->MovePointer(0, 0);
        Settle();
    }

    // Until GTK has seen everything the server sent it and the server has
    // done everything GTK asked.
    static void Settle() {
        server_->Sync();
        gdk_display_sync(gdk_display_get_default());
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        gdk_display_sync(gdk_display_get_default());
    }
    // Runs the main loop until `done` holds; false when it never does within
    // a generous bound (the condition, not the time, is what is tested).
    static bool PumpUntil(const std::function<bool()>& done) {
        const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        const guint wake = g_timeout_add(
            5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        bool ok = false;
        while (!(ok = (Settle(), done())) && g_get_monotonic_time() < end)
            g_main_context_iteration(nullptr, TRUE);
        g_source_remove(wake);
        return ok;
    }

    static inline zn::test::TempDir* folder_ = nullptr;
    static inline XServer* server_ = nullptr;
    static inline zn::platform::GtkWindowLayer* layer_ = nullptr;
};

}  // namespace zn::xharness
