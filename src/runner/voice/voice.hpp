#pragma once
// Push-to-talk dictation for an interactive session: holding F3 records, releasing it hands the
// recording to a background transcription thread, and the text that comes back is typed into the
// session without pressing Enter. One controller serves the attached terminal and the direct
// session; all its operations run on the session's input thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "runner/voice/audio.hpp"
#include "runner/voice/model.hpp"
#include "runner/voice/voice_settings.hpp"

namespace dorv::voice {

using Clock = std::chrono::steady_clock;

inline constexpr float kStartToneHz = 880.0f;
inline constexpr std::chrono::milliseconds kStartToneLength{90};
inline constexpr float kStopToneHz = 660.0f;
inline constexpr std::chrono::milliseconds kStopToneLength{120};
inline constexpr std::chrono::milliseconds kShortestRecording{150};
inline constexpr float kVoiceLevel = 0.01f;
inline constexpr std::chrono::seconds kRecordingCap{30};
inline constexpr std::chrono::milliseconds kSilenceEnd{1500};
inline constexpr std::chrono::milliseconds kSilenceArmedAfter{800};

// The F3 key scanner of one input stream, kept across chunks.
struct F3ScanState {
  std::uint8_t state = 0;
  std::string params;  // at most 64 parameter bytes of a CSI sequence
};
struct F3Counts {
  std::uint32_t presses = 0;
  std::uint32_t releases = 0;
};
// Counts F3 presses and releases (ESC O R, CSI 13 ~ / u, CSI 57366 u, with kitty event types);
// the bytes themselves are forwarded as usual.
F3Counts count_f3_keys(F3ScanState& state, std::string_view bytes);

// One transcription result: the text, or an error message.
struct TranscriptText {
  std::string text;
};
struct TranscriptError {
  std::string message;
};
using TranscriptResult = std::variant<TranscriptText, TranscriptError>;

// Types one transcript into the session; an error text when that failed.
using TranscriptSink = std::function<std::optional<std::string>(std::string_view text)>;

struct Recording {
  std::unique_ptr<audio::InputStream> stream;  // absent in test mode
  Clock::time_point started_at;
  std::optional<Clock::time_point> last_voice_at;
  std::shared_ptr<audio::SampleBuffer> samples;
  std::size_t scanned = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

class TranscriptionWorker;

class VoiceController {
 public:
  explicit VoiceController(voice::VoiceSettings config);
  ~VoiceController();
  VoiceController(const VoiceController&) = delete;
  VoiceController& operator=(const VoiceController&) = delete;

  // Reads the voice variables of the environment.
  static std::unique_ptr<VoiceController> from_env();

  bool enabled() const { return config_.enabled; }
  bool recording() const { return capture_.has_value(); }
  bool in_flight() const { return in_flight_; }

  // The clock the controller measures recordings with (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  friend void on_f3_keys(VoiceController&, std::uint32_t, std::uint32_t);
  friend std::optional<std::string> start_recording(VoiceController&);
  friend void stop_and_transcribe(VoiceController&);
  friend std::optional<std::string> tick(VoiceController&, const TranscriptSink&);

  voice::VoiceSettings config_;
  std::optional<model::ResolvedModel> model_;
  std::shared_ptr<std::atomic<bool>> model_ready_;  // set when the background download ended
  std::optional<Recording> capture_;
  std::unique_ptr<TranscriptionWorker> worker_;
  bool in_flight_ = false;
  bool warned_ = false;
};

// Presses start recordings, then releases stop a running one; a press error is printed.
void on_f3_keys(VoiceController& c, std::uint32_t presses, std::uint32_t releases);
// An error text when starting failed in a way the caller reports.
std::optional<std::string> start_recording(VoiceController& c);
void stop_and_transcribe(VoiceController& c);
// Ends recordings that ran too long or fell silent and types the transcripts that are ready;
// the sink's error comes back.
std::optional<std::string> tick(VoiceController& c, const TranscriptSink& sink);

// The body of the transcription thread: one result per job until the job channel closes.
struct WorkerConfig {
  voice::VoiceSettings config;
  std::optional<model::ResolvedModel> model;
};

}  // namespace dorv::voice
