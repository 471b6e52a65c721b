// Waiting, in a test that runs GTK in its own process, until the toolkit and
// the private X server agree: everything the server sent has been handled by
// GTK, and everything GTK asked has been done by the server. Header only, for
// the tests that link GTK beside the harness.
//
// Main thread (the one that opened GTK and the harness).
#pragma once

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <functional>

#include "tools/xharness/XHarness.h"

namespace zn::xharness {

// Until GTK has seen everything the server sent it and the server has done
// everything GTK asked.
inline void Settle(XServer& server) {
    server.Sync();
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    gdk_display_sync(gdk_display_get_default());
}

// Runs the main loop until `done` holds; false when it never does within a
// generous bound (the condition, not the time, is what is tested).
inline bool PumpUntil(XServer& server, const std::function<bool()>& done) {
    const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    const guint wake = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    while (!(ok = (Settle(server), done())) && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return ok;
}

}  // namespace zn::xharness
