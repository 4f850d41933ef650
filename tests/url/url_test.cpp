// The address decisions the shell takes rest on these: which scheme and host an address really
// names, what a relative address resolves to, and that odd bytes get a defined result.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "url/url.h"

namespace {

using kelmi::url::parse;

struct HostCase {
    const char* input;
    const char* scheme;
    const char* host;  // nullptr for no host
    std::optional<std::uint16_t> port;
    const char* origin;
};

void PrintTo(const HostCase& c, std::ostream* os) {
    *os << testing::PrintToString(std::string(c.input));
}

class UrlHost : public testing::TestWithParam<HostCase> {};

TEST_P(UrlHost, NamesTheHostTheEngineSees) {
    const HostCase& c = GetParam();
    const auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->scheme(), c.scheme) << c.input;
    if (c.host == nullptr) {
        EXPECT_EQ(url->host(), std::nullopt) << c.input;
    } else {
        EXPECT_EQ(url->host(), std::optional<std::string>(c.host)) << c.input;
    }
    EXPECT_EQ(url->port(), c.port) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Tricks, UrlHost,
    testing::Values(
        // Case, default and explicit ports.
        HostCase{"HTTPS://APP.KELMI.TEST:8443/x", "https", "app.kelmi.test", 8443,
                 "https://app.kelmi.test:8443"},
        HostCase{"https://App.Kelmi.Test:443/", "https", "app.kelmi.test", std::nullopt,
                 "https://app.kelmi.test"},
        HostCase{"https://app.kelmi.test:00443/", "https", "app.kelmi.test", std::nullopt,
                 "https://app.kelmi.test"},
        HostCase{"https://app.kelmi.test:80/", "https", "app.kelmi.test", 80, "https://app.kelmi.test:80"},
        // Userinfo that looks like the trusted host names the host after the last "@".
        HostCase{"https://app.kelmi.test@evil.test/", "https", "evil.test", std::nullopt,
                 "https://evil.test"},
        HostCase{"https://app.kelmi.test:443@evil.test/", "https", "evil.test", std::nullopt,
                 "https://evil.test"},
        HostCase{"https://a@app.kelmi.test@evil.test/", "https", "evil.test", std::nullopt,
                 "https://evil.test"},
        // A backslash, "#" or "?" ends the authority of a special URL before any "@".
        HostCase{"https://evil.test\\@app.kelmi.test/", "https", "evil.test", std::nullopt,
                 "https://evil.test"},
        HostCase{"https://evil.test#@app.kelmi.test/", "https", "evil.test", std::nullopt,
                 "https://evil.test"},
        HostCase{"https://evil.test?@app.kelmi.test/", "https", "evil.test", std::nullopt,
                 "https://evil.test"},
        HostCase{"https:\\\\evil.test\\app.kelmi.test", "https", "evil.test", std::nullopt,
                 "https://evil.test"},
        HostCase{"https:/\\/evil.test/", "https", "evil.test", std::nullopt, "https://evil.test"},
        HostCase{"https:evil.test/", "https", "evil.test", std::nullopt, "https://evil.test"},
        // Whitespace and controls around the address, tabs and newlines inside it, vanish.
        HostCase{" \t\x01https://app.kelmi.test/\n ", "https", "app.kelmi.test", std::nullopt,
                 "https://app.kelmi.test"},
        HostCase{"ht\ttps://app.kel\nmi.te\rst/", "https", "app.kelmi.test", std::nullopt,
                 "https://app.kelmi.test"},
        // Hosts are percent-decoded and mapped by IDNA before anything compares them.
        HostCase{"https://app%2Ekelmi%2etest/", "https", "app.kelmi.test", std::nullopt,
                 "https://app.kelmi.test"},
        HostCase{"https://\xEF\xBD\x81pp.kelmi.test/", "https", "app.kelmi.test", std::nullopt,
                 "https://app.kelmi.test"},
        HostCase{"https://app\xE3\x80\x82kelmi.test/", "https", "app.kelmi.test", std::nullopt,
                 "https://app.kelmi.test"},
        HostCase{"https://app.k\xC3\xA9lmi.test/", "https", "app.xn--klmi-bpa.test", std::nullopt,
                 "https://app.xn--klmi-bpa.test"},
        // A trailing dot makes a different host.
        HostCase{"https://app.kelmi.test./", "https", "app.kelmi.test.", std::nullopt,
                 "https://app.kelmi.test."},
        // Numbers in any form the standard reads become dotted IPv4; IPv6 becomes canonical.
        HostCase{"http://0x7f.1/", "http", "127.0.0.1", std::nullopt, "http://127.0.0.1"},
        HostCase{"http://2130706433/", "http", "127.0.0.1", std::nullopt, "http://127.0.0.1"},
        HostCase{"http://0177.0.0.01/", "http", "127.0.0.1", std::nullopt, "http://127.0.0.1"},
        HostCase{"http://[0:0:0:0:0:FFFF:127.0.0.1]:8080/", "http", "[::ffff:7f00:1]", 8080,
                 "http://[::ffff:7f00:1]:8080"},
        // Schemes that are not special keep their host as written and have opaque origins.
        HostCase{"sc://App.Kelmi.Test/", "sc", "App.Kelmi.Test", std::nullopt, "null"},
        HostCase{"javascript:alert(1)//app.kelmi.test/", "javascript", nullptr, std::nullopt, "null"},
        HostCase{"file://localhost/etc/hosts", "file", "", std::nullopt, "null"},
        HostCase{"blob:https://app.kelmi.test/id", "blob", nullptr, std::nullopt, "https://app.kelmi.test"}));

TEST(UrlParse, RejectsAddressesWithoutAUsableHost) {
    const char* inputs[] = {
        "https://",                       // no host
        "https://user@/x",                // userinfo but no host
        "https://:443/",                  // port but no host
        "https://app.kelmi.test:65536/",  // port out of range
        "https://app.kelmi.test:8o/",     // port not a number
        "https://exa mple.test/",         // forbidden code point
        "https://exa%20mple.test/",       // forbidden once decoded
        "https://evil%2Ftest/",           // "/" hidden in a percent-encoding
        "https://a%FFb.test/",            // decodes to bytes that are not UTF-8
        "https://1.2.3.256/",             // ends in a number, but not an IPv4 address
        "https://app.kelmi.test.09/",     // not octal
        "https://[::1/",                  // unclosed IPv6
        "https://[::1::2]/",              // two compressions
        "https://xn--a.test/",            // invalid Punycode
        "https://a\xE2\x80\x8D.test/",    // a joiner out of context
        "//app.kelmi.test/",              // relative, with no base
        "app.kelmi.test",                 // no scheme, no base
    };
    for (const char* input : inputs) EXPECT_FALSE(parse(input)) << input;
}

struct RelativeCase {
    const char* input;
    const char* href;
};

TEST(UrlParse, ResolvesAgainstTheBaseAsTheEngineDoes) {
    const auto base = parse("https://app.kelmi.test/app/notes-wiki?standalone=1#top");
    ASSERT_TRUE(base);
    const RelativeCase cases[] = {
        {"", "https://app.kelmi.test/app/notes-wiki?standalone=1"},
        {"#x", "https://app.kelmi.test/app/notes-wiki?standalone=1#x"},
        {"?q", "https://app.kelmi.test/app/notes-wiki?q"},
        {"page", "https://app.kelmi.test/app/page"},
        {"../../../up", "https://app.kelmi.test/up"},
        {"/%2e%2E/x/./y/%2e", "https://app.kelmi.test/x/y/"},
        {"//evil.test/x", "https://evil.test/x"},
        {"/\\evil.test/x", "https://evil.test/x"},
        {"\\\\evil.test\\x", "https://evil.test/x"},
        {"https:evil.test", "https://app.kelmi.test/app/evil.test"},  // same scheme: a relative path
        {"http:evil.test", "http://evil.test/"},                      // another scheme: a host
        {"mailto:someone@kelmi.test", "mailto:someone@kelmi.test"},
    };
    for (const auto& c : cases) {
        const auto url = parse(c.input, *base);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(UrlParse, ReadsInvalidUtf8AsReplacementCharacters) {
    const RelativeCase cases[] = {
        {"https://a.test/\xFF", "https://a.test/%EF%BF%BD"},
        {"https://a.test/\xE2\x82", "https://a.test/%EF%BF%BD"},                        // truncated: one
        {"https://a.test/\xC0\xAF", "https://a.test/%EF%BF%BD%EF%BF%BD"},               // overlong: two
        {"https://a.test/\xED\xA0\x80", "https://a.test/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
        {"https://a.test/\xF4\x90\x80\x80", "https://a.test/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {"https://a.test/?\xE2\x82x#\xF0\x9F", "https://a.test/?%EF%BF%BDx#%EF%BF%BD"},
        {"https://a.test/\xE2\x82\xAC", "https://a.test/%E2%82%AC"},  // valid: as it is
    };
    for (const auto& c : cases) {
        const auto url = parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href(), c.href);
    }
    EXPECT_FALSE(parse("https://a\xFF.test/")) << "U+FFFD is never part of a domain";
    EXPECT_EQ(parse(std::string("sc://h/\0x", 9))->href(), "sc://h/%00x") << "a NUL inside is data";
}

TEST(UrlParse, GettersTellAnEmptyQueryFromNone) {
    const auto empty = parse("https://app.kelmi.test/p?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->href(), "https://app.kelmi.test/p?#");
    EXPECT_EQ(empty->query(), std::optional<std::string>(""));
    EXPECT_EQ(empty->fragment(), std::optional<std::string>(""));
    EXPECT_EQ(empty->search(), "");
    EXPECT_EQ(empty->hash(), "");

    const auto full = parse("https://u:p@app.kelmi.test:8443/a/b?x=1#f");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->username(), "u");
    EXPECT_EQ(full->password(), "p");
    EXPECT_EQ(full->host_port(), "app.kelmi.test:8443");
    EXPECT_EQ(full->port_text(), "8443");
    EXPECT_EQ(full->path(), "/a/b");
    EXPECT_EQ(full->query(), std::optional<std::string>("x=1"));
    EXPECT_EQ(full->search(), "?x=1");
    EXPECT_EQ(full->hash(), "#f");

    const auto none = parse("https://app.kelmi.test");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->query(), std::nullopt);
    EXPECT_EQ(none->fragment(), std::nullopt);
    EXPECT_EQ(none->pathname(), "/");
}

}  // namespace
