#pragma once
// The repeat and poll guard: an agent that loops re-sends its whole conversation with every tool
// call. Within one session it refuses the same tool call issued many times in a row, notes and
// then refuses the same read-only query (a `gh pr view`, a `tail` of an unchanged file) polled
// again and again even with other calls in between.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::block_bad_cmd_repeat {

inline constexpr std::string_view kAllowRepeat = "DORV_ALLOW_REPEAT=1";

struct RepeatAllow {};
struct PollNote {
  std::string text;
};
struct RepeatBlock {
  std::string text;
};
struct PollBlock {
  std::string text;
};
using RepeatOutcome = std::variant<RepeatAllow, PollNote, RepeatBlock, PollBlock>;

// The session's state file: the streak of identical calls and the recent read-only queries.
struct PollEntry {
  std::string key;
  std::uint32_t count = 0;
  std::uint64_t last = 0;
  bool operator==(const PollEntry&) const = default;
};
struct Streak {
  std::string key;
  std::uint32_t count = 0;
  std::uint64_t last = 0;
  std::uint32_t steady = 0;
  std::uint64_t steady_last = 0;
  std::vector<PollEntry> polls;
  bool operator==(const Streak&) const = default;
};
std::string encode_streak(const Streak& streak);
// None when the text is not a streak.
std::optional<Streak> decode_streak(std::string_view text);

// The user settings document of one decision, read on first use and then kept: every guard that
// reads a limit from it asks this one.
class UserSettings {
 public:
  UserSettings();
  ~UserSettings();
  UserSettings(const UserSettings&) = delete;
  UserSettings& operator=(const UserSettings&) = delete;
  // Null without a home, a file or valid JSON.
  const nlohmann::json* get();

 private:
  bool loaded_ = false;
  std::unique_ptr<nlohmann::json> doc_;
};

bool command_sets_allow_repeat(std::string_view command);
RepeatOutcome check_repeat(std::string_view tool_name, const nlohmann::ordered_json* tool_input,
                           const std::optional<std::string>& session_id);
RepeatOutcome check_repeat(std::string_view tool_name, const nlohmann::ordered_json* tool_input,
                           const std::optional<std::string>& session_id, UserSettings& settings);
std::string canonical_json(const nlohmann::ordered_json& value);
std::string call_key(std::string_view tool_name, const nlohmann::ordered_json* tool_input);
// The user settings document, or none without a home, a file or valid JSON.
std::optional<nlohmann::json> load_hook_settings();

// Read-only query recognition and the poll texts.
std::vector<std::string_view> split_segments(std::string_view text);
bool is_read_only_query(std::string_view command);
std::string query_text(std::string_view command);
std::optional<std::string> file_poll_key(std::string_view command);
bool has_mutating_option(const std::vector<std::string_view>& words);
bool is_inert_command(const std::vector<std::string_view>& words);
bool is_filter_command(const std::vector<std::string_view>& words);
std::vector<std::string_view> strip_timeout_wrapper(std::vector<std::string_view> words);
std::string normalize_query_words(std::string_view text);
std::optional<std::string> redirect_target(std::string_view word);
std::optional<std::string> operand_path(std::string_view word);

}  // namespace dorv::block_bad_cmd_repeat
