#pragma once
// The root option record of the command line and its parse entries.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli/commands.hpp"
#include "cli/cli/engine.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::args {

// A text whose bytes are overwritten with zeros when it is replaced or dropped, so an API key taken
// from the command line does not linger in freed memory.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }
  void assign(std::string s) {
    wipe();
    s_ = std::move(s);
  }
  const std::string& view() const { return s_; }
  bool empty() const { return s_.empty(); }

 private:
  void wipe();
  std::string s_;
};

// Enumerated option values are held as their canonical word ("auto", "deepseek", ...).
struct Args {
  bool web_term = false;
  bool kitty_term = false;
  std::optional<std::string> shell;         // LaunchShell
  std::optional<std::string> set_web_term;  // WebTermToggle
  std::optional<std::string> prompt;
  std::optional<std::string> message;
  bool continue_session = false;
  // Absent; present without a value (the picker); present with a session.
  std::optional<std::optional<std::string>> resume;
  bool last = false;
  std::string resume_mode = "auto";  // ResumeMode
  bool claude = false;
  bool codex = false;
  bool antigravity = false;
  bool deepseek = false;
  bool kimi = false;
  bool openrouter = false;
  std::optional<std::string> provider;  // LaunchProvider
  bool unified = false;
  std::optional<std::string> mode;
  std::optional<std::string> failover;
  bool failover_allow_metered = false;
  std::optional<std::string> harness;  // HarnessChoice
  bool subprocess = false;
  bool pty = false;
  std::string graphics = "auto";  // GraphicsMode
  std::optional<std::filesystem::path> graphics_image;
  bool demo_gfx_sixel = false;
  std::optional<std::string> model;
  std::vector<std::string> allow_model;
  std::vector<std::string> provider_only;
  bool zdr = false;
  std::optional<std::string> set_openrouter_zdr;  // ZdrToggle
  bool no_data_collection = false;
  bool redact_secrets = false;
  bool no_redact_secrets = false;
  std::optional<std::string> effort;
  std::optional<std::string> context_window;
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
  bool dry_run = false;
  bool detach = false;
  bool detachable = false;
  std::optional<std::string> session_name;
  std::optional<std::filesystem::path> transcript;
  std::optional<std::string> backlog_size;
  bool verbose = false;
  bool no_dnd = false;
  bool clean_worktrees = false;
  bool fix_hooks = false;
  bool no_fix_hooks = false;
  std::string stale_after = "1d";
  bool yes = false;
  bool installer = false;
  bool installer_json = false;
  bool installer_app = false;
  bool installer_plan_json = false;
  bool install_current = false;
  std::optional<std::string> install_version;
  bool no_modify_path = false;
  bool force = false;
  bool experimental_daemon_centralized = false;
  std::optional<std::filesystem::path> daemon_state_dir;
  std::optional<std::string> daemon_mode;
  bool no_daemon = false;
  bool keep_orphans = false;
  bool quiet_orphans = false;
  bool explain_orphans = false;
  bool no_cpu_banner = false;
  std::optional<cli::Commands> command;
  std::vector<std::string> backend_args;
  // Filled after parsing.
  std::optional<std::uint64_t> continue_index;
  std::optional<SecretText> api_key;
  std::vector<std::string> raw_args;
  std::optional<std::string> saved_openrouter_zdr;
  std::optional<std::string> model_selection;
  std::optional<std::string> do_prompt;
  bool do_meta = false;
  std::vector<std::string> codex_config_overrides;
  std::optional<std::string> compacted_goal;
  std::optional<std::string> personality_context;
  // A model selection the launch path fixed beforehand; the command assembly uses it instead of
  // resolving one.
  std::optional<launch_plan::ResolvedModelSelection> preset_selection;

  Args() = default;
  Args(Args&&) = default;
  Args& operator=(Args&&) = default;
};

// Adds the root option set, the subcommands and BACKEND_ARGS to a command named `dorv`.
cli::Command& augment_args(cli::Command& cmd);
// A new command named `dorv` with the root option set.
// The root command's name, shown in its usage and version lines.
inline constexpr std::string_view kRootCommandName = "dorv";
cli::Command root_command();
// Fills Args from the root matches.
cli::Result<Args> from_arg_matches(cli::ArgMatches& m);
// Parse without the pre-scan; errors (help and version included) come back as values.
cli::Result<Args> try_parse_from(const std::vector<std::string>& words);
// Renders an error against a freshly built root command (usage line, program name).
cli::Error format_error(cli::Error e, const std::string& program_path = {});

// Services other modules name: the rendered message as plain text, the parser's own rendering of
// an error against a command, and the subcommand list of the root.
inline std::string error_text(const cli::Error& e) {
  return e.render();
}
inline cli::Error render_error(cli::Error e, const cli::Command& cmd) {
  e.with_command(cmd);
  return e;
}
inline cli::Command& augment_subcommands(cli::Command& cmd) {
  return cli::attach_subcommands(cmd);
}
// Parses the words of a command line (program path first) without the pre-scan.
inline cli::Result<Args> parse_root_command(const std::vector<std::string>& words) {
  return try_parse_from(words);
}

}  // namespace dorv::args
