#include "remote/remote_connect/proxy_context.hpp"

#include <array>
#include <fstream>
#include <map>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/provider_catalog.hpp"
#include "remote/remote_connect/session.hpp"
#include "route/route_plan/plan.hpp"

namespace dorv::remote_connect {

namespace {

// A variable that is not valid UTF-8 counts as unset; an empty one is set.
std::optional<std::string> text_var(std::string_view name) {
  auto v = common::env::get(name);
  if (v && !common::utf8::valid(*v)) return std::nullopt;
  return v;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

common::Result<std::optional<RemoteProxyContext>> load_remote_proxy_context() {
  auto origin = text_var("DORV_REMOTE_PROXY_ORIGIN");
  auto token = text_var("DORV_REMOTE_PROXY_TOKEN");
  auto model = text_var("DORV_REMOTE_PROXY_MODEL");
  if (!origin && !token && !model) return std::nullopt;
  if (!origin || !token || !model)
    return common::fail(
        std::string("incomplete remote proxy context; refusing local credential fallback"));
  auto ctx = transport::validate_proxy_context(*origin, *token, *model);
  if (!ctx) return std::unexpected(ctx.error());
  if (auto bridge = text_var("DORV_REMOTE_PROXY_BRIDGE"))
    if (auto set = set_remote_proxy_bridge(*ctx, *bridge); !set)
      return std::unexpected(set.error());
  return std::optional<RemoteProxyContext>(std::move(*ctx));
}

common::Result<void> set_remote_proxy_bridge(RemoteProxyContext& context, std::string_view bridge) {
  auto url = transport::parse_remote_origin(bridge);
  if (!url) return std::unexpected(url.error());
  // "localhost" is not the bridge's host: a name can resolve elsewhere.
  if (url->scheme != "http" || url->host != "127.0.0.1" || !url->port)
    return common::fail(std::string("remote model bridge must be a loopback HTTP origin"));
  context.bridge = url->text();
  return {};
}

common::Result<void> prepare_remote_agent_config(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root / "claude", ec);
  if (ec) return common::fail(ec.message());
  std::ofstream out(root / "claude" / ".claude.json", std::ios::binary | std::ios::trunc);
  out << R"({"hasCompletedOnboarding":true})";
  out.close();
  if (!out) return common::fail(std::string("cannot write .claude.json"));
  return {};
}

EnvList remote_agent_environment(const RemoteProxyContext& context, const EnvList& inherited,
                                 const std::filesystem::path& root) {
  std::map<std::string, std::string> env;
  // The user's own keys and tokens never reach an agent that someone else's session drives.
  for (const auto& [k, v] : inherited)
    if (!is_scrubbed_variable(k)) env[k] = v;
  const std::string& base = context.bridge ? *context.bridge : context.origin;
  if (context.bridge) env["DORV_REMOTE_PROXY_BRIDGE"] = *context.bridge;
  auto dir = [&](const char* name) { return common::utf8::lossy((root / name).string()); };
  const std::pair<const char*, std::string> set[] = {
      {"DORV_REMOTE_PROXY_ORIGIN", context.origin},
      {"DORV_REMOTE_PROXY_TOKEN", context.token},
      {"DORV_REMOTE_PROXY_MODEL", context.model},
      {"ANTHROPIC_BASE_URL", base + "api/proxy"},
      {"ANTHROPIC_AUTH_TOKEN", context.token},
      {"OPENAI_BASE_URL", base + "api/proxy/v1"},
      {"OPENAI_API_KEY", context.token},
      {"ANTHROPIC_MODEL", context.model},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", context.model},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", context.model},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", context.model},
      {"CLAUDE_CODE_SUBAGENT_MODEL", context.model},
      {"ANTHROPIC_CONFIG_DIR", dir("anthropic")},
      {"CLAUDE_CONFIG_DIR", dir("claude")},
      {"CODEX_HOME", dir("codex")},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"CLAUDE_CODE_USE_BEDROCK", "0"},
      {"CLAUDE_CODE_USE_VERTEX", "0"},
      {"CLAUDE_CODE_USE_FOUNDRY", "0"},
      {"TERM", "xterm-256color"},
  };
  for (const auto& [k, v] : set) env[k] = v;
  if (const auto* m = provider_catalog::find_by_wire_model(context.model);
      m && m->auto_compact_window)
    env["CLAUDE_CODE_AUTO_COMPACT_WINDOW"] = std::to_string(*m->auto_compact_window);
  if (auto window = route_plan::lookup_routed_model(context.model))
    env.emplace("CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(*window));
  return EnvList(env.begin(), env.end());
}

common::Result<EnvList> isolated_agent_environment(const RemoteProxyContext& context,
                                                   EnvList inherited) {
  auto dir = text_var("CLAUDE_CONFIG_DIR");
  if (!dir)
    return common::fail(std::string("remote session has no isolated credential configuration"));
  std::filesystem::path p(*dir);
  if (!p.has_parent_path() || p.parent_path() == p)
    return common::fail(std::string("invalid remote configuration directory"));
  return remote_agent_environment(context, inherited, p.parent_path());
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

EnvList scrub_environment(const EnvList& inherited) {
  EnvList out;
  for (const auto& kv : inherited)
    if (!is_scrubbed_variable(kv.first)) out.push_back(kv);
  return out;
}

}  // namespace dorv::remote_connect

namespace dorv::remote_connect::transport {

common::Result<RemoteProxyContext> validate_proxy_context(std::string_view origin,
                                                          std::string_view token,
                                                          std::string_view model) {
  auto url = parse_remote_origin(origin);
  if (!url) return std::unexpected(url.error());
  bool bearer_ok =
      token.size() >= 20 && token.size() <= 256 && token.starts_with(kClientTokenPrefix);
  for (char c : token)
    bearer_ok = bearer_ok && (common::ascii::is_alnum(c) || c == '-' || c == '_');
  if (!bearer_ok) return common::fail(std::string("invalid remote session bearer"));
  bool model_ok = model.size() <= 256 && common::utf8::valid(model);
  if (model_ok)
    for (char32_t c : common::utf8::decode_all(model)) model_ok = model_ok && !is_control(c);
  std::string_view trimmed = common::utf8::trim_white_space(model);
  if (!model_ok || trimmed.empty()) return common::fail(std::string("invalid remote proxy model"));
  return RemoteProxyContext{url->text(), std::string(token), std::string(trimmed), std::nullopt};
}

}  // namespace dorv::remote_connect::transport
