#pragma once
// The rules behind the window commands, free of GTK: which ops exist, how sizes are clamped, how a
// page's label and title become a window's, and which addresses a further window may open.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "url/url.h"

namespace kelmi::app {

// Logical pixels.
struct LogicalSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

inline constexpr LogicalSize DEFAULT_WINDOW_SIZE{1280, 800};
inline constexpr LogicalSize MIN_CTL_SIZE{320, 240};     // lower bound of kelmi_window_ctl "size"
inline constexpr LogicalSize MIN_WINDOW_SIZE{480, 360};  // lower bound of kelmi_open_window
inline constexpr LogicalSize MAX_WINDOW_SIZE{7680, 4320};
inline constexpr std::size_t MAX_LABEL_CHARS = 48;
inline constexpr std::string_view kDefaultWindowLabel = "kelmi-game";
// The platform's name in Persian script: the title of a further window the page names none for.
inline constexpr std::string_view kDefaultExtraWindowTitle = "\u06A9\u0644\u0645\u06CC";

// One dimension: `value`, or `fallback` when absent, raised to `lo` and then cut to `hi`, rounded
// to the nearest pixel. NaN counts as below every bound and so gives `lo`; -inf gives `lo`, +inf
// gives `hi`.
int clamp_dimension(std::optional<double> value, int fallback, int lo, int hi);
// The size of kelmi_window_ctl "size": 1280 x 800 by default, within 320..7680 x 240..4320.
LogicalSize ctl_size(std::optional<double> width, std::optional<double> height);
// The size of a new further window: 1280 x 800 by default, within 480..7680 x 360..4320.
LogicalSize open_window_size(std::optional<double> width, std::optional<double> height);

enum class WindowOp { size, front, close, framed, frameless, maximize, fullscreen };
// The op named exactly (byte for byte, case-sensitive) by `op`; nothing for any other text.
std::optional<WindowOp> parse_window_op(std::string_view op);

// The ASCII letters, digits, "_" and "-" of `label` (or of "kelmi-game" when absent), in order, at
// most MAX_LABEL_CHARS of them; "kelmi-game" when none is left.
std::string sanitize_window_label(const std::optional<std::string>& label);

// The title as given (an empty title stays empty), else the platform's name in Persian script.
std::string open_window_default_title(const std::optional<std::string>& title);

// Why an address was refused for a further window or a second process.
enum class AddressRefusal { no_panel_address, bad_address, foreign_host };

// Both parsed addresses of an admitted request.
struct AdmittedAddress {
    url::Url address;
    url::Url panel;
};

// `candidate` parsed, when the panel address parses and `candidate` is an https address on the
// panel's host (port and path are not compared).
Result<AdmittedAddress, AddressRefusal> admit_window_address(std::string_view candidate,
                                                             std::string_view panel_address);

// The failure texts of the two open commands.
std::string open_window_refusal_text(AddressRefusal why);
std::string open_app_window_refusal_text(AddressRefusal why);

}  // namespace kelmi::app
