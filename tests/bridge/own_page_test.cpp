// The own-page rule: the window labelled "main" on an https page of the panel's host.
#include <gtest/gtest.h>

#include <string>

#include "app/bridge/own_page.h"
#include "app/start.h"
#include "kelmi/build_settings.h"

namespace kelmi::app {
namespace {

// The rest is joined directly to the origin, so it has to bring its own "/" or ":port".
std::string web(std::string_view rest) {
    return std::string(settings::web_origin) + std::string(rest);
}
std::string host() {
    return std::string(settings::web_origin).substr(std::string_view("https://").size());
}

TEST(OwnPage, MainWindowOnAnyHttpsPageOfThePanelHost) {
    struct Case {
        std::string address;
        bool own;
    };
    // Near misses of one address: another scheme, a sibling or deeper host, or text that has no
    // host at all must each be refused.
    const std::vector<Case> cases = {
        {panel_url(), true},
        {web("/"), true},
        {web("/other/path?next=1#frag"), true},
        {web(":8443/app/x"), true},  // the port is not compared
        {"https://user:pw@" + host() + "/", true},
        {"HTTPS://" + host() + "/", true},  // both as parsed: the scheme is lower-cased
        {"https://" + std::string(1, static_cast<char>(std::toupper(host()[0]))) + host().substr(1) + "/",
         true},
        {"http://" + host() + "/app/notes-wiki", false},
        {std::string(settings::sibling_origin) + "/app/notes-wiki", false},
        {"https://deep." + host() + "/", false},
        {"https://" + host() + "./", false},  // a trailing dot is another host text
        {"https://" + std::string(settings::maker_domain) + "/", false},
        {"kelmi-app://localhost/index.html", false},
        {"about:blank", false},
        {"", false},
        {"not a url", false},
    };
    // Panel address and label stay fixed, so the page address alone decides each result.
    for (const Case& c : cases) {
        EXPECT_EQ(detail::is_own_page_at(panel_url(), c.address, "main"), c.own) << c.address;
    }
}

// The label must match exactly: other case, added spaces, a shorter or longer word and the empty
// label all fail, even on the panel's own address.
TEST(OwnPage, OnlyTheLabelMainAndOnlyWithAnAddress) {
    for (std::string_view label :
         {"Main", "main ", " main", "main2", "mai", "MAIN", "kelmi-game", "private-main", ""}) {
        EXPECT_FALSE(detail::is_own_page_at(panel_url(), panel_url(), label)) << label;
    }
    EXPECT_FALSE(detail::is_own_page_at(panel_url(), "", "main"));  // no address yet
    // An empty panel address gives no host to match, so even a good page is refused.
    EXPECT_FALSE(detail::is_own_page_at("", panel_url(), "main"));
    // Two equal addresses are not enough: the scheme must still be https.
    EXPECT_FALSE(detail::is_own_page_at("kelmi-app://localhost/", "kelmi-app://localhost/", "main"));
}

}  // namespace
}  // namespace kelmi::app
