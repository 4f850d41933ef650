#include "context/config.h"

#include <charconv>

#include "common/ascii.h"
#include "kelmi/build_settings.h"

#ifndef KELMI_DESKTOP_ICONS_DIR
#error "KELMI_DESKTOP_ICONS_DIR must name the build folder of the desktop icons"
#endif

namespace kelmi::context {
namespace {

bool is_identifier_char(char c) {
    return is_ascii_alphanumeric(c) || c == '-';
}
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_ascii_digit(c)) return false;
    return true;
}

// A MAJOR, MINOR or PATCH number: decimal digits, no leading zero, fits 64 bits.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
    if (s.empty() || !all_digits(s)) return Err("the " + std::string(what) + " version is not a number");
    if (s.size() > 1 && s[0] == '0') return Err("the " + std::string(what) + " version has a leading zero");
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return Err("the " + std::string(what) + " version is too large");
    return v;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; in a pre-release a numeric identifier
// has no leading zero.
Status check_identifiers(std::string_view s, bool pre_release) {
    const std::string what = pre_release ? "pre-release" : "build metadata";
    if (s.empty()) return Err("empty " + what);
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? s.size() - start : dot - start);
        if (id.empty()) return Err("empty identifier in the " + what);
        for (char c : id)
            if (!is_identifier_char(c)) return Err("invalid character in the " + what);
        if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
            return Err("numeric pre-release identifier with a leading zero");
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (auto s = check_identifiers(v.build, false); !s) return Err(std::move(s).error());
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (auto s = check_identifiers(v.pre, true); !s) return Err(std::move(s).error());
        core = core.substr(0, dash);
    }
    std::size_t d1 = core.find('.');
    std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return Err(std::string("expected MAJOR.MINOR.PATCH"));
    auto major = parse_number(core.substr(0, d1), "major");
    if (!major) return Err(std::move(major).error());
    auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
    if (!minor) return Err(std::move(minor).error());
    auto patch = parse_number(core.substr(d2 + 1), "patch");  // a third "." makes this fail
    if (!patch) return Err(std::move(patch).error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

AppConfiguration app_configuration() {
    const std::string icons = KELMI_DESKTOP_ICONS_DIR;
    return AppConfiguration{
        .product_name = std::string(settings::product_name),
        .version = std::string(settings::version),
        .identifier = std::string(settings::app_identifier),
        .frontend_dist = "../dist-stub",
        .icon_files = {icons + "/32x32.png", icons + "/128x128.png", icons + "/128x128@2x.png",
                       icons + "/icon.png", icons + "/icon.ico"},
    };
}

Result<AppPackageInfo> app_package_info(const AppConfiguration& config) {
    auto version = SemVer::parse(config.version);
    if (!version) return Err("invalid version \"" + config.version + "\": " + version.error());
    return AppPackageInfo{
        .name = config.product_name,
        .version = std::move(*version),
        .authors = settings::authors,
        .description = settings::description,
        .package_name = settings::package_name,
    };
}

}  // namespace kelmi::context
