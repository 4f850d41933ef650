// The secret-store entry against a real Secret Service: gnome-keyring on a private session bus
// (tests/platform/session.sh), with secret-tool standing in for another app's keyring client.
#include "shared-signin/vault.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "shared-signin/record.h"
#include "shell.h"
#include "test_ids.h"

namespace kelmi::signin {
namespace {

const std::string kService = testing::kIds.vault_service;

using testing::name_owner;
using testing::tool;
using testing::tool_lookup;

// secret-tool as another app would use it; the value through printf, so no line end is added.
bool tool_store(const std::string& value_printf, const std::string& extra_attributes = "") {
    return tool("store --label='other app' service " + kService + " username shared " + extra_attributes,
                value_printf)
        .has_value();
}

// The number of items secret-tool finds with `attributes`; -1 (and the test fails) when it fails.
int count_items(const std::string& attributes) {
    const auto found = tool("search --all " + attributes);
    if (!found) return -1;
    const std::string& out = *found;
    int count = 0;
    for (std::size_t at = out.find("\n[/"); at != std::string::npos; at = out.find("\n[/", at + 1)) ++count;
    if (out.rfind("[/", 0) == 0) ++count;
    return count;
}

std::string valid_json(const std::string& token = "0123456789abcdef") {
    return SharedRecord::create("user-1", token)->to_json();
}

class Vault : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vault_clear(ids_)) << "no secret service: run inside session.sh"; }
    void TearDown() override { (void)vault_clear(ids_); }
    const VaultIds ids_ = vault_ids(kService);
};

TEST_F(Vault, IdsAreThePairOfTheMakersApps) {
    EXPECT_EQ(ids_.service, kService);
    EXPECT_EQ(ids_.user, "shared");
}

TEST_F(Vault, StoreReadBackClear) {
    const auto record = SharedRecord::create("user-1", "0123456789abcdef/+=");
    ASSERT_TRUE(vault_store(ids_, record->to_json()));
    auto read = read_shared_record(ids_);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, *record);

    // Writing again replaces the secret of the same item.
    const auto second = SharedRecord::create("user-2", "fedcba9876543210");
    ASSERT_TRUE(vault_store(ids_, second->to_json()));
    read = read_shared_record(ids_);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(**read, *second);
    EXPECT_EQ(count_items("service " + kService + " username shared"), 1);

    ASSERT_TRUE(vault_clear(ids_));
    read = read_shared_record(ids_);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
    EXPECT_TRUE(vault_clear(ids_));  // nothing there: still success
}

TEST_F(Vault, OtherClientsFindWhatWeStoreAndWeFindTheirs) {
    const std::string ours = valid_json();
    ASSERT_TRUE(vault_store(ids_, ours));
    EXPECT_EQ(tool_lookup("service " + kService + " username shared"), ours);
    const std::string listing = tool("search service " + kService + " username shared").value_or("");
    EXPECT_NE(listing.find("label = Password for 'shared' on '" + kService + "'"), std::string::npos)
        << listing;

    ASSERT_TRUE(vault_clear(ids_));
    const std::string theirs = R"({"v":1,"user_id":"from-other-app","refresh_token":"0123456789abcdef"})";
    ASSERT_TRUE(tool_store(theirs));
    const auto read = read_shared_record(ids_);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((*read)->user_id(), "from-other-app");
    EXPECT_EQ((*read)->updated_at(), 0);
}

TEST_F(Vault, AnItemWithMoreAttributesIsUpdatedInPlace) {
    ASSERT_TRUE(tool_store(valid_json(), "application x"));
    const std::string ours = valid_json("our-new-token-0123");
    ASSERT_TRUE(vault_store(ids_, ours));
    EXPECT_EQ(count_items("service " + kService + " username shared"), 1);
    // The other client still finds it by its own, larger attribute set.
    EXPECT_EQ(tool_lookup("service " + kService + " username shared application x"), ours);

    ASSERT_TRUE(vault_clear(ids_));
    EXPECT_EQ(count_items("service " + kService + " username shared"), 0);
}

TEST_F(Vault, OfSeveralMatchesTheNewestIsRead) {
    ASSERT_TRUE(
        tool_store(R"({"v":1,"user_id":"older","refresh_token":"0123456789abcdef"})", "application a"));
    // Modification times have whole seconds: the second item is stored in a later one.
    const std::time_t first = std::time(nullptr);
    while (std::time(nullptr) == first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(
        tool_store(R"({"v":1,"user_id":"newer","refresh_token":"0123456789abcdef"})", "application b"));
    const auto read = read_shared_record(ids_);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((*read)->user_id(), "newer");
    // A clear removes every match.
    ASSERT_TRUE(vault_clear(ids_));
    EXPECT_EQ(count_items("service " + kService + " username shared"), 0);
}

TEST_F(Vault, ItemsOfOtherPairsAreLeftAlone) {
    ASSERT_TRUE(tool("store --label=o service " + kService + " username someone", "x"));
    ASSERT_TRUE(tool("store --label=o service other.service username shared", "x"));
    ASSERT_TRUE(vault_store(ids_, valid_json()));
    ASSERT_TRUE(vault_clear(ids_));
    EXPECT_EQ(count_items("service " + kService + " username someone"), 1);
    EXPECT_EQ(count_items("service other.service username shared"), 1);
    (void)tool("clear service " + kService + " username someone");
    (void)tool("clear service other.service username shared");
}

TEST_F(Vault, WhatIsNotARecordReadsAsNoneAndNonUtf8AsAFailure) {
    using namespace std::string_literals;
    const std::string valid = R"({"v":1,"user_id":"u1","refresh_token":"0123456789abcdef"})";
    const struct {
        const char* what;
        std::string printf_value;  // printf turns \000 into the byte
        std::string stored;        // what the entry then holds
    } not_records[] = {
        {"empty secret", "", ""},
        {"not JSON", "hello", "hello"},
        {"a record of version 2", R"({"v":2,"user_id":"u","refresh_token":"0123456789abcdef"})",
         R"({"v":2,"user_id":"u","refresh_token":"0123456789abcdef"})"},
        {"a valid record, a NUL byte and more", valid + R"(\000garbage)", valid + "\0garbage"s},
    };
    for (const auto& c : not_records) {
        ASSERT_TRUE(tool_store(c.printf_value)) << c.what;
        const auto raw = vault_read(ids_);
        ASSERT_TRUE(raw && raw->has_value()) << c.what;
        EXPECT_EQ(**raw, c.stored) << c.what;
        const auto read = read_shared_record(ids_);
        ASSERT_TRUE(read) << c.what << ": " << read.error();
        EXPECT_FALSE(read->has_value()) << c.what;
        ASSERT_TRUE(vault_clear(ids_));
    }
    ASSERT_TRUE(tool_store("\\377\\376"));
    const auto raw = vault_read(ids_);
    EXPECT_FALSE(raw);
    EXPECT_FALSE(read_shared_record(ids_));
}

// With the default collection locked and the keyring's prompter on a screen (session.sh --display).
// Nothing asks the keyring to unlock: gnome-keyring would show its prompt, and a call cut short at
// its bound would cancel that prompt, which gnome-keyring-daemon 42 does not survive.
class VaultLocked : public ::testing::Test {
protected:
    void lock_default_collection() {
        keyring_ = name_owner("org.freedesktop.secrets");
        ASSERT_TRUE(keyring_) << "no secret service on the session bus: run inside session.sh --display";
        const auto locked = testing::client(
            "dbus-send --session --print-reply --dest=org.freedesktop.secrets "
            "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
            "array:objpath:/org/freedesktop/secrets/aliases/default");
        ASSERT_TRUE(locked);
        ASSERT_EQ(locked->first, 0) << locked->second;
    }
    void TearDown() override {
        EXPECT_EQ(name_owner("org.gnome.keyring.SystemPrompter"), std::nullopt)
            << "an unlock prompt was asked for";
        EXPECT_EQ(name_owner("org.freedesktop.secrets"), keyring_) << "the keyring daemon is gone";
    }
    const VaultIds ids_ = vault_ids(kService);
    std::optional<std::string> keyring_;
};

TEST_F(VaultLocked, AnEntryThereIsAFailureForEveryCall) {
    ASSERT_TRUE(vault_store(ids_, valid_json()));
    lock_default_collection();
    const auto read = read_shared_record(ids_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the secret store entry is locked");
    const auto stored = vault_store(ids_, valid_json("another-token-0123"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "the secret store entry is locked");
    // Not a success that leaves the entry in place.
    const auto cleared = vault_clear(ids_);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), "the secret store entry is locked");
}

TEST_F(VaultLocked, NoEntryReadsAsNoneAndANewOneIsNotStored) {
    lock_default_collection();
    const auto read = read_shared_record(ids_);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->has_value());
    const auto stored = vault_store(ids_, valid_json());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "the default collection of the secret store is locked");
    EXPECT_TRUE(vault_clear(ids_));
}

// Without a usable secret service, every call fails, and fast: the binary runs this suite with no
// session bus, with a bus that has no secret service, and with one whose secret service never starts.
TEST(VaultUnavailable, EveryCallFailsWithinTheBound) {
    const VaultIds ids = vault_ids(kService);
    const auto time = [](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = static_cast<bool>(call());
        EXPECT_FALSE(ok);
        return std::chrono::steady_clock::now() - start;
    };
    // The bound, with room for a loaded machine; not the 25 s of the bus's own timeout.
    const auto bound = VAULT_CALL_BOUND + std::chrono::milliseconds(1700);
    EXPECT_LT(time([&] { return read_shared_record(ids); }), bound);
    EXPECT_LT(time([&] { return vault_store(ids, valid_json()); }), bound);
    EXPECT_LT(time([&] { return vault_clear(ids); }), bound);
    const auto read = read_shared_record(ids);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().empty());
}

}  // namespace
}  // namespace kelmi::signin
