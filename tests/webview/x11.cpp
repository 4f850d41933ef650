/*
 * Reads a GTK window's X11 id through its GDK window, null until realised.
 */
#include "x11.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace kelmi::webview::testing {

unsigned long x11_window_id(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    return surface ? gdk_x11_window_get_xid(surface) : 0;
}

}  // namespace kelmi::webview::testing
