/*
 * Loads the remote proxy context and, when there is one, checks and rewrites the parsed options in
 * place. A returned string is a refusal; nothing returned means go on, with the options untouched
 * if no context exists.
 */
#include "main/main/remote_proxy.hpp"

#include "remote/remote_connect/proxy_context.hpp"

namespace dorv::main {

std::optional<std::string> check_remote_proxy_launch(args::Args& a) {
  auto ctx = remote_connect::load_remote_proxy_context();
  if (!ctx) return ctx.error().message();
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
  // The backend may not carry its own settings options, because this function appends
  // `--setting-sources` itself below.
  for (const auto& w : a.backend_args) ok = ok && !settings_arg(w);
  if (!ok) return "remote sessions require the foreground Claude harness using the session proxy";
  a.provider = "claude";
  a.harness = "claude";
  a.no_daemon = true;
  a.backend_args.push_back("--setting-sources");
  a.backend_args.push_back("");
  // A model named on the command line wins over the context's.
  if (!a.model) a.model = (*ctx)->model;
  return std::nullopt;
}

}  // namespace dorv::main
