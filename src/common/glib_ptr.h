#pragma once
// The owners of GLib and GObject handles (see common/handle.h). Only for targets that link GLib
// themselves (gobject-2.0): kelmi_common does not, so the URL library stays free of it.
#include <glib-object.h>

#include "common/handle.h"

namespace kelmi {

// Any GObject-derived instance.
template <class T>
using GObjectPtr = HandlePtr<T, RefFunctions<g_object_ref, g_object_unref>>;

using GSourcePtr = HandlePtr<GSource, RefFunctions<g_source_ref, g_source_unref>>;
using GMainContextPtr = HandlePtr<GMainContext, RefFunctions<g_main_context_ref, g_main_context_unref>>;
using GMainLoopPtr = HandlePtr<GMainLoop, RefFunctions<g_main_loop_ref, g_main_loop_unref>>;
using GBytesPtr = HandlePtr<GBytes, RefFunctions<g_bytes_ref, g_bytes_unref>>;
using GHashTablePtr = HandlePtr<GHashTable, RefFunctions<g_hash_table_ref, g_hash_table_unref>>;

using GErrorPtr = HandlePtr<GError, FreeFunction<g_error_free>>;

// A list whose every element is an owned object reference (a "transfer full" GList of objects):
// the references go with the list.
struct GObjectListUnref {
    static void unref(GList* list) { g_list_free_full(list, g_object_unref); }
};
using GObjectListPtr = HandlePtr<GList, GObjectListUnref>;

}  // namespace kelmi
