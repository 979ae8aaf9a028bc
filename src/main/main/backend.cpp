/*
 * Takes a parsed command line and a settled harness choice to a launch assembly, or prints why it
 * cannot and returns an exit code. The steps run in order: find the executable, check its version
 * where the route needs it, settle the setup scope, load the personality context and the Codex
 * overrides, build the plan. The loaded values are written into the argument record, which the
 * plan builder then receives, so they must come before it. Trouble with the scope prompt, the
 * global setup or the Codex settings is logged and the launch goes on.
 */
#include "main/main/backend.hpp"

#include <cstdio>

#include "common/log.hpp"

#include "cli/cli/commands.hpp"
#include "main/main/dry_run.hpp"
#include "settings/config/command.hpp"
#include "settings/harness_install/install.hpp"
#include "settings/preference/choice.hpp"
#include "settings/preference/launch.hpp"
#include "settings/settings/accessors.hpp"
#include "settings/settings/document.hpp"

namespace dorv::main {

using launch_plan::HarnessChoice;
using launch_plan::HarnessKind;
using launch_plan::LaunchPlan;
using launch_plan::ModelProvider;

namespace {

// The text goes through `%s`, so a percent sign in an error message is printed and not read as a
// format.
void eprint(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// `harness_given` follows from the option being present, not from the name lookup, so a harness
// word that names no known choice still counts as given.
preference::LaunchChoices scope_choices(const args::Args& a) {
  preference::LaunchChoices c;
  c.claude = a.claude;
  c.codex = a.codex;
  c.antigravity = a.antigravity;
  c.deepseek = a.deepseek;
  c.kimi = a.kimi;
  c.openrouter = a.openrouter;
  c.provider_option = a.provider.has_value();
  if (a.harness) {
    c.harness_given = true;
    c.harness_option = launch_plan::enum_from_name<HarnessChoice>(*a.harness);
  }
  c.dry_run = a.dry_run;
  c.prompt = a.prompt.has_value();
  c.message = a.message.has_value();
  c.continue_session = a.continue_session;
  c.resume = a.resume.has_value();
  c.subcommand = a.command.has_value();
  c.backend_args = a.backend_args;
  return c;
}

// Gives `ask` for a dry run, for settings that cannot be read and for a scope never set. A dry run
// returns before the settings are touched, and a read failure is noted only under verbose.
preference::SetupScope stored_scope(const args::Args& a, HarnessKind harness) {
  if (a.dry_run) return preference::SetupScope::ask;
  auto s = settings::launch_setup_scope_for_agent(harness);
  if (!s) {
    if (a.verbose) common::log::note("could not read dorv settings: {}", s.error().message());
    return preference::SetupScope::ask;
  }
  switch (*s) {
    case settings::LaunchSetupScope::session_only:
      return preference::SetupScope::session_only;
    case settings::LaunchSetupScope::global:
      return preference::SetupScope::global;
    case settings::LaunchSetupScope::unset:
      break;
  }
  return preference::SetupScope::ask;
}

// The launch-setup scope: session-only, or the global set-up (asked for when the command line
// changes the saved choice). Returns an exit code when the prompt was interrupted.
std::optional<int> settle_setup_scope(const args::Args& a, const LaunchChoice& choice,
                                      const PrepareIo& io) {
  const auto c = scope_choices(a);
  // The question needs a terminal on both sides: with either stdin or stderr redirected, the
  // launch counts as not promptable.
  const bool promptable = io.stdin_tty && io.stderr_tty;
  auto scope = preference::decide_setup_scope(
      c, promptable, stored_scope(a, choice.harness()), choice.command_line_provider,
      choice.saved_provider, choice.choice.requested_harness, choice.saved_harness);
  // Past this block the scope is no longer `ask`: an unreadable answer or any answer other than
  // global becomes session-only, and an interrupt leaves the function.
  if (scope == preference::SetupScope::ask) {
    auto prompt = preference::launch_scope_prompt();
    auto answer = preference::prompt_launch_preference(io.in_fd, io.out_fd, prompt);
    if (!answer && answer.error().interrupted()) {
      common::log::plain("launch setup cancelled");
      // 130 is the shell convention for a program ended by Ctrl+C: 128 plus signal number 2.
      return 130;
    }
    if (!answer) {
      common::log::note("could not read launch setup scope ({}); using session-only",
                        answer.error().message());
      scope = preference::SetupScope::session_only;
    } else if (*answer == preference::kScopeGlobal) {
      scope = preference::SetupScope::global;
      // The preference is saved only when the command line named a provider or harness. Otherwise
      // the global answer holds for this launch and no choice is written.
      const bool named = choice.command_line_provider || a.harness || a.antigravity;
      if (!a.dry_run && named)
        if (auto r = settings::save_global_setup_preference(
                choice.command_line_provider,
                a.harness || a.antigravity ? choice.choice.requested_harness : std::nullopt,
                settings::ScopeRequest::set_global);
            !r)
          common::log::note("could not save global setup preference: {}", r.error().message());
    } else {
      scope = preference::SetupScope::session_only;
    }
  }
  if (scope == preference::SetupScope::global)
    if (auto r = preference::run_global_setup(true, choice.harness(), a.verbose, 2); !r)
      common::log::note("global setup failed: {}", r.error().message());
  if (a.verbose)
    common::log::plain("setup scope: {}",
                       scope == preference::SetupScope::global ? "global" : "session-only");
  return std::nullopt;
}

}  // namespace

common::Result<command::builder::LaunchAssembly, int> resolve_backend(args::Args& a,
                                                                      const LaunchChoice& choice,
                                                                      const PrepareIo& io) {
  const HarnessKind harness = choice.harness();
  if (a.verbose) common::log::plain("backend: resolving executable");
  auto exe =
      harness_install::ensure_backend_installed(harness, a.dry_run, io.stdin_tty && io.stderr_tty);
  if (!exe) {
    eprint(exe.error().message());
    return std::unexpected(1);
  }
  if (a.verbose) common::log::plain("backend: executable resolved");
  // `feature` stays empty on routes without a version demand, and then no probe runs. Unified is
  // tested first, so a unified choice whose provider is Codex is probed under the unified label.
  if (!a.dry_run && harness == HarnessKind::Claude) {
    std::optional<std::string_view> feature;
    if (choice.unified())
      feature = "unified routing";
    else if (choice.provider() == ModelProvider::Codex)
      feature = "Codex-through-Claude model discovery";
    if (feature)
      if (auto v = harness_install::probe_harness_version(*exe, *feature); !v) {
        eprint(v.error().message());
        return std::unexpected(2);
      }
  }
  // Comes after the executable and version checks, so a launch they refuse neither asks a question
  // nor runs the global setup.
  if (auto code = settle_setup_scope(a, choice, io)) return std::unexpected(*code);
  if (auto r = config::launch_personality_context(harness)) {
    a.personality_context = std::move(*r);
  } else {
    common::log::plain("optional context: {}", r.error().message());
    return std::unexpected(2);
  }
  // A Codex settings failure falls back to the defaults with a warning, unlike the personality
  // context above, whose failure ends the launch with 2.
  if (harness == HarnessKind::Codex) {
    if (auto o = settings::codex_config_overrides(!a.dry_run)) {
      a.codex_config_overrides = std::move(*o);
    } else {
      common::log::warning(
          "failed to load Codex settings: {}; using default Codex config overrides",
          o.error().message());
      a.codex_config_overrides = settings::default_codex_config_overrides();
    }
  }
  auto assembly = build_launch_plan_for(a, choice, *exe);
  if (!assembly) return std::unexpected(assembly.error());
  const LaunchPlan* plan = &assembly->plan;
  if (a.verbose)
    common::log::plain("plan: backend={} mode={} iterations={} stream_json={}",
                       launch_plan::harness_backend_name(harness),
                       launch_plan::enum_name(plan->launch_mode),
                       static_cast<unsigned>(plan->iterations), plan->stream_json_progress);
  // The list is parsed only to check it; the plan keeps the text. The check precedes the unified
  // test, so a malformed list refuses a direct launch too, while a well-formed one there only
  // warns.
  if (plan->failover) {
    if (auto f = preference::parse_failover_list(*plan->failover, plan->failover_allow_metered);
        !f) {
      common::log::plain("--failover: {}", f.error().message());
      return std::unexpected(2);
    }
    if (!choice.unified())
      common::log::warning(
          "--failover only applies to `--unified`; a direct launch has no gateway to fail over "
          "inside");
  }
  return assembly;
}

}  // namespace dorv::main
