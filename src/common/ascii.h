#pragma once
// ASCII classes and case, byte by byte, whatever the locale: for protocol text (schemes, hosts,
// file name kinds, language tags). A byte at or above 0x80 is in no class and keeps its case.
#include <string>
#include <string_view>

namespace kelmi {

// Each takes a byte (as char, unsigned char or int) or a code point; anything else is in no class.
constexpr bool is_ascii_alpha(int c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(int c) noexcept {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alphanumeric(int c) noexcept {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr bool is_ascii_hex_digit(int c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace kelmi
