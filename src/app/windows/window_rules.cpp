/*
 * Turns what a page asks for its windows into values the window commands can use, or into a
 * refusal. The functions keep no state and depend on no order of calls. Both size functions go
 * through clamp_dimension and differ in the lower bounds they pass; admit_window_address gives a
 * reason, which the two text functions word for their own command.
 */
#include "app/windows/window_rules.h"

#include <cmath>

#include "app/start.h"
#include "common/ascii.h"

namespace kelmi::app {

int clamp_dimension(std::optional<double> value, int fallback, int lo, int hi) {
    const double v = value.value_or(static_cast<double>(fallback));
    // Written so that NaN, which fails every comparison, lands on the lower bound.
    double raised = v >= lo ? v : static_cast<double>(lo);
    double cut = raised <= hi ? raised : static_cast<double>(hi);
    // The bounds come first because lround has no defined result for a value that does not fit a
    // long, such as infinity. Halves round away from zero: 1000.5 gives 1001.
    return static_cast<int>(std::lround(cut));
}

// Each side is clamped by itself, so the proportions may change: 10000 x 100 becomes 7680 x 240.
LogicalSize ctl_size(std::optional<double> width, std::optional<double> height) {
    return {clamp_dimension(width, DEFAULT_WINDOW_SIZE.width, MIN_CTL_SIZE.width, MAX_WINDOW_SIZE.width),
            clamp_dimension(height, DEFAULT_WINDOW_SIZE.height, MIN_CTL_SIZE.height, MAX_WINDOW_SIZE.height)};
}

LogicalSize open_window_size(std::optional<double> width, std::optional<double> height) {
    return {
        clamp_dimension(width, DEFAULT_WINDOW_SIZE.width, MIN_WINDOW_SIZE.width, MAX_WINDOW_SIZE.width),
        clamp_dimension(height, DEFAULT_WINDOW_SIZE.height, MIN_WINDOW_SIZE.height, MAX_WINDOW_SIZE.height)};
}

std::optional<WindowOp> parse_window_op(std::string_view op) {
    struct Entry {
        std::string_view name;
        WindowOp op;
    };
    // A new op needs a row here besides its enumerator, or its name parses to nothing.
    static constexpr Entry kOps[] = {
        {"size", WindowOp::size},
        {"front", WindowOp::front},
        {"close", WindowOp::close},
        {"framed", WindowOp::framed},
        {"frameless", WindowOp::frameless},
        {"maximize", WindowOp::maximize},
        {"fullscreen", WindowOp::fullscreen},
    };
    for (const auto& entry : kOps) {
        if (entry.name == op) return entry.op;
    }
    return std::nullopt;
}

std::string sanitize_window_label(const std::optional<std::string>& label) {
    const std::string_view source = label ? std::string_view(*label) : kDefaultWindowLabel;
    std::string out;
    for (char c : source) {
        // Counts the characters kept, not those read: dropped ones use up none of the limit.
        if (out.size() == MAX_LABEL_CHARS) break;
        if (is_ascii_alphanumeric(c) || c == '_' || c == '-') out.push_back(c);
    }
    // Different labels can end up equal, as "a.b" and "ab" do, and then name the same window.
    return out.empty() ? std::string(kDefaultWindowLabel) : out;
}

std::string open_window_default_title(const std::optional<std::string>& title) {
    return title ? *title : std::string(kDefaultExtraWindowTitle);
}

Result<AdmittedAddress, AddressRefusal> admit_window_address(std::string_view candidate,
                                                             std::string_view panel_address) {
    // The panel is parsed first, so when neither address parses the reason is no_panel_address.
    auto panel = url::parse(panel_address);
    if (!panel) return Err(AddressRefusal::no_panel_address);
    auto address = url::parse(candidate);
    if (!address) return Err(AddressRefusal::bad_address);
    if (!is_panel_address(*address, *panel)) return Err(AddressRefusal::foreign_host);
    return AdmittedAddress{std::move(*address), std::move(*panel)};
}

std::string open_window_refusal_text(AddressRefusal why) {
    switch (why) {
        case AddressRefusal::no_panel_address:
            return "kelmi_open_window: no panel address";
        case AddressRefusal::bad_address:
            return "kelmi_open_window: bad address";
        case AddressRefusal::foreign_host:
            break;
    }
    return "kelmi_open_window: foreign host refused";
}

// Unlike the texts of open_window_refusal_text, two of these carry no command name.
std::string open_app_window_refusal_text(AddressRefusal why) {
    switch (why) {
        case AddressRefusal::no_panel_address:
            return "kelmi_open_app_window: no panel address";
        case AddressRefusal::bad_address:
            return "bad address";
        case AddressRefusal::foreign_host:
            break;
    }
    return "foreign host refused";
}

}  // namespace kelmi::app
