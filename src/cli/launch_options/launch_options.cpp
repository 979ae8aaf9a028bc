/*
 * Flattens args::Args into two plain records, one for a launch and one for the installer. Both
 * functions only read the arguments and fill a fresh record field by field. Nothing is validated
 * here, and the single derived value is the installer's bare flag.
 */
#include "cli/launch_options/launch_options.hpp"

#include "cli/args/args.hpp"

namespace dorv::launch_options {

// A field without a line here keeps its LaunchOptions default and the compiler stays silent, so a
// new option needs a line here as well as in the record. Opposed pairs such as redact_secrets and
// no_redact_secrets are both carried over; nothing here chooses between them.
LaunchOptions launch_options(const args::Args& a) {
  LaunchOptions o;
  o.prompt = a.prompt;
  o.message = a.message;
  o.continue_session = a.continue_session;
  o.resume = a.resume;
  o.last = a.last;
  o.continue_index = a.continue_index;
  o.command = a.command;
  o.backend_args = a.backend_args;
  o.model = a.model;
  o.allow_model = a.allow_model;
  o.provider_only = a.provider_only;
  o.effort = a.effort;
  o.context_window = a.context_window;
  o.failover = a.failover;
  o.failover_allow_metered = a.failover_allow_metered;
  o.zdr = a.zdr;
  o.saved_openrouter_zdr = a.saved_openrouter_zdr;
  o.no_data_collection = a.no_data_collection;
  o.codex_config_overrides = a.codex_config_overrides;
  o.preset_selection = a.preset_selection;
  o.redact_secrets = a.redact_secrets;
  o.no_redact_secrets = a.no_redact_secrets;
  o.no_land = a.no_land;
  o.no_soul = a.no_soul;
  o.safe = a.safe;
  o.unsafe_mode = a.unsafe_mode;
  o.unattended = a.unattended;
  o.allow_plan_mode = a.allow_plan_mode;
  o.artifact_tool = a.artifact_tool;
  o.product_tools = a.product_tools;
  o.builtin_subagents = a.builtin_subagents;
  o.allow_secrets = a.allow_secrets;
  o.no_computer_use = a.no_computer_use;
  o.computer_use = a.computer_use;
  o.coauthor = a.coauthor;
  o.do_prompt = a.do_prompt;
  o.compacted_goal = a.compacted_goal;
  o.personality_context = a.personality_context;
  o.subprocess = a.subprocess;
  o.pty = a.pty;
  o.graphics = a.graphics;
  o.graphics_image = a.graphics_image;
  o.dry_run = a.dry_run;
  o.detach = a.detach;
  o.detachable = a.detachable;
  o.session_name = a.session_name;
  o.transcript = a.transcript;
  o.backlog_size = a.backlog_size;
  o.verbose = a.verbose;
  o.experimental_daemon_centralized = a.experimental_daemon_centralized;
  o.daemon_state_dir = a.daemon_state_dir;
  o.no_daemon = a.no_daemon;
  o.keep_orphans = a.keep_orphans;
  o.quiet_orphans = a.quiet_orphans;
  o.explain_orphans = a.explain_orphans;
  o.no_cpu_banner = a.no_cpu_banner;
  return o;
}

InstallerOptions installer_options(const args::Args& a) {
  InstallerOptions o;
  o.installer = a.installer;
  o.installer_json = a.installer_json;
  o.installer_plan_json = a.installer_plan_json;
  o.install_current = a.install_current;
  o.install_version = a.install_version;
  o.yes = a.yes;
  o.dry_run = a.dry_run;
  // All four must be missing: one backend argument alone makes this false. The yes and dry_run
  // flags are not looked at, so setting them leaves bare true.
  o.bare = !a.command && !a.prompt && !a.message && a.backend_args.empty();
  o.raw_args = a.raw_args;
  return o;
}

}  // namespace dorv::launch_options
