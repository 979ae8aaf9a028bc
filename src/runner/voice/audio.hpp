#pragma once
// Audio for push-to-talk: the cue tones, the microphone stream and the conversion of a recording
// to the 16 kHz mono signal a transcriber takes. The devices are ALSA's default ones, the library
// loaded on first use; without an output device a tone falls back to the terminal bell.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::voice::audio {

// Interleaved 32-bit float samples appended by the capture callback.
struct SampleBuffer {
  std::mutex mu;
  std::vector<float> samples;
};

// An open input stream; dropping it stops the capture.
class InputStream {
 public:
  virtual ~InputStream() = default;
};

struct OpenedMicrophone {
  std::unique_ptr<InputStream> stream;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The default input device streaming 16 kHz mono samples into `buffer` from a thread of its own
// until the stream is dropped, or the reason it cannot.
common::Result<OpenedMicrophone> open_microphone(std::shared_ptr<SampleBuffer> buffer);

// The cue tone's signal: a sine of `frequency_hz` at `sample_rate`, `duration` long, amplitude
// 0.2. The two cues are 880 Hz for 90 ms (start) and 660 Hz for 120 ms (stop).
std::vector<float> cue_tone_samples(float frequency_hz, std::chrono::milliseconds duration,
                                    std::uint32_t sample_rate = 48000);

// The microphone stream's asynchronous error: one line on standard error, the recording goes on.
void report_stream_error(std::string_view label, std::string_view error);

// The tone played to its end on the default output (48 kHz mono float); false when there is no
// output device.
bool play_tone_now(float frequency_hz, std::chrono::milliseconds duration);

// Plays a sine tone on a thread of its own; without an output device the bell (BEL) goes to
// standard error instead. The caller never waits.
void play_cue_tone(float frequency_hz, std::chrono::milliseconds duration);

// Averages interleaved channels into one and resamples to 16000 Hz by linear interpolation;
// empty for a zero rate, zero channels or no samples.
std::vector<float> to_mono_16k(std::vector<float> samples, std::uint16_t channels,
                               std::uint32_t sample_rate);

}  // namespace dorv::voice::audio
