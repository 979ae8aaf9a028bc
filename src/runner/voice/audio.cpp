#include "runner/voice/audio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace dorv::voice::audio {

common::Result<OpenedMicrophone> open_microphone(std::shared_ptr<SampleBuffer>) {
  return std::unexpected(std::string("microphone capture is not available in this build"));
}

std::vector<float> cue_tone_samples(float frequency_hz, std::chrono::milliseconds duration,
                                    std::uint32_t sample_rate) {
  const auto n =
      static_cast<std::size_t>(static_cast<std::uint64_t>(duration.count()) * sample_rate / 1000);
  std::vector<float> out(n);
  const double step = 2.0 * M_PI * static_cast<double>(frequency_hz) / sample_rate;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(0.2 * std::sin(step * static_cast<double>(i)));
  return out;
}

void report_stream_error(std::string_view label, std::string_view error) {
  std::fprintf(stderr, "[dorv] voice: microphone stream error (%.*s): %.*s\n",
               static_cast<int>(label.size()), label.data(), static_cast<int>(error.size()),
               error.data());
}

void play_cue_tone(float, std::chrono::milliseconds) {
  // No audio output in this build: the bell stands in for the tone. A thread of its own keeps
  // the caller's promise of never waiting; it only writes one byte and ends, so it may be
  // abandoned (a blocked standard error holds nothing else).
  std::thread([] {
    const char bel = '\x07';
    (void)!::write(STDERR_FILENO, &bel, 1);
  }).detach();
}

std::vector<float> to_mono_16k(std::vector<float> samples, std::uint16_t channels,
                               std::uint32_t sample_rate) {
  if (sample_rate == 0 || channels == 0 || samples.empty()) return {};
  std::vector<float> mono;
  if (channels == 1) {
    mono = std::move(samples);
  } else {
    mono.reserve(samples.size() / channels + 1);
    for (std::size_t at = 0; at < samples.size(); at += channels) {
      const std::size_t end = std::min(samples.size(), at + channels);
      float sum = 0;
      for (std::size_t i = at; i < end; ++i) sum += samples[i];
      mono.push_back(sum / static_cast<float>(end - at));
    }
    samples = {};
  }
  if (sample_rate == 16000) return mono;
  const std::size_t n = mono.size();
  const double rate = sample_rate;
  const auto out_len =
      static_cast<std::size_t>(std::llround(static_cast<double>(n) * 16000.0 / rate));
  std::vector<float> out;
  out.reserve(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double p = static_cast<double>(i) * rate / 16000.0;
    const double lo = std::floor(p);
    const auto lo_i = static_cast<std::size_t>(lo);
    const float a = mono[std::min(lo_i, n - 1)];
    const float b = mono[std::min(lo_i + 1, n - 1)];
    out.push_back(a + (b - a) * static_cast<float>(p - lo));
  }
  return out;
}

}  // namespace dorv::voice::audio
