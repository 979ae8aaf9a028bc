// Direct-session input forwarding: the bytes the agent gets, the warning of a failed write, and
// push-to-talk driven by the F3 keys of the same chunk.
#include <gtest/gtest.h>

#include "runner/session/forward_input.hpp"

namespace session = dorv::session;
namespace voice = dorv::voice;

namespace {

std::unique_ptr<voice::VoiceController> dictation() {
  dorv::voice::VoiceSettings s;
  s.enabled = true;
  s.test_transcript = "hello";
  return std::make_unique<voice::VoiceController>(s);
}

}  // namespace

TEST(ForwardInput, WrittenBytesAndVoiceKeys) {
  session::DirectInputState st;
  std::string written;
  auto ok = [&](std::string_view b) -> std::optional<std::string> {
    written.append(b);
    return std::nullopt;
  };
  auto v = dictation();
  session::forward_input_chunk(st, ok, v.get(), "ls\r", "stdin");
  EXPECT_EQ(written, "ls\r");
  EXPECT_FALSE(v->in_flight());
  // F3 pressed and released in one chunk: the keys still reach the agent, and a job starts.
  session::forward_input_chunk(st, ok, v.get(), "\x1bOR\x1b[13;1:3~", "stdin");
  EXPECT_EQ(written, "ls\r\x1bOR\x1b[13;1:3~");
  EXPECT_TRUE(v->in_flight());
}

TEST(ForwardInput, AFailedWriteIsReportedAndStartsNoRecording) {
  session::DirectInputState st;
  auto v = dictation();
  testing::internal::CaptureStderr();
  session::forward_input_chunk(
      st,
      [](std::string_view) {
        return std::optional<std::string>("pseudo-terminal I/O error: gone");
      },
      v.get(), "\x1bOR", "console input");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dorv] warning: failed to forward console input to pty: pseudo-terminal I/O error: "
            "gone\n");
  EXPECT_FALSE(v->recording());
}

TEST(ForwardInput, WithoutVoiceF3IsOnlyAKey) {
  session::DirectInputState st;
  dorv::voice::VoiceSettings off;
  voice::VoiceController v(off);
  std::string written;
  session::forward_input_chunk(
      st,
      [&](std::string_view b) -> std::optional<std::string> {
        written.append(b);
        return std::nullopt;
      },
      &v, "\x1bOR", "stdin");
  EXPECT_EQ(written, "\x1bOR");
  EXPECT_FALSE(v.recording());
}
