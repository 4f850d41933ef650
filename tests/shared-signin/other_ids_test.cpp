// The library as another of the maker's apps links it: with ids of its own, without this app's
// build settings and without GTK. Every call uses exactly the ids it was given: the web calls go to
// the given origin (another host and port of the HTTPS test platform), the secret-store calls use
// the given service (gnome-keyring on a private bus, looked at through secret-tool). Runs inside
// tests/platform/sandbox.sh and session.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "shared-signin/net.h"
#include "shared-signin/record.h"
#include "shared-signin/store.h"
#include "shell.h"
#include "test_server.h"

#if __has_include("kelmi/build_settings.h")
#error "the library hands on this app's build settings"
#endif
#if __has_include(<gtk/gtk.h>)
#error "the library hands on GTK"
#endif

namespace kelmi::signin {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const SignInIds kOther{.web_origin = "https://other.test:8443",
                       .vault_service = "other.kelmi.desktop.signin"};
// Another service's entry beside it, which nothing here may touch.
constexpr const char* kNeighbour = "neighbour.kelmi.desktop.signin";

const std::string kRefresh = "other-refresh-0123456789";

// The secret of the entry {service, "shared"} as secret-tool finds it; nullopt when there is none.
std::optional<std::string> entry_of(const std::string& service) {
    return testing::tool_lookup("service " + service + " username shared");
}

class OtherIds : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new testing::TestServer(); }
    static void TearDownTestSuite() { delete server_; }

    void SetUp() override {
        char tmpl[] = "/tmp/kelmi-other-ids-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        server_->reset();
        for (const char* service : {kOther.vault_service.c_str(), kNeighbour}) {
            ASSERT_TRUE(vault_clear(vault_ids(service))) << "no secret service: run inside session.sh";
        }
    }
    void TearDown() override {
        for (const char* service : {kOther.vault_service.c_str(), kNeighbour})
            (void)vault_clear(vault_ids(service));
        fs::remove_all(root_);
    }

    static testing::TestServer* server_;
    fs::path root_;
};
testing::TestServer* OtherIds::server_ = nullptr;

TEST_F(OtherIds, TheStoreCarriesTheGivenIds) {
    const SignInStore store = open_signin_store(kOther, root_);
    EXPECT_EQ(store.client.web_origin, kOther.web_origin);
    EXPECT_EQ(store.ids.service, kOther.vault_service);
    EXPECT_EQ(store.ids.user, "shared");
    EXPECT_EQ(handoff_url(store.client.web_origin, "T", "/p"),
              "https://other.test:8443/api/sso/session?ticket=T&next=%2Fp");
}

TEST_F(OtherIds, AWebCallGoesToTheGivenOrigin) {
    server_->rule({{"method", "POST"},
                   {"path", "/api/sso/ticket"},
                   {"status", 200},
                   {"json", {{"ticket", "T123456789abcdef"}}}});
    const SignInStore store = open_signin_store(kOther, root_);
    const auto ticket = mint_ticket(store.client, "access");
    ASSERT_TRUE(ticket);
    const json seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["scheme"], "https");
    EXPECT_EQ(seen[0]["host"], "other.test");
    EXPECT_EQ(seen[0]["port"], 8443);
    EXPECT_EQ(seen[0]["path"], "/api/sso/ticket");
}

// Sign-out everywhere takes every id from the store: it reads and clears the given service's
// entry, and revokes its token at the given origin.
TEST_F(OtherIds, SignOutEverywhereUsesTheGivenServiceAndOrigin) {
    server_->rule(
        {{"method", "POST"}, {"path", "/api/auth/logout"}, {"status", 200}, {"json", json::object()}});
    const SignInStore store = open_signin_store(kOther, root_);
    const std::string record = SharedRecord::create("user-1", kRefresh)->to_json();
    ASSERT_TRUE(vault_store(store.ids, record));
    EXPECT_EQ(entry_of(kOther.vault_service), record);
    const std::string neighbour = SharedRecord::create("user-2", "neighbour-refresh-0123")->to_json();
    ASSERT_TRUE(vault_store(vault_ids(kNeighbour), neighbour));

    const auto removed = sign_out_everywhere(store);
    ASSERT_TRUE(removed) << removed.error().word();
    EXPECT_TRUE(*removed);
    EXPECT_EQ(entry_of(kOther.vault_service), std::nullopt);
    EXPECT_EQ(entry_of(kNeighbour), neighbour);

    const json seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["host"], "other.test");
    EXPECT_EQ(seen[0]["port"], 8443);
    EXPECT_EQ(seen[0]["path"], "/api/auth/logout");
    EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>())["refreshToken"], kRefresh);
}

}  // namespace
}  // namespace kelmi::signin
