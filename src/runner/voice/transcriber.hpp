#pragma once
// The external transcriber that turns a recording into text. This build carries none: every
// transcription answers that it is not available, so push-to-talk types text only with a fixed
// test transcript (DORV_VOICE_TEST_TRANSCRIPT).
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "runner/voice/voice_settings.hpp"

namespace dorv::voice::transcriber {

// The program to run, or the reason there is none.
common::Result<std::filesystem::path, std::string> select_transcriber(
    const voice::VoiceSettings& config);
// The transcript of mono 16 kHz samples, or an error text.
common::Result<std::string, std::string> transcribe(const voice::VoiceSettings& config,
                                                    const std::vector<float>& samples);

}  // namespace dorv::voice::transcriber
