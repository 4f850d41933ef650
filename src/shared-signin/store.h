#pragma once
// What every sign-in operation opens for itself, the one failure type of the sign-in operations,
// and sign-out everywhere.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shared-signin/net.h"
#include "shared-signin/vault.h"

namespace kelmi::signin {

// How long every taker of the device lock in this app waits for it.
//
// The wait comes before the lock file exists, so it does not count towards the lock's age. The
// longest holder (the start-up hand-off) holds the lock across two web requests of at most 8 s
// each, connect and body included (SIGNIN_REQUEST_TIMEOUT is one deadline per request), and three
// secret-store calls of at most VAULT_CALL_BOUND (300 ms) each, none of which waits for the user:
// 2 * 8 + 3 * 0.3 = 16.9 s, below the 20 s (STALE_LOCK_AGE) after which others take the lock.
inline constexpr std::chrono::seconds SIGNIN_LOCK_TIMEOUT{3};

// What an app hands the library, which has none of its own: the origin of the maker's web app
// that the web calls go to ("https://host[:port]"), and the secret-store service under which the
// maker's apps share their record. Apps that share one sign-in give the same pair.
struct SignInIds {
    std::string web_origin;
    std::string vault_service;
};

// Owned by the one operation that opened it; nothing is kept between operations.
struct SignInStore {
    VaultIds ids;
    std::filesystem::path shared_dir;
    std::chrono::nanoseconds lock_timeout;
    SigninClient client;
};

// A store of `ids` on shared_dir(): cannot fail, touches neither the disk nor the network.
SignInStore open_signin_store(const SignInIds& ids);
// The same with a shared directory computed beforehand (by a command, before its job started).
SignInStore open_signin_store(const SignInIds& ids, std::filesystem::path shared_dir);

// The failure of a sign-in operation, with the word that is logged, replied or printed.
class SignInError {
public:
    enum class Kind { Busy, Refused, NoVault, Message };

    static SignInError busy() { return SignInError(Kind::Busy, "busy"); }
    static SignInError refused() { return SignInError(Kind::Refused, "refused"); }
    static SignInError no_vault() { return SignInError(Kind::NoVault, "no-vault"); }
    // One of the fixed words "unavailable", "bad-reply", "bad-token", "bad-ticket".
    static SignInError message(std::string text) { return SignInError(Kind::Message, std::move(text)); }

    Kind kind() const { return kind_; }
    const std::string& word() const { return word_; }

    bool operator==(const SignInError&) const = default;

private:
    SignInError(Kind kind, std::string word) : kind_(kind), word_(std::move(word)) {}
    Kind kind_;
    std::string word_;
};

// Under the device lock: asks the web app to revoke the stored refresh token everywhere (when there
// is a valid record), deletes the shared record and writes a larger signed-out marker, which the
// other apps watch. True when a valid record was found and removed. Fails only with Busy (the lock
// was not taken: nothing changed) or NoVault (the secret store could not be read or cleared: no
// marker written). Logs nothing.
Result<bool, SignInError> sign_out_everywhere(const SignInStore& store);

}  // namespace kelmi::signin
