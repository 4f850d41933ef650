#pragma once
// The two kinds of pattern a grant is made of: shell-style wildcards for window labels, and URL
// patterns for the page addresses a grant admits. Both are compiled once, when the capability is
// built, and matched for every page call.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kelmi::url {
class Url;
}

namespace kelmi::context {

// A whole-text wildcard: "*" stands for any run of characters, none included; every other
// character stands for itself (so matching is exact and case-sensitive). "kelmi-battle-*" matches
// "kelmi-battle-" and "kelmi-battle-2", not "kelmi-battle".
class WildcardPattern {
public:
    static Result<WildcardPattern> compile(std::string_view pattern);

    bool matches(std::string_view text) const;
    const std::string& source() const { return source_; }

private:
    WildcardPattern() = default;
    std::string source_;
    // The literal pieces between the stars; with no star, `pieces_` holds the whole text alone.
    std::vector<std::string> pieces_;
    bool has_star_ = false;
};

// A URL pattern written as a constructor string of the URL Pattern standard, in the one form the
// capability uses: "scheme://hostname" with an optional "/" and nothing after it. The hostname may
// hold "*" wildcards ("https://*.kelmi.example"), which span dots.
//
// As the standard reads such a string: username, password, path, query and fragment are
// wildcards, and because a hostname is given without a port, the port is the empty string, so only
// addresses on the scheme's default port match ("https://app.kelmi.example:8443/" does not).
// Pattern syntax beyond "*" in the hostname (named groups, regular expressions, a port, a path) is
// refused when compiling.
class UrlPattern {
public:
    static Result<UrlPattern> compile(std::string_view constructor_string);

    // `address` as the URL parser gives it.
    bool matches(const url::Url& address) const;
    const std::string& source() const { return source_; }

private:
    UrlPattern(std::string source, std::string protocol, WildcardPattern hostname);
    std::string source_;
    std::string protocol_;  // the scheme, lower case, without ":"
    WildcardPattern hostname_;
};

}  // namespace kelmi::context
