#include "app/speech/speech.h"
namespace kelmi::app {
Reply tts_available() { return nlohmann::json(false); }
Reply tts_speak(const std::string&, const std::optional<std::string>&, float) { return make_err("no tts backend"); }
Reply tts_stop() { return nlohmann::json(nullptr); }
}  // namespace kelmi::app
