#include "shared-signin/record.h"

#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "shared-signin/shared_dir.h"

namespace kelmi::signin {
namespace {

bool valid_user_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_USER_ID_LEN) return false;
    for (unsigned char c : id) {
        if (!is_ascii_alphanumeric(c) && c != '-' && c != '_') return false;
    }
    return true;
}

bool valid_refresh_token(std::string_view token) {
    return token.size() >= MIN_REFRESH_TOKEN_LEN && token.size() <= MAX_REFRESH_TOKEN_LEN &&
           !has_invalid_token_char(token);
}

// The fields as read, before the record's rules are checked.
struct RawRecord {
    std::optional<std::uint8_t> v;
    std::optional<std::string> user_id;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> updated_at;
};

enum Field { kV, kUserId, kRefreshToken, kUpdatedAt, kFieldCount, kUnknown = kFieldCount };

Field field_of(std::string_view key) {
    if (key == "v") return kV;
    if (key == "user_id") return kUserId;
    if (key == "refresh_token") return kRefreshToken;
    if (key == "updated_at") return kUpdatedAt;
    return kUnknown;
}

// A SAX reader for exactly this one shape. nlohmann's parser keeps the JSON grammar (white space,
// strings and their escapes, numbers, nothing after the value); this reader adds what the DOM would
// hide: a known key that repeats, and 1 versus 1.0 (a fraction arrives as number_float).
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
public:
    RawRecord record;
    bool complete = false;

    bool null() override { return scalar_ok(); }
    bool boolean(bool) override { return scalar_ok(); }
    bool number_integer(number_integer_t n) override {
        if (skip_depth_ > 0) return true;
        return integer(n >= 0 ? std::optional<std::uint64_t>(n) : std::nullopt, n);
    }
    bool number_unsigned(number_unsigned_t n) override {
        if (skip_depth_ > 0) return true;
        const bool fits = n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return integer(n, fits ? std::optional<std::int64_t>(static_cast<std::int64_t>(n)) : std::nullopt);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar_ok(); }
    bool string(string_t& s) override {
        if (skip_depth_ > 0) return true;
        const Field f = take_slot();
        if (f == kUnknown) return at_value_ == kUnknownValue;
        if (f == kUserId) return record.user_id.emplace(std::move(s)), true;
        if (f == kRefreshToken) return record.refresh_token.emplace(std::move(s)), true;
        return false;
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Shape::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Shape::Array); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (skip_depth_ > 0) return true;
        const Field f = field_of(k);
        if (f != kUnknown) {
            if (seen_[f]) return false;  // a known key twice
            seen_[f] = true;
        }
        current_ = f;
        at_value_ = f == kUnknown ? kUnknownValue : kKnownValue;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Shape { None, Object, Array };
    enum ValueSlot { kNoValue, kKnownValue, kUnknownValue };

    // The field that the value now arriving belongs to, or kUnknown for a skipped value. In an
    // array the position names the field; a fifth element has none.
    Field take_slot() {
        if (shape_ == Shape::Array) {
            if (index_ >= kFieldCount) {
                at_value_ = kNoValue;
                return kUnknown;
            }
            at_value_ = kKnownValue;
            return static_cast<Field>(index_++);
        }
        return current_;
    }

    // null, a boolean or a fraction: only where the value is skipped.
    bool scalar_ok() {
        if (skip_depth_ > 0) return true;
        if (shape_ == Shape::None) return false;
        const Field f = take_slot();
        return f == kUnknown && at_value_ == kUnknownValue;
    }

    bool integer(std::optional<std::uint64_t> as_unsigned, std::optional<std::int64_t> as_signed) {
        if (shape_ == Shape::None) return false;
        const Field f = take_slot();
        if (f == kUnknown) return at_value_ == kUnknownValue;
        if (f == kV) {
            if (!as_unsigned || *as_unsigned > 255) return false;
            record.v = static_cast<std::uint8_t>(*as_unsigned);
            return true;
        }
        if (f == kUpdatedAt) {
            if (!as_signed) return false;
            record.updated_at = *as_signed;
            return true;
        }
        return false;  // a number where a string belongs
    }

    bool open(Shape shape) {
        if (skip_depth_ > 0) return ++skip_depth_, true;
        if (shape_ == Shape::None) {
            if (complete) return false;
            shape_ = shape;
            return true;
        }
        // A nested value: fine only as the value of an unknown key, and then skipped whole.
        const Field f = take_slot();
        if (f != kUnknown || at_value_ != kUnknownValue) return false;
        skip_depth_ = 1;
        return true;
    }

    bool close() {
        if (skip_depth_ > 0) return --skip_depth_, true;
        if (shape_ == Shape::Array && index_ < 3) return false;  // fewer than 3 elements
        shape_ = Shape::None;
        complete = true;
        return true;
    }

    Shape shape_ = Shape::None;
    std::array<bool, kFieldCount> seen_{};
    Field current_ = kUnknown;
    ValueSlot at_value_ = kNoValue;
    int index_ = 0;
    int skip_depth_ = 0;
};

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && is_ascii_digit(t[i])) ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

std::optional<unsigned> hex4(std::string_view t) {
    if (t.size() < 4) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + 4, value, 16);
    if (ec != std::errc() || end != t.data() + 4) return std::nullopt;
    return value;
}

// nlohmann's parser refuses two things that the JSON grammar allows, and takes a NUL byte as the
// end of the text. So that a skipped value is skipped whatever it is, and nothing after the value
// goes unseen, the text is first rewritten where nlohmann would refuse it. Each stand-in fails the
// record's own rules wherever a field's value is read, as the original does:
// - the escape of a lone UTF-16 surrogate ("\ud800") becomes "\ufffd", a character of neither set;
// - a number beyond the range of a double ("1e400", or an integer of 400 digits) becomes "0.5", a
//   fraction, which no field takes.
// A NUL byte anywhere (never valid JSON, not even inside a string) gives nothing.
std::optional<std::string> as_nlohmann_reads_it(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            out += c;
            ++i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] != '\\' || i + 1 >= text.size()) {
                    out += text[i++];
                    continue;
                }
                if (text[i + 1] != 'u') {
                    out.append(text.substr(i, 2));  // a one-letter escape, valid or not
                    i += 2;
                    continue;
                }
                const auto unit = hex4(text.substr(i + 2));
                if (!unit) {
                    out.append(text.substr(i, 2));  // nlohmann refuses it, as the grammar does
                    i += 2;
                    continue;
                }
                if (*unit >= 0xD800 && *unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
                    const auto low = hex4(text.substr(i + 8));
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        out.append(text.substr(i, 12));  // a surrogate pair
                        i += 12;
                        continue;
                    }
                }
                if (*unit >= 0xD800 && *unit <= 0xDFFF) {
                    out += "\\ufffd";
                } else {
                    out.append(text.substr(i, 6));
                }
                i += 6;
            }
            if (i < text.size()) out += text[i++];  // the closing quote
            continue;
        }
        if (c == '-' || is_ascii_digit(c)) {
            // In a valid text a number ends at white space, "," "]" or "}", never at these.
            std::size_t end = i;
            while (end < text.size() && (is_ascii_digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                         text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
                ++end;
            }
            const std::string_view number = text.substr(i, end - i);
            double value = 0;
            const bool beyond_double =
                is_json_number(number) &&
                std::from_chars(number.data(), number.data() + number.size(), value).ec ==
                    std::errc::result_out_of_range;
            out.append(beyond_double ? std::string_view("0.5") : number);
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

bool has_invalid_token_char(std::string_view text) {
    for (unsigned char c : text) {
        if (is_ascii_alphanumeric(c)) continue;
        switch (c) {
            case '+':
            case '-':
            case '.':
            case '/':
            case '=':
            case '_':
            case '~':
                continue;
            default:
                return true;
        }
    }
    return false;
}

std::optional<SharedRecord> SharedRecord::create(std::string_view user_id, std::string_view refresh_token) {
    if (!valid_user_id(user_id) || !valid_refresh_token(refresh_token)) return std::nullopt;
    return SharedRecord(std::string(user_id), std::string(refresh_token), now_ms());
}

std::optional<SharedRecord> SharedRecord::parse(std::string_view json) {
    // nlohmann skips a leading byte order mark; JSON white space is only space, tab, LF and CR.
    if (json.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    const auto text = as_nlohmann_reads_it(json);
    if (!text) return std::nullopt;
    RecordReader reader;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text->begin(), text->end(), &reader,
                                       nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!ok || !reader.complete) return std::nullopt;
    RawRecord& raw = reader.record;
    if (!raw.v || !raw.user_id || !raw.refresh_token) return std::nullopt;
    if (*raw.v != SHARED_RECORD_VERSION || !valid_user_id(*raw.user_id) ||
        !valid_refresh_token(*raw.refresh_token)) {
        return std::nullopt;
    }
    return SharedRecord(std::move(*raw.user_id), std::move(*raw.refresh_token), raw.updated_at.value_or(0));
}

std::string SharedRecord::to_json() const {
    // Both texts are limited to characters that JSON never escapes.
    std::string out;
    out.reserve(64 + user_id_.size() + refresh_token_.size());
    out += "{\"v\":";
    out += std::to_string(v_);
    out += ",\"user_id\":\"";
    out += user_id_;
    out += "\",\"refresh_token\":\"";
    out += refresh_token_;
    out += "\",\"updated_at\":";
    out += std::to_string(updated_at_);
    out += '}';
    return out;
}

Result<std::optional<SharedRecord>, std::string> read_shared_record(const VaultIds& ids) {
    auto secret = vault_read(ids);
    if (!secret) return Err(std::move(secret.error()));
    if (!secret->has_value()) return std::optional<SharedRecord>();
    return SharedRecord::parse(**secret);
}

}  // namespace kelmi::signin
