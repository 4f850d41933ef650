#include "context/manifests.h"

#include <array>
#include <initializer_list>
#include <set>
#include <utility>

namespace kelmi::context {

namespace {

// The application's page commands. Three of them (zoka_*) have permissions but no handler: a
// granted call passes admission and is then answered as an unknown command.
constexpr std::array<std::string_view, 20> kAppCommands = {
    "zoka_devtools",
    "zoka_private_window",
    "zoka_set_options",
    "kelmi_app_ready",
    "kelmi_gate_open",
    "kelmi_gate_show",
    "kelmi_open_app_window",
    "kelmi_open_window",
    "kelmi_signin_forget",
    "kelmi_signin_forget_here",
    "kelmi_signin_mint",
    "kelmi_signin_share",
    "kelmi_signin_state",
    "kelmi_update_begin",
    "kelmi_update_chunk",
    "kelmi_update_install",
    "kelmi_window_ctl",
    "tts_available",
    "tts_speak",
    "tts_stop",
};

struct CorePlugin {
    std::string_view name;
    // The commands that the plugin's default set allows, then the rest of its commands.
    std::initializer_list<std::string_view> defaults;
    std::initializer_list<std::string_view> others;
};

// The webview layer's own commands by plugin. The default sets hold what a page of this program
// may ask of the layer: information and listeners, never changing a window or a webview.
const std::array<CorePlugin, 9> kCorePlugins = {{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "framework_version"},
     {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
      "set_app_theme", "set_dock_visibility"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     {}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {}},
    {"resources", {"close"}, {}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"},
     {}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
      "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
    {"window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"},
     {"center",
      "close",
      "create",
      "destroy",
      "hide",
      "maximize",
      "minimize",
      "request_user_attention",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "toggle_maximize",
      "unmaximize",
      "unminimize"}},
}};

// The order in which the core default set gathers the plugins' default sets.
constexpr std::array<std::string_view, 9> kCoreDefaultOrder = {
    "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray",
};

constexpr std::string_view kDefaultSet = "default";
constexpr std::string_view kCorePrefix = "core:";

std::string kebab(std::string_view command) {
    std::string out(command);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

void add_command_permissions(Manifest& manifest, std::string_view command) {
    Permission allow;
    allow.identifier = "allow-" + kebab(command);
    allow.commands_allow.emplace_back(command);
    Permission deny;
    deny.identifier = "deny-" + kebab(command);
    deny.commands_deny.emplace_back(command);
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
    if (manifest_key.starts_with(kCorePrefix)) {
        return std::string("plugin:")
            .append(manifest_key.substr(kCorePrefix.size()))
            .append("|")
            .append(command);
    }
    return std::string(command);
}

class Resolver {
public:
    Resolver(const Manifests& manifests, std::set<std::string>& allowed, std::set<std::string>& denied)
        : manifests_(manifests), allowed_(allowed), denied_(denied) {}

    // `reference` is read relative to the manifest `context_key` when it names no manifest.
    Status resolve(std::string_view reference, std::string_view context_key, int depth) {
        if (depth > kMaxDepth) return Err(std::string("permission sets nest too deep at ").append(reference));
        std::string_view key = context_key;
        std::string_view identifier = reference;
        if (const std::size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
            key = reference.substr(0, colon);
            identifier = reference.substr(colon + 1);
        }
        const auto manifest = manifests_.find(key);
        if (manifest == manifests_.end())
            return Err(std::string("no manifest for permission ").append(reference));
        const Manifest& m = manifest->second;

        const PermissionSet* set = nullptr;
        if (identifier == kDefaultSet) {
            if (!m.default_set) return Err(std::string("no default permission set in ").append(key));
            set = &*m.default_set;
        } else if (const auto named = m.sets.find(identifier); named != m.sets.end()) {
            set = &named->second;
        }
        if (set != nullptr) {
            for (const std::string& member : set->permissions) {
                if (auto done = resolve(member, key, depth + 1); !done) return done;
            }
            return {};
        }
        const auto permission = m.permissions.find(identifier);
        if (permission == m.permissions.end())
            return Err(std::string("unknown permission ").append(reference));
        for (const std::string& command : permission->second.commands_allow)
            allowed_.insert(command_key(key, command));
        for (const std::string& command : permission->second.commands_deny)
            denied_.insert(command_key(key, command));
        return {};
    }

private:
    static constexpr int kMaxDepth = 8;
    const Manifests& manifests_;
    std::set<std::string>& allowed_;
    std::set<std::string>& denied_;
};

}  // namespace

Manifests build_manifests() {
    Manifests manifests;

    Manifest app;
    for (std::string_view command : kAppCommands) add_command_permissions(app, command);
    manifests.emplace(std::string(kAppManifestKey), std::move(app));

    Manifest core;
    PermissionSet core_default{std::string(kDefaultSet), "", {}};
    for (std::string_view plugin : kCoreDefaultOrder) {
        core_default.permissions.push_back(std::string(kCorePrefix).append(plugin).append(":default"));
    }
    core.default_set = std::move(core_default);
    manifests.emplace("core", std::move(core));

    for (const CorePlugin& plugin : kCorePlugins) {
        Manifest manifest;
        PermissionSet defaults{std::string(kDefaultSet), "", {}};
        for (std::string_view command : plugin.defaults) {
            add_command_permissions(manifest, command);
            defaults.permissions.push_back("allow-" + kebab(command));
        }
        for (std::string_view command : plugin.others) add_command_permissions(manifest, command);
        manifest.default_set = std::move(defaults);
        manifests.emplace(std::string(kCorePrefix).append(plugin.name), std::move(manifest));
    }
    return manifests;
}

Result<ResolvedCommands> resolve_permissions(const Manifests& manifests,
                                             std::span<const std::string_view> references) {
    std::set<std::string> allowed;
    std::set<std::string> denied;
    Resolver resolver(manifests, allowed, denied);
    for (std::string_view reference : references) {
        if (auto done = resolver.resolve(reference, kAppManifestKey, 0); !done)
            return Err(std::move(done).error());
    }
    return ResolvedCommands{{allowed.begin(), allowed.end()}, {denied.begin(), denied.end()}};
}

}  // namespace kelmi::context
