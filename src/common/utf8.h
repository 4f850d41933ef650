#pragma once
// UTF-8 without a library: one decoding step, and the text checks built on it. Used by the program,
// the URL parser and the sign-in library alike. Each caller decides what a malformed byte means to
// it (refuse the text, read it as U+FFFD, or treat it as a character that matches nothing).
#include <cstddef>
#include <string>
#include <string_view>

namespace kelmi {

// The scalar value that starts at `text[pos]` (pos < text.size()) and the bytes it takes. Length 0
// when no well-formed sequence starts there: a stray continuation or invalid lead byte, a sequence
// cut short, an overlong form, a surrogate, or a value above U+10FFFF.
struct Utf8Scalar {
    char32_t value;
    std::size_t length;
};

constexpr Utf8Scalar utf8_decode(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    if (length > text.size() - pos) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return {0, 0};
        value = (value << 6) | (next & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
    return {value, length};
}

// True when `text` is well-formed UTF-8.
constexpr bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8_decode(text, pos).length;
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

// What one U+FFFD stands for where a text is not well-formed. Both rules give the same characters
// for well-formed text and differ in how many U+FFFD a malformed stretch becomes:
// - each_byte: every byte that starts no well-formed sequence ("\xE2\x82" is two);
// - maximal_subpart: each maximal subpart, a lead byte with the continuation bytes that could still
//   have completed it ("\xE2\x82" is one). The Encoding Standard's UTF-8 decoder, which URLs take.
enum class Utf8Errors { each_byte, maximal_subpart };

// The bytes that one U+FFFD stands for at `text[pos]`, where no well-formed sequence starts
// (utf8_decode gave length 0): 1 for each_byte; for maximal_subpart, the lead byte and every
// continuation byte still in the range that Unicode's table of well-formed sequences allows (which
// rules out overlongs after E0 and F0, surrogates after ED and values past U+10FFFF after F4).
constexpr std::size_t utf8_malformed_length(std::string_view text, std::size_t pos,
                                            Utf8Errors errors) noexcept {
    if (errors == Utf8Errors::each_byte) return 1;
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        return 1;
    }
    std::size_t length = 1;
    while (length <= needed && pos + length < text.size()) {
        const auto next = static_cast<unsigned char>(text[pos + length]);
        if (next < lower || next > upper) break;
        lower = 0x80, upper = 0xBF;
        ++length;
    }
    return length;
}

// The scalar value at `text[pos]` (pos < text.size()) and the bytes it takes; where no well-formed
// sequence starts, U+FFFD and the bytes it stands for under `errors`.
constexpr Utf8Scalar utf8_next(std::string_view text, std::size_t pos, Utf8Errors errors) noexcept {
    const Utf8Scalar s = utf8_decode(text, pos);
    if (s.length > 0) return s;
    return {0xFFFD, utf8_malformed_length(text, pos, errors)};
}

// `text` with every malformed stretch read as U+FFFD under `errors`: well-formed UTF-8 always.
inline std::string to_valid_utf8(std::string_view text, Utf8Errors errors) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8_decode(text, pos).length;
        if (length > 0) {
            out.append(text.substr(pos, length));
            pos += length;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += utf8_malformed_length(text, pos, errors);
        }
    }
    return out;
}

// Appends the UTF-8 form of the scalar value `c`.
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Unicode's White_Space property.
constexpr bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// True when `text` is well-formed UTF-8 of White_Space characters only (or empty).
constexpr bool is_blank_utf8(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Scalar s = utf8_decode(text, pos);
        if (s.length == 0 || !is_unicode_space(s.value)) return false;
        pos += s.length;
    }
    return true;
}

// `text` (valid UTF-8) without White_Space characters at either end. Trimming stops at the first
// malformed sequence from either side.
constexpr std::string_view trim_unicode_space(std::string_view text) noexcept {
    std::size_t start = 0;
    while (start < text.size()) {
        const Utf8Scalar s = utf8_decode(text, start);
        if (s.length == 0 || !is_unicode_space(s.value)) break;
        start += s.length;
    }
    // From the back: step to the start of each last sequence.
    std::size_t end = text.size();
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        const Utf8Scalar s = utf8_decode(text, begin);
        if (s.length != end - begin || !is_unicode_space(s.value)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

}  // namespace kelmi
