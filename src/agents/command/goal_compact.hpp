#pragma once
// The `/goal` condition of a `do` launch within its 4000 characters: the instruction and the
// target when they fit; else a small model's condensed brief that keeps every hard-constraint
// clause verbatim, or, failing that, the instruction and the clauses alone. The full brief is
// saved beside the condition.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dorv::command::goal_compact {

inline constexpr std::size_t kGoalLimit = 4000;
inline constexpr std::string_view kInstruction =
    "Complete `dorv do` for the target below by following the /do procedure rendered by `dorv "
    "do-prompt` in your system prompt, through its Finish step.";

enum class GoalMode { Verbatim, Model, Constraints };
std::string_view mode_name(GoalMode m);

struct GoalTooLong {
  std::string clause;
  std::size_t limit = kGoalLimit;
  std::string message() const;
};
struct Goal {
  std::string goal;
  GoalMode mode = GoalMode::Verbatim;
};
struct CompactedGoal {
  std::string goal;
  GoalMode mode = GoalMode::Model;
  std::optional<std::filesystem::path> goal_file;
};

std::string plain_head();
std::size_t char_count(std::string_view s);
std::string normalize_for_match(std::string_view text);
std::string trim_quote_punctuation(std::string_view word);
std::vector<std::string> hard_constraint_clauses(std::string_view brief);
std::string compaction_prompt(std::string_view brief, std::size_t limit,
                              const std::vector<std::string>& clauses);
std::variant<Goal, GoalTooLong> constraints_goal(const std::string& head,
                                                 const std::vector<std::string>& clauses);
std::variant<Goal, GoalTooLong> goal_for_prompt(const std::string& head, std::string_view target);

// Runs one command line with a deadline: its standard output when it exited with 0, else nothing.
using ModelRun = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
// Nothing when the target fits as it is.
std::variant<std::monostate, CompactedGoal, GoalTooLong> compact_do_goal(
    std::string_view target, const std::optional<std::filesystem::path>& home,
    const ModelRun& run_model);

}  // namespace dorv::command::goal_compact
