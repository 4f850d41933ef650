#pragma once
// What the application is, fixed at build time: its configuration and its package information.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelmi::context {

// A version in the Semantic Versioning 2.0.0 form: MAJOR.MINOR.PATCH[-PRE][+BUILD].
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers after "-", or empty
    std::string build;  // dot-separated identifiers after "+", or empty

    static Result<SemVer> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const SemVer&) const = default;
};

inline constexpr std::size_t kIconFileCount = 5;

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    // Relative to the folder of the build configuration; its one file is the fallback page.
    std::string frontend_dist;
    // The packaging icons, in this order: 32x32.png, 128x128.png, 128x128@2x.png, icon.png,
    // icon.ico (absolute paths in the build folder).
    std::array<std::string, kIconFileCount> icon_files;
};

struct AppPackageInfo {
    std::string name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

AppConfiguration app_configuration();
// The version text is parsed; an error when it is not a semantic version.
Result<AppPackageInfo> app_package_info(const AppConfiguration& config);

}  // namespace kelmi::context
