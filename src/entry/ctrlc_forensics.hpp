#pragma once
// Ctrl+C records: what an interrupted session saw (which press, which control event or signal,
// whether the daemon took the interrupt) and a snapshot of the processes around it, read from
// /proc. The console-process list and the foreground-window owner have no source here and stay
// absent. One compact JSON file per event in `<state>/ctrl_c_events` (0600 in a 0700 folder),
// cut to the 50 newest.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/enums.hpp"
#include "strict_json/reader.hpp"

namespace dorv::ctrlc_forensics {

inline constexpr std::string_view kSourceLimit =
    "win32_console_control_events_do_not_expose_sender_pid";
inline constexpr std::size_t kMaxAncestors = 64;
inline constexpr std::size_t kMaxEventFiles = 50;

using CtrlCLaunchKind = launch_plan::CtrlCEventKind;  // the `kind` key: direct, attach, centralized
using launch_plan::CtrlCPressKind;

enum class CtrlEventKind : std::uint8_t {
  CtrlC,
  CtrlBreak,
  CtrlClose,
  CtrlLogoff,
  CtrlShutdown,
  Term,
  Hup,
  Quit,
  Unknown
};
std::string_view ctrl_event_kind_name(CtrlEventKind kind);
std::optional<CtrlEventKind> ctrl_event_kind_from_name(std::string_view name);
// SIGINT, SIGTERM, SIGHUP and SIGQUIT by their kinds; other signals are Unknown.
CtrlEventKind ctrl_event_kind_from_signal(int signo);

struct CtrlCProcessSnapshot {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe;
  std::vector<std::string> roles;
  friend bool operator==(const CtrlCProcessSnapshot&, const CtrlCProcessSnapshot&) = default;
};

struct CtrlCForensics {
  std::uint64_t captured_at_ms = 0;
  std::uint32_t current_pid = 0;
  std::optional<std::uint32_t> current_parent_pid;
  std::optional<std::uint32_t> child_root_pid;
  std::vector<std::uint32_t> child_tree_pids;
  std::vector<std::uint32_t> ancestor_pids;
  std::vector<std::uint32_t> console_process_pids;
  std::optional<std::uint32_t> foreground_window_pid;
  std::vector<CtrlCProcessSnapshot> processes;
  std::string source_limit = std::string(kSourceLimit);
  friend bool operator==(const CtrlCForensics&, const CtrlCForensics&) = default;
};

struct CtrlCEvent {
  std::uint32_t pid = 0;
  std::uint64_t observed_at_ms = 0;
  std::uint64_t exit_at_ms = 0;
  std::uint64_t elapsed_ms = 0;
  CtrlCLaunchKind kind = CtrlCLaunchKind::Direct;
  std::int32_t exit_code = 0;
  std::optional<std::string> cwd;
  std::optional<bool> handed_off;
  std::optional<std::string> handoff_reason;
  std::optional<CtrlEventKind> ctrl_event_kind;
  std::optional<CtrlCForensics> forensics;
  std::optional<CtrlCPressKind> press_kind;
  std::optional<std::uint64_t> elapsed_since_prior_ms;
  friend bool operator==(const CtrlCEvent&, const CtrlCEvent&) = default;
};

// One row of the process table.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe;
};

// The machine's processes from /proc, in listing order; empty when /proc cannot be read.
std::vector<ProcessEntry> read_process_table();

// The snapshot over a given table (the capture's logic, without system calls).
CtrlCForensics snapshot_from_table(const std::vector<ProcessEntry>& table, std::uint32_t self_pid,
                                   std::optional<std::uint32_t> child_root,
                                   std::vector<std::uint32_t> console_pids,
                                   std::optional<std::uint32_t> foreground_pid,
                                   std::uint64_t now_ms);

// Never fails: what cannot be read is left absent or empty.
CtrlCForensics capture_process_snapshot(std::optional<std::uint32_t> child_root);

std::string to_json(const CtrlCEvent& event);
std::string to_json(const CtrlCForensics& forensics);

strict_json::Status read_json(strict_json::Reader& r, CtrlCProcessSnapshot& out);
strict_json::Status read_json(strict_json::Reader& r, CtrlCForensics& out);
strict_json::Status read_json(strict_json::Reader& r, CtrlCEvent& out);
strict_json::Result<CtrlCEvent> read_ctrl_c_event(std::string_view text);
strict_json::Result<CtrlCForensics> read_forensics(std::string_view text);

// "<exit_at_ms, 13 digits>-<pid>.json"
std::string event_file_name(const CtrlCEvent& event);
// Writes the event under `<state_dir>/ctrl_c_events` and cuts the folder to its 50 newest files.
common::Result<std::filesystem::path> store_event(const std::filesystem::path& state_dir,
                                                  const CtrlCEvent& event);
// Up to `limit` events, newest first; files that cannot be read or decoded are skipped.
std::vector<CtrlCEvent> load_recent_events(const std::filesystem::path& state_dir,
                                           std::size_t limit);

}  // namespace dorv::ctrlc_forensics
