/*
 * Checks and trims UTF-8 text on top of one strict decoder that both public functions share. The
 * validity check walks the text sequence by sequence, and the trim decodes inwards from each end
 * until it meets something other than white space. Nothing is copied: the trimmed result is a view
 * into the caller's bytes and lives only as long as they do.
 */
#include "shared-signin/text.h"

#include <cstdint>

namespace kelmi::signin {
namespace {

// Decodes one UTF-8 sequence at `text[i]`; returns its length, or 0 when it is malformed.
std::size_t decode(std::string_view text, std::size_t i, char32_t& out) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is malformed; without this test the loop below
    // would read past the view.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

bool is_white_space(char32_t c) {
    // The Unicode White_Space property.
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = decode(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
    // Front: decode forwards.
    std::size_t start = 0;
    char32_t cp = 0;
    while (start < text.size()) {
        const std::size_t len = decode(text, start, cp);
        if (len == 0 || !is_white_space(cp)) break;
        start += len;
    }
    // Back: step to the start of each last sequence.
    std::size_t end = text.size();
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        const std::size_t len = decode(text, begin, cp);
        // The decoded length must cover all the bytes stepped over. For E3 80 80 (U+3000) begin
        // moves back to E3 and both are 3, so the character is trimmed.
        if (len != end - begin || !is_white_space(cp)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

}  // namespace kelmi::signin
