#include "main/main/launch_request.hpp"

#include "cli/cli/commands.hpp"

namespace dorv::main {

launch_plan::RouteRequest route_request(const args::Args& a) {
  launch_plan::RouteRequest r;
  r.claude = a.claude;
  r.codex = a.codex;
  r.antigravity = a.antigravity;
  r.deepseek = a.deepseek;
  r.kimi = a.kimi;
  r.openrouter = a.openrouter;
  r.unified = a.unified;
  r.provider = a.provider;
  r.harness = a.harness;
  r.mode = a.mode;
  r.model = a.model;
  r.allow_model = a.allow_model;
  r.effort = a.effort;
  r.context_window = a.context_window;
  if (a.command) r.subcommand = std::string(a.command->name);
  r.dry_run = a.dry_run;
  r.continue_session = a.continue_session;
  r.detach = a.detach;
  r.detachable = a.detachable;
  r.daemon_centralized = a.experimental_daemon_centralized;
  r.has_prompt = a.prompt.has_value();
  r.has_message = a.message.has_value();
  r.resumes = a.resume.has_value();
  r.has_transcript = a.transcript.has_value();
  r.has_daemon_mode = a.daemon_mode.has_value();
  r.has_backend_args = !a.backend_args.empty();
  return r;
}

launch_plan::AntigravityRequest antigravity_request(const args::Args& a) {
  launch_plan::AntigravityRequest r;
  r.antigravity = a.antigravity;
  r.harness = a.harness;
  r.continue_session = a.continue_session;
  r.resume = a.resume;
  r.last = a.last;
  r.safe = a.safe;
  r.unsafe_mode = a.unsafe_mode;
  r.computer_use = a.computer_use;
  r.no_computer_use = a.no_computer_use;
  r.no_soul = a.no_soul;
  r.allow_secrets = a.allow_secrets;
  r.prompt = a.prompt;
  r.model = a.model;
  r.effort = a.effort;
  r.backend_args = a.backend_args;
  return r;
}

launch_plan::OpenCodeRequest opencode_request(const args::Args& a) {
  launch_plan::OpenCodeRequest r;
  r.message = a.message.has_value();
  r.resume_without_session = a.resume && !a.resume->has_value();
  r.effort_or_context_window = a.effort || a.context_window;
  r.unattended_or_plan_mode = a.unattended || a.allow_plan_mode;
  r.codex_overrides_or_allow_model = !a.codex_config_overrides.empty() || !a.allow_model.empty();
  return r;
}

daemon::server::SubcommandRequest daemon_request(const args::Args& a) {
  return {a.command ? &*a.command : nullptr, a.daemon_state_dir, a.dry_run, a.unsafe_mode};
}

}  // namespace dorv::main
