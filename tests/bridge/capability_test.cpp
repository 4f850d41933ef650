// The manifests, the resolved capability and admission: which command, from which window, from
// which page address.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/capability.h"
#include "context/manifests.h"
#include "context/url_pattern.h"
#include "kelmi/build_settings.h"
#include "url/url.h"

namespace kelmi::context {
namespace {

std::string s(std::string_view v) {
    return std::string(v);
}

// The application's 20 commands, which fix the totals below: 40 permissions in the manifest and 20
// of the 112 granted keys. A new command must be added here as well.
const std::vector<std::string> kAppCommands = {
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

// The layer's commands that the capability grants: exactly the default sets of the core plugins.
std::vector<std::string> expected_framework_keys() {
    // The plugins give 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92 commands, from app to window in
    // the order listed.
    const std::vector<std::pair<std::string, std::vector<std::string>>> plugins = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "framework_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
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
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
    };
    std::vector<std::string> keys;
    for (const auto& [plugin, commands] : plugins) {
        // Builds the key under which a grant is looked up: event and listen give
        // "plugin:event|listen".
        for (const auto& command : commands) keys.push_back("plugin:" + plugin + "|" + command);
    }
    // The order is that of the table, so a caller that compares against a sorted list must sort
    // first.
    return keys;
}

const PermissionAuthority& authority() {
    // Built at first use and shared by the capability tests; it is const, so one test cannot
    // change what another sees.
    static const PermissionAuthority built = [] {
        auto result = PermissionAuthority::build();
        if (!result) {
            // There is no authority to return after a failed build, so the reason is recorded and
            // the process ends.
            ADD_FAILURE() << result.error();
            std::abort();
        }
        return std::move(*result);
    }();
    return built;
}

std::string web_host() {
    return s(settings::web_origin).substr(std::string_view("https://").size());
}

// ---- Manifests -------------------------------------------------------------------------------

TEST(Manifests, ApplicationManifestHasOneAllowAndOneDenyPerCommandAndNoDefaultSet) {
    const Manifests manifests = build_manifests();
    const auto app = manifests.find(kAppManifestKey);
    ASSERT_NE(app, manifests.end());
    // Without a default set the bare reference "default" has nothing to resolve to, which a later
    // test relies on.
    EXPECT_FALSE(app->second.default_set.has_value());
    EXPECT_TRUE(app->second.sets.empty());
    EXPECT_FALSE(app->second.scope_schema.has_value());
    // Two for each of the 20 commands, so together with the lookups below no unlisted permission
    // can hide.
    ASSERT_EQ(app->second.permissions.size(), 40u);

    for (const std::string& command : kAppCommands) {
        std::string kebab = command;
        // Identifiers use hyphens where commands use underscores: kelmi_window_ctl has
        // allow-kelmi-window-ctl and deny-kelmi-window-ctl, whose command lists keep the
        // underscores.
        std::replace(kebab.begin(), kebab.end(), '_', '-');
        const auto allow = app->second.permissions.find("allow-" + kebab);
        const auto deny = app->second.permissions.find("deny-" + kebab);
        ASSERT_NE(allow, app->second.permissions.end()) << command;
        ASSERT_NE(deny, app->second.permissions.end()) << command;
        EXPECT_EQ(allow->second.commands_allow, std::vector<std::string>{command});
        EXPECT_TRUE(allow->second.commands_deny.empty());
        EXPECT_EQ(deny->second.commands_deny, std::vector<std::string>{command});
        EXPECT_TRUE(deny->second.commands_allow.empty());
    }
    for (const auto& [id, permission] : app->second.permissions) {
        EXPECT_EQ(permission.identifier, id);
        EXPECT_FALSE(permission.description || permission.scope_allow || permission.scope_deny ||
                     permission.platforms || permission.version)
            << id;
    }
}

TEST(Manifests, CoreManifestsHaveTheirPermissionCountsAndADefaultSet) {
    const Manifests manifests = build_manifests();
    // These count all permissions of a manifest, not those in its default set: core:window has
    // 156, though its default set grants 28 commands. core itself has none and just points to the
    // others.
    const std::vector<std::pair<std::string, std::size_t>> counts = {
        {"core", 0},          {"core:app", 30},     {"core:event", 8},     {"core:image", 10},
        {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2}, {"core:tray", 24},
        {"core:webview", 36}, {"core:window", 156},
    };
    EXPECT_EQ(manifests.size(), counts.size() + 1);
    for (const auto& [key, count] : counts) {
        const auto manifest = manifests.find(key);
        ASSERT_NE(manifest, manifests.end()) << key;
        EXPECT_EQ(manifest->second.permissions.size(), count) << key;
        ASSERT_TRUE(manifest->second.default_set.has_value()) << key;
        EXPECT_EQ(manifest->second.default_set->identifier, "default") << key;
        EXPECT_TRUE(manifest->second.sets.empty()) << key;
    }
    // Compared as vectors, so the order of the references counts too.
    EXPECT_EQ(manifests.at("core").default_set->permissions,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(Manifests, ResolvingAPermissionGivesItsOneCommandInItsDirection) {
    const Manifests manifests = build_manifests();
    struct Case {
        std::vector<std::string_view> references;
        std::vector<std::string> allowed;
        std::vector<std::string> denied;
    };
    // A reference without a colon names a permission of the application. Otherwise the text after
    // the last colon is the permission or default set, and the part before it is the manifest key:
    // core:window:allow-title is allow-title in core:window.
    const std::vector<Case> cases = {
        {{"allow-kelmi-window-ctl"}, {"kelmi_window_ctl"}, {}},
        {{"deny-kelmi-window-ctl"}, {}, {"kelmi_window_ctl"}},
        {{"core:window:allow-title"}, {"plugin:window|title"}, {}},
        {{"core:event:default"},
         {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten"},
         {}},
    };
    for (const Case& c : cases) {
        auto resolved = resolve_permissions(manifests, c.references);
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(resolved->allowed, c.allowed) << c.references.front();
        EXPECT_EQ(resolved->denied, c.denied) << c.references.front();
    }
}

TEST(Manifests, CoreDefaultSetGrantsExactlyTheListedFrameworkCommands) {
    const Manifests manifests = build_manifests();
    const std::vector<std::string_view> refs = {"core:default"};
    // core has no permissions of its own, so these commands come in through the nine default sets
    // that core's default set refers to.
    auto resolved = resolve_permissions(manifests, refs);
    ASSERT_TRUE(resolved) << resolved.error();
    auto expected = expected_framework_keys();
    // The resolved list is ascending, while the expected one follows the plugin table.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected.size(), 92u);
    EXPECT_EQ(resolved->allowed, expected);
    EXPECT_TRUE(resolved->denied.empty());
}

TEST(Manifests, UnknownReferencesAndAMissingDefaultSetFail) {
    const Manifests manifests = build_manifests();
    // Each text fails for its own reason: an unknown permission, the application's missing default
    // set, an unknown manifest, a command name where a permission identifier belongs, no text at
    // all, and no name after the colon.
    for (std::string_view reference : {"allow-kelmi-nothing", "default", "core:nowhere:default",
                                       "core:window:title", "", "core:window:"}) {
        const std::vector<std::string_view> refs = {reference};
        EXPECT_FALSE(resolve_permissions(manifests, refs)) << reference;
    }
}

// ---- Patterns --------------------------------------------------------------------------------

TEST(WildcardPattern, MatchesTheWholeTextWithStarsAsAnyRun) {
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool match;
    };
    // Text outside the stars must match exactly, case included, and a star may stand for nothing:
    // "a*b*c" takes "abc". The fixed parts may not overlap, so "ab*ba" needs at least four
    // characters and "aba" has three; "*a*a" likewise needs two letters a. The dot in
    // "*.kelmi.test" is plain text, which is why "kelmi.test" and "evilkelmi.test" fail.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"kelmi-battle-*", "kelmi-battle-", true},
        {"kelmi-battle-*", "kelmi-battle-2", true},
        {"kelmi-battle-*", "kelmi-battle", false},
        {"kelmi-battle-*", "xkelmi-battle-2", false},
        {"private-*", "private-x", true},
        {"private-*", "Private-x", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "acb", false},
        {"ab*ba", "aba", false},  // head and tail may not share characters
        {"*.kelmi.test", "app.kelmi.test", true},
        {"*.kelmi.test", "deep.sub.kelmi.test", true},
        {"*.kelmi.test", "kelmi.test", false},
        {"*.kelmi.test", "evilkelmi.test", false},
        {"*a*a", "aaa", true},
        {"*a*a", "a", false},
    };
    for (const Case& c : cases) {
        auto pattern = WildcardPattern::compile(c.pattern);
        ASSERT_TRUE(pattern);
        EXPECT_EQ(pattern->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
    }
}

TEST(UrlPattern, OnlyTheOriginFormCompiles) {
    // Scheme and host, in any case, with a star allowed in the host and at most a bare slash after
    // it.
    for (std::string_view ok : {"https://app.kelmi.test", "https://*.kelmi.test", "https://app.kelmi.test/",
                                "HTTPS://App.Kelmi.Test"}) {
        EXPECT_TRUE(UrlPattern::compile(ok)) << ok;
    }
    // Whatever goes beyond scheme and host fails to compile rather than being dropped, be it a
    // port, a path, a query, a fragment, credentials or a group. A pattern that silently lost its
    // path would match more pages than it says.
    for (std::string_view bad :
         {"", "app.kelmi.test", "https:app.kelmi.test", "https://", "https:///",
          "https://app.kelmi.test:8443", "https://app.kelmi.test:*", "https://app.kelmi.test/x",
          "https://app.kelmi.test/*", "https://app.kelmi.test?q", "https://app.kelmi.test#f",
          "https://u@app.kelmi.test", "https://:sub.kelmi.test", "https://(a|b).kelmi.test",
          "http{s}?://app.kelmi.test", "1https://x"}) {
        EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
    }
}

TEST(UrlPattern, MatchesAnyPathQueryAndFragmentOnTheDefaultPortOnly) {
    auto origin = UrlPattern::compile("https://app.kelmi.test");
    auto any_sub = UrlPattern::compile("https://*.kelmi.test");
    ASSERT_TRUE(origin && any_sub);
    struct Case {
        std::string_view address;
        bool origin_match;
        bool sub_match;
    };
    // The star covers more than one label, so deep.sub.kelmi.test passes, but the dot before
    // kelmi.test has to be there. Port 443 is the default for https and counts as no port, while
    // 8443 fails. Credentials in the address play no part.
    const Case cases[] = {
        {"https://app.kelmi.test", true, true},
        {"https://app.kelmi.test/any/path?q=1#frag", true, true},
        {"https://APP.Kelmi.TEST/", true, true},
        {"https://app.kelmi.test:443/", true, true},  // the default port is no port
        {"https://app.kelmi.test:8443/", false, false},
        {"https://user:pw@app.kelmi.test/", true, true},
        {"http://app.kelmi.test/", false, false},
        {"wss://app.kelmi.test/", false, false},
        {"https://deep.sub.kelmi.test/", false, true},
        {"https://kelmi.test/", false, false},
        {"https://evilkelmi.test/", false, false},
        {"https://app.kelmi.test.other.test/", false, false},
        {"https://other.test/", false, false},
    };
    for (const Case& c : cases) {
        auto address = url::parse(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(origin->matches(*address), c.origin_match) << c.address;
        EXPECT_EQ(any_sub->matches(*address), c.sub_match) << c.address;
    }
}

// ---- The resolved capability -----------------------------------------------------------------

TEST(Capability, GrantsTheTwentyApplicationAndNinetyTwoFrameworkCommands) {
    const auto& allowed = authority().allowed();
    std::set<std::string> keys;
    for (const auto& [key, grants] : allowed) keys.insert(key);
    std::set<std::string> expected(kAppCommands.begin(), kAppCommands.end());
    for (const auto& key : expected_framework_keys()) expected.insert(key);
    // 20 application keys and 92 framework keys, none shared between the two lists.
    EXPECT_EQ(allowed.size(), 112u);
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(authority().denied().empty());
}

TEST(Capability, EveryCommandHasTheSameFourEntries) {
    // In the order of entries 1 to 3, which is why the loop compares against remote[i - 1]; entry
    // 0 is the local one.
    const std::vector<std::string> remote = {s(settings::web_origin), s(settings::sibling_origin),
                                             "https://*." + s(settings::maker_domain)};
    for (const auto& [key, grants] : authority().allowed()) {
        // One local entry and three remote ones; ASSERT keeps grants[0] to grants[3] in range.
        ASSERT_EQ(grants.size(), 4u) << key;
        EXPECT_EQ(grants[0].context.kind, GrantContext::Kind::Local) << key;
        // A local entry carries no pattern, as it does not depend on the page address.
        EXPECT_FALSE(grants[0].context.pattern.has_value()) << key;
        for (std::size_t i = 0; i < 4; ++i) {
            const CommandGrant& grant = grants[i];
            if (i > 0) {
                EXPECT_EQ(grant.context.kind, GrantContext::Kind::Remote) << key;
                ASSERT_TRUE(grant.context.pattern.has_value()) << key;
                // Compares the text the pattern was compiled from, so a different spelling that
                // matches the same pages fails as well.
                EXPECT_EQ(grant.context.pattern->source(), remote[i - 1]) << key;
            }
            std::vector<std::string> windows;
            for (const auto& w : grant.windows) windows.push_back(w.source());
            EXPECT_EQ(windows, (std::vector<std::string>{"main", "kelmi-battle-*", "private-*"})) << key;
            EXPECT_TRUE(grant.webviews.empty()) << key;
            EXPECT_FALSE(grant.scope.has_value()) << key;
        }
    }
}

TEST(Capability, AdmitsByWindowLabel) {
    // An admitted page, so that the window label alone decides the cases below.
    const std::string page = s(settings::web_origin) + "/app/notes-wiki";
    struct Case {
        std::string_view label;
        bool admitted;
    };
    // A prefix pattern takes the bare prefix: "kelmi-battle-" is admitted while "kelmi-battle",
    // one hyphen short, is not. Labels are neither trimmed nor case-folded, and an empty label
    // matches nothing.
    const Case cases[] = {
        {"main", true},          {"Main", false},          {"main2", false},        {"main ", false},
        {"kelmi-battle-", true}, {"kelmi-battle-2", true}, {"kelmi-battle", false}, {"private-x", true},
        {"private-", true},      {"private", false},       {"kelmi-game", false},   {"", false},
    };
    for (const Case& c : cases) {
        for (std::string_view key : {"kelmi_window_ctl", "tts_speak", "plugin:event|listen"}) {
            EXPECT_EQ(static_cast<bool>(authority().admit(key, c.label, page, false)), c.admitted)
                << key << " from window '" << c.label << "'";
        }
    }
}

TEST(Capability, AdmitsByPageAddress) {
    const std::string maker = s(settings::maker_domain);
    struct Case {
        std::string address;
        bool admitted;
    };
    // Scheme, host and port all have to fit one of the three remote patterns. The maker domain
    // alone fails because the wildcard asks for a dot before it, and the suffix ".other.test"
    // fails because the match covers the whole host. An empty or unparseable address is refused,
    // not taken as local.
    const std::vector<Case> cases = {
        {s(settings::web_origin) + "/app/notes-wiki?standalone=1&sv=1.0.0.12", true},
        {s(settings::web_origin), true},
        {s(settings::web_origin) + "/anything#else", true},
        {s(settings::sibling_origin) + "/x", true},
        {"https://deep.sub." + maker + "/", true},
        {"https://" + web_host() + ":443/", true},
        // The address of the asset scheme is no right of its own: only the layer's word that the
        // document is an embedded file is (below).
        {"kelmi-app://localhost/index.html", false},
        {"kelmi-app://localhost/%3Cimg%20src=x%3E", false},
        {"KELMI-APP:payload", false},
        {"http://" + web_host() + "/app/notes-wiki", false},
        {"http://deep.sub." + maker + "/", false},
        {"https://" + maker + "/", false},
        {"https://evil" + maker + "/", false},
        {"https://" + web_host() + ".other.test/", false},
        {"https://other.test/", false},
        {"https://" + web_host() + ":8443/app/notes-wiki", false},
        {"file:///etc/passwd", false},
        {"about:blank", false},
        {"data:text/html,hi", false},
        {"", false},
        {"not a url", false},
    };
    for (const Case& c : cases) {
        // With main and a granted command fixed and the last argument false, just the address can
        // change the outcome.
        EXPECT_EQ(static_cast<bool>(authority().admit("kelmi_signin_state", "main", c.address, false)),
                  c.admitted)
            << c.address;
    }
}

TEST(Capability, LocalIsWhatTheLayerSaysOfTheDocument) {
    // A document the layer calls the application's own is admitted whatever its address says,
    // from the granted windows only.
    for (std::string_view address : {"kelmi-app://localhost/index.html", "kelmi-app://other/x.html", ""}) {
        // The last argument true selects the local entry, so even an empty address passes.
        EXPECT_TRUE(authority().admit("kelmi_update_install", "main", address, true)) << address;
        EXPECT_TRUE(authority().admit("plugin:event|listen", "private-x", address, true)) << address;
        // Being local does not lift the other two checks: here the window label fails, and on the
        // next line the command is not granted.
        EXPECT_FALSE(authority().admit("kelmi_update_install", "kelmi-game", address, true)) << address;
        EXPECT_FALSE(authority().admit("plugin:window|set_title", "main", address, true)) << address;
    }
}

TEST(Capability, EveryGrantedKeyIsAdmittedOnEachContextAndOthersNever) {
    // One page for each remote pattern: the web origin, the sibling origin and a sub-domain of the
    // maker domain.
    const std::vector<std::string> pages = {s(settings::web_origin) + "/", s(settings::sibling_origin) + "/",
                                            "https://x." + s(settings::maker_domain) + "/"};
    for (const auto& [key, grants] : authority().allowed()) {
        for (const auto& page : pages) {
            EXPECT_TRUE(authority().admit(key, "main", page, false)) << key << " on " << page;
        }
        EXPECT_TRUE(authority().admit(key, "main", "kelmi-app://localhost/index.html", true)) << key;
        EXPECT_FALSE(authority().admit(key, "kelmi-game", pages[0], false)) << key;
    }
    // Keys must match in full. A trailing space, another capital, a shortened name or a second bar
    // all make a different key, and framework keys outside the default sets, such as
    // plugin:window|set_title, are refused as well.
    for (std::string_view key : {"plugin:window|set_title", "plugin:webview|clear_all_browsing_data",
                                 "plugin:window|set_size", "plugin:app|app_hide", "tts_stop ", "Tts_stop",
                                 "tts", "kelmi_nothing", "", "plugin:window|title|x", "plugin:window"}) {
        EXPECT_FALSE(authority().admit(key, "main", pages[0], false)) << key;
    }
}

TEST(Capability, RefusalNamesTheCommandButNotThePageAddress) {
    // The window is the reason for the refusal, and the page address carries a marker in its query
    // that must not reach the error text.
    const auto refused = authority().admit("kelmi_window_ctl", "kelmi-game",
                                           s(settings::web_origin) + "/app/x?ticket=secret-ticket", false);
    ASSERT_FALSE(refused);
    // rfind with start position 0 looks just at the beginning, so this is a starts-with check.
    EXPECT_EQ(refused.error().rfind("command kelmi_window_ctl not allowed", 0), 0u) << refused.error();
    EXPECT_EQ(refused.error().find("secret-ticket"), std::string::npos);

    // A name of 5,002 bytes, ending in a control byte and a byte that is not ASCII. The page and
    // window are granted ones, so the refusal is for the name.
    const auto unknown =
        authority().admit(std::string(5000, 'x') + "\x01\xff", "main", s(settings::web_origin), false);
    ASSERT_FALSE(unknown);
    // The error may not repeat a name of any length: it stays under 200 bytes for 5,002 bytes of
    // input.
    EXPECT_LT(unknown.error().size(), 200u);
    // Printable ASCII runs from 0x20 to 0x7e, so the two odd bytes may not appear raw in the text.
    for (unsigned char c : unknown.error()) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
}

}  // namespace
}  // namespace kelmi::context
