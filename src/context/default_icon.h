#pragma once
// DEFAULT_WINDOW_ICON: 32 x 32 pixels, 8-bit RGBA (straight alpha), rows top to bottom, generated
// at build time from the one drawing of the icon.
#include <cstddef>
#include <span>

namespace kelmi::context {
inline constexpr int kDefaultIconSize = 32;
inline constexpr std::size_t kDefaultIconBytes = kDefaultIconSize * kDefaultIconSize * 4;
std::span<const unsigned char, kDefaultIconBytes> default_window_icon();
}  // namespace kelmi::context
