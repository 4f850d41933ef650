#pragma once
// The shared sign-in switch, read from KELMI_SHARED_SIGNIN.

namespace kelmi::signin {

// Reads KELMI_SHARED_SIGNIN at every call (nothing is cached). Off only when the value, trimmed of
// white space at both ends, is exactly "0"; unset, empty, non-UTF-8 or any other value is on.
bool shared_signin_enabled();

}  // namespace kelmi::signin
