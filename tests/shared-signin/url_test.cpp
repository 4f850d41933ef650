// The hand-off address and its two helpers.
#include <gtest/gtest.h>

#include "shared-signin/net.h"

namespace kelmi::signin {
namespace {

// Encoding goes byte by byte, not by character: é is the two bytes C3 A9 and becomes %C3%A9, in
// upper-case hex. The case with a NUL passes its length, since the string would otherwise end
// before that byte.
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a b/c", "a%20b%2Fc"},
        {"\xC3\xA9", "%C3%A9"},
        {"A-z_0.9~", "A-z_0.9~"},
        {"?&=+%#", "%3F%26%3D%2B%25%23"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(UrlPath, NeverNamesAnotherHost) {
    const std::string origin = "https://app.kelmi.test";
    const struct {
        std::string in, out;
    } cases[] = {
        {origin + "/app/notes-wiki?standalone=1&sv=1.0.0.12", "/app/notes-wiki?standalone=1&sv=1.0.0.12"},
        {origin, "/"},
        {origin + "?x=1", "/?x=1"},
        {origin + "#top", "/#top"},
        {"//host/x", "/host/x"},
        {origin + "//x", "/x"},
        {origin + "///x", "/x"},
        {"https://h//", "/"},
        {"", "/"},
        {" \t\n", "/"},
        {"  https://h/a b  \n", "/a b"},
        {"no-scheme-or-slash", "/"},
        {"rel/x?q", "/x?q"},
        {"https://h/a://b/c", "/a://b/c"},
        {"a://b://c/d", "/c/d"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_path(c.in), c.out) << "'" << c.in << "'";
}

// The path's own ?, & and = must be encoded, or sv would become a parameter of the hand-off
// address instead of part of next.
TEST(HandoffUrl, EncodesTicketAndPath) {
    const std::string origin = "https://app.kelmi.test";
    EXPECT_EQ(
        handoff_url(origin, "ab+cd=ef", "/app/notes-wiki?standalone=1&sv=1.0.0.12"),
        origin +
            "/api/sso/session?ticket=ab%2Bcd%3Def&next=%2Fapp%2Fnotes-wiki%3Fstandalone%3D1%26sv%3D1.0.0.12");
    // Empty values keep both parameter names.
    EXPECT_EQ(handoff_url(origin, "", ""), origin + "/api/sso/session?ticket=&next=");
}

}  // namespace
}  // namespace kelmi::signin
