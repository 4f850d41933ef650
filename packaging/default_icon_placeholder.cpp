// Placeholder until the icon drawing lands: a transparent square.
#include "context/default_icon.h"

namespace kelmi::context {
namespace {
const unsigned char pixels[kDefaultIconBytes] = {};
}
std::span<const unsigned char, kDefaultIconBytes> default_window_icon() {
    return std::span<const unsigned char, kDefaultIconBytes>(pixels, kDefaultIconBytes);
}
}  // namespace kelmi::context
