/*
 * Turns recorded samples into text by running an external command-line program on them. The
 * samples are encoded as WAV into a temporary file whose path is passed to the child process, and
 * the child's two output streams are captured apart, cleaned and searched. With exit code 0 the
 * transcript block from standard output is the result; with any other code the output only helps
 * to build the error text. No state is kept between calls, and the caller is blocked while the
 * child runs.
 */
#include "runner/voice/transcriber.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/core.h>

#include "common/utf8.hpp"
#include "core/ansi_strip.hpp"
#include "core/shim_registry.hpp"
#include "core/which/which.hpp"
#include "ravelproc/native_process.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::voice::transcriber {

namespace fs = std::filesystem;

namespace {

constexpr int kTimeoutSecs = 120;
constexpr const char* kSorvelSource = "https://github.com/orbek-hq/sorvel";

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The views point into `text`, which must outlive the result. A final newline adds no empty line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Shifting instead of copying memory gives little-endian bytes on any host, as WAV requires: 16000
// (0x3E80) is written as 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

std::string clean(const std::string& bytes) {
  return ansi_strip::strip_ansi_escapes(common::utf8::lossy(bytes));
}

}  // namespace

common::Result<fs::path> select_transcriber(const voice::VoiceSettings& config) {
  // A configured program that is not found is an error and does not lead on to the default names,
  // so a mistyped setting cannot silently run a different program.
  if (config.transcriber) {
    if (auto found = which::find_on_path(*config.transcriber)) return *found;
    return common::fail(fmt::format(
        "DORV_VOICE_TRANSCRIBER is set to {}, but no executable is there; fix or unset it",
        *config.transcriber));
  }
  // The order is the preference: with both installed, sorvel is taken.
  for (const char* name : {"sorvel", "voxtype"})
    if (auto found = which::find_on_path(name)) return *found;
  return common::fail(fmt::format(
      "voice transcription needs the sorvel or voxtype CLI, and neither is on PATH. sorvel has "
      "no releases yet: build it from {}, install voxtype from your package manager, or set "
      "DORV_VOICE_TRANSCRIBER to the binary.",
      kSorvelSource));
}

std::string encode_wav(const std::vector<float>& samples, std::uint32_t sample_rate) {
  // Two bytes per sample, in a 32-bit field, so the sample count has to stay below about 2^31.
  // 16000 samples give 32000 data bytes and a file of 32044.
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  // The RIFF size counts what follows this field: the 44 header bytes less the first 8, plus the
  // data.
  put_u32(out, 36 + data);
  out += "WAVEfmt ";
  put_u32(out, 16);
  // The first 1 is the format tag for PCM, the second the number of channels.
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, sample_rate);
  // Bytes per second; the next two fields are the bytes per frame and the bits per sample. All
  // three follow from one 16-bit channel and must change together.
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data);
  for (float s : samples) {
    // Clamping comes before the cast because converting an out-of-range float to an integer is
    // undefined. The cast cuts toward zero: 0.5 becomes 16383.5 and is stored as 16383.
    float c = std::clamp(s, -1.0f, 1.0f) * 32767.0f;
    c = std::clamp(c, -32768.0f, 32767.0f);
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(c)));
  }
  return out;
}

bool is_transcript_line(std::string_view l) {
  for (std::string_view p : {"Loading audio file:", "Audio format:", "Resampling from ",
                             "Processing ", "VAD: ", "No speech detected"})
    if (l.starts_with(p)) return false;
  auto digit = [&](std::size_t i) { return l[i] >= '0' && l[i] <= '9'; };
  // The length test has to come first, as the indexed reads go as far as l[13] unchecked. A time
  // stamp is recognised by four leading digits and by '-', '-', 'T' and ':' at positions 4, 7, 10
  // and 13.
  if (l.size() >= 21 && digit(0) && digit(1) && digit(2) && digit(3) && l[4] == '-' &&
      l[7] == '-' && l[10] == 'T' && l[13] == ':')
    return false;
  return true;
}

std::optional<std::string> transcript_candidate(std::string_view stdout_text) {
  // Log lines are removed before blocks are looked for, so one in the middle of a transcript does
  // not split it. Blank lines are kept, since they are what separates the blocks.
  std::vector<std::string_view> kept;
  for (auto line : split_lines(stdout_text)) {
    auto t = trim(line);
    if (is_transcript_line(t)) kept.push_back(t);
  }
  // Both searches run backwards. For the kept lines "old", "", "hello", "world", "" the end
  // becomes 4 and the beginning 2, which gives "hello world".
  std::size_t end = kept.size();
  while (end > 0 && kept[end - 1].empty()) --end;
  if (end == 0) return std::nullopt;
  std::size_t begin = end;
  while (begin > 0 && !kept[begin - 1].empty()) --begin;
  // A block that reaches the first kept line counts too: a transcript printed without a blank
  // line before it is still read.
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (!out.empty()) out += ' ';
    out += kept[i];
  }
  return out;
}

std::string failure_message(std::string_view program, std::int32_t code, bool had_candidate,
                            std::string_view out, std::string_view err) {
  // Codes -11 and 139 both read as signal 11, the second with its exit code added. A value below
  // -64 is shown as 32 bits in hex, so -1073741819 becomes 0xC0000005. Other codes, such as 1 or
  // 255, leave desc empty and are reported as plain exit codes.
  std::string desc;
  if (code >= -64 && code <= -1)
    desc = fmt::format("signal {}", -code);
  else if (code >= 129 && code <= 192)
    desc = fmt::format("signal {}, exit code {}", code - 128, code);
  else if (code < -64)
    desc = fmt::format("status 0x{:08X}", static_cast<std::uint32_t>(code));
  std::string msg = desc.empty() ? fmt::format("{} failed with exit code {}", program, code)
                                 : fmt::format("{} crashed ({})", program, desc);
  if (had_candidate) msg += "; it printed a transcript first, which was discarded";
  // Standard output is quoted only when standard error holds nothing but white space; the label in
  // the final text says which was used.
  const bool use_err = !trim(err).empty();
  const std::string_view chosen = use_err ? err : out;
  std::vector<std::string_view> lines;
  for (auto l : split_lines(chosen))
    if (!trim(l).empty()) lines.push_back(l);
  if (lines.empty()) return msg + "; it printed no output";
  std::string tail;
  // Starts at the fifth line from the end: with 8 non-blank lines that is index 3.
  for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
    if (!tail.empty()) tail += " | ";
    tail += lines[i];
  }
  // The last 600 characters, counted in code points.
  auto cps = common::utf8::lossy(tail);
  std::size_t count = 0, cut = cps.size();
  // Bytes of the form 10xxxxxx continue a code point. The cut moves only to first bytes, so the
  // quoted tail never begins inside a character; with 600 code points or fewer it reaches 0 and
  // everything is kept.
  for (std::size_t i = cps.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(cps[i - 1]) & 0xC0) != 0x80) {
      if (++count > 600) break;
      cut = i - 1;
    }
  }
  return msg +
         fmt::format(" [{}: {}]", use_err ? "stderr" : "no stderr; stdout log", cps.substr(cut));
}

common::Result<std::string> transcribe(const voice::VoiceSettings& config,
                                       const std::vector<float>& samples) {
  const fs::path program = DORV_TRY(select_transcriber(config));
  const std::string name = common::utf8::lossy(program.string());
  // tmp stays in scope until the function returns, past the end of the child, which opens the file
  // by its path.
  auto tmp = vantor_api::platform::fs::TempFileBuilder()
                 .prefix("dorv-voice-")
                 .suffix(".wav")
                 .create_in(vantor_api::platform::fs::system_temp_dir());
  if (!tmp)
    return common::fail(
        fmt::format("could not create a temporary WAV: {}", tmp.error().message()));
  if (auto w = tmp->file().write_all(encode_wav(samples, 16000)); !w)
    return common::fail(
        fmt::format("could not write the temporary WAV: {}", w.error().message()));
  std::vector<std::string> argv{name};
  if (config.language) argv.insert(argv.end(), {"--language", *config.language});
  argv.push_back("transcribe");
  argv.push_back(common::utf8::lossy(tmp->path().string()));
  argv = shim_registry::resolve_argv_past_shims(std::move(argv));
  ravelproc::ProcessConfig cfg;
  cfg.command = ravelproc::ProcessCommand::args(std::move(argv));
  cfg.capture = true;
  // Keeping the streams apart stops text on standard error from entering the transcript search and
  // lets failure_message choose between the two.
  cfg.stderr_apart = true;
  cfg.stdin_mode = ravelproc::StdinMode::Null;
  ravelproc::NativeProcess proc(std::move(cfg));
  if (auto s = proc.start(); !s)
    return common::fail(fmt::format("could not start {}: {}", name, s.error().message()));
  // After a failed wait, a timeout included, the child may still be running, so it is killed
  // before the error is returned.
  auto waited = proc.wait(std::chrono::seconds(kTimeoutSecs));
  if (!waited) {
    (void)proc.kill();
    if (waited.error().kind == ravelproc::ProcessError::Kind::Timeout)
      return common::fail(
          fmt::format("{} did not finish within {}s and was stopped", name, kTimeoutSecs));
    return common::fail(fmt::format("waiting for {}: {}", name, waited.error().message()));
  }
  (void)proc.wait_for_capture_completion_with_deadline(std::chrono::steady_clock::now() +
                                                       std::chrono::seconds(5));
  // The result of the bounded wait above is ignored: whatever was captured within those five
  // seconds is used, even if a stream is still open.
  const std::string out = clean(proc.take_stream_bytes(ravelproc::StreamKind::Stdout));
  const std::string err = clean(proc.take_stream_bytes(ravelproc::StreamKind::Stderr));
  auto candidate = transcript_candidate(out);
  // An empty result is an error even with exit code 0. With any other code a candidate is not
  // returned; only the fact that there was one reaches the message.
  if (*waited == 0) {
    if (candidate) return *candidate;
    return common::fail(
        fmt::format("{} returned no transcript; no speech was detected in the recording", name));
  }
  return common::fail(failure_message(name, *waited, candidate.has_value(), out, err));
}

}  // namespace dorv::voice::transcriber
