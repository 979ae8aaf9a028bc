#include "main/main/remote_proxy.hpp"

#include <array>

#include "common/ascii.hpp"
#include "remote/remote_connect/proxy_context.hpp"

namespace dorv::main {

std::optional<std::string> check_remote_proxy_launch(args::Args& a) {
  auto ctx = remote_connect::load_remote_proxy_context();
  if (!ctx) return ctx.error();
  if (!*ctx) return std::nullopt;
  if (a.command) return "remote proxy supports foreground agent launches only";
  auto settings_arg = [](const std::string& w) {
    return w == "--settings" || w.starts_with("--settings=") || w == "--setting-sources" ||
           w.starts_with("--setting-sources=");
  };
  bool ok = !a.deepseek && !a.kimi && !a.openrouter && !a.codex &&
            (!a.provider || *a.provider == "claude") && (!a.harness || *a.harness == "claude") &&
            !a.unified && !a.mode && !a.detach && !a.detachable &&
            !a.experimental_daemon_centralized && !a.api_key;
  for (const auto& w : a.backend_args) ok = ok && !settings_arg(w);
  if (!ok) return "remote sessions require the foreground Claude harness using the session proxy";
  a.provider = "claude";
  a.harness = "claude";
  a.no_daemon = true;
  a.backend_args.push_back("--setting-sources");
  a.backend_args.push_back("");
  if (!a.model) a.model = (*ctx)->model;
  return std::nullopt;
}

bool is_scrubbed_variable(std::string_view name) {
  const std::string up = common::ascii::upper(name);
  const std::string_view n = up;
  // Besides provider keys and routing, any token, secret or password of the local set-up stays
  // local: the proxied session belongs to someone else's control.
  for (std::string_view suffix :
       {"_API_KEY", "_AUTH_TOKEN", "_OAUTH_TOKEN", "_SECRET", "_PASSWORD", "_SECRET_ACCESS_KEY"})
    if (n.ends_with(suffix)) return true;
  for (std::string_view prefix : {"ANTHROPIC_", "OPENAI_", "OPENROUTER_"})
    if (n.starts_with(prefix)) return true;
  static constexpr std::array<std::string_view, 22> kExact{
      "ENV",
      "ZDOTDIR",
      "BASH_ENV",
      "CODEX_HOME",
      "DORV_PROVIDER",
      "CODEX_AUTH_JSON",
      "CLAUDE_CONFIG_DIR",
      "DORV_ALLOW_METERED",
      "DORV_METERED_PROVIDER",
      "CLAUDE_CODE_USE_VERTEX",
      "CLAUDE_CODE_USE_BEDROCK",
      "CLAUDE_CODE_USE_FOUNDRY",
      "DORV_REMOTE_PROXY_TOKEN",
      "DORV_REMOTE_PROXY_MODEL",
      "DORV_REMOTE_PROXY_ORIGIN",
      "DORV_REMOTE_PROXY_BRIDGE",
      "CLAUDE_CODE_API_KEY_HELPER",
      "CLAUDE_CODE_CUSTOM_HEADERS",
      "DORV_SUBSCRIPTION_PROVIDER",
      "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
      "GITHUB_TOKEN",
      "GH_TOKEN",
  };
  for (auto e : kExact)
    if (n == e) return true;
  return false;
}

}  // namespace dorv::main
