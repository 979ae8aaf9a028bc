#pragma once
// The terminal attach client: joins the user's console to one daemon session's worker over its
// loopback port, mirrors the session's output, forwards keystrokes, resizes and dictated text
// when both ends are terminals, and on an interrupt either ends the session through the daemon
// or leaves it running in the background.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/daemon_client/client.hpp"
#include "daemon/wire/records.hpp"
#include "entry/ctrlc_forensics.hpp"
#include "runner/session/bracketed_paste.hpp"
#include "runner/session/title_filter.hpp"
#include "runner/session_stdin/ctrl_c.hpp"
#include "runner/voice/voice.hpp"

namespace dorv::daemon::attach {

using ConsoleSignal = ctrlc_forensics::CtrlEventKind;
using Clock = std::chrono::steady_clock;

enum class BackgroundChoice { ContinueInBackground, EndSession };
std::string_view background_choice_name(BackgroundChoice c);

// How an input loop ended.
struct AttachOutcome {
  bool interrupted = false;
  std::int32_t code = 0;             // when finished
  std::uint64_t observed_at_ms = 0;  // when interrupted: wall clock
  Clock::time_point observed_at{};   // and the monotonic instant
};

// The session's exit code once the output reader saw one.
struct ExitCell {
  std::mutex mu;
  std::optional<std::int32_t> code;
};
std::optional<std::int32_t> read_exit_code(ExitCell& cell);

// Where the client's console is. Tests point it at pipes; empty members mean the process's own
// standard handles.
struct AttachConsole {
  int stdin_fd = 0;
  std::function<void(std::string_view)> out;  // standard output
  // (rows, cols) of the console window; nothing when it cannot be read.
  std::function<std::optional<std::pair<std::uint16_t, std::uint16_t>>()> size;
  std::optional<bool> terminals;         // stdin and stdout are terminals
  std::optional<bool> prompt_terminals;  // stdin and stderr are terminals
  // The voice controller of the raw loop; read from the environment when empty.
  std::function<std::unique_ptr<voice::VoiceController>()> make_voice;
  // How long the handshake retries transient failures (whole seconds after the start).
  std::chrono::seconds retry_window{4};
};

// The exit code of the command that attached.
std::int32_t attach_to_session(const std::filesystem::path& state_dir,
                               const wire::SessionSnapshot& session, std::atomic<bool>& interrupt);
std::int32_t attach_to_session(const std::filesystem::path& state_dir,
                               const wire::SessionSnapshot& session, std::atomic<bool>& interrupt,
                               const AttachConsole& console);

// A reply line of the worker in either line form, whatever the configured wire format.
common::Result<wire::WorkerServerMessage, wire::WireError> decode_worker_server_line(
    std::string_view line);

// The state of the raw input path of one attachment.
struct RawInputState {
  session_stdin::CtrlCScanState ctrl_c;
  session::bracketed_paste::BracketedPasteState paste;
  voice::F3ScanState f3;
};
struct RawChunk {
  std::string bytes;  // to send
  std::uint32_t f3_presses = 0;
  std::uint32_t f3_releases = 0;
  bool ctrl_c = false;
};
// One chunk of keyboard input: a keyboard-protocol Ctrl+C report interrupts (a plain 0x03 is
// forwarded like any byte), backspace becomes delete, F3 keys are counted, pastes are filtered.
RawChunk process_raw_chunk(RawInputState& state, std::string_view chunk,
                           Clock::time_point now = Clock::now());
// Whether an input message carries a prompt submission: exactly one carriage return.
bool is_submit(std::string_view bytes);

// The session's Ctrl+C hand-off to the daemon; the worker is told itself when the daemon cannot.
common::Result<void> interrupt_via_daemon(const std::filesystem::path& state_dir,
                                          const std::string& session_id,
                                          const wire::CtrlCProfile& profile);
void hand_off_ctrl_c_and_end(const std::filesystem::path& state_dir, const std::string& session_id,
                             daemon_client::SessionStream& stream, std::uint64_t observed_at_ms,
                             Clock::time_point observed_at);

// Whether a console signal leaves nobody at the terminal (window closed, logoff, shutdown,
// SIGTERM, SIGHUP).
bool leaves_nobody(std::optional<ConsoleSignal> signal);
void eprint_interrupt_notice(std::string_view source, std::optional<ConsoleSignal> signal);
void eprint_notice_for_last_console_event(std::string_view source);
void note_background_prompt_skipped(std::optional<ConsoleSignal> signal);

// The background question after an interrupt, answered by a key within 5 seconds.
BackgroundChoice prompt_continue_in_background_terminal(std::atomic<bool>& interrupt,
                                                        int stdin_fd = 0,
                                                        std::optional<bool> terminals = {});
// One key of the prompt: an answer, or nothing for any other key.
std::optional<BackgroundChoice> background_answer_for_key(std::string_view key);

}  // namespace dorv::daemon::attach
