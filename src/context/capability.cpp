#include "context/capability.h"

#include <array>
#include <utility>

#include "kelmi/build_settings.h"
#include "url/url.h"

namespace kelmi::context {

namespace {

// The capability: the allow permission of each application command, and the layer's core
// default set (the default sets of its nine core plugins).
constexpr std::array<std::string_view, 21> kGrantedPermissions = {
    "core:default",
    "allow-zoka-devtools",
    "allow-zoka-private-window",
    "allow-zoka-set-options",
    "allow-kelmi-app-ready",
    "allow-kelmi-gate-open",
    "allow-kelmi-gate-show",
    "allow-kelmi-open-app-window",
    "allow-kelmi-open-window",
    "allow-kelmi-signin-forget",
    "allow-kelmi-signin-forget-here",
    "allow-kelmi-signin-mint",
    "allow-kelmi-signin-share",
    "allow-kelmi-signin-state",
    "allow-kelmi-update-begin",
    "allow-kelmi-update-chunk",
    "allow-kelmi-update-install",
    "allow-kelmi-window-ctl",
    "allow-tts-available",
    "allow-tts-speak",
    "allow-tts-stop",
};

// Every granted command may be called from these windows.
constexpr std::array<std::string_view, 3> kWindowPatterns = {"main", "kelmi-battle-*", "private-*"};

std::string maker_subdomain_pattern() {
    return std::string("https://*.").append(settings::maker_domain);
}

Result<std::vector<CommandGrant>> make_grants() {
    const std::array<std::optional<std::string>, 4> contexts = {
        std::nullopt,  // Local
        std::string(settings::web_origin),
        std::string(settings::sibling_origin),
        maker_subdomain_pattern(),
    };
    std::vector<CommandGrant> grants;
    grants.reserve(contexts.size());
    for (const auto& pattern_text : contexts) {
        CommandGrant grant;
        if (pattern_text) {
            auto pattern = UrlPattern::compile(*pattern_text);
            if (!pattern) return Err(std::move(pattern).error());
            grant.context = GrantContext{GrantContext::Kind::Remote, std::move(*pattern)};
        }
        for (std::string_view text : kWindowPatterns) {
            auto window = WildcardPattern::compile(text);
            if (!window) return Err(std::move(window).error());
            grant.windows.push_back(std::move(*window));
        }
        grants.push_back(std::move(grant));
    }
    return grants;
}

bool label_matches(const std::vector<WildcardPattern>& patterns, std::string_view label) {
    for (const WildcardPattern& pattern : patterns) {
        if (pattern.matches(label)) return true;
    }
    return false;
}

// What admission knows of the calling page: whether it is one of the application's own pages,
// and its parsed address (none when it does not parse).
struct Page {
    bool local = false;
    std::optional<url::Url> address;
};

Page classify(std::string_view page_url, bool local) {
    Page page;
    page.local = local;
    if (auto parsed = url::parse(page_url)) page.address = std::move(*parsed);
    return page;
}

bool context_matches(const GrantContext& context, const Page& page) {
    if (context.kind == GrantContext::Kind::Local) return page.local;
    return page.address && context.pattern && context.pattern->matches(*page.address);
}

bool grant_matches(const std::vector<CommandGrant>& grants, std::string_view window_label, const Page& page) {
    for (const CommandGrant& grant : grants) {
        // This build names no webview labels; a window's one webview has no label of its own.
        if (label_matches(grant.windows, window_label) && context_matches(grant.context, page)) return true;
    }
    return false;
}

// The command name as the refusal shows it: printable ASCII only, and not too long, whatever the
// page sent.
std::string shown_name(std::string_view key) {
    constexpr std::size_t kMaxShown = 64;
    std::string out;
    for (char c : key.substr(0, kMaxShown)) {
        out.push_back((c >= 0x20 && c < 0x7f) ? c : '?');
    }
    if (key.size() > kMaxShown) out.append("...");
    return out;
}

Err<std::string> refuse(std::string_view key, std::string_view why) {
    return Err(std::string("command ").append(shown_name(key)).append(" not allowed: ").append(why));
}

}  // namespace

Result<PermissionAuthority> PermissionAuthority::build() {
    PermissionAuthority authority;
    authority.manifests_ = build_manifests();
    auto resolved = resolve_permissions(authority.manifests_, kGrantedPermissions);
    if (!resolved) return Err(std::move(resolved).error());

    authority.allowed_.reserve(resolved->allowed.size());
    for (std::string& key : resolved->allowed) {
        // Each command gets entries of its own, with its patterns compiled anew.
        auto grants = make_grants();
        if (!grants) return Err(std::move(grants).error());
        authority.allowed_.emplace(std::move(key), std::move(*grants));
    }
    for (std::string& key : resolved->denied) {
        auto grants = make_grants();
        if (!grants) return Err(std::move(grants).error());
        authority.denied_.emplace(std::move(key), std::move(*grants));
    }
    return authority;
}

Status PermissionAuthority::admit(std::string_view command_key, std::string_view window_label,
                                  std::string_view page_url, bool local) const {
    const auto allowed = allowed_.find(command_key);
    if (allowed == allowed_.end()) return refuse(command_key, "not granted by the capability");
    const Page page = classify(page_url, local);
    if (const auto denied = denied_.find(command_key);
        denied != denied_.end() && grant_matches(denied->second, window_label, page)) {
        return refuse(command_key, "denied by the capability");
    }
    if (!grant_matches(allowed->second, window_label, page)) {
        return refuse(command_key, "not granted to this window and page");
    }
    return {};
}

}  // namespace kelmi::context
