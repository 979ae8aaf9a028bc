#include "runner/voice/audio.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "common/dl_library.hpp"
#include "common/thread_name.hpp"

namespace dorv::voice::audio {

namespace {

// The few entry points of ALSA's PCM interface the tones and the microphone use, loaded on first
// use (start-up maps no sound library). The values are ALSA's stable ABI constants.
struct snd_pcm_t;
constexpr int kStreamPlayback = 0, kStreamCapture = 1;
constexpr int kFormatFloatLe = 14;
constexpr int kAccessRwInterleaved = 3;
constexpr unsigned kLatencyUs = 100000;

struct Alsa {
  int (*open)(snd_pcm_t**, const char*, int, int) = nullptr;
  int (*set_params)(snd_pcm_t*, int, int, unsigned, unsigned, int, unsigned) = nullptr;
  long (*writei)(snd_pcm_t*, const void*, unsigned long) = nullptr;
  long (*readi)(snd_pcm_t*, void*, unsigned long) = nullptr;
  int (*recover)(snd_pcm_t*, int, int) = nullptr;
  int (*drain)(snd_pcm_t*) = nullptr;
  int (*close)(snd_pcm_t*) = nullptr;
  const char* (*strerror)(int) = nullptr;
  int (*set_error_handler)(void (*)(const char*, int, const char*, int, const char*,
                                    ...)) = nullptr;
};

// ALSA's own diagnostics would land on the user's terminal in the middle of a session.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

common::Result<const Alsa*> alsa() {
  static const common::Result<const Alsa*> loaded =
      []() -> common::Result<const Alsa*> {
    auto handle = common::dl::open_local("libasound.so.2");
    if (!handle) return common::fail(handle.error().message());
    auto* a = new Alsa;  // kept for the process's life, as the library is
    common::dl::Binder bind(*handle);
    bind(a->open, "snd_pcm_open");
    bind(a->set_params, "snd_pcm_set_params");
    bind(a->writei, "snd_pcm_writei");
    bind(a->readi, "snd_pcm_readi");
    bind(a->recover, "snd_pcm_recover");
    bind(a->drain, "snd_pcm_drain");
    bind(a->close, "snd_pcm_close");
    bind(a->strerror, "snd_strerror");
    bind(a->set_error_handler, "snd_lib_error_set_handler");
    if (!bind.complete()) {
      std::string missing = "libasound.so.2 lacks " + bind.missing();
      delete a;
      return common::fail(std::move(missing));
    }
    a->set_error_handler(quiet_alsa);
    return a;
  }();
  return loaded;
}

// The default device of `stream`, set to 32-bit float samples of `channels` at `rate`.
common::Result<snd_pcm_t*> open_default(const Alsa& a, int stream, unsigned channels,
                                                     unsigned rate) {
  snd_pcm_t* pcm = nullptr;
  if (int e = a.open(&pcm, "default", stream, 0); e < 0) return common::fail(a.strerror(e));
  if (int e =
          a.set_params(pcm, kFormatFloatLe, kAccessRwInterleaved, channels, rate, 1, kLatencyUs);
      e < 0) {
    a.close(pcm);
    return common::fail(a.strerror(e));
  }
  return pcm;
}

constexpr unsigned kMicRate = 16000;
constexpr std::size_t kMicChunkFrames = 800;  // 50 ms

// The capture: a thread of its own reads the device into the buffer until the stream is dropped.
class AlsaInput final : public InputStream {
 public:
  AlsaInput(const Alsa& a, snd_pcm_t* pcm, std::shared_ptr<SampleBuffer> buffer) : a_(a) {
    reader_ = std::jthread([this, pcm, buffer = std::move(buffer)](std::stop_token stop) mutable {
      common::set_thread_name("dorv-voice-mic");
      std::vector<float> chunk(kMicChunkFrames);
      bool reported = false;
      while (!stop.stop_requested()) {
        long n = a_.readi(pcm, chunk.data(), chunk.size());
        if (n < 0) n = a_.recover(pcm, static_cast<int>(n), 1);
        if (n < 0) {
          if (!reported) report_stream_error("default", a_.strerror(static_cast<int>(n)));
          reported = true;
          // The recorder notices the silence; the loop only waits for the stream to be dropped.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        std::lock_guard lock(buffer->mu);
        buffer->samples.insert(buffer->samples.end(), chunk.begin(),
                               chunk.begin() + static_cast<std::ptrdiff_t>(n));
      }
      a_.close(pcm);
      buffer.reset();  // the recorder takes the samples once no reader holds them
    });
  }
  ~AlsaInput() override {
    reader_.request_stop();
    reader_.join();
  }

 private:
  const Alsa& a_;
  std::jthread reader_;
};

}  // namespace

common::Result<OpenedMicrophone> open_microphone(
    std::shared_ptr<SampleBuffer> buffer) {
  auto a = alsa();
  if (!a) return common::fail("no audio input: " + a.error().message());
  auto pcm = open_default(**a, kStreamCapture, 1, kMicRate);
  if (!pcm) return common::fail("no audio input: " + pcm.error().message());
  OpenedMicrophone out;
  out.stream = std::make_unique<AlsaInput>(**a, *pcm, std::move(buffer));
  out.sample_rate = kMicRate;
  out.channels = 1;
  return out;
}

bool play_tone_now(float frequency_hz, std::chrono::milliseconds duration) {
  auto a = alsa();
  if (!a) return false;
  constexpr unsigned kRate = 48000;
  auto pcm = open_default(**a, kStreamPlayback, 1, kRate);
  if (!pcm) return false;
  const auto samples = cue_tone_samples(frequency_hz, duration, kRate);
  std::size_t at = 0;
  while (at < samples.size()) {
    long n = (*a)->writei(*pcm, samples.data() + at, samples.size() - at);
    if (n < 0) n = (*a)->recover(*pcm, static_cast<int>(n), 1);
    if (n < 0) break;
    at += static_cast<std::size_t>(n);
  }
  (*a)->drain(*pcm);
  (*a)->close(*pcm);
  return true;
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

void play_cue_tone(float frequency_hz, std::chrono::milliseconds duration) {
  // A thread of its own keeps the caller's promise of never waiting; it holds nothing but its
  // device and ends with the tone, so it may be abandoned at exit.
  std::thread([frequency_hz, duration] {
    if (play_tone_now(frequency_hz, duration)) return;
    // Without an output device the bell stands in for the tone.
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
