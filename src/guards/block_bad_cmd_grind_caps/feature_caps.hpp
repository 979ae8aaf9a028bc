#pragma once
// The caps of a /grind run in feature-branch mode, shared by the router (the main session) and
// the grind roles: the feature PR lands only as its facts allow, the run's grind/* branches stay
// while the feature PR is open, the user's PR and issue metadata stay untouched. The CI-skip and
// CI-watch caps apply in every mode. Each cap reads one word list (after the gh repository
// options are set aside) and answers no objection or a refusal text.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "guards/block_bad_cmd_command_tests/command_tests.hpp"
#include "guards/block_bad_cmd_grind_caps/caps.hpp"

namespace dorv::block_bad_cmd_grind_caps {
using namespace block_bad_cmd_command_tests;

using WordLists = std::vector<Words>;

inline constexpr std::string_view kRouter = "the /grind router";

std::optional<std::string> check_feature_merge_caps(std::string_view role, const Words& words,
                                                    const GrindCaps& caps);

struct NotApplicable {};
struct NoObjection {};
using MetadataDecision = std::variant<NotApplicable, NoObjection, std::string>;
MetadataDecision check_feature_metadata_write(std::string_view role, const Words& words,
                                              const GrindCaps& caps);

std::optional<std::string> check_ci_skip(std::string_view role, const Words& words);
std::optional<std::string> check_ci_watch(std::string_view role, const Words& words);

// The router step: every word list of the command, in order.
std::optional<std::string> check_router_caps(const WordLists& lists, const GrindCaps& caps);

// The path ends with the feature worktree or the other way round, component-wise.
bool same_worktree(std::string_view feature_worktree, std::string_view path);

}  // namespace dorv::block_bad_cmd_grind_caps
