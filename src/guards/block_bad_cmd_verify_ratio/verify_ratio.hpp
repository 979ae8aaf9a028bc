#pragma once
// The verify-ratio guard: agents re-run linters, builds and whole-workspace test suites far more
// often than they edit. Every PreToolUse call of a session is classified (edit, lint, build, test,
// local CI or other) into the session's ledger; when verification crowds out editing the agent
// gets a short advice, and once per session a further workspace-wide lint after an advice is
// refused (repeating it runs it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/block_bad_cmd/hook_call.hpp"
#include "guards/block_bad_cmd_repeat/repeat.hpp"
#include "guards/block_bad_cmd_verify_ratio/ledger.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_verify_ratio {

struct Classification {
  std::optional<VerifyKind> kind;  // none: the call is not counted
  bool wide = false;
  bool workspace_lint = false;
  std::optional<std::string> edit_package;
};

Classification classify_call(const block_bad_cmd::HookToolCall& call,
                             shell_ast::ShellDialect dialect);
std::string normalize_command(std::string_view command);
bool keeps_segment(std::string_view segment);
std::vector<std::string_view> filter_segments(std::string_view command);
std::optional<std::string> edit_package(const nlohmann::ordered_json* tool_input);
// A bash command that runs an inline Python script writing a file inside the enclosing checkout.
bool is_python_edit_command(std::string_view command, std::string_view cwd);

struct VerifyAdvice {
  std::string text;
};
struct VerifyRefusal {
  std::string text;
};
using VerifyOutcome = std::variant<std::monostate, VerifyAdvice, VerifyRefusal>;

// Run on every PreToolUse with the call, its raw payload and its shell dialect.
VerifyOutcome on_pre_tool_use(const block_bad_cmd::HookToolCall& call,
                              const nlohmann::ordered_json& payload,
                              shell_ast::ShellDialect dialect);
// Same, with the decision's user settings.
VerifyOutcome on_pre_tool_use(const block_bad_cmd::HookToolCall& call,
                              const nlohmann::ordered_json& payload,
                              shell_ast::ShellDialect dialect,
                              block_bad_cmd_repeat::UserSettings& settings);
// Same, with the state directory, clock and limits given.
VerifyOutcome apply_pre_tool_use(const std::filesystem::path& state_dir,
                                 std::string_view session_id, const Classification& c,
                                 const std::optional<std::string>& tool_use_id, std::uint64_t now,
                                 std::uint32_t ratio, std::uint32_t wall_share);
// The short-name form the dispatcher is named to call.
inline VerifyOutcome check_verify_ratio(const block_bad_cmd::HookToolCall& call,
                                        const nlohmann::ordered_json& payload,
                                        shell_ast::ShellDialect dialect,
                                        block_bad_cmd_repeat::UserSettings& settings) {
  return on_pre_tool_use(call, payload, dialect, settings);
}
inline void record_tool_run(const nlohmann::ordered_json& payload,
                            const std::optional<std::string>& session_id) {
  on_post_tool_use(payload, session_id);
}

std::uint32_t resolve_limit(const std::optional<std::string>& env_value,
                            const nlohmann::json* settings, std::string_view key,
                            std::uint32_t fallback);

struct MarkCounts {
  std::uint32_t e = 0;
  std::uint32_t v = 0;
};
MarkCounts count_marks(std::string_view window);
// Appends the mark (trimming to 30), counts quiet down; the ratio advice counts when it is due.
std::optional<MarkCounts> push_mark(Ledger& ledger, char mark, std::uint32_t ratio);

std::string ratio_advice(std::uint32_t v, std::uint32_t e, std::uint32_t ratio);
std::string wall_share_advice(std::uint32_t percent, std::uint32_t limit);
std::string wide_run_advice(std::string_view package);
std::string refusal_text(std::uint32_t ratio);

}  // namespace dorv::block_bad_cmd_verify_ratio
