#pragma once
// Speech for the page through the desktop's spd-say. All three run inline on the thread that
// delivers page calls.
#include <optional>
#include <string>

#include "app/reply.h"

namespace kelmi::app {
Reply tts_available();
Reply tts_speak(const std::string& text, const std::optional<std::string>& lang, float rate);
Reply tts_stop();
}  // namespace kelmi::app
