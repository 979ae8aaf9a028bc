// The transcriber as an external program (a fake one, fed speech made by espeak-ng), the WAV
// encoding, the cue tone measured with sox, and the speech model download from a loopback host.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "runner/voice/audio.hpp"
#include "runner/voice/model.hpp"
#include "runner/voice/transcriber.hpp"
#include "test_support/temp_dir.hpp"
#include "vantor_api/loopback_server.hpp"

namespace {

namespace voice = dorv::voice;
namespace tr = dorv::voice::transcriber;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects standard output; a command has to redirect its standard error to have it included. The
// exit status is dropped, and a failed popen gives an empty string, so callers judge by the text.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Writes an executable shell script that stands in for a transcriber program. The mode is set
// after writing because a newly written file is not normally executable.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  dorv::test::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// Settings with voice switched on and the given program named explicitly, so that PATH plays no
// part in the choice.
voice::VoiceSettings with_transcriber(const fs::path& p) {
  voice::VoiceSettings s;
  s.transcriber = p.string();
  s.enabled = true;
  return s;
}

// 16-bit little-endian PCM samples of a canonical WAV, as floats.
std::vector<float> read_wav(const std::string& bytes, std::uint32_t& rate, std::uint16_t& ch) {
  // Each byte goes through unsigned char first. Where plain char is signed, a byte such as 0xff
  // would widen to a negative number and set all the higher bits.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  // Channel count and rate sit at fixed offsets, which holds as long as the fmt chunk comes right
  // after the 12-byte RIFF header.
  ch = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[22]));
  rate = u32(24);
  // Walks the chunks by their sizes to find the samples. With a 16-byte fmt chunk the next one is
  // at 12 + 8 + 16 = 36, and its samples start at 44.
  std::size_t at = 12;
  while (at + 8 <= bytes.size() && bytes.compare(at, 4, "data") != 0) at += 8 + u32(at + 4);
  std::vector<float> out;
  // Reads on to the end of the bytes rather than for the stated data size; a last odd byte is left
  // out.
  for (std::size_t i = at + 8; i + 1 < bytes.size(); i += 2) {
    const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8);
    // Dividing by 32768 maps the lowest value, -32768, to exactly -1.
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

TEST(VoiceWav, CanonicalHeaderAndClampedSamples) {
  const auto wav = tr::encode_wav({0.0f, 1.0f, -1.0f, 2.0f, -0.5f}, 16000);
  // A 44-byte header and five samples of two bytes each.
  ASSERT_EQ(wav.size(), 44u + 10u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  std::uint32_t rate = 0;
  std::uint16_t ch = 0;
  auto back = read_wav(wav, rate, ch);
  EXPECT_EQ(rate, 16000u);
  EXPECT_EQ(ch, 1u);
  ASSERT_EQ(back.size(), 5u);
  // Both directions are scaled by 32767, so -1.0 becomes -32767 and not -32768. The 2.0 is clamped
  // to the same value as 1.0, and -0.5 gives -16383.5, cut to -16383.
  EXPECT_FLOAT_EQ(back[1], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(back[2], -32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(back[3], 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(back[4], -16383.0f / 32768.0f);  // toward zero
  // sox reads it as what it says it is.
  dorv::test::TempDir tmp;
  dorv::test::write_file(tmp.path() / "a.wav", wav);
  const auto info = run("sox --i '" + (tmp.path() / "a.wav").string() + "' 2>&1");
  EXPECT_NE(info.find("Sample Rate    : 16000"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
}

TEST(VoiceCue, ToneMeasuredBySox) {
  dorv::test::TempDir tmp;
  for (auto [hz, ms] : {std::pair{880.0f, 90}, std::pair{660.0f, 120}}) {
    const auto samples = voice::audio::cue_tone_samples(hz, std::chrono::milliseconds(ms));
    // 48 samples per millisecond at 48 kHz: 4320 for 90 ms and 5760 for 120 ms.
    EXPECT_EQ(samples.size(), static_cast<std::size_t>(48 * ms));
    const auto p = tmp.path() / "tone.wav";
    dorv::test::write_file(p, tr::encode_wav(samples, 48000));
    const auto stat = run("sox '" + p.string() + "' -n stat 2>&1");
    auto at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    // Both labels are 18 characters long with their colon, so the number starts after that offset;
    // stod skips the blanks.
    const double measured = std::stod(stat.substr(at + 18));
    EXPECT_NEAR(measured, hz, hz * 0.05) << stat;
    at = stat.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(stat.substr(at + 18)), 0.2, 0.01);
  }
}

TEST(VoiceTranscript, CandidateAndLogLines) {
  // The block after the last blank line is the transcript, with its lines joined by spaces.
  EXPECT_EQ(tr::transcript_candidate("Loading audio file: x.wav\n\nhello\nworld\n"), "hello world");
  EXPECT_EQ(tr::transcript_candidate("first take\n\nsecond take\n"), "second take");
  // Log lines and blanks alone leave nothing, which is told apart from an empty transcript.
  EXPECT_EQ(tr::transcript_candidate("Processing x\nVAD: on\n\n  \n"), std::nullopt);
  // Without a blank line above, the block is still the transcript.
  EXPECT_EQ(tr::transcript_candidate("just this\r\n"), "just this");
  // The stamped line is dropped as log output even though no blank line separates it from the
  // text.
  EXPECT_EQ(tr::transcript_candidate("2026-12-20T08:00:00Z loaded\nhi there\n"), "hi there");
  EXPECT_TRUE(tr::is_transcript_line(""));
  EXPECT_TRUE(tr::is_transcript_line("2026-12-20T08:00"));  // too short for a stamp
  EXPECT_FALSE(tr::is_transcript_line("No speech detected"));
}

TEST(VoiceTranscript, FailureMessages) {
  EXPECT_EQ(tr::failure_message("t", 3, false, "", "bad model\n"),
            "t failed with exit code 3 [stderr: bad model]");
  // A Windows status this high is negative as a signed 32-bit number; it is shown as unsigned hex
  // and called a crash instead of an exit code.
  EXPECT_EQ(tr::failure_message("t", static_cast<std::int32_t>(0xC0000005u), false, "", "x"),
            "t crashed (status 0xC0000005) [stderr: x]");
  // 137 is 128 + 9, the shell's way of reporting a program ended by signal 9. The true argument
  // adds the remark about a discarded transcript.
  EXPECT_EQ(tr::failure_message("t", 137, true, "", ""),
            "t crashed (signal 9, exit code 137); it printed a transcript first, which was "
            "discarded; it printed no output");
  // A negative code names the signal directly. Standard error holding nothing but blanks counts as
  // none, so the lines of standard output are quoted in its place.
  EXPECT_EQ(tr::failure_message("t", -11, false, "log a\n\nlog b\n", " \n"),
            "t crashed (signal 11) [no stderr; stdout log: log a | log b]");
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += fmt::format("e{}\n", i);
  // Of twelve lines the last five are quoted, as the cause of a failure tends to be printed last.
  EXPECT_EQ(tr::failure_message("t", 1, false, "", twelve),
            "t failed with exit code 1 [stderr: e8 | e9 | e10 | e11 | e12]");
  // Text without line breaks is bounded too: 600 of the 700 characters remain.
  EXPECT_EQ(tr::failure_message("t", 1, false, "", std::string(700, 'x')).size(),
            std::string("t failed with exit code 1 [stderr: ]").size() + 600);
}

TEST(VoiceTranscriber, SelectsTheNamedProgramOrSaysWhy) {
  dorv::test::TempDir tmp;
  // An explicitly named program that is missing is an error of its own; there is no fall back to a
  // search of PATH.
  auto s = with_transcriber(tmp.path() / "missing");
  EXPECT_EQ(tr::select_transcriber(s).error().message(),
            fmt::format("DORV_VOICE_TRANSCRIBER is set to {}, but no executable is there; fix or "
                        "unset it",
                        (tmp.path() / "missing").string()));
  // PATH is narrowed to the empty temporary directory, so a transcriber installed on the machine
  // cannot change the outcome. It has to stay so until the end of the test, where the script is
  // found there.
  dorv::test::ScopedEnv path("PATH", tmp.path().string());
  EXPECT_TRUE(tr::select_transcriber({}).error().message().starts_with(
      "voice transcription needs the sorvel or voxtype CLI, and neither is on PATH."));
  script(tmp.path(), "voxtype", "exit 0\n");
  EXPECT_EQ(tr::select_transcriber({}).value(), tmp.path() / "voxtype");
}

// Speech made by espeak-ng goes through the conversion and reaches the transcriber as a 16 kHz
// mono WAV; the fake transcriber checks it with sox and answers with log chatter around the text.
TEST(VoiceTranscriber, SpeechReachesTheProgramAsSixteenKilohertzMono) {
  dorv::test::TempDir tmp;
  const auto speech = tmp.path() / "speech.wav";
  // espeak-ng has to be installed, since the rest of the test is built on its recording.
  ASSERT_EQ(
      std::system(("espeak-ng -w '" + speech.string() + "' 'hello world' 2>/dev/null").c_str()), 0);
  std::uint32_t rate = 0;
  std::uint16_t ch = 0;
  auto samples = read_wav(dorv::test::slurp(speech), rate, ch);
  // Guards against an empty or unreadable recording, with which the later size check would prove
  // little.
  ASSERT_GT(samples.size(), 1000u);
  auto mono = voice::audio::to_mono_16k(std::move(samples), ch, rate);
  // Each check in the script has its own exit code, 9 for the command, 8 for the rate and 7 for
  // the channels, so the failure message tells which one broke. The language option must come
  // first and is shifted away. The answer has a log line, a blank line and bold codes around two
  // lines of text.
  const auto fake = script(tmp.path(), "fake-transcriber",
                           "[ \"$1\" = --language ] && [ \"$2\" = en ] && shift 2\n"
                           "[ \"$1\" = transcribe ] || exit 9\n"
                           "sox --i -r \"$2\" | grep -qx 16000 || exit 8\n"
                           "sox --i -c \"$2\" | grep -qx 1 || exit 7\n"
                           "cp \"$2\" '" +
                               (tmp.path() / "seen.wav").string() +
                               "'\n"
                               "echo 'Loading audio file: x'\necho\n"
                               "printf '\\033[1mhello\\033[0m\\nworld\\n'\n");
  auto s = with_transcriber(fake);
  s.language = "en";
  auto got = tr::transcribe(s, mono);
  ASSERT_TRUE(got) << got.error().message();
  // The log line and the bold codes are gone and the two lines are joined.
  EXPECT_EQ(*got, "hello world");
  // The temporary WAV is gone; the copy holds the speech.
  const auto seen = dorv::test::slurp(tmp.path() / "seen.wav");
  // Two bytes per sample after the 44-byte header, so no part of the speech was lost on the way.
  EXPECT_EQ(seen.size(), 44 + mono.size() * 2);
  for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("dorv-voice-") &&
                 fs::last_write_time(e.path()) > fs::last_write_time(tmp.path() / "seen.wav"));
}

TEST(VoiceTranscriber, ExitCodesAndSilence) {
  dorv::test::TempDir tmp;
  const auto bad = script(tmp.path(), "bad", "echo partial\necho 'bad model' >&2\nexit 3\n");
  // A failing exit code outweighs the text already printed: "partial" is reported as discarded and
  // not returned.
  EXPECT_EQ(tr::transcribe(with_transcriber(bad), {0.1f}).error().message(),
            bad.string() +
                " failed with exit code 3; it printed a transcript first, which was discarded "
                "[stderr: bad model]");
  const auto quiet = script(tmp.path(), "quiet", "echo 'No speech detected'\n");
  // Exit code 0 is not enough either. The one line printed is a log line, so no transcript is left
  // and the call fails.
  EXPECT_EQ(tr::transcribe(with_transcriber(quiet), {0.1f}).error().message(),
            quiet.string() + " returned no transcript; no speech was detected in the recording");
}

// The speech model download, against a loopback host serving a small file of known digest.
class ModelDownload : public ::testing::Test {
 protected:
  std::string body = std::string(3000, 'm') + "end";
  // What the server sends is kept apart from `body`, from which the expected digest is made; a
  // test changes this to serve a wrong file.
  std::string served = body;
  // The handler reads `served` at each request, so a change takes effect on the next download. The
  // server is declared after the strings and is therefore destroyed before them.
  vantor_test::LoopbackServer server{[this](const vantor_test::SeenRequest&) {
    vantor_test::Reply r;
    r.body = served;
    return r;
  }};
  dorv::test::TempDir tmp;
  // The digest belongs to `body` whatever is being served, and the target lies in the test's own
  // temporary directory.
  voice::model::ModelSource source() {
    return {server.base() + "/ggml-small.en.bin", ::common::sha256::hex(body),
            tmp.path() / "whisper" / "ggml-small.en.bin"};
  }
};

TEST_F(ModelDownload, VerifiedFileIsRenamedIntoPlace) {
  const auto src = source();
  fs::path partial = src.path;
  // Replaces the last extension alone, giving ggml-small.en.partial beside the target.
  partial.replace_extension("partial");
  // A partial file from an earlier run must not end up in the result; its bytes in front of the
  // new ones would break the digest.
  dorv::test::write_file(partial, "left over");
  auto got = voice::model::download_model(src);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(dorv::test::slurp(*got), body);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(voice::model::verify_model_digest(*got, src.sha256).value());
  // Present and verified: no second fetch needed.
  served = "changed";
  // A fetch would now bring a body with the wrong digest and fail, so success shows that the file
  // on disk was accepted.
  EXPECT_TRUE(voice::model::download_model(src));
}

TEST_F(ModelDownload, ShortOrChangedBodyIsRefusedAndLeavesNothing) {
  // The server sends these 100 bytes as a complete reply, so it is the digest that gives the short
  // file away.
  served = body.substr(0, 100);
  auto src = source();
  auto got = voice::model::download_model(src);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("SHA-256 mismatch: expected " + src.sha256))
      << got.error().message();
  // Neither the target nor the partial file may remain, or a later start could find a broken model
  // there.
  EXPECT_FALSE(fs::exists(src.path));
  fs::path partial = src.path;
  partial.replace_extension("partial");
  EXPECT_FALSE(fs::exists(partial));
  // A default file with one byte changed is not trusted and is fetched again.
  served = body;
  std::string flipped = body;
  // The length stays the same, so a check of the size alone would miss this change.
  flipped[5] = 'x';
  dorv::test::write_file(src.path, flipped);
  ASSERT_TRUE(voice::model::download_model(src));
  EXPECT_EQ(dorv::test::slurp(src.path), body);
}

TEST(VoiceModel, ExplicitPathIsUsedUnverified) {
  dorv::test::TempDir tmp;
  dorv::test::write_file(tmp.path() / "m.bin", "not a model");
  auto r = voice::model::resolve_model_path(tmp.path() / "m.bin");
  ASSERT_TRUE(r);
  // No digest is known for a file the user names, so it is accepted and marked as unverified; a
  // path with no file behind it is still an error.
  EXPECT_FALSE(r->verified);
  EXPECT_FALSE(voice::model::resolve_model_path(tmp.path() / "none.bin"));
}

}  // namespace
