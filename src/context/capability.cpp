// Placeholder until the capability lands: every call is refused.
#include "context/capability.h"

namespace kelmi::context {
Result<PermissionAuthority> PermissionAuthority::build() { return PermissionAuthority{}; }
Status PermissionAuthority::admit(std::string_view key, std::string_view, std::string_view) const {
    return Err(std::string(key) + " not allowed");
}
}  // namespace kelmi::context
