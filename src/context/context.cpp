#include "context/context.h"

#include <string>

#include "common/fatal.h"

namespace kelmi::context {

AppContext build_app_context(EmbeddedAssetTable assets) {
    AppConfiguration config = app_configuration();
    auto package = app_package_info(config);
    if (!package) fatal(package.error());
    auto authority = PermissionAuthority::build();
    if (!authority) fatal(authority.error());
    return AppContext{
        .config = std::move(config),
        .assets = std::move(assets),
        .default_icon = default_window_icon(),
        .package = std::move(*package),
        .authority = std::move(*authority),
    };
}

AppContext build_context_thread(EmbeddedAssetTable assets) {
    return build_app_context(std::move(assets));
}

}  // namespace kelmi::context
