/*
 * Turns pattern text into a form that can be compared quickly, and does the comparing.
 * WildcardPattern splits its text into literal pieces at each "*". UrlPattern::compile checks the
 * scheme, cuts out the host, refuses whatever else follows, and hands the lower-cased host to
 * WildcardPattern::compile. Matching then goes from scheme to port to host, and the first mismatch
 * ends it.
 */
#include "context/url_pattern.h"

#include <utility>

#include "common/ascii.h"
#include "url/url.h"

namespace kelmi::context {

namespace {

Err<std::string> refuse(std::string_view pattern, std::string_view why) {
    return Err(std::string("URL pattern \"").append(pattern).append("\": ").append(why));
}

}  // namespace

// Yields one more piece than there are stars, so "a*b" gives "a" and "b", and "*" gives two empty
// pieces. Even an empty pattern leaves one piece, which is what lets matches() call front() and
// back() unchecked.
Result<WildcardPattern> WildcardPattern::compile(std::string_view pattern) {
    WildcardPattern compiled;
    compiled.source_ = std::string(pattern);
    std::string piece;
    for (char c : pattern) {
        if (c == '*') {
            compiled.has_star_ = true;
            compiled.pieces_.push_back(std::move(piece));
            // A moved-from string has unspecified content, so it is emptied before the next piece
            // is gathered.
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    compiled.pieces_.push_back(std::move(piece));
    return compiled;
}

bool WildcardPattern::matches(std::string_view text) const {
    if (!has_star_) return text == pieces_.front();
    const std::string& head = pieces_.front();
    const std::string& tail = pieces_.back();
    // Keeps head and tail from sharing characters: "ab*ba" must not match "aba", which starts and
    // ends correctly but has 3 characters where 4 are needed.
    if (text.size() < head.size() + tail.size()) return false;
    if (!text.starts_with(head) || !text.ends_with(tail)) return false;
    // Between the fixed head and tail, each inner piece is taken at its leftmost place: with "*"
    // as the only operator that choice never loses a match.
    std::string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
    // With "a*b*c" and "aXbYc", `rest` is "XbY"; "b" is found at 1 and "Y" remains for the last
    // star. The empty piece that "**" leaves is found at 0 and uses up nothing.
    for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
        const std::size_t at = rest.find(pieces_[i]);
        if (at == std::string_view::npos) return false;
        rest.remove_prefix(at + pieces_[i].size());
    }
    return true;
}

UrlPattern::UrlPattern(std::string source, std::string protocol, WildcardPattern hostname)
    : source_(std::move(source)), protocol_(std::move(protocol)), hostname_(std::move(hostname)) {}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse(text, "no scheme");
    std::string protocol;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        // Digits, "+", "-" and "." are accepted only after the first character, and "*" nowhere,
        // so "http*://" is refused.
        const bool ok =
            is_ascii_alpha(c) || (i > 0 && (is_ascii_digit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return refuse(text, "the scheme is not a fixed scheme name");
        protocol.push_back(ascii_lower(c));
    }
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return refuse(text, "no host");
    rest.remove_prefix(2);

    const std::size_t host_end = rest.find_first_of(":/?#@");
    const std::string_view host = rest.substr(0, host_end);
    if (host_end != std::string_view::npos) {
        const std::string_view after = rest.substr(host_end);
        switch (after.front()) {
            case ':':
                return refuse(text, "a port is not supported");
            case '@':
                return refuse(text, "a user name or password is not supported");
            case '/':
                if (after != "/") return refuse(text, "a path is not supported");
                break;
            default:
                return refuse(text, "a query or fragment is not supported");
        }
    }
    if (host.empty()) return refuse(text, "an empty host");
    std::string hostname;
    for (char c : host) {
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '-' || c == '*')) {
            return refuse(text, "the host holds pattern syntax other than \"*\"");
        }
        // WildcardPattern compares case-sensitively, so the host is folded here, once.
        hostname.push_back(ascii_lower(c));
    }
    auto compiled_host = WildcardPattern::compile(hostname);
    if (!compiled_host) return refuse(text, compiled_host.error());
    return UrlPattern(std::string(text), std::move(protocol), std::move(*compiled_host));
}

bool UrlPattern::matches(const url::Url& address) const {
    if (address.scheme() != protocol_) return false;
    // No port in the pattern: the empty port, which the parser gives for the default port only.
    if (address.port().has_value()) return false;
    // An address without a host is refused even when the pattern's host is "*".
    const auto& host = address.host();
    return host.has_value() && hostname_.matches(*host);
}

}  // namespace kelmi::context
