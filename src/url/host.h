#pragma once
// The host parser and serialiser. Internal to the URL library.
#include <string>
#include <string_view>

namespace kelmi::url::detail {

// Parses `input` (valid UTF-8) as a host and appends its serialisation to `out`: a domain in
// ASCII lower case after IDNA, dotted-decimal IPv4, "[...]" canonical IPv6, or, when `opaque`
// (a URL that is not special), the percent-encoded opaque host. Returns false on failure.
bool parse_host(std::string_view input, bool opaque, std::string& out);

}  // namespace kelmi::url::detail
