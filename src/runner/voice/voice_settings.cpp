#include "runner/voice/voice_settings.hpp"

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"

namespace dorv::voice {
namespace {
std::optional<std::string> text_var(const char* name) {
  auto v = common::env::get(name);
  if (v && !common::utf8::valid(*v)) return std::nullopt;
  return v;
}
}  // namespace

VoiceSettings voice_settings_from_env() {
  VoiceSettings s;
  if (auto m = common::env::get("DORV_WHISPER_MODEL")) s.whisper_model = std::filesystem::path(*m);
  if (auto t = common::env::get("DORV_VOICE_TRANSCRIBER"); t && !t->empty()) s.transcriber = *t;
  if (auto t = text_var("DORV_VOICE_TEST_TRANSCRIPT");
      t && !common::utf8::trim_white_space(*t).empty())
    s.test_transcript = *t;
  if (auto l = text_var("DORV_VOICE_LANGUAGE")) {
    const auto trimmed = common::utf8::trim_white_space(*l);
    if (!trimmed.empty()) s.language = std::string(trimmed);
  }
  bool asked = false;
  if (auto v = text_var("DORV_VOICE")) {
    const std::string l = common::ascii::lower(*v);
    asked = l == "1" || l == "on" || l == "yes" || l == "true";
  }
  s.enabled = s.test_transcript || s.whisper_model || s.transcriber || asked;
  return s;
}

}  // namespace dorv::voice
