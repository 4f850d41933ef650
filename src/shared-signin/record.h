#pragma once
// The sign-in record that the maker's desktop apps share through the user's secret store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shared-signin/vault.h"

namespace kelmi::signin {

inline constexpr std::uint8_t SHARED_RECORD_VERSION = 1;
inline constexpr std::size_t MAX_USER_ID_LEN = 64;
inline constexpr std::size_t MIN_REFRESH_TOKEN_LEN = 16;
inline constexpr std::size_t MAX_REFRESH_TOKEN_LEN = 4096;

// True when a byte of `text` lies outside the token set: ASCII letters, digits and "+-./=_~".
bool has_invalid_token_char(std::string_view text);

// A record that passed every rule: v is 1, user_id is 1-64 bytes of [A-Za-z0-9_-], refresh_token is
// 16-4096 bytes of the token set. Only create() and parse() make one, so to_json() never needs to
// escape anything.
class SharedRecord {
public:
    // The checked constructor: a record stamped with now_ms(), or nothing when the user id or the
    // refresh token breaks a rule (checked in that order; the clock is read only after both passed).
    static std::optional<SharedRecord> create(std::string_view user_id, std::string_view refresh_token);

    // Reads the secret text as another app may have written it: an object with the keys in any
    // order ("updated_at" optional, unknown keys skipped, a known key twice refused) or an array of
    // 3 or 4 values in field order. Nothing when the text does not parse or the record breaks a rule.
    static std::optional<SharedRecord> parse(std::string_view json);

    // {"v":1,"user_id":"…","refresh_token":"…","updated_at":N}: compact, in this key order.
    std::string to_json() const;

    std::uint8_t v() const { return v_; }
    const std::string& user_id() const { return user_id_; }
    const std::string& refresh_token() const { return refresh_token_; }
    std::int64_t updated_at() const { return updated_at_; }

    bool operator==(const SharedRecord&) const = default;

private:
    SharedRecord(std::string user_id, std::string refresh_token, std::int64_t updated_at)
        : user_id_(std::move(user_id)), refresh_token_(std::move(refresh_token)), updated_at_(updated_at) {}

    std::uint8_t v_ = SHARED_RECORD_VERSION;
    std::string user_id_;
    std::string refresh_token_;
    std::int64_t updated_at_ = 0;
};

// The shared record in the secret store: found, nothing (no entry, or an entry that is not a valid
// record), or the secret store's failure text.
Result<std::optional<SharedRecord>, std::string> read_shared_record(const VaultIds& ids);

}  // namespace kelmi::signin
