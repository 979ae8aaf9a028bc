#include "sessions/session_history/route_labels.hpp"

#include "common/log.hpp"

namespace dorv::session_history {
namespace {

using launch_plan::RouteAntigravity;
using launch_plan::RouteClaude;
using launch_plan::RouteViaClaude;

struct Label {
  std::string_view key;
  std::string_view label;
};
constexpr Label kLabels[] = {{"codex", "Codex"},
                             {"deepseek", "DeepSeek"},
                             {"kimi", "Kimi"},
                             {"openrouter", "OpenRouter"},
                             {"unified", "Unified gateway"}};

}  // namespace

Route route_for_key(std::string_view key) {
  if (key == "claude") return RouteClaude{};
  if (key == "agy" || key == "antigravity") return RouteAntigravity{};
  for (const auto& l : kLabels)
    if (l.key == key) return RouteViaClaude{std::string(l.label)};
  return RouteViaClaude{std::string(key)};
}

std::optional<Route> route_for_launch(const launch_plan::RouteRequest& a) {
  if (a.unified || a.mode == std::optional<std::string>("unified")) return route_for_key("unified");
  if (a.claude) return route_for_key("claude");
  if (a.codex) return route_for_key("codex");
  if (a.deepseek) return route_for_key("deepseek");
  if (a.kimi) return route_for_key("kimi");
  if (a.openrouter) return route_for_key("openrouter");
  if (a.provider) {
    for (std::string_view k : {"codex", "deepseek", "kimi", "openrouter"})
      if (*a.provider == k) return route_for_key(k);
    if (*a.provider == "claude") return route_for_key("claude");
  }
  return std::nullopt;
}

RouteOptions recorded_route_options(const Route& route) {
  RouteOptions o;
  if (std::holds_alternative<RouteClaude>(route)) {
    o.provider = "claude";
    o.harness = "claude";
    return o;
  }
  if (std::holds_alternative<RouteAntigravity>(route)) {
    o.antigravity = true;
    o.harness = "antigravity";
    return o;
  }
  const std::string& label = std::get<RouteViaClaude>(route).provider;
  if (label == "Unified gateway") {
    o.unified = true;
    return o;
  }
  for (const auto& l : kLabels)
    if (l.key != "unified" && l.label == label) {
      o.provider = std::string(l.key);
      o.harness = "claude";
      return o;
    }
  common::log::note("session route {} is unknown here; using the default provider", label);
  return o;
}

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace dorv::session_history
