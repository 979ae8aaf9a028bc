#include "main/main/pre_launch.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "agents/antigravity_argv/args.hpp"
#include "cli/cli/commands.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "entry/multicall/multicall.hpp"
#include "main/main/launch_request.hpp"
#include "main/main/prelaunch.hpp"
#include "route/provider_auth/api_keys.hpp"
#include "sessions/auth/api_key_command.hpp"
#include "settings/antigravity_cli/options.hpp"
#include "workflow/grind/remote_url.hpp"
#include "workflow/grind_reconcile.hpp"

namespace dorv::main {

using cli::CommandId;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;
using launch_plan::SettingSource;

namespace {

constexpr ApiKeyProvider kProviders[] = {
    {"DeepSeek", "deepseek", "dorv.deepseek", "api-key-v1", "DEEPSEEK_API_KEY",
     "dorv auth login deepseek"},
    {"Kimi", "kimi", "dorv.kimi", "api-key-v1", "KIMI_API_KEY", "dorv auth login kimi"},
    {"OpenRouter", "openrouter", "dorv.openrouter", "api-key-v1", "OPENROUTER_API_KEY",
     "dorv auth login openrouter"},
};

bool is(const args::Args& a, CommandId id) {
  return a.command && a.command->id == id;
}

bool antigravity_requested(const args::Args& a) {
  return a.antigravity || a.harness == std::optional<std::string>("antigravity") ||
         a.harness == std::optional<std::string>("agy");
}

int kind_of(ModelProvider p) {
  return static_cast<int>(p);
}

}  // namespace

std::optional<int> antigravity_launch_gate(const args::Args& a, const LaunchChoice& choice) {
  if (a.command) {
    using C = CommandId;
    const C id = a.command->id;
    const bool passes = id == C::Inject || id == C::Workflow || id == C::Wasm || id == C::Attach ||
                        id == C::Kill || id == C::Slay || id == C::List || id == C::Top ||
                        id == C::Logs || id == C::Symbols || id == C::SessionHook ||
                        id == C::InternalDaemon || id == C::InternalWorker;
    if (passes && !antigravity_requested(a)) return std::nullopt;
    const bool launches = id == C::ComputerUsage || id == C::Loop || id == C::Up ||
                          id == C::Rebase || id == C::Fix || id == C::Do || id == C::Grind ||
                          id == C::Video;
    if (!launches) {
      std::fputs("Antigravity cannot be combined with this dorv subcommand\n", stderr);
      return 2;
    }
  }
  if (auto r = subcommand_launch_requirement(a, choice)) {
    common::log::error("{}", *r);
    return 2;
  }
  if (is(a, CommandId::Video) && a.subprocess) {
    common::log::error("`dorv video` requires an interactive PTY; remove `--subprocess`");
    return 2;
  }
  if (auto r = antigravity_cli::validate_launch_options(antigravity_request(a))) {
    std::fprintf(stderr, "Antigravity CLI: %s\n", r->c_str());
    return 2;
  }
  if (a.command || a.dry_run) return std::nullopt;
  const auto& words = a.backend_args;
  if (words == std::vector<std::string>{"doctor"}) return antigravity_cli::run_doctor();
  if (words == std::vector<std::string>{"install"}) return antigravity_cli::run_install(antigravity_request(a));
  if (antigravity_argv::is_agy_management_invocation(words))
    return antigravity_cli::run_management_command(antigravity_request(a));
  return std::nullopt;
}

const ApiKeyProvider* api_key_provider_for_kind(int kind) {
  if (kind < 2 || kind > 4) return nullptr;
  return &kProviders[kind - 2];
}

const ApiKeyProvider* launch_key_provider(int kind, bool dry_run) {
  return dry_run ? nullptr : api_key_provider_for_kind(kind);
}

int command_line_key_kind(const args::Args& a) {
  if (a.deepseek) return 2;
  if (a.kimi) return 3;
  if (a.openrouter) return 4;
  if (a.codex) return 1;
  if (a.claude) return 0;
  if (a.provider)
    if (auto p = command_line_provider(a)) return kind_of(*p);
  return 5;
}

std::string mask_key(std::string_view key) {
  return provider_auth::mask_key(key);
}

bool key_check_applies(ModelProvider p, HarnessKind h, SettingSource harness_source) {
  switch (h) {
    case HarnessKind::DeepSeek:
      return (p == ModelProvider::DeepSeek && harness_source == SettingSource::Cli) ||
             p == ModelProvider::OpenRouter;
    case HarnessKind::Antigravity:
      return false;
    case HarnessKind::OpenCode:
      return !common::env::get("ANTHROPIC_BASE_URL");
    case HarnessKind::Claude:
    case HarnessKind::Codex:
      break;
  }
  return true;
}

common::Result<std::string> resolve_grind_issues_url(const std::filesystem::path& cwd,
                                                     const std::optional<std::string>& task) {
  if (task) return *task;
  auto origin = grind::read_origin_url(cwd);
  if (!origin)
    return common::fail(std::string(
        "no git `origin` remote found; run `dorv grind` inside a GitHub or GitLab repository, or "
        "pass an explicit issues URL"));
  return grind::parse_remote_url(*origin);
}

std::optional<int> pre_launch_step(args::Args& a, const LaunchChoice& choice, const PrepareIo& io) {
  if (a.command && a.command->id == CommandId::Grind) {
    auto* f = std::get_if<cli::UrlFields>(&a.command->fields);
    const std::optional<std::string> task = f ? f->url : std::nullopt;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) cwd = ".";
    if (task == std::optional<std::string>("reconcile")) {
      auto done = grind_reconcile::run_reconcile({.dir = cwd});
      if (!done) {
        common::log::error("{}", done.error().message());
        return 2;
      }
      return *done ? 1 : 0;
    }
    auto url = resolve_grind_issues_url(cwd, task);
    if (!url) {
      common::log::error("{}", url.error().message());
      return 2;
    }
    const std::string line = "accessing " + *url + " and grinding";
    if (io.stderr_tty)
      common::log::write_colored(kGreen, common::log::Level::plain, line);
    else
      common::log::plain("{}", line);
    if (f) f->url = *url;
  }
  // The key given on the command line: taken out of the record and wiped whatever happens.
  if (a.api_key) {
    args::SecretText key = std::move(*a.api_key);
    a.api_key.reset();
    const ApiKeyProvider* row = api_key_provider_for_kind(command_line_key_kind(a));
    if (row && !a.dry_run)
      if (auto refused = store_command_line_api_key(*row, key.view())) {
        std::fprintf(stderr, "%.*s: could not store the API key passed on the command line: %s\n",
                     static_cast<int>(row->id.size()), row->id.data(), refused->c_str());
        return 2;
      }
  }
  const auto& c = choice.choice;
  const auto harness_source = c.harness_source.value_or(SettingSource::BuiltInDefault);
  if (!key_check_applies(c.provider, c.harness, harness_source)) return std::nullopt;
  const ApiKeyProvider* row = launch_key_provider(kind_of(c.provider), a.dry_run);
  if (!row) return std::nullopt;
  const auto* p = provider_auth::key_provider_by_id(row->id);
  if (!p) return std::nullopt;
  const bool interactive = may_prompt_for_key(a, c.harness, io.stdin_tty, io.stderr_tty);
  const auto outcome = auth::ensure_provider_key(*p, interactive);
  if (std::holds_alternative<auth::KeyReady>(outcome)) return std::nullopt;
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(row->id.size()), row->id.data(),
               auth::describe_key_outcome(*p, outcome).c_str());
  return 2;
}

std::optional<std::string> store_command_line_api_key(const ApiKeyProvider& row,
                                                      std::string_view key) {
  namespace cs = credential_store;
  if (!provider_auth::is_well_formed_key(key))
    return cs::Error(cs::Error::Kind::Malformed).message();
  auto store = cs::open(row.vault_service, row.vault_account);
  auto stored = cs::read(store);
  if (!stored) return stored.error().message();
  const bool same = *stored && **stored == key;
  if (*stored) cs::wipe(**stored);
  if (same) return std::nullopt;
  if (auto wrote = cs::write(store, key); !wrote) return wrote.error().message();
  std::fprintf(stderr, "[dorv] saved %.*s key %s to the %.*s\n",
               static_cast<int>(row.display_name.size()), row.display_name.data(),
               mask_key(key).c_str(),
               static_cast<int>(cs::source_display(store.last_source()).size()),
               cs::source_display(store.last_source()).data());
  return std::nullopt;
}

}  // namespace dorv::main
