#pragma once
// Voice input is configured only through the environment, read once per session.
#include <filesystem>
#include <optional>
#include <string>

namespace dorv::voice {

struct VoiceSettings {
  std::optional<std::filesystem::path> whisper_model;
  std::optional<std::string> transcriber;
  std::optional<std::string> test_transcript;
  std::optional<std::string> language;
  bool enabled = false;
};

VoiceSettings voice_settings_from_env();

}  // namespace dorv::voice
