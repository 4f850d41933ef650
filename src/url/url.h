#pragma once
// URLs as the WHATWG URL Standard parses and serialises them (the rules WebKit follows), so that
// every address decision of the shell sees the same scheme, host and serialisation as the engine.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelmi::url {

class Url {
public:
    // The serialisation ("href").
    const std::string& href() const;
    // The scheme without its ":" ("https"), lower-cased by the parser.
    const std::string& scheme() const;
    const std::string& username() const;
    const std::string& password() const;
    // The serialised host (domain in ASCII lower case, "[v6]" for IPv6); absent for no host.
    const std::optional<std::string>& host() const;
    // Absent for no port or the scheme's default port.
    std::optional<std::uint16_t> port() const;
    // The serialised path (an opaque path as it stands).
    std::string path() const;
    const std::optional<std::string>& query() const;     // without "?"
    const std::optional<std::string>& fragment() const;  // without "#"
    // The serialised origin: "scheme://host[:port]" for tuple origins, "null" for opaque ones.
    std::string origin() const;

    // The standard's API getters.
    std::string protocol() const;   // scheme + ":"
    std::string hostname() const;   // host or ""
    std::string host_port() const;  // the API's "host": hostname, then ":port" when a port is set
    std::string port_text() const;  // the API's "port": "" or the digits
    std::string pathname() const;
    std::string search() const;  // "" or "?query"
    std::string hash() const;    // "" or "#fragment"

    struct Data;
    explicit Url(std::shared_ptr<const Data> data);

private:
    // Reads the base's components directly.
    friend Result<Url> parse(std::string_view input, const Url& base);
    std::shared_ptr<const Data> d_;
};

// Parses `input` (UTF-8; invalid sequences are read as U+FFFD) with no base, or against `base`.
Result<Url> parse(std::string_view input);
Result<Url> parse(std::string_view input, const Url& base);

}  // namespace kelmi::url
