#include "settings/preference/launch.hpp"

#include <fmt/core.h>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "core/provider_catalog.hpp"
#include "core/state_paths.hpp"
#include "entry/skills/skills.hpp"
#include "settings/codex_cmd_scan.hpp"
#include "settings/settings/file.hpp"

namespace dorv::preference {

std::string FailoverError::message() const {
  if (kind == Kind::EmptyRung) return "a failover rung cannot be empty";
  return fmt::format("`{}` resolves to {}, which the unified gateway does not route yet", spec,
                     target);
}

common::Result<FailoverPlan, FailoverError> parse_failover_list(std::string_view text,
                                                                bool allow_metered) {
  FailoverPlan plan;
  plan.allow_metered = allow_metered;
  if (common::utf8::trim_white_space(text).empty()) return plan;
  size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    auto piece = common::utf8::trim_white_space(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.empty()) return std::unexpected(FailoverError{});
    FailoverRung r;
    r.spec = std::string(piece);
    auto base = provider_catalog::split_model_qualifier(piece).base;
    const auto* row = provider_catalog::find_by_id(base);
    if (!row) row = provider_catalog::find_by_wire_model(base);
    if (!row) row = provider_catalog::find_model(base);
    std::optional<ModelProvider> inferred;
    if (auto p = provider_catalog::provider_from_model_prefix(base); p && *p != ModelProvider::Claude)
      inferred.emplace(*p);
    if (row && row->provider != ModelProvider::Claude) {
      r.model = std::string(row->wire_model);
      r.provider = row->provider;
    } else if (inferred) {
      r.model = base;
      r.provider = *inferred;
    } else {
      r.model = base;
      r.provider = ModelProvider::Claude;
    }
    r.route_provider = r.provider;
    r.metered = r.provider == ModelProvider::DeepSeek || r.provider == ModelProvider::Kimi ||
                r.provider == ModelProvider::OpenRouter;
    plan.rungs.push_back(std::move(r));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return plan;
}

std::string_view agent_command_name(HarnessKind a) {
  return a == HarnessKind::Antigravity ? "agy" : settings::agent_kind_name(a);
}

std::string BackendInstallError::message() const {
  auto cmd = agent_command_name(agent);
  switch (kind) {
    case Kind::NotOnPath:
      return fmt::format("error: {} not found on PATH. Install it or use --dry-run.", cmd);
    case Kind::NotOnPathInstallable:
      return fmt::format("error: {} not found on PATH. Install {} with: {}", cmd, package,
                         install_command);
    case Kind::InstallDeclined:
      return fmt::format("error: {} install declined. Install manually with: {}", name,
                         install_command);
    case Kind::InstallFailed:
      return fmt::format("error: {} install failed: {}. Install manually with: {}", name, error,
                         install_command);
    case Kind::InstallUnverified:
      return fmt::format(
          "error: {} installer completed, but dorv could not verify {}: {}. Install manually with: "
          "{}",
          cmd, path, error, install_command);
  }
  return {};
}

std::string_view setup_scope_name(SetupScope s) {
  return s == SetupScope::global         ? "global"
         : s == SetupScope::session_only ? "session-only"
                                         : "ask";
}

namespace {

// The agent's own management words (`agy doctor`, `agy mcp` ...): such a run starts no session.
bool is_management_invocation(const std::vector<std::string>& args) {
  static const char* words[] = {"acp",       "mcp",           "help",          "agent",
                                "agents",    "doctor",        "models",        "plugin",
                                "update",    "install",       "plugins",       "changelog",
                                "mic-serve", "conversations", "remote-control"};
  if (args.empty()) return false;
  for (auto* w : words)
    if (args.front() == w) return true;
  return false;
}

bool provider_chosen(const LaunchChoices& c) {
  return c.claude || c.codex || c.deepseek || c.kimi || c.openrouter || c.provider_option;
}

}  // namespace

bool global_setup_eligible(const LaunchChoices& c, bool interactive) {
  if (!interactive) return false;
  if (common::env::get("DORV_REMOTE_PROXY_ORIGIN")) return false;
  if (!(provider_chosen(c) || c.antigravity || c.harness_given)) return false;
  if (c.dry_run) return false;
  if (c.prompt || c.message || c.continue_session || c.resume || c.subcommand) return false;
  bool antigravity = c.antigravity || c.harness_option == HarnessChoice::Antigravity;
  if (antigravity && is_management_invocation(c.backend_args)) return false;
  return true;
}

SetupScope decide_setup_scope(const LaunchChoices& c, bool interactive, SetupScope saved,
                              std::optional<ModelProvider> launch_provider,
                              std::optional<ModelProvider> saved_provider,
                              std::optional<HarnessChoice> requested_harness,
                              std::optional<HarnessChoice> saved_harness) {
  bool eligible = global_setup_eligible(c, interactive);
  bool provider_changed =
      provider_chosen(c) && launch_provider && launch_provider != saved_provider;
  if (c.harness_given || c.antigravity) {
    bool unchanged = saved_harness == requested_harness.value_or(HarnessChoice::Default);
    if (eligible && !(unchanged && !provider_changed)) return SetupScope::ask;
  } else if (eligible && provider_changed) {
    return SetupScope::ask;
  }
  if (saved == SetupScope::ask || c.dry_run)
    return eligible ? SetupScope::ask : SetupScope::session_only;
  return saved;
}

const std::vector<GlobalSetupStep>& global_setup_steps() {
  auto keep = [](bool enable) { return enable; };
  auto skills = [](int harness) {
    return [harness](const GlobalSetupContext& ctx) -> common::Result<void> {
      if (auto r = skills::install_skills_for_harness(ctx.home, harness); !r)
        return common::fail(r.error().message());
      return {};
    };
  };
  // The Codex hook steps report their own trouble (when verbose) and never fail the run.
  auto normalize = [](const GlobalSetupContext& ctx) -> common::Result<void> {
    auto r = codex_cmd_scan::normalize_codex_hook_timeouts(
        ctx.home / ".dorv", ctx.home / ".codex" / "hooks.json", ctx.out_fd, ctx.verbose);
    if (!r && ctx.verbose)
      (void)common::write_all(
          ctx.out_fd, fmt::format("[dorv] codex hook normalize: {}\n", r.error().message()));
    return {};
  };
  static const std::vector<GlobalSetupStep> steps = {
      {"bundled-skills", HarnessKind::Claude, keep, skills(0)},
      {"bundled-skills", HarnessKind::Codex, keep, skills(1)},
      {"bundled-skills", HarnessKind::Antigravity, keep, skills(2)},
      {"codex-hook-normalize", HarnessKind::Codex, keep, normalize},
      {"codex-cmd-scan-install", HarnessKind::Codex, keep,
       [](const GlobalSetupContext& ctx) -> common::Result<void> {
         // Never stops the launch: a failure is one verbose line.
         auto r = codex_cmd_scan::install_codex_cmd_scan_hook(ctx.home / ".dorv",
                                                              ctx.home / ".codex", ctx.out_fd,
                                                              ctx.verbose);
         if (!r && ctx.verbose)
           (void)common::write_all(
               ctx.out_fd, fmt::format("[dorv] codex cmd-scan hook: {}\n", r.error().message()));
         return {};
       }},
  };
  return steps;
}

common::Result<std::vector<std::string>> run_global_setup_steps(
    const std::filesystem::path& home, bool enable, HarnessKind harness, bool verbose, int out_fd,
    const std::vector<GlobalSetupStep>& steps) {
  std::vector<std::string> ran;
  if (!enable) return ran;
  GlobalSetupContext ctx{home, verbose, out_fd};
  for (const auto& s : steps) {
    if (s.harness != harness || !s.applies(enable)) continue;
    if (auto r = s.run(ctx); !r) return std::unexpected(r.error());
    ran.push_back(s.name);
  }
  return ran;
}

common::Result<std::vector<std::string>> run_global_setup(bool enable, HarnessKind harness,
                                                          bool verbose, int out_fd) {
  auto home = main::home_dir();
  if (!home) return common::fail(std::string("could not resolve user home directory"));
  return run_global_setup_steps(*home, enable, harness, verbose, out_fd);
}

}  // namespace dorv::preference
