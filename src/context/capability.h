#pragma once
// The permission manifests and the one resolved capability: which commands a page may call, from
// which windows and from which page addresses.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "context/manifests.h"
#include "context/url_pattern.h"

namespace kelmi::context {

// Where a grant admits calls from: the application's own pages (Local: the webview layer says
// which documents those are, from how they were served, never from their address), or pages whose
// address matches a URL pattern.
struct GrantContext {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::optional<UrlPattern> pattern;  // Remote only; keeps its source text
};

// One resolved entry of a command's grant list. A call matches it when the calling window's label
// matches one of `windows` (or the webview's label one of `webviews`) and the page's address
// matches `context`.
struct CommandGrant {
    GrantContext context;
    std::vector<WildcardPattern> windows;
    std::vector<WildcardPattern> webviews;
    std::optional<std::uint64_t> scope;
};

class PermissionAuthority {
public:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    using GrantTable = std::unordered_map<std::string, std::vector<CommandGrant>, KeyHash, std::equal_to<>>;

    // Builds the manifests and resolves the capability; an error when a pattern fails to compile.
    static Result<PermissionAuthority> build();

    // Admits a call of `command_key` ("kelmi_window_ctl", "plugin:event|listen") from the window
    // `window_label` whose page is at `page_url` and is (`local`) or is not one of the
    // application's own pages; an error text that names the command otherwise.
    Status admit(std::string_view command_key, std::string_view window_label, std::string_view page_url,
                 bool local) const;

    const Manifests& manifests() const { return manifests_; }
    const GrantTable& allowed() const { return allowed_; }
    const GrantTable& denied() const { return denied_; }

private:
    PermissionAuthority() = default;
    Manifests manifests_;
    GrantTable allowed_;
    GrantTable denied_;  // empty: the capability denies nothing
};

}  // namespace kelmi::context
