#pragma once
// The secret-store entry of the shared sign-in, reached through the Secret Service on the session
// bus. The entry is the item whose attributes "service" and "username" are the pair below, as the
// maker's other apps store and look it up whatever keyring client they use. The service is the
// app's to give: the library has none of its own.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelmi::signin {

struct VaultIds {
    std::string service;
    std::string user;
};

// {service, "shared"}: the entry of the maker's apps that share `service`.
VaultIds vault_ids(std::string service);

// Every operation below gives up after this long and fails. Callers hold the device lock across
// these calls and two web requests; see store.h for the budget. None of them asks the keyring to
// unlock or to create a collection, so none shows the user a prompt (that the bound would then cut
// short): a locked entry or default collection is a failure at once.
inline constexpr std::chrono::milliseconds VAULT_CALL_BOUND{300};

// The entry's secret as text: nothing when no item matches; a failure text when the store cannot be
// reached, the item is locked, or its secret is not UTF-8. With several matches (other clients
// may have added their own), the most recently modified one.
Result<std::optional<std::string>, std::string> vault_read(const VaultIds& ids);

// Sets the entry's secret. Every matching item is updated in place (keeping other clients'
// attributes); without one, an item is created in the default collection. A locked match, or a
// default collection that is locked or missing, is a failure.
Status vault_store(const VaultIds& ids, std::string_view secret);

// Deletes every matching item; none is success, a locked one a failure.
Status vault_clear(const VaultIds& ids);

}  // namespace kelmi::signin
