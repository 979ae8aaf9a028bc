#include "main/main/launch_prep.hpp"
#include "main/main/launch_request.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/core.h>

#include "agents/opencode_harness.hpp"
#include "cli/cli/commands.hpp"
#include "common/ascii.hpp"
#include "common/log.hpp"
#include "core/main/home.hpp"
#include "main/main/session_continue.hpp"
#include "route/harness_picker/harness_picker.hpp"
#include "route/launch_target/launch_target.hpp"
#include "route/openrouter_catalog/catalog.hpp"
#include "route/openrouter_catalog/notes.hpp"
#include "route/openrouter_catalog/requested.hpp"
#include "route/provider_catalog/selection.hpp"
#include "route/route_plan/plan.hpp"
#include "settings/harness_install/install.hpp"
#include "settings/settings/accessors.hpp"
#include "settings/settings/edits.hpp"

namespace dorv::main {

using cli::CommandId;
using launch_plan::HarnessChoice;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;
using launch_plan::RoutingMode;
using launch_plan::SettingSource;

namespace {

std::mutex g_slots;
std::optional<std::string> g_failure, g_notice;

bool is(const args::Args& a, CommandId id) {
  return a.command && a.command->id == id;
}

void eprint(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// An error message, exit code 2.
std::unexpected<int> refuse(std::string_view text) {
  common::log::error("{}", text);
  return std::unexpected(2);
}
// The refusals printed as they stand.
std::unexpected<int> refuse_plain(std::string_view text, int code = 2) {
  eprint(text);
  return std::unexpected(code);
}

bool resume_without_session(const args::Args& a) {
  return a.resume && !a.resume->has_value();
}

bool claude_or_antigravity(HarnessKind h) {
  return h == HarnessKind::Claude || h == HarnessKind::Antigravity;
}

std::optional<HarnessChoice> harness_option(const args::Args& a) {
  if (!a.harness) return std::nullopt;
  std::string h = common::ascii::lower(*a.harness);
  if (h == "agy") h = "antigravity";
  if (h == "dsh") h = "deepseek";
  return launch_plan::enum_from_name<HarnessChoice>(h);
}

// HarnessChoice is "default" followed by the harnesses in HarnessKind's order.
HarnessChoice choice_of(HarnessKind k) {
  return static_cast<HarnessChoice>(static_cast<int>(k) + 1);
}

std::optional<HarnessKind> kind_of(std::optional<HarnessChoice> c) {
  if (!c || *c == HarnessChoice::Default) return std::nullopt;
  return static_cast<HarnessKind>(static_cast<int>(*c) - 1);
}

bool saved_harness_is_other(std::optional<HarnessChoice> h) {
  return h && (*h == HarnessChoice::Codex || *h == HarnessChoice::DeepSeek ||
               *h == HarnessChoice::OpenCode || *h == HarnessChoice::Antigravity);
}

// The first DeepSeek-harness option given, spelled as the refusal names it.
std::optional<std::string_view> deepseek_refused_option(const args::Args& a,
                                                        ModelProvider provider) {
  if (a.message) return "--message";
  if (a.continue_session) return "--continue";
  if (a.resume) return "--resume";
  if (a.model && provider != ModelProvider::OpenRouter) return "--model";
  if (a.effort) return "--effort";
  if (a.context_window) return "--context-window";
  if (a.safe) return "--safe";
  if (a.unattended) return "--unattended";
  if (a.allow_plan_mode) return "--allow-plan-mode";
  return std::nullopt;
}

}  // namespace

PrepareIo PrepareIo::current() {
  return {::isatty(0) == 1, ::isatty(2) == 1, 0, 2};
}

std::optional<ModelProvider> command_line_provider(const args::Args& a) {
  if (a.deepseek) return ModelProvider::DeepSeek;
  if (a.kimi) return ModelProvider::Kimi;
  if (a.openrouter) return ModelProvider::OpenRouter;
  if (a.codex) return ModelProvider::Codex;
  if (a.claude) return ModelProvider::Claude;
  if (a.provider) return provider_auth::parse_provider_word(*a.provider);
  return std::nullopt;
}

std::vector<HarnessKind> installed_harnesses() {
  std::vector<HarnessKind> out;
  for (auto k : {HarnessKind::Claude, HarnessKind::Codex, HarnessKind::DeepSeek,
                 HarnessKind::OpenCode, HarnessKind::Antigravity})
    if (harness_install::check_harness_installed(k)) out.push_back(k);
  return out;
}

void record_launch_failure(std::string text) {
  std::lock_guard lock(g_slots);
  g_failure = std::move(text);
}
void record_launch_notice(std::string text) {
  std::lock_guard lock(g_slots);
  g_notice = std::move(text);
}
std::optional<std::string> launch_failure_text() {
  std::lock_guard lock(g_slots);
  return g_failure;
}
std::optional<std::string> launch_notice_text() {
  std::lock_guard lock(g_slots);
  return g_notice;
}

std::optional<std::string> subcommand_launch_requirement(const args::Args& a,
                                                         const LaunchChoice& c) {
  const HarnessKind h = c.harness();
  if (is(a, CommandId::Do) && a.do_meta) {
    if (!claude_or_antigravity(h))
      return "meta-issue `dorv do` requires the Claude or Antigravity harness; use `--harness "
             "claude` or `--harness agy`";
    if (a.subprocess || a.detach || a.detachable)
      return "meta-issue `dorv do` requires a foreground interactive PTY; remove `--subprocess`, "
             "`--detach` or `--detachable`";
    return std::nullopt;
  }
  if (is(a, CommandId::Grind)) {
    const auto* f = a.command->inline_as<cli::UrlFields>();
    if (f && f->url == std::optional<std::string>("reconcile")) return std::nullopt;
    if (!claude_or_antigravity(h))
      return c.choice.harness_source != SettingSource::Cli
                 ? "`dorv grind` requires the Claude or Antigravity harness, but the resolved "
                   "harness is not supported; use `--harness claude` or `--harness agy`"
                 : "`dorv grind` requires the Claude or Antigravity harness; use `--harness "
                   "claude` or `--harness agy`";
    if (a.subprocess) return "`dorv grind` requires an interactive PTY; remove `--subprocess`";
    if (a.detach || a.detachable)
      return "`dorv grind` requires a foreground interactive PTY; remove `--detach` or "
             "`--detachable`";
  }
  return std::nullopt;
}

namespace {

// What the preparation settles step by step, in the order of the steps below.
struct Preparation {
  args::Args& a;
  const PrepareIo& io;
  LaunchChoice out;
  launch_plan::RouteRequest route = route_request(a);
  std::optional<ModelProvider> cli_provider;
  std::optional<HarnessChoice> harness_opt;
  settings::ProviderSettings saved;
  std::optional<std::string> prefs_error;  // the launch preferences could not be read
  bool fallback = false;                   // the credential fallback chose the harness
  std::optional<HarnessKind> picked;       // the harness picker's answer
  bool openrouter = false;
};
using Step = common::Result<void, int>;

// The provider environment (DORV_PROVIDER and the metered policy).
Step read_provider_policy(Preparation& x) {
  auto policy = provider_auth::resolve_provider_policy();
  if (!policy) return refuse(policy.error().message());
  x.out.policy = *policy;
  if (policy->note) common::log::note("{}", *policy->note);
  if (x.a.verbose && policy->subscription_defaulted())
    common::log::plain(
        "provider: DORV_SUBSCRIPTION_PROVIDER unset; defaulting to the Claude subscription");
  return {};
}

// The command line against DORV_PROVIDER.
Step check_command_line_provider(Preparation& x) {
  const auto& a = x.a;
  const auto& policy = x.out.policy;
  x.cli_provider = command_line_provider(a);
  x.out.command_line_provider = x.cli_provider;
  x.harness_opt = harness_option(a);
  std::optional<ModelProvider> found = x.cli_provider;
  if (!found && !a.antigravity && x.harness_opt != HarnessChoice::Antigravity && a.model)
    found = provider_catalog::provider_for_model(*a.model);
  if (policy.selected_provider && found && *found != *policy.selected_provider)
    return refuse(provider_auth::MeteredPolicyError(
                      provider_auth::MeteredPolicyError::Kind::CommandLineContradiction,
                      std::string(launch_plan::enum_name(*found)),
                      std::string(launch_plan::enum_name(*policy.selected_provider)))
                      .message());
  return {};
}

// The launch preferences; unreadable ones leave the defaults.
void load_launch_preferences(Preparation& x) {
  if (auto s = settings::provider_settings()) {
    x.saved = std::move(*s);
  } else {
    x.prefs_error = s.error().message();
    common::log::warning("failed to load launch preferences: {}; using defaults", *x.prefs_error);
  }
  x.out.saved_provider = x.saved.preferred_provider;
  x.out.saved_harness = x.saved.preferred_harness;
}

// The continuation of an earlier Claude session: `-c`, `-c N` or `--last` on a plain launch.
Step continue_session(Preparation& x) {
  auto& a = x.a;
  const auto& harness_opt = x.harness_opt;
  const bool harness_allows_picker =
      !harness_opt || harness_opt == HarnessChoice::Default || harness_opt == HarnessChoice::Claude;
  if ((a.continue_session || a.last) && !a.dry_run && !a.prompt && !a.message && !a.resume &&
      (!a.command || is(a, CommandId::ComputerUsage)) && !a.codex && !a.antigravity &&
      harness_allows_picker &&
      (a.harness || a.claude || !saved_harness_is_other(x.saved.preferred_harness)))
    if (auto code = continue_earlier_session(a, x.io.stdin_tty && ::isatty(STDOUT_FILENO) == 1,
                                             x.out.recovery_file))
      return std::unexpected(*code);
  return {};
}

// The credential fallback: with no saved choice, the credentials found may choose DeepSeek.
void detect_credential_fallback(Preparation& x) {
  const auto& saved = x.saved;
  if (!x.prefs_error && provider_auth::can_auto_select_harness(x.route, saved.preferred_harness) &&
      !saved.preferred_provider && !saved_harness_is_other(saved.preferred_harness)) {
    const auto scan = provider_auth::detect_harness_credentials();
    x.fallback = provider_auth::should_auto_select_harness(x.route, saved.preferred_harness, scan);
  }
}

// The harness picker of a bare launch: the one installed harness, or the user's pick of several.
Step pick_harness(Preparation& x) {
  const auto& a = x.a;
  const auto& io = x.io;
  const auto& saved = x.saved;
  auto& picked = x.picked;
  if (x.fallback ||
      !provider_auth::is_bare_launch(x.route, io.stdin_tty, io.stderr_tty, saved.preferred_harness) ||
      !(!saved.preferred_provider || *saved.preferred_provider == ModelProvider::Claude ||
        *saved.preferred_provider == ModelProvider::Codex ||
        *saved.preferred_provider == ModelProvider::DeepSeek))
    return {};
  const auto installed = installed_harnesses();
  std::optional<HarnessKind> def;
  if (auto last = settings::launcher_last_harness()) {
    def = *last;
  } else if (a.verbose) {
    common::log::note("could not read last harness choice: {}", last.error().message());
  }
  if (!def) def = kind_of(saved.preferred_harness);
  const auto pick = provider_auth::pick_detected_harness(installed, def);
  using Count = provider_auth::DetectedPick::Count;
  if (pick.count == Count::One) picked = pick.harness;
  if (pick.count == Count::Several) {
    auto r = harness_picker::pick_harness(io.in_fd, io.out_fd, installed, pick.harness);
    if (!r) {
      common::log::plain("harness selection failed: {}", r.error().message());
      return std::unexpected(1);
    }
    if (std::holds_alternative<harness_picker::Cancelled>(*r)) {
      common::log::plain("harness selection cancelled");
      return std::unexpected(130);
    }
    picked = std::get<HarnessKind>(*r);
  }
  if (picked)
    if (auto st = settings::store_launcher_last_harness(*picked); !st)
      common::log::note("could not remember harness choice: {}", st.error().message());
  return {};
}

// Antigravity against another --harness.
Step refuse_antigravity_with_other_harness(const Preparation& x) {
  if (x.a.antigravity && x.a.harness && x.harness_opt != HarnessChoice::Antigravity)
    return refuse_plain(
        "Antigravity CLI: --antigravity cannot be combined with a different --harness");
  return {};
}

// The target's inputs, then the target: route, provider and harness with their sources, and the
// saved entry of the provider the launch ended up on.
Step resolve_target(Preparation& x) {
  const auto& a = x.a;
  const auto& policy = x.out.policy;
  const auto& saved = x.saved;
  const auto& picked = x.picked;
  std::optional<ModelProvider> provider = x.cli_provider;
  if (!provider && !a.antigravity) {
    if (picked) {
      if (*picked == HarnessKind::Claude || *picked == HarnessKind::OpenCode)
        provider = ModelProvider::Claude;
      else if (*picked == HarnessKind::Codex)
        provider = ModelProvider::Codex;
      else if (*picked == HarnessKind::DeepSeek)
        provider = ModelProvider::DeepSeek;
    } else if (policy.selected_provider) {
      provider = policy.selected_provider;
    } else if (x.fallback) {
      provider = ModelProvider::DeepSeek;
    }
  }
  std::optional<HarnessChoice> requested = x.harness_opt;
  if (!requested && a.antigravity) requested = HarnessChoice::Antigravity;
  if (!requested && picked) requested = choice_of(*picked);
  std::optional<ModelProvider> model_provider;
  if ((requested || saved.preferred_harness != HarnessChoice::Antigravity) && a.model)
    model_provider = provider_catalog::provider_for_model(*a.model);
  const std::optional<ModelProvider> used = provider ? provider : model_provider;
  std::optional<ModelProvider> fallback_provider = saved.preferred_provider;
  if (!fallback_provider && policy.subscription_provider &&
      *policy.subscription_provider != ModelProvider::Claude)
    fallback_provider = policy.subscription_provider;
  const bool unified = a.unified || a.mode == std::optional<std::string>("unified");
  const settings::ProviderPreference* entry = nullptr;
  auto find_entry = [&](std::optional<ModelProvider> p) -> const settings::ProviderPreference* {
    if (!p) return nullptr;
    for (const auto& e : saved.preferences)
      if (e.provider == *p) return &e;
    return nullptr;
  };
  // One provider's entry only: another provider's saved model must never reach this launch.
  if (!unified)
    entry = find_entry(used ? used : fallback_provider ? fallback_provider : ModelProvider::Claude);
  std::optional<HarnessChoice> preferred = saved.preferred_harness;
  bool preferred_from_entry = false;
  if (!requested && (x.cli_provider || model_provider) && entry && entry->harness) {
    preferred = entry->harness;
    preferred_from_entry = true;
  }

  auto target =
      launch_target::resolve_launch_target(unified, used, requested, fallback_provider, preferred);
  if (!target) return refuse_plain(target.error().message());
  auto& c = x.out.choice;
  c.unified = target->routing_mode == RoutingMode::Unified;
  c.provider = target->provider;
  c.harness = target->effective_harness;
  c.provider_source = x.fallback ? SettingSource::CredentialFallback : target->provider_source;
  c.harness_source = preferred_from_entry ? SettingSource::ProviderSetting : target->harness_source;
  c.requested_harness = target->requested_harness;
  // The model selection reads the entry of the provider the launch ended up on.
  if (!unified && (!entry || entry->provider != c.provider)) entry = find_entry(c.provider);
  if (entry)
    x.out.provider_entry =
        provider_catalog::ProviderSettings{entry->model, entry->context_window, entry->effort};
  x.openrouter = c.provider == ModelProvider::OpenRouter;
  return {};
}

// Metered billing: the banners, and failover onto metered rungs only with a metered provider.
Step show_metered_banners(const Preparation& x) {
  const auto& a = x.a;
  const auto& c = x.out.choice;
  const auto& enabled = x.out.policy.metered_providers;
  if (a.failover_allow_metered && enabled.empty())
    return refuse(provider_auth::MeteredPolicyError(
                      provider_auth::MeteredPolicyError::Kind::FailoverNeedsMetered)
                      .message());
  provider_auth::MeteredBannerInputs banner{
      c.provider,    c.unified, false, c.harness == HarnessKind::Claude, a.failover_allow_metered,
      x.cli_provider};
  if (auto text = provider_auth::metered_banners(banner, enabled); !text.empty()) {
    std::fputs(text.c_str(), stderr);
    if (text.back() == '\n') text.pop_back();
    record_launch_notice(text);
  }
  return {};
}

// OpenRouter privacy: the saved ZDR choice, which an unreadable preferences file cannot give.
Step read_openrouter_privacy(Preparation& x) {
  if (!x.openrouter) return {};
  if (x.prefs_error) {
    common::log::plain("cannot resolve saved OpenRouter privacy policy: {}", *x.prefs_error);
    return std::unexpected(2);
  }
  x.out.saved_openrouter_zdr = x.saved.openrouter_zdr;
  if (x.saved.openrouter_zdr) x.a.saved_openrouter_zdr = *x.saved.openrouter_zdr ? "on" : "off";
  return {};
}

// The options the chosen harness, provider or subcommand cannot serve.
Step refuse_unservable_options(const Preparation& x) {
  const auto& a = x.a;
  const auto& c = x.out.choice;
  const bool openrouter = x.openrouter;
  // Codex built-ins need a session to seed.
  if ((is(a, CommandId::Up) || is(a, CommandId::Rebase) || is(a, CommandId::Fix) ||
       is(a, CommandId::Do)) &&
      c.harness == HarnessKind::Codex && resume_without_session(a))
    return refuse(
        "`--resume` without a session cannot seed an interactive Codex built-in; use "
        "`--continue`, pass `--resume=<session>`, or omit `--resume`");
  // Secret redaction.
  if (a.redact_secrets && c.harness != HarnessKind::Claude)
    return refuse(
        "secret redaction requires dorv's gateway; use --unified with the Claude harness");
  // OpenCode, with the base URL it would be pointed at.
  if (c.harness == HarnessKind::OpenCode)
    if (auto r = opencode_harness::check_launch_options(opencode_request(a))) return refuse(*r);
  // OpenRouter routing requirements.
  const bool saved_zdr_on = openrouter && x.saved.openrouter_zdr.value_or(false);
  if (a.zdr || !a.provider_only.empty() || a.no_data_collection || saved_zdr_on) {
    if (!openrouter || c.harness != HarnessKind::Claude)
      return refuse(
          "OpenRouter routing requirements (--provider-only, --zdr, saved ZDR, "
          "--no-data-collection) apply only to an OpenRouter launch using the Claude harness "
          "(direct or --unified)");
    if (auto e = openrouter_catalog::check_provider_only(a.provider_only)) return refuse(*e);
  }
  // Subcommand requirements.
  if (auto r = subcommand_launch_requirement(a, x.out)) return refuse(*r);
  if (is(a, CommandId::Video)) {
    if (c.harness == HarnessKind::Codex || c.harness == HarnessKind::DeepSeek ||
        c.harness == HarnessKind::OpenCode)
      return refuse(
          "`dorv video` requires the Claude or Antigravity harness for session-only skill "
          "loading; use `--harness claude` or `--harness agy`");
    if (a.subprocess)
      return refuse("`dorv video` requires an interactive PTY; remove `--subprocess`");
  }
  // The DeepSeek harness takes its own options after --.
  if (c.harness == HarnessKind::DeepSeek)
    if (auto opt = deepseek_refused_option(a, c.provider))
      return refuse_plain(fmt::format(
          "unsupported option for DeepSeek Harness: {}; pass native dsh options after --", *opt));
  return {};
}

// The model selection of the provider's entry, the command line and the DeepSeek override.
Step select_launch_model(Preparation& x) {
  const auto& a = x.a;
  const auto& c = x.out.choice;
  auto& out = x.out;
  const bool direct = !c.unified;
  std::optional<std::string> override_model;
  if (!a.model && direct && !(out.provider_entry && out.provider_entry->model))
    override_model = route_plan::deepseek_model_override(c.provider);
  auto selection = provider_catalog::resolve_launch_model_selection(
      c.provider, a.model, a.effort, a.context_window,
      c.unified ? std::nullopt : out.provider_entry, direct, override_model);
  if (!selection) return refuse_plain(selection.error().message());
  out.selection = *selection;
  return {};
}

// The OpenRouter model notes: a free model the account cannot serve is refused.
Step note_openrouter_model(const Preparation& x) {
  if (!x.openrouter || !x.out.selection) return {};
  const auto& sel = *x.out.selection;
  const auto id = sel.wire_model ? sel.wire_model : sel.model;
  if (!id) return {};
  const auto catalog = openrouter_catalog::load_catalog();
  const auto check = openrouter_catalog::check_free_model(*id, catalog);
  if (auto refusal = openrouter_catalog::free_tier_notice(*id, check, catalog))
    return refuse(*refusal);
  if (sel.model_source)
    if (auto text = openrouter_catalog::describe_model_choice(
            *id, catalog, launch_plan::model_source_name(*sel.model_source)))
      common::log::plain("{}", *text);
  if (auto note = openrouter_catalog::free_model_note(*id)) common::log::note("{}", *note);
  return {};
}

// A new OpenRouter model given on the command line becomes the default.
void save_openrouter_default_model(const Preparation& x) {
  const auto& a = x.a;
  const auto& out = x.out;
  if (!x.openrouter || !a.model || a.dry_run || !out.selection || !out.selection->model) return;
  const std::optional<std::string> stored =
      out.provider_entry ? out.provider_entry->model : std::nullopt;
  if (auto model = settings::changed_string_value(out.choice.provider, true, false,
                                                  out.selection->model, stored)) {
    auto saved_model = settings::save_openrouter_default_model(*model);
    if (saved_model)
      common::log::plain("saved OpenRouter model {} as the default", *model);
    else
      common::log::warning("could not save the OpenRouter model: {}",
                           saved_model.error().message());
  }
}

// The model allow-list; a unified route reaches Codex and DeepSeek models through gateway
// discovery only.
Step check_allowed_models(Preparation& x) {
  auto& out = x.out;
  out.allowed_models = openrouter_catalog::collect_requested_models(x.a.model, x.a.allow_model, out.selection);
  if (out.selection) {
    const auto& s = *out.selection;
    if (auto e = provider_catalog::check_allowed_model(out.allowed_models,
                                                       s.wire_model ? s.wire_model : s.model))
      return refuse(*e);
  }
  if (out.choice.unified && out.selection)
    if (auto e = provider_catalog::check_unified_discovery(*out.selection)) return refuse_plain(*e);
  return {};
}

}  // namespace

common::Result<LaunchChoice, int> prepare_launch(args::Args& a, const PrepareIo& io) {
  Preparation x{a, io, {}};
  DORV_TRY(read_provider_policy(x));
  DORV_TRY(check_command_line_provider(x));
  load_launch_preferences(x);
  DORV_TRY(continue_session(x));
  detect_credential_fallback(x);
  DORV_TRY(pick_harness(x));
  DORV_TRY(refuse_antigravity_with_other_harness(x));
  DORV_TRY(resolve_target(x));
  // Antigravity runs none of the remaining checks.
  if (x.out.choice.harness == HarnessKind::Antigravity) return std::move(x.out);
  DORV_TRY(show_metered_banners(x));
  DORV_TRY(read_openrouter_privacy(x));
  DORV_TRY(refuse_unservable_options(x));
  DORV_TRY(select_launch_model(x));
  DORV_TRY(note_openrouter_model(x));
  save_openrouter_default_model(x);
  DORV_TRY(check_allowed_models(x));
  return std::move(x.out);
}

}  // namespace dorv::main
