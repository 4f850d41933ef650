#pragma once
// The application context: the one record the program hands to the webview layer at start-up.
// Built once, on a thread of its own, and never changed afterwards.
//
// The layer's global page API (the object through which pages call native commands) is the
// layer's own script, injected by the layer into every page; the context does not carry it.
#include <span>

#include "context/assets.h"
#include "context/capability.h"
#include "context/config.h"
#include "context/default_icon.h"

namespace kelmi::context {

struct AppContext {
    AppConfiguration config;
    EmbeddedAssetTable assets;
    // 32 x 32 RGBA in static storage, referenced and not copied.
    std::span<const unsigned char, kDefaultIconBytes> default_icon;
    AppPackageInfo package;
    PermissionAuthority authority;
};

// Takes the asset table and returns the whole context. Reads nothing at run time: every value
// is fixed at build time, so a failure (a version or a capability pattern that does not parse)
// is a build fault: its description goes to standard error and the process aborts.
AppContext build_app_context(EmbeddedAssetTable assets);

// The body of the context-building thread.
AppContext build_context_thread(EmbeddedAssetTable assets);

}  // namespace kelmi::context
