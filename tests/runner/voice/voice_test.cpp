// Push-to-talk: the F3 key scanner, the conversion to 16 kHz mono, and the controller in test
// mode (the fixed transcript stands in for a microphone and a transcriber) on a clock the test
// moves.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runner/voice/audio.hpp"
#include "runner/voice/voice.hpp"

namespace voice = dorv::voice;
using namespace std::chrono_literals;

TEST(VoiceF3, ScannerTable) {
  struct Case {
    std::vector<const char*> chunks;
    std::uint32_t presses, releases;
  } cases[] = {
      {{"\x1bOR"}, 1, 0},
      {{"\x1b[13~"}, 1, 0},
      {{"\x1b[13u"}, 1, 0},
      {{"\x1b[57366u"}, 1, 0},
      {{"\x1b[57366~"}, 0, 0},  // the kitty code has only the u form
      {{"\x1b[13;1:3u"}, 0, 1},
      {{"\x1b[13;1:2u"}, 0, 0},  // a repeat
      {{"\x1b[13;1:1~"}, 1, 0},
      {{"\x1b[13;5u"}, 1, 0},    // modifiers without an event type
      {{"\x1b[13;1:?~"}, 1, 0},  // an unreadable event type counts as a press
      {{"\x1b[14~", "\x1bOQ"}, 0, 0},
      {{"\x1b[1", "3;1:3u"}, 0, 1},  // split across chunks
      {{"\x1b", "O", "R"}, 1, 0},
      {{"\x1b\x1bOR"}, 1, 0},
      {{"\x1b[1\x1bOR"}, 1, 0},  // an ESC abandons the CSI and starts again
      {{"\x1bOR\x1b[13;1:3~x\x1bOR"}, 2, 1},
  };
  for (const auto& c : cases) {
    voice::F3ScanState st;
    voice::F3Counts total;
    for (const char* chunk : c.chunks) {
      auto n = voice::count_f3_keys(st, chunk);
      total.presses += n.presses;
      total.releases += n.releases;
    }
    EXPECT_EQ(total.presses, c.presses) << c.chunks[0];
    EXPECT_EQ(total.releases, c.releases) << c.chunks[0];
  }
  // A parameter run past 64 bytes is abandoned.
  voice::F3ScanState st;
  EXPECT_EQ(voice::count_f3_keys(st, "\x1b[" + std::string(70, '1') + "~").presses, 0u);
}

TEST(VoiceAudio, MonoSixteenKilohertz) {
  using V = std::vector<float>;
  struct Case {
    V in;
    std::uint16_t channels;
    std::uint32_t rate;
    V want;
  } cases[] = {
      {{0.2f, 0.4f, -1.0f, 1.0f}, 2, 16000, {0.3f, 0.0f}},
      {{1, 1, 1, 2, 2, 2, 9}, 3, 16000, {1, 2, 9}},
      {{0.5f}, 1, 44100, {}},
      {{0.0f, 1.0f}, 1, 8000, {0.0f, 0.5f, 1.0f, 1.0f}},
      {{1.0f}, 0, 16000, {}},
      {{1.0f}, 1, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = voice::audio::to_mono_16k(c.in, c.channels, c.rate);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << i;
  }
  V ramp(48000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  auto down = voice::audio::to_mono_16k(ramp, 1, 48000);
  ASSERT_EQ(down.size(), 16000u);
  EXPECT_FLOAT_EQ(down[1234], 3702.0f);
}

namespace {

struct TestClock {
  voice::Clock::time_point t = voice::Clock::now();
};

std::unique_ptr<voice::VoiceController> test_controller(TestClock& clock, std::string transcript) {
  dorv::voice::VoiceSettings s;
  s.enabled = true;
  s.test_transcript = std::move(transcript);
  auto c = std::make_unique<voice::VoiceController>(s);
  c->now = [&clock] { return clock.t; };
  return c;
}

// Ticks until a transcript is typed or a second has passed.
std::vector<std::string> typed_after_ticks(voice::VoiceController& c) {
  std::vector<std::string> typed;
  for (int i = 0; i < 100 && typed.empty(); ++i) {
    auto err = voice::tick(c, [&](std::string_view t) -> std::optional<std::string> {
      typed.emplace_back(t);
      return std::nullopt;
    });
    EXPECT_FALSE(err);
    if (typed.empty()) std::this_thread::sleep_for(10ms);
  }
  return typed;
}

}  // namespace

TEST(VoiceController, APressAndReleaseTypeTheTestTranscript) {
  TestClock clock;
  auto c = test_controller(clock, "  hello  ");
  voice::on_f3_keys(*c, 1, 1);
  EXPECT_FALSE(c->recording());
  EXPECT_TRUE(c->in_flight());
  // A press while the job is in flight starts nothing.
  voice::on_f3_keys(*c, 1, 0);
  EXPECT_FALSE(c->recording());
  EXPECT_EQ(typed_after_ticks(*c), std::vector<std::string>{"hello"});
  EXPECT_FALSE(c->in_flight());
  // Once the text is in, the next press records again.
  voice::on_f3_keys(*c, 1, 0);
  EXPECT_TRUE(c->recording());
}

TEST(VoiceController, AWhiteSpaceTranscriptIsNotTyped) {
  TestClock clock;
  auto c = test_controller(clock, " \t ");
  voice::on_f3_keys(*c, 1, 1);
  std::vector<std::string> typed;
  for (int i = 0; i < 30; ++i) {
    (void)voice::tick(*c, [&](std::string_view t) -> std::optional<std::string> {
      typed.emplace_back(t);
      return std::nullopt;
    });
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(typed.empty());
  EXPECT_FALSE(c->in_flight());
}

TEST(VoiceController, RecordingsEndOnSilenceOrAtTheCap) {
  TestClock clock;
  auto c = test_controller(clock, "hi");
  voice::on_f3_keys(*c, 1, 0);
  ASSERT_TRUE(c->recording());
  // The first tick hears the recording's voice; silence after it ends the recording only once
  // 1.5 s have passed.
  EXPECT_FALSE(voice::tick(*c, [](std::string_view) { return std::nullopt; }));
  clock.t += 1400ms;
  (void)voice::tick(*c, [](std::string_view) { return std::nullopt; });
  EXPECT_TRUE(c->recording());
  clock.t += 200ms;
  (void)voice::tick(*c, [](std::string_view) { return std::nullopt; });
  EXPECT_FALSE(c->recording());
  EXPECT_EQ(typed_after_ticks(*c), std::vector<std::string>{"hi"});
  // The later release does nothing.
  voice::on_f3_keys(*c, 0, 1);
  EXPECT_FALSE(c->in_flight());

  voice::on_f3_keys(*c, 1, 0);
  ASSERT_TRUE(c->recording());
  clock.t += 31s;
  (void)voice::tick(*c, [](std::string_view) { return std::nullopt; });
  EXPECT_FALSE(c->recording());
}

TEST(VoiceController, ASinkErrorComesBackFromTheTick) {
  TestClock clock;
  auto c = test_controller(clock, "hello");
  voice::on_f3_keys(*c, 1, 1);
  std::optional<std::string> err;
  for (int i = 0; i < 100 && !err; ++i) {
    err = voice::tick(*c, [](std::string_view) { return std::optional<std::string>("pipe gone"); });
    if (!err) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(err, std::optional<std::string>("pipe gone"));
}

TEST(VoiceController, WithoutATranscriberPressesAreIgnoredAfterOneNote) {
  dorv::voice::VoiceSettings s;
  s.enabled = true;
  voice::VoiceController c(s);
  testing::internal::CaptureStderr();
  voice::on_f3_keys(c, 2, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[dorv] voice: voice transcription needs the sorvel or voxtype CLI"))
      << err;
  EXPECT_EQ(err.find("[dorv] voice:", 1), std::string::npos) << "one note only";
  EXPECT_FALSE(c.recording());

  dorv::voice::VoiceSettings off;
  voice::VoiceController quiet(off);
  testing::internal::CaptureStderr();
  voice::on_f3_keys(quiet, 1, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
