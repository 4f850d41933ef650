// Placeholder until the parser lands: every parse fails.
#include "url/url.h"

namespace kelmi::url {
struct Url::Data {
    std::string href, scheme, username, password;
    std::optional<std::string> host, query, fragment;
};
Url::Url(std::shared_ptr<const Data> data) : d_(std::move(data)) {}
const std::string& Url::href() const { return d_->href; }
const std::string& Url::scheme() const { return d_->scheme; }
const std::string& Url::username() const { return d_->username; }
const std::string& Url::password() const { return d_->password; }
const std::optional<std::string>& Url::host() const { return d_->host; }
std::optional<std::uint16_t> Url::port() const { return std::nullopt; }
std::string Url::path() const { return {}; }
const std::optional<std::string>& Url::query() const { return d_->query; }
const std::optional<std::string>& Url::fragment() const { return d_->fragment; }
std::string Url::origin() const { return "null"; }
std::string Url::protocol() const { return d_->scheme + ":"; }
std::string Url::hostname() const { return d_->host.value_or(""); }
std::string Url::host_port() const { return hostname(); }
std::string Url::port_text() const { return {}; }
std::string Url::pathname() const { return {}; }
std::string Url::search() const { return {}; }
std::string Url::hash() const { return {}; }
Result<Url> parse(std::string_view) { return make_err("invalid URL"); }
Result<Url> parse(std::string_view, const Url&) { return make_err("invalid URL"); }
}  // namespace kelmi::url
