/*
 * Undoes percent-encoding byte by byte, so the result may hold any byte, valid UTF-8 or not.
 */
#include "url/percent.h"

namespace kelmi::url::detail {

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // In "%41", i + 2 is 2 and the size 3, so it decodes; "%4" is copied.
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) &&
            is_ascii_hex_digit(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

}  // namespace kelmi::url::detail
