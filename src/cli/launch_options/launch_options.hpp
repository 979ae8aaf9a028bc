#pragma once
// The parsed command line translated once into the records the groups below the entry take: the
// options of a launch (the command assembly, the launch runner, the daemon road) and those of the
// installer. Each holds only what its readers use, by value; the API key is never in them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli/commands.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::args {
struct Args;
}  // namespace dorv::args

namespace dorv::launch_options {

// The options of one launch, named as on the command line.
struct LaunchOptions {
  // The task and the conversation.
  std::optional<std::string> prompt;
  std::optional<std::string> message;
  bool continue_session = false;
  // Absent; present without a value (the picker); present with a session.
  std::optional<std::optional<std::string>> resume;
  bool last = false;
  std::optional<std::uint64_t> continue_index;
  std::optional<cli::Commands> command;
  std::vector<std::string> backend_args;
  // The model and its routing.
  std::optional<std::string> model;
  std::vector<std::string> allow_model;
  std::vector<std::string> provider_only;
  std::optional<std::string> effort;
  std::optional<std::string> context_window;
  std::optional<std::string> failover;
  bool failover_allow_metered = false;
  bool zdr = false;
  std::optional<std::string> saved_openrouter_zdr;
  bool no_data_collection = false;
  std::vector<std::string> codex_config_overrides;
  // A model selection the launch path fixed beforehand; the assembly uses it instead of
  // resolving one.
  std::optional<launch_plan::ResolvedModelSelection> preset_selection;
  // What the agent is allowed and told.
  bool redact_secrets = false;
  bool no_redact_secrets = false;
  bool no_land = false;
  bool no_soul = false;
  bool safe = false;
  bool unsafe_mode = false;
  bool unattended = false;
  bool allow_plan_mode = false;
  bool artifact_tool = false;
  bool product_tools = false;
  bool builtin_subagents = false;
  bool allow_secrets = false;
  bool no_computer_use = false;
  bool computer_use = false;
  std::optional<std::string> coauthor;
  std::optional<std::string> do_prompt;
  std::optional<std::string> compacted_goal;
  std::optional<std::string> personality_context;
  // How it runs.
  bool subprocess = false;
  bool pty = false;
  std::string graphics = "auto";  // GraphicsMode
  std::optional<std::filesystem::path> graphics_image;
  bool dry_run = false;
  bool detach = false;
  bool detachable = false;
  std::optional<std::string> session_name;
  std::optional<std::filesystem::path> transcript;
  std::optional<std::string> backlog_size;
  bool verbose = false;
  bool experimental_daemon_centralized = false;
  std::optional<std::filesystem::path> daemon_state_dir;
  bool no_daemon = false;
  bool keep_orphans = false;
  bool quiet_orphans = false;
  bool explain_orphans = false;
  bool no_cpu_banner = false;
};

// The installer options and what the first-run install offer asks of the command line.
struct InstallerOptions {
  bool installer = false;
  bool installer_json = false;
  bool installer_plan_json = false;
  bool install_current = false;
  std::optional<std::string> install_version;
  bool yes = false;
  bool dry_run = false;
  // No subcommand, prompt, message or agent arguments.
  bool bare = false;
  // The command line as given, the program first.
  std::vector<std::string> raw_args;
};

LaunchOptions launch_options(const args::Args& a);
InstallerOptions installer_options(const args::Args& a);

}  // namespace dorv::launch_options
