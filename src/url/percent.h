#pragma once
// Percent-encode sets and the byte-level helpers the parser and the host parser share.
// Internal to the URL library.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.h"

namespace kelmi::url::detail {

// A set of ASCII bytes to percent-encode. Every byte at or above 0x80 is always encoded: the
// parser works on UTF-8, and all of the standard's sets hold every non-ASCII code point.
class EncodeSet {
public:
    constexpr bool contains(unsigned char b) const { return b >= 0x80 || ((bits_[b >> 6] >> (b & 63)) & 1); }

    constexpr EncodeSet with(std::string_view extra) const {
        EncodeSet s = *this;
        for (char ch : extra) {
            auto b = static_cast<unsigned char>(ch);
            s.bits_[b >> 6] |= std::uint64_t{1} << (b & 63);
        }
        return s;
    }

    static constexpr EncodeSet c0_control() {
        EncodeSet s;
        s.bits_[0] = 0xFFFFFFFFu;             // 0x00-0x1F
        s.bits_[1] = std::uint64_t{1} << 63;  // 0x7F
        return s;
    }

private:
    std::uint64_t bits_[2] = {0, 0};
};

inline constexpr EncodeSet kC0ControlSet = EncodeSet::c0_control();
inline constexpr EncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr EncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr EncodeSet kPathSet = kQuerySet.with("?^`{}");
inline constexpr EncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]|");

inline void append_encoded(std::string& out, unsigned char b, const EncodeSet& set) {
    if (set.contains(b)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const char enc[3] = {'%', kHex[b >> 4], kHex[b & 15]};
        out.append(enc, 3);
    } else {
        out.push_back(static_cast<char>(b));
    }
}

inline void append_encoded(std::string& out, std::string_view in, const EncodeSet& set) {
    for (char ch : in) append_encoded(out, static_cast<unsigned char>(ch), set);
}

constexpr int hex_value(int c) {
    return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Percent-decodes `in` ("%41" becomes "A"; a "%" without two hex digits stays as it is).
std::string percent_decode(std::string_view in);

}  // namespace kelmi::url::detail
