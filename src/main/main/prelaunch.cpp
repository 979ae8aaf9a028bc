#include "main/main/prelaunch.hpp"

#include <unistd.h>

#include <cstdio>

#include "agents/command/mcp_config.hpp"
#include "agents/computer_use/command.hpp"
#include "cli/cli/commands.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "core/codex_auth/credentials.hpp"
#include "core/codex_auth/import_offer.hpp"
#include "core/selector/picker.hpp"
#include "entry/multicall/multicall.hpp"
#include "gc/gc/usage_state.hpp"
#include "hooks/hook_health/repairs.hpp"
#include "route/codex_credentials/credentials.hpp"
#include "settings/harness_install/install.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::main {

using cli::CommandId;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;

namespace {
bool is(const args::Args& a, CommandId id) {
  return a.command && a.command->id == id;
}
}  // namespace

common::Result<bool, int> persist_fix_hooks_preference(const args::Args& a,
                                                       const LaunchChoice& choice) {
  if (a.no_fix_hooks) {
    if (a.dry_run) {
      std::fputs("[dorv] dry-run: would disable automatic hook-health repairs globally\n", stdout);
    } else if (auto r = settings::set_hook_health_auto_fix(false); !r) {
      common::log::error("failed to persist --no-fix-hooks: {}", r.error().message());
      return std::unexpected(1);
    } else {
      common::log::plain(
          "disabled automatic hook-health repairs globally; run `dorv --fix-hooks` to re-enable");
    }
    return false;
  }
  bool enabled = true;
  if (auto r = settings::hook_health_auto_fix_hooks()) {
    enabled = *r;
  } else {
    common::log::warning("failed to load hook-health settings: {}; using default",
                         r.error().message());
  }
  if (a.fix_hooks) {
    if (!a.dry_run)
      if (auto r = settings::set_hook_health_auto_fix(true); !r) {
        common::log::error("failed to persist --fix-hooks: {}", r.error().message());
        return std::unexpected(1);
      }
    return std::unexpected(hook_health::codex_trust::run_fix_hooks(
        {a.dry_run, std::string(harness_install::bare_executable_name(choice.harness()))}));
  }
  return enabled;
}

bool wants_prompt_interactive(const args::Args& a, HarnessKind harness) {
  if (a.prompt) return true;
  if (is(a, CommandId::Loop)) return true;
  if ((is(a, CommandId::Up) || is(a, CommandId::Rebase) || is(a, CommandId::Fix)) &&
      harness != HarnessKind::Codex)
    return true;
  if (is(a, CommandId::Do) &&
      (harness == HarnessKind::DeepSeek || harness == HarnessKind::OpenCode))
    if (const auto* f = a.command->inline_as<cli::DoFields>(); f && f->target) return true;
  if ((!a.command || is(a, CommandId::ComputerUsage)) && harness == HarnessKind::Antigravity) {
    // Antigravity's prompt forms: `-p`/`--print` or a positional prompt among its arguments.
    for (const auto& w : a.backend_args)
      if (w == "-p" || w == "--print" || w.rfind("--print=", 0) == 0) return true;
  }
  return false;
}

bool may_prompt_for_key(const args::Args& a, HarnessKind harness, bool stdin_tty, bool stderr_tty) {
  if (!stdin_tty || !stderr_tty) return false;
  if (is(a, CommandId::Loop)) {
    const auto* loop = a.command->matches.raw("repeat");
    if (loop && !loop->values.empty()) return false;
  }
  if (wants_prompt_interactive(a, harness) || a.detach || a.detachable) return false;
  return true;
}

namespace {

// The Codex CLI's login offered in place of dorv's own (none, or one whose refresh token was
// rejected): taken over without asking with `codex.import_cli_login` "always" and no own login,
// else asked for with the picker where the user can answer. The import happens under the
// credential lock and only while dorv's own login is still what the decision saw. The status
// after an import, or the one given.
codex_credentials::BridgeCredentialStatus import_codex_cli_login(
    codex_credentials::BridgeCredentialStatus status, const PrepareIo& io) {
  auto home = common::home_dir();
  if (!home) return status;
  auto choice = settings::codex_import_cli_login(*home);
  if (!choice || *choice == settings::CodexLoginImport::Never) return status;
  auto cli = codex_credentials::read_codex_cli_login();
  if (!cli) return status;
  auto own = codex_auth::read_credentials(*home);
  if (!own) return status;
  const bool silent = !*own && *choice == settings::CodexLoginImport::Always;
  if (!silent) {
    if (!io.stdin_tty || !::isatty(STDOUT_FILENO)) return status;
    const auto which = codex_auth::import_case(*own, *cli);
    const std::string label = cli->email ? *cli->email
                              : which == codex_auth::ImportCase::Import
                                  ? std::string("your Codex CLI account")
                                  : std::string("an unknown Codex CLI user");
    const auto picker = codex_auth::prompt_import_codex_login(label, cli->account_id, which);
    selector::ChoicePromptSpec spec;
    spec.title = picker.question + "\n" + picker.note + "\n" + picker.key_hint;
    for (const auto& c : picker.choices) spec.options.push_back(c.label + " (" + c.detail + ")");
    auto answer = selector::prompt_choice(io.in_fd, STDOUT_FILENO, spec);
    if (!answer || !*answer || **answer == 1) return status;  // failed, cancelled, Not now, Esc
    if (**answer == 2) {
      (void)settings::set_codex_import_cli_login(*home, false);
      return status;
    }
  }
  auto imported = codex_auth::import_login(*home, *own, *cli);
  if (!imported || !*imported) return status;
  return codex_credentials::probe_bridge_credential();
}

}  // namespace

std::optional<int> start_provider_bridge(const args::Args& a, const LaunchChoice& choice,
                                         const PrepareIo& io) {
  if (choice.harness() == HarnessKind::Antigravity || a.dry_run) return std::nullopt;
  // Only a Codex-provider launch under the Claude harness needs a bridge credential: dorv's own
  // subscription login, else a permitted OPENAI_API_KEY.
  if (choice.provider() == ModelProvider::Codex && choice.harness() == HarnessKind::Claude &&
      !choice.unified()) {
    using codex_credentials::BridgeCredentialStatus;
    auto status = codex_credentials::probe_bridge_credential();
    if (status == BridgeCredentialStatus::NotConfigured ||
        status == BridgeCredentialStatus::RefreshRejected)
      status = import_codex_cli_login(status, io);
    if (status != BridgeCredentialStatus::Usable) {
      const std::string refusal = codex_credentials::launch_refusal_message(status);
      record_launch_failure(refusal);
      std::fprintf(stderr, "%s\n", refusal.c_str());
      return 2;
    }
  }
  return std::nullopt;
}

bool computer_use_enabled(const args::Args& a, const LaunchChoice& choice, bool offered) {
  switch (choice.harness()) {
    case HarnessKind::Codex:
      return a.computer_use && !a.no_computer_use;
    case HarnessKind::Claude:
      break;
    default:
      return false;
  }
  if (a.no_computer_use) return false;
  const bool direct_claude = !choice.unified() && choice.provider() == ModelProvider::Claude;
  if (direct_claude && offered) {
    if (a.prompt && (is(a, CommandId::Loop) || is(a, CommandId::Grind))) return true;
    if (!a.prompt && (!a.command || (!is(a, CommandId::Up) && !is(a, CommandId::Rebase) &&
                                     !is(a, CommandId::Fix))))
      return true;
  }
  return a.computer_use;
}

void prepare_computer_use(args::Args& a, const LaunchChoice& choice) {
  bool offered = false;
  if (auto home = common::home_dir())
    offered = settings::computer_use_offered(*home).value_or(false);
  if (!computer_use_enabled(a, choice, offered)) {
    // The command builder would otherwise add it for a plain Claude session on its own.
    if (choice.harness() == HarnessKind::Claude) a.no_computer_use = true;
    return;
  }
  if (a.dry_run) return;
  if (auto reason = computer_use::session_unavailable_reason()) {
    std::fprintf(stderr, "%s\n", computer_use::session_unavailable_message(*reason).c_str());
    a.no_computer_use = true;
  }
}

namespace {
std::string_view display_name(HarnessKind h) {
  switch (h) {
    case HarnessKind::Claude:
      return "Claude";
    case HarnessKind::Codex:
      return "Codex";
    case HarnessKind::DeepSeek:
      return "DeepSeek";
    case HarnessKind::OpenCode:
      return "OpenCode";
    case HarnessKind::Antigravity:
      return "Antigravity";
  }
  return "Claude";
}
}  // namespace

std::optional<std::string> harness_override_notice(const LaunchChoice& choice) {
  if (choice.choice.harness_source != launch_plan::SettingSource::GlobalSetting ||
      choice.harness() == HarnessKind::Claude)
    return std::nullopt;
  return "Harness override: " + std::string(display_name(choice.harness())) + " (global setting)";
}

std::optional<std::string> plan_mode_notice(const args::Args& a, const LaunchChoice& choice) {
  if (choice.harness() != HarnessKind::Claude || choice.unified() || a.allow_plan_mode)
    return std::nullopt;
  if (choice.provider() != ModelProvider::Codex && choice.provider() != ModelProvider::DeepSeek)
    return std::nullopt;
  return std::string(
      "Plan mode disabled on the non-Claude bridge (the model can otherwise enter it unprompted). "
      "Override with --allow-plan-mode");
}

void print_startup_notices(const args::Args& a, const LaunchChoice& choice, bool stderr_tty) {
  if (!stderr_tty) return;
  const HarnessKind h = choice.harness();
  const bool codex_direct = choice.provider() == ModelProvider::Codex && !choice.unified();
  if ((h == HarnessKind::Claude && !codex_direct) || h == HarnessKind::Antigravity)
    if (auto dir = command::mcp_config::current_exe_dir())
      if (auto note = command::mcp_config::note_mcp_not_connected(dir))
        common::log::note("{}", *note);
  using common::log::Level;
  if (auto n = harness_override_notice(choice))
    common::log::write_colored(kGreen, Level::plain, *n);
  if (auto n = plan_mode_notice(a, choice)) common::log::write_colored(kGreen, Level::plain, *n);
  // The verdicts the daemon left beside the folders; the launch never measures them itself.
  for (const auto& w : gc::usage_state::size_warnings())
    common::log::write_prefixed("", Level::plain, w);
}

}  // namespace dorv::main
