#pragma once
// Apart from the rest: the X11 headers define macros (Status, None) that clash with ours.
typedef struct _GtkWindow GtkWindow;

namespace kelmi::webview::testing {
unsigned long x11_window_id(GtkWindow* window);  // main thread; 0 when not realised
}
