// The audio devices through ALSA, offline: a user configuration (~/.asoundrc) makes the default
// device a file on top of ALSA's null device, so the cue tone is written to a file that sox
// measures and the microphone reads a recording we wrote; a default that names a missing card is
// no device. Each case runs in a child process, as ALSA keeps its configuration per process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "runner/voice/audio.hpp"
#include "test_support/temp_dir.hpp"

namespace audio = dorv::voice::audio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool alsa_present() {
  return fs::exists("/usr/lib/x86_64-linux-gnu/libasound.so.2") &&
         fs::exists("/usr/share/alsa/alsa.conf");
}

// Runs `body` in a child whose HOME holds `asoundrc` and whose standard error goes to `err`; the
// child's exit code.
template <class F>
int in_child(const fs::path& home, const std::string& asoundrc, const fs::path& err, F body) {
  fs::create_directories(home);
  std::ofstream(home / ".asoundrc") << asoundrc;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    if (FILE* f = std::freopen(err.c_str(), "w", stderr); !f) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The number after `label` in sox's `stat` report.
double stat_value(const std::string& report, const std::string& label) {
  const auto at = report.find(label);
  if (at == std::string::npos) return -1;
  return std::stod(report.substr(report.find(':', at) + 1));
}

}  // namespace

TEST(VoiceAudioDevice, TheCueToneIsPlayedAsA48kHzSine) {
  if (!alsa_present()) GTEST_SKIP() << "ALSA's library or configuration is not installed";
  dorv::test::TempDir tmp;
  const fs::path out = tmp.path() / "tone.raw", err = tmp.path() / "err";
  const std::string rc = "pcm.!default { type file; slave.pcm \"null\"; file \"" + out.string() +
                         "\"; format \"raw\" }\n";
  ASSERT_EQ(in_child(tmp.path() / "home", rc, err,
                     [] { return audio::play_tone_now(880.0f, 90ms) ? 0 : 1; }),
            0)
      << dorv::test::slurp(err);
  // 90 ms at 48 kHz, 32-bit float samples.
  EXPECT_EQ(fs::file_size(out), 4320u * 4) << dorv::test::slurp(err);
  if (run("command -v sox").empty()) GTEST_SKIP() << "sox is not installed";
  const auto report =
      run("sox -t raw -r 48000 -e floating-point -b 32 -c 1 " + out.string() + " -n stat");
  EXPECT_NEAR(stat_value(report, "Rough   frequency"), 880, 15) << report;
  EXPECT_NEAR(stat_value(report, "Maximum amplitude"), 0.2, 0.01) << report;
  EXPECT_EQ(dorv::test::slurp(err), "") << "ALSA's own messages stay off the terminal";
}

TEST(VoiceAudioDevice, AMissingDeviceIsNoDeviceAndSaysNothing) {
  if (!alsa_present()) GTEST_SKIP() << "ALSA's library or configuration is not installed";
  dorv::test::TempDir tmp;
  const fs::path err = tmp.path() / "err";
  const std::string rc = "pcm.!default { type hw; card 63 }\n";
  EXPECT_EQ(in_child(tmp.path() / "home", rc, err,
                     [] {
                       if (audio::play_tone_now(660.0f, 120ms)) return 1;
                       auto mic = audio::open_microphone(std::make_shared<audio::SampleBuffer>());
                       if (mic || !mic.error().message().starts_with("no audio input: ")) return 2;
                       return 0;
                     }),
            0);
  EXPECT_EQ(dorv::test::slurp(err), "");
}

// The microphone streams 16 kHz mono samples into the buffer until the stream is dropped, and
// lets go of the buffer then.
TEST(VoiceAudioDevice, TheMicrophoneFillsTheBufferUntilDropped) {
  if (!alsa_present()) GTEST_SKIP() << "ALSA's library or configuration is not installed";
  dorv::test::TempDir tmp;
  const fs::path in = tmp.path() / "speech.raw", err = tmp.path() / "err";
  {
    std::ofstream f(in, std::ios::binary);
    for (int i = 0; i < 16000; ++i) {
      const float v = static_cast<float>(i % 100) / 100.0f;
      f.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  const std::string rc =
      "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; "
      "infile \"" +
      in.string() + "\"; format \"raw\" }\n";
  EXPECT_EQ(in_child(tmp.path() / "home", rc, err,
                     [] {
                       auto buffer = std::make_shared<audio::SampleBuffer>();
                       auto mic = audio::open_microphone(buffer);
                       if (!mic) {
                         std::fprintf(stderr, "%s\n", mic.error().message().c_str());
                         return 1;
                       }
                       if (mic->sample_rate != 16000 || mic->channels != 1) return 2;
                       const auto deadline = std::chrono::steady_clock::now() + 20s;
                       for (;;) {
                         {
                           std::lock_guard lock(buffer->mu);
                           if (buffer->samples.size() >= 1600) break;
                         }
                         if (std::chrono::steady_clock::now() > deadline) return 3;
                         std::this_thread::sleep_for(10ms);
                       }
                       mic->stream.reset();
                       if (buffer.use_count() != 1) return 4;
                       for (std::size_t i = 0; i < 1600; ++i)
                         if (buffer->samples[i] != static_cast<float>(i % 100) / 100.0f) return 5;
                       return 0;
                     }),
            0)
      << dorv::test::slurp(err);
}
