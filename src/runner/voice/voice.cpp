/*
 * Runs push-to-talk: F3 reports are counted in raw terminal bytes, presses open a recording, and
 * releases close it and queue its audio for a transcription thread. The tick function has to be
 * called repeatedly, because it ends recordings on silence or at the length cap and passes
 * finished texts to the sink. The controller's fields are used without a lock, so the functions
 * that take it belong on one thread. What crosses threads is the sample buffer and the worker's
 * queues, under their mutexes, and the atomic flag of the model download.
 */
#include "runner/voice/voice.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "runner/voice/transcriber.hpp"

namespace dorv::voice {

namespace {

// Bounds what is stored of one CSI sequence; a longer one is given up, so arbitrary input cannot
// grow the buffer.
constexpr std::size_t kMaxParams = 64;

// The peak absolute value of the samples, NaN values left out.
float peak_of(const float* begin, const float* end) {
  // An empty range, or one with nothing but NaN values, gives 0.
  float peak = 0;
  for (const float* p = begin; p != end; ++p)
    if (!std::isnan(*p)) peak = std::max(peak, std::fabs(*p));
  return peak;
}

// Reads a CSI parameter text as one key report; adds to the counts when it is F3.
void examine(std::string_view params, char final_byte, F3Counts& counts) {
  if (!common::utf8::valid(params)) return;
  // With the final byte '~', "13" and "13;2" are presses, "13;1:3" is a release and "13;1:2" is a
  // repeat that counts as neither: the event type stands after the colon in the second field.
  const std::size_t semi = params.find(';');
  const std::string_view first = params.substr(0, semi);
  const bool f3 = (first == "13" && (final_byte == '~' || final_byte == 'u')) ||
                  (first == "57366" && final_byte == 'u');
  if (!f3) return;
  if (semi == std::string_view::npos) {
    ++counts.presses;
    return;
  }
  std::string_view second = params.substr(semi + 1);
  second = second.substr(0, second.find(';'));
  const std::size_t colon = second.find(':');
  if (colon == std::string_view::npos) {
    ++counts.presses;
    return;
  }
  std::string_view event = second.substr(colon + 1);
  event = event.substr(0, event.find(':'));
  std::uint32_t type = 0;
  // An event type that cannot be read counts as a press. The limit is tested before each digit is
  // added, so the value stays below 1000010 and cannot overflow.
  bool readable = !event.empty();
  for (char c : event) {
    if (c < '0' || c > '9' || type > 100000) {
      readable = false;
      break;
    }
    type = type * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (readable && type == 2) return;  // a repeat
  if (readable && type == 3)
    ++counts.releases;
  else
    ++counts.presses;
}

}  // namespace

// The state in `s` lasts between calls: 0 is outside a sequence, 1 after ESC, 2 after ESC O, and 3
// inside ESC [. A report split over two reads therefore counts once, in the call that receives its
// last byte, provided the same `s` is passed and the bytes come in order.
F3Counts count_f3_keys(F3ScanState& s, std::string_view bytes) {
  F3Counts counts;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (s.state) {
      case 0:
        if (c == 0x1b) s.state = 1;
        break;
      case 1:
        // A second ESC starts the sequence afresh, so ESC ESC O R still counts one press.
        if (c == 0x1b) {
        } else if (c == 'O') {
          s.state = 2;
        } else if (c == '[') {
          s.params.clear();
          s.state = 3;
        } else {
          s.state = 0;
        }
        break;
      case 2:
        // This form carries no event type, so it can only add a press, never a release.
        if (c == 'R') {
          ++counts.presses;
          s.state = 0;
        } else {
          s.state = c == 0x1b ? 1 : 0;
        }
        break;
      default:
        // Bytes 0x40 to 0x7e end a CSI sequence and the others are collected. An ESC abandons the
        // sequence for a new one, and after an overlong sequence the remaining bytes are skipped
        // until the next ESC.
        if (c < 0x40 || c > 0x7e) {
          if (c == 0x1b) {
            s.params.clear();
            s.state = 1;
          } else if (s.params.size() < kMaxParams) {
            s.params.push_back(static_cast<char>(c));
          } else {
            s.params.clear();
            s.state = 0;
          }
        } else {
          if (c == '~' || c == 'u') examine(s.params, static_cast<char>(c), counts);
          s.params.clear();
          s.state = 0;
        }
        break;
    }
  }
  return counts;
}

// The transcription thread with its two channels: jobs in, results out.
class TranscriptionWorker {
 public:
  explicit TranscriptionWorker(WorkerConfig config)
      : thread_([this, config = std::move(config)] { run(config); }) {}
  // Closing does not discard queued jobs: the thread leaves its loop only once jobs_ is empty, so
  // destruction can block for the transcriptions still pending. The flag is set under the mutex so
  // that the thread cannot miss it between testing its condition and going to sleep.
  ~TranscriptionWorker() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // False when the thread is gone.
  bool send(std::vector<float> samples) {
    std::lock_guard lk(mu_);
    if (gone_) return false;
    jobs_.push_back(std::move(samples));
    cv_.notify_all();
    return true;
  }
  // The next ready result without waiting; none when nothing is ready.
  std::optional<TranscriptResult> try_take() {
    std::lock_guard lk(mu_);
    if (results_.empty()) return std::nullopt;
    auto r = std::move(results_.front());
    results_.pop_front();
    return r;
  }
  // Results left by a finished thread are still to be fetched, so this stays false until they have
  // been taken.
  bool gone() {
    std::lock_guard lk(mu_);
    return gone_ && results_.empty();
  }

 private:
  void run(const WorkerConfig& config) {
    while (true) {
      std::vector<float> job;
      {
        // The lock covers only the removal of the job. It is released before the transcription, so
        // send and try_take never wait for a running transcriber.
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      TranscriptResult result;
      if (config.config.test_transcript) {
        result = TranscriptText{*config.config.test_transcript};
      } else {
        // A copy, because the path of the resolved model is put into it before the call.
        auto settings = config.config;
        if (config.model) settings.whisper_model = config.model->path;
        auto text = transcriber::transcribe(settings, job);
        if (text)
          result = TranscriptText{std::move(*text)};
        else
          result = TranscriptError{text.error().message()};
      }
      std::lock_guard lk(mu_);
      results_.push_back(std::move(result));
    }
    std::lock_guard lk(mu_);
    gone_ = true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<float>> jobs_;
  std::deque<TranscriptResult> results_;
  bool closed_ = false;
  bool gone_ = false;
  // Declared last because members are initialised in order of declaration: the mutex, queues and
  // flags must exist before the thread starts using them.
  std::jthread thread_;
};

VoiceController::VoiceController(voice::VoiceSettings config) : config_(std::move(config)) {
  // The transcriber reads the speech model: without one there is nothing to fetch it for.
  if (config_.enabled && !config_.test_transcript &&
      transcriber::select_transcriber(config_).has_value()) {
    model_ = model::resolve_model_path(config_.whisper_model);
    if (!model_) {
      // The detached thread holds its own copy of this pointer, so the flag outlives a controller
      // that is destroyed first.
      model_ready_ = std::make_shared<std::atomic<bool>>(false);
      // A blocking download of half a gigabyte cannot be stopped part way: the thread may be
      // abandoned at exit, leaving only a partial file that the next download removes.
      std::thread([ready = model_ready_] { model::auto_download_thread(ready); }).detach();
    }
  }
}

// Defaulted here, where TranscriptionWorker is a complete type, as destroying it through worker_
// requires.
VoiceController::~VoiceController() = default;

std::unique_ptr<VoiceController> VoiceController::from_env() {
  return std::make_unique<VoiceController>(voice::voice_settings_from_env());
}

// The counts carry no order, so presses are applied first: a press and a release from the same
// read start and end a recording within this call. Further presses during a recording do nothing.
void on_f3_keys(VoiceController& c, std::uint32_t presses, std::uint32_t releases) {
  if (!c.enabled()) return;
  for (std::uint32_t i = 0; i < presses; ++i)
    if (auto err = start_recording(c)) common::log::warning("voice F3 press hook failed: {}", *err);
  for (std::uint32_t i = 0; i < releases; ++i)
    if (c.recording()) stop_and_transcribe(c);
}

// The result is empty on every path: a missing transcriber or microphone is logged here, and
// capture_ tells whether a recording began.
std::optional<std::string> start_recording(VoiceController& c) {
  if (c.capture_ || !c.config_.enabled) return std::nullopt;
  // The download thread only raises its flag, so the path is looked up here, at a press. After a
  // failed download nothing is found and the lookup is repeated at each later press.
  if (!c.model_ && c.model_ready_ && c.model_ready_->load()) {
    if (auto found = model::resolve_model_path(c.config_.whisper_model)) {
      if (!c.config_.whisper_model) c.worker_.reset();  // the next worker starts with the model
      c.config_.whisper_model = found->path;
      c.model_ = std::move(found);
    }
  }
  if (!c.config_.test_transcript) {
    if (auto chosen = transcriber::select_transcriber(c.config_); !chosen) {
      // The reason is logged once per controller; later presses without a transcriber are ignored
      // silently.
      if (!c.warned_) {
        common::log::plain("voice: {}", chosen.error().message());
        c.warned_ = true;
      }
      return std::nullopt;
    }
  }
  if (c.in_flight_ || c.capture_) return std::nullopt;
  // Taken before the device is opened, so the age of a recording includes the time the opening
  // took.
  const Clock::time_point now = c.now();
  if (c.config_.test_transcript) {
    audio::play_cue_tone(kStartToneHz, kStartToneLength);
    auto buffer = std::make_shared<audio::SampleBuffer>();
    // Test recording without a microphone: 3200 samples at 16 kHz last 200 ms, and the start is
    // set back by the same 200 ms so that length and samples agree. The condition below keeps the
    // start from falling before the clock's epoch.
    buffer->samples.assign(3200, 0.04f);
    Recording r;
    const auto back = std::chrono::milliseconds(200);
    r.started_at = now.time_since_epoch() >= back ? now - back : now;
    r.samples = std::move(buffer);
    r.sample_rate = 16000;
    r.channels = 1;
    c.capture_ = std::move(r);
    return std::nullopt;
  }
  auto buffer = std::make_shared<audio::SampleBuffer>();
  auto mic = audio::open_microphone(buffer);
  if (!mic) {
    common::log::plain("voice: {}", mic.error().message());
    return std::nullopt;
  }
  Recording r;
  r.stream = std::move(mic->stream);
  r.started_at = now;
  r.samples = std::move(buffer);
  r.sample_rate = mic->sample_rate;
  r.channels = mic->channels;
  c.capture_ = std::move(r);
  // Played only after the stream is open, so no start cue is heard when the microphone fails.
  audio::play_cue_tone(kStartToneHz, kStartToneLength);
  return std::nullopt;
}

void stop_and_transcribe(VoiceController& c) {
  if (!c.capture_) return;
  // The recording is taken out first, so capture_ is empty on every return below, including those
  // for short or quiet recordings.
  Recording r = std::move(*c.capture_);
  c.capture_.reset();
  audio::play_cue_tone(kStopToneHz, kStopToneLength);
  const auto length = c.now() - r.started_at;
  // The stream is dropped before the samples are read, which stops the capture. A use count of 1
  // then means that nobody else holds the buffer and it can be moved out without the lock;
  // otherwise it is copied under the lock.
  r.stream.reset();
  std::vector<float> samples;
  if (r.samples.use_count() == 1) {
    samples = std::move(r.samples->samples);
  } else {
    std::lock_guard lk(r.samples->mu);
    samples = r.samples->samples;
  }
  if (length < kShortestRecording) return;
  auto mono = audio::to_mono_16k(std::move(samples), r.channels, r.sample_rate);
  // The level is measured after the channels are averaged, while tick looks at the raw interleaved
  // samples, so the two can judge the same recording differently.
  if (peak_of(mono.data(), mono.data() + mono.size()) < kVoiceLevel) return;
  if (!c.worker_)
    c.worker_ = std::make_unique<TranscriptionWorker>(WorkerConfig{c.config_, c.model_});
  if (!c.worker_->send(std::move(mono))) {
    common::log::plain("voice: voice worker is unavailable");
    c.in_flight_ = false;
    return;
  }
  c.in_flight_ = true;
}

std::optional<std::string> tick(VoiceController& c, const TranscriptSink& sink) {
  if (c.capture_) {
    const Clock::time_point now = c.now();
    const auto age = now - c.capture_->started_at;
    if (age >= kRecordingCap) {
      stop_and_transcribe(c);
    } else {
      {
        auto& buf = *c.capture_->samples;
        // This block must end before stop_and_transcribe is called, since that may lock the same
        // mutex, which is not recursive.
        std::lock_guard lk(buf.mu);
        // Scanning resumes where the previous tick stopped, so each sample is examined once and
        // the lock is held only briefly.
        const std::size_t from = std::min(c.capture_->scanned, buf.samples.size());
        if (peak_of(buf.samples.data() + from, buf.samples.data() + buf.samples.size()) >=
            kVoiceLevel)
          c.capture_->last_voice_at = now;
        c.capture_->scanned = buf.samples.size();
      }
      // Silence ends a recording only after some voice has been heard. Without any, it runs on
      // until the key is released or the cap is reached.
      if (c.capture_->last_voice_at && age >= kSilenceArmedAfter &&
          now - *c.capture_->last_voice_at >= kSilenceEnd)
        stop_and_transcribe(c);
    }
  }
  if (!c.worker_) return std::nullopt;
  while (true) {
    auto result = c.worker_->try_take();
    if (!result) {
      // A finished thread will deliver nothing more, so the mark is cleared; otherwise it would
      // bar new recordings for good.
      if (c.worker_->gone()) c.in_flight_ = false;
      return std::nullopt;
    }
    c.in_flight_ = false;
    if (auto* t = std::get_if<TranscriptText>(&*result)) {
      const std::string_view text = common::utf8::trim_white_space(t->text);
      if (text.empty()) continue;
      // An error from the sink ends the call at once; results still queued wait for the next tick.
      if (auto err = sink(text)) return err;
    } else {
      common::log::plain("voice: {}", std::get<TranscriptError>(*result).message);
    }
  }
}

}  // namespace dorv::voice
