#pragma once
// What the command line asks of a launch's route. The entry translates the parsed command line
// into it once, so the groups that plan the route never see the command line itself.
#include <optional>
#include <string>
#include <vector>

namespace dorv::launch_plan {

struct RouteRequest {
  // The provider switches as typed.
  bool claude = false;
  bool codex = false;
  bool antigravity = false;
  bool deepseek = false;
  bool kimi = false;
  bool openrouter = false;
  bool unified = false;
  std::optional<std::string> provider;
  std::optional<std::string> harness;
  std::optional<std::string> mode;
  std::optional<std::string> model;
  std::vector<std::string> allow_model;
  std::optional<std::string> effort;
  std::optional<std::string> context_window;
  // The subcommand's name; none for a plain launch.
  std::optional<std::string> subcommand;
  // Options that make this more than a bare interactive launch.
  bool dry_run = false;
  bool continue_session = false;
  bool detach = false;
  bool detachable = false;
  bool daemon_centralized = false;
  bool has_prompt = false;   // --prompt
  bool has_message = false;  // --message
  bool resumes = false;      // --resume, with or without a session
  bool has_transcript = false;
  bool has_daemon_mode = false;
  bool has_backend_args = false;
};

// What the command line asks of an Antigravity launch or of a native `agy` action: the options
// that combine with `agy`'s own, and the words handed to it.
struct AntigravityRequest {
  bool antigravity = false;
  std::optional<std::string> harness;
  // The conversation: --continue, --resume with or without a session, --last.
  bool continue_session = false;
  std::optional<std::optional<std::string>> resume;
  bool last = false;
  bool safe = false;
  bool unsafe_mode = false;
  bool computer_use = false;
  bool no_computer_use = false;
  bool no_soul = false;
  bool allow_secrets = false;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::vector<std::string> backend_args;
};

// The dorv options an OpenCode launch cannot honour, as given.
struct OpenCodeRequest {
  bool message = false;                 // --message
  bool resume_without_session = false;  // --resume with no session
  bool effort_or_context_window = false;
  bool unattended_or_plan_mode = false;  // --unattended, --allow-plan-mode
  bool codex_overrides_or_allow_model = false;
};

}  // namespace dorv::launch_plan
