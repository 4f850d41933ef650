// libFuzzer target: arbitrary bytes, split at the first NUL into a base and an input (no NUL:
// the input alone, with no base). Parsing must never crash or read out of bounds, and every
// URL it yields must be ASCII, agree with its own getters, and parse back to the same href.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view href) {
    std::fprintf(stderr, "url_fuzzer: %s\n  input: %.*s\n  href:  %.*s\n", what,
                 static_cast<int>(input.size()), input.data(), static_cast<int>(href.size()), href.data());
    std::abort();
}

bool is_ascii(std::string_view s) {
    for (char ch : s) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
}

void check(const kelmi::url::Url& url, std::string_view input) {
    const std::string& href = url.href();
    if (!is_ascii(href)) fail("href is not ASCII", input, href);

    // The href is made of the getters' values.
    std::string rebuilt = url.protocol();
    if (url.host()) {
        rebuilt += "//";
        if (!url.username().empty() || !url.password().empty()) {
            rebuilt += url.username();
            if (!url.password().empty()) rebuilt += ":" + url.password();
            rebuilt += "@";
        }
        rebuilt += url.host_port();
    } else if (url.pathname().rfind("//", 0) == 0) {
        rebuilt += "/.";
    }
    rebuilt += url.pathname();
    if (url.query()) rebuilt += "?" + *url.query();
    if (url.fragment()) rebuilt += "#" + *url.fragment();
    if (rebuilt != href) fail("href does not match the getters", input, href);

    const auto again = kelmi::url::parse(href);
    if (!again) fail("href does not parse", input, href);
    if (again->href() != href) fail("href does not parse back to itself", input, again->href());
    if (again->origin() != url.origin()) fail("origin changes on parsing the href", input, href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) {
        if (auto url = kelmi::url::parse(bytes)) check(*url, bytes);
        return 0;
    }
    const std::string_view base_text = bytes.substr(0, nul);
    const std::string_view input = bytes.substr(nul + 1);
    const auto base = kelmi::url::parse(base_text);
    if (!base) {
        if (auto url = kelmi::url::parse(input)) check(*url, input);
        return 0;
    }
    check(*base, base_text);
    if (auto url = kelmi::url::parse(input, *base)) check(*url, input);
    return 0;
}
