#pragma once
// The last checks of a headless turn plan against its stored session, and the process command the
// turn runs: argv past the shims, the session's folder, and the environment of a session child
// with this session's board identity and no inherited daemon, board or soul variables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

#include "daemon/api_session_http/headless_args.hpp"
#include "daemon/api_session_http/headless_plan.hpp"

namespace dorv::daemon::api_session_http {

// "turn-" + (generation + 1, held at the maximum) + "-" + unix ms.
std::string turn_id(std::uint64_t generation, std::uint64_t unix_ms);

// The folders are compared as paths: "/a/b/" and "/a/./b" name "/a/b".
bool same_directory(std::string_view a, std::string_view b);

// The first failing check's text, or nothing.
common::Result<void> check_turn_plan(const HeadlessTurnPlan& plan, std::string_view record_cwd,
                                     launch_plan::HarnessKind record_backend,
                                     const std::optional<std::string>& current_turn_id,
                                     std::string_view claimed_turn_id);

struct TurnCommand {
  std::vector<std::string> argv;
  std::string cwd;
  EnvList env;
};

// `board_parent` is the parent the board records for the session, when it records one.
TurnCommand build_headless_turn_command(const HeadlessTurnPlan& plan, std::string_view session_cwd,
                                        std::string_view session_id,
                                        const std::optional<std::string>& board_parent);

}  // namespace dorv::daemon::api_session_http
