#pragma once
// Speech for the page through the desktop's spd-say.
//
// The three commands start on the thread that delivers page calls, which runs GLib's default
// main context, and answer on that thread through `reply`: at once when nothing has to run, else
// when the programs they run have ended. No run is waited for on that thread, so a speech tool
// that hangs holds up neither the window nor the other commands:
// - `which spd-say` is given kProbeLimit, then counts as "not found";
// - `spd-say -C` is given the command's cancel bound (kCancelLimit unless the caller gives
//   another), then the command goes on as if it had ended (its outcome never mattered); a late
//   one is reaped whenever it ends.
// tts_speak and tts_stop keep their order: each one's runs start after the one before it has
// answered, so a stop always comes after the speech it is meant to cancel. tts_available is
// not queued behind them: it asks `which` itself the first time and answers from its cache after.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/reply.h"

namespace kelmi::app {

using ReplyTo = std::function<void(Reply)>;

inline constexpr std::chrono::milliseconds kProbeLimit{5000};
inline constexpr std::chrono::milliseconds kCancelLimit{2000};

// The bound the page's speech commands give `spd-say -C`: kCancelLimit, or the milliseconds in
// KELMI_TEST_SPEECH_CANCEL_MS (read once), which the desktop tests whose stand-in for spd-say hangs
// on purpose set.
std::chrono::milliseconds speech_cancel_limit();

void tts_available(ReplyTo reply);
void tts_speak(std::string_view text, const std::optional<std::string>& lang, float rate, ReplyTo reply,
               std::chrono::milliseconds cancel_limit = kCancelLimit);
void tts_stop(ReplyTo reply, std::chrono::milliseconds cancel_limit = kCancelLimit);

// Longest text handed to spd-say, in Unicode scalar values.
inline constexpr std::size_t SPEECH_MAX_CHARS = 400;

// Calls `found` with "spd-say" when `which spd-say` runs and exits 0 within kProbeLimit, else
// with nothing. Asks anew on every call.
void find_speech_backend(std::function<void(std::optional<std::string>)> found);

// Whether the speech tool was there at the first question; asked once for the life of the
// holder (calls during that first question get its answer too). tts_available() keeps one for
// the whole process.
class SpeechAvailability {
public:
    SpeechAvailability();
    void available(std::function<void(bool)> then);

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with a probe still running
};

// The value after "-r": rate clamped to 0.1 .. 2.0, (rate - 1) x 100 in single precision,
// rounded half away from zero: -90 .. 100. A NaN rate gives "0".
std::string speech_rate_arg(float rate);
// The value after "-l": the text before the first "-" or "_" ("fa-IR" gives "fa").
std::string speech_lang_arg(std::string_view lang);
}  // namespace kelmi::app
