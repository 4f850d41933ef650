/*
 * Turns the host part of a URL into its normalised text, or refuses it. parse_host picks the
 * route: a leading bracket leads to the IPv6 parser and serialiser, an opaque host is checked and
 * percent-encoded, and the rest is decoded, mapped to ASCII and checked as a domain. A domain
 * whose last label looks numeric must then parse as IPv4 and is written as four decimal numbers.
 * The parsers return false on failure and pass their result through a reference; the only state
 * kept between calls is the IDNA object.
 */
#include "url/host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/utf8.h"
#include "url/percent.h"

namespace kelmi::url::detail {

namespace {

// Opaque hosts are tested with this set alone, so '%' is left to the domain set below.
constexpr bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

constexpr bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills address from left to right, with piece_index as the next slot and compress as the slot
// after the "::" gap, or -1 without one. The cursor c() gives -1 at the end of the input.
bool parse_ipv6(std::string_view in, Ipv6& address) {
    address.fill(0);
    const std::size_t n = in.size();
    std::size_t p = 0;
    auto c = [&]() -> int { return p < n ? static_cast<unsigned char>(in[p]) : -1; };
    int piece_index = 0;
    int compress = -1;

    if (c() == ':') {
        if (p + 1 >= n || in[p + 1] != ':') return false;
        p += 2;
        // The gap takes a slot of its own, so "::" stands for at least one zero piece and cannot
        // be added to eight written ones.
        compress = ++piece_index;
    }
    while (c() != -1) {
        if (piece_index == 8) return false;
        if (c() == ':') {
            if (compress != -1) return false;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex_digit(c())) {
            value = value * 16 + static_cast<unsigned>(hex_value(c()));
            ++p;
            ++length;
        }
        if (c() == '.') {
            // An embedded IPv4 address takes the last two pieces.
            if (length == 0) return false;
            // These digits were read as hex; step back to read them again as decimal.
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6) return false;
            int numbers_seen = 0;
            while (c() != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c() != '.' || numbers_seen >= 4) return false;
                    ++p;
                }
                if (!is_ascii_digit(c())) return false;
                while (is_ascii_digit(c())) {
                    const int number = c() - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return false;  // a leading zero
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return false;
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return false;
            break;
        }
        if (c() == ':') {
            ++p;
            // A single colon needs something after it: "1:" fails here, while "1::" goes on to the
            // compression branch.
            if (c() == -1) return false;
        } else if (c() != -1) {
            return false;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // Move the pieces after the gap to the end, last one first. For "1::2:3" compress is 2 and
    // piece_index 4, so two swaps put 3 in slot 7 and 2 in slot 6, with zeros left between.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return false;
    }
    return true;
}

// The first piece of the longest run of two or more zero pieces (the first such run on a tie).
int compressed_piece_index(const Ipv6& a) {
    // Starting at size 1 with a strict comparison leaves a lone zero piece uncompressed and lets
    // the earlier of two equal runs win.
    int longest_index = -1, longest_size = 1;
    int found_index = -1, found_size = 0;
    for (int i = 0; i < 8; ++i) {
        if (a[i] != 0) {
            if (found_size > longest_size) {
                longest_index = found_index;
                longest_size = found_size;
            }
            found_index = -1;
            found_size = 0;
        } else {
            if (found_index == -1) found_index = i;
            ++found_size;
        }
    }
    // A run that reaches the last piece is not closed inside the loop, so it is compared here; -1
    // means nothing to compress.
    return found_size > longest_size ? found_index : longest_index;
}

void serialize_ipv6(const Ipv6& a, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    const int compress = compressed_piece_index(a);
    out.push_back('[');
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        // The piece before the run has already written its colon, so one more makes "::"; a run at
        // the start has none before it.
        if (compress == i) {
            out.append(i == 0 ? "::" : ":");
            ignore0 = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (a[i] >> shift) & 15;
            // Leading zeros are dropped, but the last digit is always written, so a zero piece
            // outside the compressed run appears as "0".
            if (digit != 0 || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
}

// ---- IPv4 ----

// Parses one part of an IPv4 address: decimal, octal with a leading "0", hex after "0x". Values
// saturate a little past 2^32; every such value is out of range for the caller.
bool parse_ipv4_number(std::string_view in, std::uint64_t& out) {
    if (in.empty()) return false;
    unsigned radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : in) {
        unsigned digit;
        if (radix == 16) {
            if (!is_ascii_hex_digit(ch)) return false;
            digit = static_cast<unsigned>(hex_value(ch));
        } else {
            if (!is_ascii_digit(ch) || (radix == 8 && ch > '7')) return false;
            digit = static_cast<unsigned>(ch - '0');
        }
        // Past the cap digits are still checked but no longer added. The value stays below 2^38,
        // so a long run of digits cannot wrap round into the valid range.
        if (value <= (std::uint64_t{1} << 33)) value = value * radix + digit;
    }
    out = value;
    return true;
}

// Decides whether a domain has to be read as IPv4. Digits alone are enough, even when they form no
// valid number: "a.09" gives true, and parse_ipv4 then refuses the host instead of letting it pass
// as a name.
bool ends_in_a_number(std::string_view in) {
    if (!in.empty() && in.back() == '.') in.remove_suffix(1);
    const std::size_t dot = in.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
    if (last.empty()) return false;
    bool all_digits = true;
    for (char ch : last) all_digits = all_digits && is_ascii_digit(ch);
    if (all_digits) return true;
    std::uint64_t ignored;
    return parse_ipv4_number(last, ignored);
}

// Takes one to four parts, the last of which fills the bytes the earlier ones leave. "127.1" has
// count 2, so its last part may be up to 2^24 - 1, and 1 + (127 << 24) is 127.0.0.1.
bool parse_ipv4(std::string_view in, std::uint32_t& address) {
    if (!in.empty() && in.back() == '.') in.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = in.find('.', start);
        const std::string_view part =
            in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 4) return false;  // more than four parts
        if (!parse_ipv4_number(part, numbers[count])) return false;
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return false;
    }
    const std::uint64_t last = numbers[count - 1];
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return false;
    std::uint64_t ipv4 = last;
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    address = static_cast<std::uint32_t>(ipv4);
    return true;
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.append(std::to_string((address >> shift) & 255));
        if (shift != 0) out.push_back('.');
    }
}

// ---- Domains ----

// Unicode IDNA Compatibility Processing as the URL parser fixes it: nontransitional, CheckBidi
// and CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
const UIDNA* uts46() {
    // Opened once, on first use, and kept for the life of the process. A failed opening is kept
    // too, as null, and domain_to_ascii then refuses each domain that needs it.
    static const UIDNA* const instance = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                          UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &err);
        return U_SUCCESS(err) ? idna : nullptr;
    }();
    return instance;
}

// ICU always checks hyphens and DNS lengths; with CheckHyphens and VerifyDnsLength off those
// findings are not errors.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool has_ace_label(std::string_view domain) {
    std::size_t start = 0;
    while (start <= domain.size()) {
        const std::string_view rest = domain.substr(start);
        // Setting bit 0x20 folds the case of the two letters, so "XN--" counts as well.
        if (rest.size() >= 4 && (rest[0] | 0x20) == 'x' && (rest[1] | 0x20) == 'n' && rest[2] == '-' &&
            rest[3] == '-') {
            return true;
        }
        const std::size_t dot = domain.find('.', start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

bool domain_to_ascii(std::string_view domain, std::string& out) {
    bool ascii = true;
    for (char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    // An ASCII domain without Punycode labels comes out of ToASCII lower-cased and otherwise
    // unchanged; a Punycode label has to be decoded and checked.
    if (ascii && !has_ace_label(domain)) {
        out.resize(domain.size());
        for (std::size_t i = 0; i < domain.size(); ++i) out[i] = ascii_lower(domain[i]);
        return true;
    }
    const UIDNA* idna = uts46();
    if (idna == nullptr ||
        domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
        return false;
    }
    const auto length = static_cast<int32_t>(domain.size());
    char stack[256];
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t written = uidna_nameToASCII_UTF8(idna, domain.data(), length, stack, sizeof stack, &info, &err);
    // On overflow ICU returns the length it needs, so the second call gets a buffer of that size.
    // The error code must be reset first, because ICU functions do nothing when handed a failure.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(written));
        err = U_ZERO_ERROR;
        UIDNAInfo retry = UIDNA_INFO_INITIALIZER;
        written = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(), written, &retry, &err);
        info = retry;
        if (U_FAILURE(err)) return false;
        out.resize(static_cast<std::size_t>(written));
    } else {
        if (U_FAILURE(err)) return false;
        out.assign(stack, static_cast<std::size_t>(written));
    }
    return (info.errors & ~kIgnoredIdnaErrors) == 0;
}

// Does not decode or map the input, and accepts an empty one. The input must not point into out,
// which is emptied before the input is encoded.
bool parse_opaque_host(std::string_view input, std::string& out) {
    for (char ch : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) return false;
    }
    out.clear();
    append_encoded(out, input, kC0ControlSet);
    return true;
}

}  // namespace

// On failure out keeps its old content, since each route writes to it only after its checks have
// passed.
bool parse_host(std::string_view input, bool opaque, std::string& out) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" fails here, so the length is at least 2 below and the subtraction cannot
        // wrap.
        if (input.back() != ']') return false;
        Ipv6 address;
        if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
        out.clear();
        serialize_ipv6(address, out);
        return true;
    }
    if (opaque) return parse_opaque_host(input, out);

    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        // Bytes that do not decode as UTF-8 would become U+FFFD, which IDNA never allows.
        if (!is_valid_utf8(decoded)) return false;
        domain = decoded;
    }
    std::string ascii;
    if (!domain_to_ascii(domain, ascii)) return false;
    // Empty labels are not errors in the mapping, so a domain that is empty or maps to nothing has
    // to be caught here.
    if (ascii.empty()) return false;
    // Checked after decoding and mapping, since either can produce a forbidden character: "a%2Fb"
    // becomes "a/b" and is refused.
    for (char ch : ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return false;
    }
    // Also runs on the mapped text, so that full-width digits, which IDNA maps to ASCII ones, are
    // recognised as an address.
    if (ends_in_a_number(ascii)) {
        std::uint32_t address;
        if (!parse_ipv4(ascii, address)) return false;
        out.clear();
        serialize_ipv4(address, out);
        return true;
    }
    out = std::move(ascii);
    return true;
}

}  // namespace kelmi::url::detail
