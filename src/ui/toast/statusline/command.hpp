#pragma once
// The status-line command: the agent runs it on every refresh with its JSON payload on standard
// input and shows what it prints: the user's own chained status line, the usage line, the
// secrets line, the effort line and the launch's current toast, each ended by a line feed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toast/statusline/state.hpp"

namespace dorv::toast::statusline {

struct StatuslineRun {
  std::uint32_t session_pid = 0;
  std::filesystem::path state_dir;
  std::optional<std::string> chain_b64;
};

// Reads `CLAUDE_EFFORT` and renders.
std::string run_statusline(const StatuslineRun& args, std::string_view payload,
                           std::uint64_t now_ms);
std::string render_statusline(const StatuslineRun& args, std::string_view payload,
                              std::uint64_t now_ms, const std::optional<std::string>& effort_env);

// Trimmed, unpadded URL-safe base64 that decodes to UTF-8; none on any failure.
std::optional<std::string> decode_chain_command(std::string_view text);
// The bash that runs the chained command: [bash, "-c", command], or none when none is found.
std::optional<std::vector<std::string>> find_git_bash(const std::string& command);

// The chained command's standard output (its stderr dropped), trailing line ends removed and one
// line feed added; none when it printed nothing or did not start. Killed once `limit_secs`
// whole seconds have passed.
std::optional<std::string> run_chained_command(const std::vector<std::string>& argv,
                                               std::string_view payload, int limit_secs = 5);

// The owner test: the process runs and was created in the recorded second (a 0 on either side
// matches any).
bool owner_running(const ProcessIdentity& owner);
// The state is live when its owner still runs (same creation second), or, without an owner,
// when it was written at most 90 s ago.
bool state_is_live(const StatusState& s, std::uint64_t now_ms);

std::optional<std::string> payload_model_name(std::string_view payload);
// Control characters (C0, DEL and C1) dropped; at most `max_chars` code points kept (0: all).
std::string strip_control_chars(std::string_view text, std::size_t max_chars = 0);
std::string compact_count(std::uint64_t n);
std::string usage_line(const StatusUsage& u);
std::optional<int> effort_rank(std::string_view level);
std::optional<std::string> effort_line(std::string_view payload,
                                       const std::vector<EffortEvent>& efforts,
                                       const std::optional<std::string>& effort_env,
                                       std::uint64_t now_ms);
std::optional<StatusToast> current_toast(const std::filesystem::path& path, std::uint64_t now_ms);
std::string toast_line(const StatusToast& t);

// The usage the toast compositor shows in its title: the live state's usage.
std::optional<StatusUsage> overlay_usage(const std::filesystem::path& state_path,
                                         std::uint64_t now_ms);

}  // namespace dorv::toast::statusline
