#pragma once
// How the layer's operations fail: a kind to decide by, and, for the kinds whose words come from
// elsewhere, those words. The text a page or a log line sees is made by error_text, only where a
// failure leaves the program (a page's reply, a log line, the message of a start-up that ends).
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "common/result.h"

namespace kelmi::webview {

enum class Failure : std::uint8_t {
    window_gone,         // the window was closed, or the handle names none
    main_loop_gone,      // called off the main thread once the main loop has ended
    no_address,          // the window has no address yet
    invalid_size,        // a width or height below 1
    no_monitor,          // no monitor to centre the window on
    empty_label,         // build_window: the label is empty
    label_taken,         // build_window: a window has that label (detail: the label)
    no_key,              // build_window: no randomness for the window's key
    invalid_event_name,  // emit: see Application::emit_to
    payload_not_json,    // emit_json, emit_json_to
    application_exists,  // create: the process has an application already
    bad_icon,            // create: the default icon's pixels do not match its size
    no_display,          // create: GTK cannot open the display
    already_ran,         // run: an application runs once
    setup,               // run: the setup step failed for a reason of its own (detail: its words)
    engine,              // WebKit's own failure (detail: its message)
};

struct Error {
    Error() = default;  // what a Result<void, Error> that succeeded holds; never reported
    // Implicit, so that `Err(Failure::window_gone)` is an error of that kind without detail.
    Error(Failure kind, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}

    Failure kind = Failure::engine;
    std::string detail;  // label_taken, setup and engine only

    friend bool operator==(const Error&, const Error&) = default;
};

using Outcome = Result<void, Error>;

// The words of a failure, byte for byte as pages and logs have always seen them.
inline std::string error_text(const Error& error) {
    switch (error.kind) {
        case Failure::window_gone:
            return "window gone";
        case Failure::main_loop_gone:
            return "main loop not running";
        case Failure::no_address:
            return "the window has no address yet";
        case Failure::invalid_size:
            return "invalid window size";
        case Failure::no_monitor:
            return "no monitor to center on";
        case Failure::empty_label:
            return "window label must not be empty";
        case Failure::label_taken:
            return "a window labelled " + error.detail + " already exists";
        case Failure::no_key:
            return "no randomness for the window's key";
        case Failure::invalid_event_name:
            return "invalid event name";
        case Failure::payload_not_json:
            return "payload is not valid JSON";
        case Failure::application_exists:
            return "an application already exists in this process";
        case Failure::bad_icon:
            return "default icon: the pixels do not match its size";
        case Failure::no_display:
            return "cannot open the display";
        case Failure::already_ran:
            return "the application has already run";
        case Failure::setup:
        case Failure::engine:
            break;
    }
    return error.detail;
}

// The same words, for a test's message or a diagnostic line.
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error_text(error);
}

}  // namespace kelmi::webview
