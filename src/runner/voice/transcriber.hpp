#pragma once
// The external transcriber that turns a recording into text (`sorvel`, `voxtype`, or the program
// DORV_VOICE_TRANSCRIBER names): the recording goes to it as a 16 kHz mono WAV file, and the
// transcript is the last block of its output that is not log chatter.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "runner/voice/voice_settings.hpp"

namespace dorv::voice::transcriber {

// The program to run, or the reason there is none.
common::Result<std::filesystem::path> select_transcriber(const voice::VoiceSettings& config);
// 16-bit PCM, one channel, the canonical 44-byte header.
std::string encode_wav(const std::vector<float>& samples, std::uint32_t sample_rate);
// False for a log line of the transcriber (loading, format, VAD, time stamps).
bool is_transcript_line(std::string_view trimmed);
// The transcript in cleaned standard output, when there is one.
std::optional<std::string> transcript_candidate(std::string_view stdout_text);
// The error text of a run that ended with `code` (not 0).
std::string failure_message(std::string_view program, std::int32_t code, bool had_candidate,
                            std::string_view out, std::string_view err);
// The transcript of mono 16 kHz samples, or an error text.
common::Result<std::string> transcribe(const voice::VoiceSettings& config,
                                       const std::vector<float>& samples);

}  // namespace dorv::voice::transcriber
