#include "runner/voice/audio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace dorv::voice::audio {

common::Result<OpenedMicrophone, std::string> open_microphone(std::shared_ptr<SampleBuffer>) {
  return std::unexpected(std::string("microphone capture is not available in this build"));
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
