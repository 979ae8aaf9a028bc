#pragma once
// One API-session turn as a process: a stored session and a message become the agent command of
// a headless turn (program, arguments, working directory, environment additions).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"

#include "agents/command/builder.hpp"
#include "cli/launch_options/launch_options.hpp"
#include "core/launch_plan/records.hpp"
#include "daemon/api_session_http/headless_args.hpp"

namespace dorv::daemon::api_session_http {

struct HeadlessTurnPlan {
  std::vector<std::string> argv;  // the program first
  EnvList extra_env;
  std::optional<std::string> cwd;
  bool unsafe_mode = false;
  launch_plan::HarnessKind backend = launch_plan::HarnessKind::Claude;
  // What must outlive the turn's process (an Antigravity turn's overlay folder).
  std::shared_ptr<const void> sidecar;
};

struct HeadlessTurnRequest {
  bool resume = false;
  std::optional<std::string> provider_session_id;
  std::string message;
  std::filesystem::path cwd;
  // The session's MCP servers and instructions (`api_session_mcp`); without them the builder's
  // own board server and text.
  std::optional<command::builder::Surroundings::SessionMcp> mcp;
};

// What an API session's turn gets of dorv's MCP servers and of the soul resolved for its working
// directory: the servers and instructions of `computer_use::api_session_mcp_config` for the agent,
// and the soul's variables for the turn's environment.
struct ApiSessionMcp {
  command::builder::Surroundings::SessionMcp mcp;
  EnvList soul_env;
};
ApiSessionMcp api_session_mcp(const std::filesystem::path& cwd);

// What a turn plan reads of the stored session.
struct HeadlessSessionFacts {
  std::string backend;  // claude, codex or antigravity
  std::string cwd;
  std::optional<std::string> model, model_provider, harness, routing_mode;
  bool safe = false;
  std::optional<std::string> provider_session_id;
  std::uint64_t generation = 0;
  std::optional<std::string> last_turn_state;
};

// The launch plan of a Claude or Codex turn with its command edited for headless use.
common::Result<launch_plan::LaunchPlan> build_headless_plan(
    launch_options::LaunchOptions a, const command::builder::LaunchChoice& choice,
    const HeadlessTurnRequest& request);

// The plan's command, soul environment, working directory and backend.
common::Result<HeadlessTurnPlan> headless_plan_from_command(const launch_plan::LaunchPlan& plan);

// An Antigravity turn: `agy` in print mode with stream-json output, the conversation resumed when
// the session has one, and the session overlay (MCP servers, rules, skills, hooks) as its sidecar.
common::Result<HeadlessTurnPlan> antigravity_turn_plan(const std::filesystem::path& agy,
                                                       const HeadlessSessionFacts& session,
                                                       std::string_view message);

// The entry of the turn starter; errors are the texts the caller stores or answers with.
common::Result<HeadlessTurnPlan> prepare_headless_turn(const HeadlessSessionFacts& session,
                                                       std::string_view message);

// A random version-4 UUID in its 36-character text form.
common::Result<std::string> new_uuid_v4();

}  // namespace dorv::daemon::api_session_http
