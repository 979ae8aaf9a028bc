#pragma once
// The CI-log guard: a raw CI job log read into the conversation (`gh run view --log`, the `gh api`
// logs endpoint) is paid for again on every later request. Per session it counts the distinct
// runs whose raw log was read, advises near the limit and refuses the first read of each further
// run once, pointing to the bounded reader. A refused read is already recorded, so repeating it
// passes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::block_bad_cmd_cilog {

inline constexpr std::string_view kAllowWord = "DORV_ALLOW_CI_LOG=1";
inline constexpr std::string_view kFolder = "ci-log-guard";

struct CiLogFetch {
  std::optional<std::string> repo;  // "OWNER/REPO"
  std::optional<std::string> run;
  std::optional<std::string> job;
  bool operator==(const CiLogFetch&) const = default;
};

struct Allow {};
struct Advise {
  std::string text;
};
struct Refuse {
  std::string text;
};
using Outcome = std::variant<Allow, Advise, Refuse>;

enum class Kind : std::uint8_t { allow = 0, advise = 1, refuse = 2 };
struct Recorded {
  Kind kind = Kind::allow;
  std::uint32_t count = 0;
};

// The guard, run on PreToolUse for every tool call.
Outcome check_ci_log_fetch(std::string_view tool_name, const nlohmann::ordered_json* tool_input,
                           const std::optional<std::string>& session_id);

std::optional<CiLogFetch> classify_ci_log_fetch(std::string_view command);
std::optional<std::string> option_value(const std::vector<std::string_view>& words,
                                        std::string_view name);
std::optional<std::string> run_id_argument(const std::vector<std::string_view>& words_after_view);

// The session's state file: `<state dir>/ci-log-guard/<digest of the session id>.json`.
std::filesystem::path state_file(const std::filesystem::path& state_dir,
                                 std::string_view session_id);
Recorded record_ci_log_fetch(const std::filesystem::path& state_dir, std::string_view session_id,
                             const CiLogFetch& fetch, std::uint64_t now, std::uint32_t limit);

std::string refusal_message(const CiLogFetch& fetch, std::uint32_t count, std::uint32_t limit);
std::string advisory_message(const CiLogFetch& fetch, std::uint32_t count, std::uint32_t limit);

}  // namespace dorv::block_bad_cmd_cilog
