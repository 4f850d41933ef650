#include "url/percent.h"

namespace kelmi::url::detail {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there. The bounds on the
// second byte rule out overlongs (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t needed;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        needed = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        needed = 2;
        if (b0 == 0xE0) lower = 0xA0;
        if (b0 == 0xED) upper = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        needed = 3;
        if (b0 == 0xF0) lower = 0x90;
        if (b0 == 0xF4) upper = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= needed; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lower || b > upper) return 0;
        lower = 0x80;
        upper = 0xBF;
    }
    return needed + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = valid_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_utf8_replacing_errors(std::string& out, std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = valid_sequence_length(s, i);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        // The decoder consumes a lead byte and then every continuation byte that is still in
        // range; the first byte out of range starts afresh. That is the maximal subpart.
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t consumed = 1;
        std::size_t needed = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            needed = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            needed = 2;
            if (b0 == 0xE0) lower = 0xA0;
            if (b0 == 0xED) upper = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            needed = 3;
            if (b0 == 0xF0) lower = 0x90;
            if (b0 == 0xF4) upper = 0x8F;
        }
        for (std::size_t k = 0; k < needed && i + consumed < s.size(); ++k) {
            const auto b = static_cast<unsigned char>(s[i + consumed]);
            if (b < lower || b > upper) break;
            lower = 0x80;
            upper = 0xBF;
            ++consumed;
        }
        out.append(kReplacement);
        i += consumed;
    }
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) &&
            is_ascii_hex_digit(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

}  // namespace kelmi::url::detail
