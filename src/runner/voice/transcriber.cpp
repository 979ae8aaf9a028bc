#include "runner/voice/transcriber.hpp"

namespace dorv::voice::transcriber {
namespace {
constexpr const char* kUnavailable = "voice transcription is not available in this build";
}

common::Result<std::filesystem::path, std::string> select_transcriber(const voice::VoiceSettings&) {
  return std::unexpected(std::string(kUnavailable));
}

common::Result<std::string, std::string> transcribe(const voice::VoiceSettings&,
                                                    const std::vector<float>&) {
  return std::unexpected(std::string(kUnavailable));
}

}  // namespace dorv::voice::transcriber
