#pragma once
// Speech for the page through the desktop's spd-say. All three run inline on the thread that
// delivers page calls.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/reply.h"

namespace kelmi::app {
Reply tts_available();
Reply tts_speak(const std::string& text, const std::optional<std::string>& lang, float rate);
Reply tts_stop();

// Longest text handed to spd-say, in Unicode scalar values.
inline constexpr std::size_t SPEECH_MAX_CHARS = 400;

// "spd-say" when `which spd-say` runs and exits 0, else nothing. Asks anew on every call.
std::optional<std::string> find_speech_backend();

// Whether the speech tool was there at the first question; asked once for the life of the
// holder. tts_available() keeps one for the whole process.
class SpeechAvailability {
public:
    bool available();

private:
    std::once_flag probe_;
    bool available_ = false;
};

// The value after "-r": rate clamped to 0.1 .. 2.0, (rate - 1) x 100 in single precision,
// rounded half away from zero: -90 .. 100. A NaN rate gives "0".
std::string speech_rate_arg(float rate);
// The value after "-l": the text before the first "-" or "_" ("fa-IR" gives "fa").
std::string speech_lang_arg(std::string_view lang);
}  // namespace kelmi::app
