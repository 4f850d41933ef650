#pragma once
// This app's ids for the shared sign-in library: its build settings.
#include <string>

#include "kelmi/build_settings.h"
#include "shared-signin/store.h"

namespace kelmi::app {

// WEB_ORIGIN and VAULT_SERVICE.
inline signin::SignInIds signin_ids() {
    return {.web_origin = std::string(settings::web_origin),
            .vault_service = std::string(settings::vault_service)};
}

}  // namespace kelmi::app
