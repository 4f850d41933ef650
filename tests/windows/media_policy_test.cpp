// Who may use location, camera and microphone: the decision behind the permission handler.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "app/windows/media_policy.h"

namespace {

using kelmi::app::permission_allowed;
using kelmi::app::PermissionKind;

// One row of the table: a page address and trusted host, with the answer expected for both
// geolocation and user media.
struct PolicyCase {
    const char* name;
    const char* page;  // the webview's current address; null for none
    std::optional<std::string> trusted;
    bool media_allowed;  // geolocation and user media; every other kind is always denied
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PolicyCase; a failure then prints the case name instead of raw bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.name;
}

class PermissionPolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(PermissionPolicy, OnlyLocationAndMediaOnTheTrustedHost) {
    const auto& c = GetParam();
    EXPECT_EQ(permission_allowed(PermissionKind::geolocation, c.page, c.trusted), c.media_allowed);
    EXPECT_EQ(permission_allowed(PermissionKind::user_media, c.page, c.trusted), c.media_allowed);
    // Holds even in the rows where media is allowed, so a matching host alone grants nothing.
    EXPECT_FALSE(permission_allowed(PermissionKind::other, c.page, c.trusted));
}

const std::string kHost = "app.kelmi.test";

// Only the host decides between web pages: http on port 8080 still passes, while a sub-domain or a
// trailing dot makes a different host. Port 99999 is above 65535, so that address does not parse
// and is denied. Row names become test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionPolicy,
    testing::Values(PolicyCase{"panel_page", "https://app.kelmi.test/app/notes-wiki?standalone=1", kHost,
                               true},
                    PolicyCase{"other_port_and_http", "http://app.kelmi.test:8080/x", kHost, true},
                    PolicyCase{"host_case_normalised", "https://APP.Kelmi.Test/", kHost, true},
                    PolicyCase{"other_host", "https://other.test/", kHost, false},
                    PolicyCase{"sub_domain", "https://x.app.kelmi.test/", kHost, false},
                    PolicyCase{"trailing_dot", "https://app.kelmi.test./", kHost, false},
                    PolicyCase{"no_address", nullptr, kHost, false},
                    PolicyCase{"no_host", "about:blank", kHost, false},
                    PolicyCase{"unparsable", "https://app.kelmi.test:99999/", kHost, false},
                    PolicyCase{"asset_page", "kelmi-app://localhost/index.html", kHost, false},
                    PolicyCase{"no_trusted_host", "https://app.kelmi.test/", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
