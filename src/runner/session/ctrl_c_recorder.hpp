#pragma once
// The process-wide record of the Ctrl+C presses of a launch: when the latest came, how the press
// handler judged it, whether the interrupt went to the daemon, the last console control event
// and a process snapshot. A launch or attach that ends after a press writes it to the state
// directory's `ctrl_c_events` folder.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "entry/ctrlc_forensics.hpp"

namespace dorv::session {

struct CtrlCRecorder {
  std::atomic<std::uint64_t> last_press_at_ms{0};
  std::atomic<std::uint64_t> elapsed_since_prior_ms{0};
  std::atomic<std::int32_t> press_outcome{-1};
  std::atomic<std::int32_t> last_console_ctrl_code{-1};
};
CtrlCRecorder& ctrl_c_recorder();

// Console control codes: 0 Ctrl+C, 1 Ctrl+Break, 2 close, 5 logoff, 6 shutdown, and the POSIX
// termination signals 100 SIGTERM, 101 SIGHUP, 102 SIGQUIT; anything else is stored as -2.
void record_console_ctrl_code(std::int32_t code);
std::int32_t console_ctrl_code_for_signal(int signo);
std::optional<ctrlc_forensics::CtrlEventKind> ctrl_kind_for_code(std::int32_t code);

bool ctrl_c_recorder_armed();
void note_ctrl_c_handoff(bool handed_off, std::optional<std::string> reason);
void store_ctrl_c_forensics(bool has_child_root, std::uint32_t child_root);
// Writes one record when a press was seen; every failure is swallowed.
void write_ctrl_c_event(const std::filesystem::path& state_dir,
                        ctrlc_forensics::CtrlCLaunchKind kind, std::int32_t exit_code);
std::vector<ctrlc_forensics::CtrlCEvent> load_recent_ctrl_c_events(
    const std::filesystem::path& state_dir, std::size_t limit);
std::optional<ctrlc_forensics::CtrlEventKind> last_console_ctrl_kind();

// DORV_NO_DOUBLE_CTRL_C and DORV_CTRL_C_WINDOW_MS, read on every call.
bool double_ctrl_c_required();
std::uint64_t ctrl_c_window_ms();

}  // namespace dorv::session
