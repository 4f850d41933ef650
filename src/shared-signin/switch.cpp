/*
 * Turns one environment variable into a yes or no, checking for valid UTF-8 before the trim, which
 * expects it.
 */
#include "shared-signin/switch.h"

#include <cstdlib>
#include <string_view>

#include "common/utf8.h"

namespace kelmi::signin {

bool shared_signin_enabled() {
    const char* raw = std::getenv("KELMI_SHARED_SIGNIN");
    if (raw == nullptr) return true;
    const std::string_view value(raw);
    if (!is_valid_utf8(value)) return true;
    return trim_unicode_space(value) != "0";
}

}  // namespace kelmi::signin
