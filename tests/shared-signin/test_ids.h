#pragma once
// The ids that the library tests hand the library: the test platform's web origin (see
// tests/platform) and the secret-store service that its helpers look at.
#include "shared-signin/store.h"

namespace kelmi::signin::testing {

inline const SignInIds kIds{.web_origin = "https://app.kelmi.test",
                            .vault_service = "test.kelmi.desktop.signin"};

}  // namespace kelmi::signin::testing
