#include "app/speech/speech.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "app/speech/child_process.h"
#include "common/utf8.h"

namespace kelmi::app {
namespace {

constexpr const char* kBackend = "spd-say";

// The first `max_chars` scalar values of `text`, as bytes. A byte that does not start a
// well-formed sequence counts as one character of its own.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) {
        const std::size_t length = utf8_decode(text, pos).length;
        pos += length == 0 ? 1 : length;
    }
    return text.substr(0, pos);
}

// Cancels whatever spd-say is saying, and waits for that; its outcome does not matter.
void cancel_speech() {
    (void)child::run_and_wait({kBackend, "-C"}, child::Streams::inherit);
}

std::int32_t saturating_int32(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::string> find_speech_backend() {
    const auto status = child::run_and_wait({"which", kBackend}, child::Streams::discard_output);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::string(kBackend);
    return std::nullopt;
}

bool SpeechAvailability::available() {
    std::call_once(probe_, [this] { available_ = find_speech_backend().has_value(); });
    return available_;
}

std::string speech_rate_arg(float rate) {
    float clamped = rate;  // a NaN stays NaN, and ends as 0 below
    if (clamped < 0.1f) clamped = 0.1f;
    if (clamped > 2.0f) clamped = 2.0f;
    const float scaled = (clamped - 1.0f) * 100.0f;
    std::int32_t value = saturating_int32(std::round(scaled));
    if (value < -100) value = -100;
    if (value > 100) value = 100;
    return std::to_string(value);
}

std::string speech_lang_arg(std::string_view lang) {
    return std::string(lang.substr(0, lang.find_first_of("-_")));
}

Reply tts_available() {
    static SpeechAvailability process_wide;
    return nlohmann::json(process_wide.available());
}

Reply tts_stop() {
    if (find_speech_backend()) cancel_speech();
    return nlohmann::json(nullptr);
}

Reply tts_speak(const std::string& text, const std::optional<std::string>& lang, float rate) {
    if (!find_speech_backend()) return make_err("no tts backend");
    const std::string_view spoken = first_chars(text, SPEECH_MAX_CHARS);
    if (is_blank_utf8(spoken)) return nlohmann::json(nullptr);
    cancel_speech();

    std::vector<std::string> argv{kBackend, "-r", speech_rate_arg(rate)};
    if (lang) {
        argv.emplace_back("-l");
        argv.push_back(speech_lang_arg(*lang));
    }
    // spd-say reads its options with getopt_long, which takes an option from anywhere in the
    // arguments: "--" keeps a text that begins with "-" a text to say.
    argv.emplace_back("--");
    argv.emplace_back(spoken);
    auto started = child::start_reaped(argv, child::Streams::discard_output);
    if (!started) return Err(std::move(started).error());
    return nlohmann::json(nullptr);
}

}  // namespace kelmi::app
