#pragma once
// Small text checks shared by the sign-in library.
#include <string_view>

namespace kelmi::signin {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` (valid UTF-8) without Unicode White_Space characters at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kelmi::signin
