#pragma once
// The agent's session events (SessionStart, PostCompact, SessionEnd) as the `session-hook`
// command handles them: the session recorded in its directory's history from the transcript, and
// at session start the recovery text of a continued session handed back as additional context.
// Also the three hook entries a Claude Code launch's settings get for it; the SessionStart entry
// carries the recovery file of a portable continuation.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "core/session_history/index.hpp"

namespace dorv::session_history::hook {

struct SessionEventArgs {
  std::string event;
  std::string route;
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> recovery_file;
};

// The JSON line to print, or none. Never fails: every failure only means less output.
std::optional<std::string> handle_session_event(const SessionEventArgs& args,
                                                const nlohmann::json& payload);

// Not empty, and only Unicode letters and digits or "-", ".", "/", ":", "\", "_".
bool is_bare_path_word(std::string_view text);
// The "hooks" block of the three events; none when a text cannot be put in a command line safely.
std::optional<nlohmann::ordered_json> build_history_hooks(
    const std::filesystem::path& exe, const std::filesystem::path& state_dir,
    std::string_view route_label, const std::optional<std::filesystem::path>& recovery_file);
// "unified", the model provider's name, or the backend's default label.
std::string launch_route_label(const launch_plan::LaunchPlan& plan);
// The block for one launch: none for another harness, when the program or state folder cannot be
// found (silently), or when a path cannot be quoted (after a note).
std::optional<nlohmann::ordered_json> history_hooks_for_launch(
    const launch_plan::LaunchPlan& plan, const std::optional<std::filesystem::path>& recovery_file);

// The "YYYY-MM-DDTHH:MM:SSZ" form of the current time.
std::string utc_now_text();

}  // namespace dorv::session_history::hook
