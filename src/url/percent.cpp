#include "url/percent.h"

namespace kelmi::url::detail {

namespace {

// The UTF-8 sequence that starts at s[i]: `valid` is its length when it is well formed (else 0);
// `subpart` is the length of its maximal subpart, the bytes a decoder consumes before it replaces
// them with one U+FFFD: the lead byte and every continuation byte still in range. The bounds on
// the second byte rule out overlongs (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
struct Sequence {
    std::size_t valid;
    std::size_t subpart;
};

Sequence scan_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, 1};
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
        return {0, 1};
    }
    std::size_t consumed = 1;
    while (consumed <= needed && i + consumed < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + consumed]);
        if (b < lower || b > upper) break;
        lower = 0x80;
        upper = 0xBF;
        ++consumed;
    }
    return {consumed == needed + 1 ? consumed : 0, consumed};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = scan_sequence(s, i).valid;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_utf8_replacing_errors(std::string& out, std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < s.size()) {
        const Sequence seq = scan_sequence(s, i);
        if (seq.valid > 0) {
            out.append(s.substr(i, seq.valid));
            i += seq.valid;
        } else {
            out.append(kReplacement);
            i += seq.subpart;
        }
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
