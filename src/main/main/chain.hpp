#pragma once
// The program's main routine: personality, parse, the ordered chain of handlers, the launch road.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/args/args.hpp"
#include "main/main/launch_road.hpp"

namespace dorv::main {

struct HandlerResult {
  bool taken = false;
  int code = 0;
};

// Collects the arguments, runs everything and returns the process exit code.
int run(int argc, char** argv);

// Steps of the chain (exposed for tests).
void fold_run_subcommand(args::Args& a);
void default_model_from_allow_model(args::Args& a);
bool passthrough_requests_worktree(const std::vector<std::string>& backend_args);
// Lets the launch start the daemon only for a plain launch (no subcommand, --no-daemon or
// --dry-run).
void set_daemon_spawn_permission(const args::Args& a, EnvChanges& env);
// What the launch hands the agent: the unsafe mark of this invocation alone (an inherited one
// removed), the worktree permission, the daemon-spawn permission and the hook launcher.
EnvChanges launch_env_changes(const args::Args& a);
HandlerResult save_openrouter_zdr(const args::Args& a);
HandlerResult run_settings_change(const args::Args& a);
HandlerResult run_direct_subcommands(const args::Args& a);
HandlerResult refuse_installer_app(const args::Args& a);
HandlerResult run_early_subcommands(const args::Args& a);
int run_chain(args::Args& a);

}  // namespace dorv::main
