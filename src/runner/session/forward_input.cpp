#include "runner/session/forward_input.hpp"

#include "common/log.hpp"

namespace dorv::session {

void forward_input_chunk(DirectInputState& st, const PtyInputWriter& write,
                         voice::VoiceController* voice, std::string_view chunk,
                         std::string_view label) {
  const std::string out = bracketed_paste::filter_input(st.paste, chunk);
  if (!out.empty()) {
    if (auto err = write(out)) {
      common::log::warning("failed to forward {} to pty: {}", label, *err);
      return;
    }
  }
  if (!voice || !voice->enabled()) return;
  const auto f3 = voice::count_f3_keys(st.f3, chunk);
  voice::on_f3_keys(*voice, f3.presses, f3.releases);
}

void forward_input_chunk(DirectInputState& st, ravelproc::NativePtyProcess& pty,
                         voice::VoiceController* voice, std::string_view chunk,
                         std::string_view label) {
  forward_input_chunk(
      st,
      [&pty](std::string_view bytes) -> std::optional<std::string> {
        if (auto w = pty.write(bytes, false); !w) return w.error().message();
        return std::nullopt;
      },
      voice, chunk, label);
}

void tick_voice(voice::VoiceController& voice, ravelproc::NativePtyProcess& pty) {
  auto err = voice::tick(voice, [&pty](std::string_view text) -> std::optional<std::string> {
    if (auto w = pty.write(text, false); !w) return w.error().message();
    return std::nullopt;
  });
  if (err) common::log::warning("voice tick hook failed: {}", *err);
}

}  // namespace dorv::session
