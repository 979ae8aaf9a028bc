#pragma once
// Codex's pre-tool-use hook that runs dorv's command scanner: its trust digest, and its install
// into the user's ~/.codex files.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::codex_cmd_scan {

// "sha256:" and the lower-case hex SHA-256 of the compact hook definition
// {"event_name":"pre_tool_use","hooks":[{"async":false,"command":..,"timeout":..,"type":"command"}],
//  "matcher":..}.
std::string hook_trust_hash(std::string_view matcher, std::string_view command,
                            std::uint64_t timeout_secs);

inline constexpr std::string_view kCommand = "dorv-cmd-scan";

// Where the scanner hook sits in ~/.codex/hooks.json, with what its trust hash depends on.
struct CmdScanHookLocation {
  std::string matcher = "*";
  std::size_t group_index = 0;
  std::size_t hook_index = 0;
  std::uint64_t timeout = 600;
};
std::optional<CmdScanHookLocation> find_cmd_scan_hook(const nlohmann::ordered_json& pre_tool_use);
// True only when `hooks.codex_global_cmd_scan` is the JSON value false.
bool is_opted_out(const std::filesystem::path& settings_json);
// Makes Codex run dorv's scanner before every tool call and trust it: the hook group in
// hooks.json and its trust entry in config.toml, both written atomically under the settings lock.
// Odd or unreadable Codex files are left alone, with a warning when `verbose`.
common::Result<void> install_codex_cmd_scan_hook(const std::filesystem::path& dorv_dir,
                                                 const std::filesystem::path& codex_dir, int out_fd,
                                                 bool verbose);

// Every member "timeout" that is the integer 5, at any depth, becomes 30; counts the changes.
void raise_codex_hook_timeouts(nlohmann::ordered_json& document, std::size_t& changed);
// Raises the 5-second hook timeouts of Codex's hooks.json to 30 seconds, under the settings lock
// of `dorv_dir`. A missing, unreadable or malformed hook file gives 0 (a line when `verbose`).
common::Result<std::size_t> normalize_codex_hook_timeouts(const std::filesystem::path& dorv_dir,
                                                          const std::filesystem::path& hooks_path,
                                                          int out_fd, bool verbose);

}  // namespace dorv::codex_cmd_scan
