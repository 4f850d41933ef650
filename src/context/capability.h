#pragma once
// The permission manifests and the one resolved capability: which commands a page may call, from
// which windows and from which page addresses.
#include <string_view>

#include "common/result.h"

namespace kelmi::context {

class PermissionAuthority {
public:
    // Builds the manifests and resolves the capability; an error when a pattern fails to compile.
    static Result<PermissionAuthority> build();

    // Admits a call of `command_key` ("kelmi_window_ctl", "plugin:event|listen") from the window
    // `window_label` whose page is at `page_url`; an error text that names the command otherwise.
    Status admit(std::string_view command_key, std::string_view window_label,
                 std::string_view page_url) const;
};

}  // namespace kelmi::context
