#pragma once
// The permission manifests: the application's own ("__app-acl__") and the webview layer's core
// manifests, fixed at build time. A capability names permissions; a manifest says which commands
// each permission allows or denies.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kelmi::context {

inline constexpr std::string_view kAppManifestKey = "__app-acl__";

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::string> scope_allow;  // JSON text of a scope value
    std::optional<std::string> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

// A named group of permissions. A member is an identifier of the same manifest, or another
// manifest's key, ":" and identifier ("core:path:default").
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> sets;
    std::optional<std::string> scope_schema;
};

using Manifests = std::map<std::string, Manifest, std::less<>>;

// "__app-acl__" and the ten core manifests ("core", "core:app", ..., "core:window").
Manifests build_manifests();

// The command keys that a list of permission references grants and denies. A reference is an
// identifier of the application manifest ("allow-tts-speak"), or a manifest key, ":" and an
// identifier ("core:default", "core:window:allow-title"); "default" names a manifest's default set.
// An application command's key is its name; a core command's is "plugin:" + plugin + "|" + command.
struct ResolvedCommands {
    std::vector<std::string> allowed;  // sorted, without duplicates
    std::vector<std::string> denied;
};
Result<ResolvedCommands> resolve_permissions(const Manifests& manifests,
                                             std::span<const std::string_view> references);

}  // namespace kelmi::context
