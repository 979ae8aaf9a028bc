#pragma once
// One chunk of keyboard input on its way to the agent's pseudo-terminal in a direct session:
// pastes are filtered, the bytes are written, and the F3 keys of the chunk drive push-to-talk.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ravelproc/pty.hpp"
#include "runner/session/bracketed_paste.hpp"
#include "runner/voice/voice.hpp"

namespace dorv::session {

struct DirectInputState {
  bracketed_paste::BracketedPasteState paste;
  voice::F3ScanState f3;
};

// Writes bytes to the agent; the error text when that failed.
using PtyInputWriter = std::function<std::optional<std::string>(std::string_view)>;

// `label` names the source in the warning of a failed write ("stdin", "console input"); a chunk
// whose write failed starts no recording.
void forward_input_chunk(DirectInputState& state, const PtyInputWriter& write,
                         voice::VoiceController* voice, std::string_view chunk,
                         std::string_view label);
void forward_input_chunk(DirectInputState& state, ravelproc::NativePtyProcess& pty,
                         voice::VoiceController* voice, std::string_view chunk,
                         std::string_view label);

// Types the transcripts the voice controller has ready into the pseudo-terminal.
void tick_voice(voice::VoiceController& voice, ravelproc::NativePtyProcess& pty);

}  // namespace dorv::session
