#include "core/provider_catalog.hpp"

#include <fmt/core.h>

#include <algorithm>
#include "common/ascii.hpp"
#include "common/error.hpp"

namespace dorv::provider_catalog {
namespace {

using E = EffortLevel;
using P = ModelProvider;

const std::vector<E> kAllSix = {E::None, E::Low, E::Medium, E::High, E::XHigh, E::Max};
const std::vector<E> kFive = {E::Low, E::Medium, E::High, E::XHigh, E::Max};
const std::vector<E> kKimi = {E::Low, E::High, E::Max};
const std::vector<std::string_view> kAuto = {"auto"};
const std::vector<std::string_view> kAuto1m = {"auto", "1m"};

const std::vector<CatalogModel>& table() {
  static const std::vector<CatalogModel> rows = {
      {"codex-sol",
       P::Codex,
       "gpt-6-sol",
       "Codex Sol (OpenAI)",
       {"sol"},
       "dorv-claude-codex-sol",
       kAllSix,
       kAuto,
       true},
      {"codex-terra",
       P::Codex,
       "gpt-5.6-terra",
       "Codex Terra (OpenAI)",
       {"terra"},
       "dorv-claude-codex-terra",
       kAllSix,
       kAuto,
       false},
      {"codex-luna",
       P::Codex,
       "gpt-6-luna",
       "Codex Luna (OpenAI)",
       {"luna"},
       "dorv-claude-codex-luna",
       kAllSix,
       kAuto,
       false},
      {"codex-sol-6.1",
       P::Codex,
       "gpt-6.1-sol",
       "Codex Sol 6.1 (OpenAI)",
       {"sol-6.1"},
       "dorv-claude-codex-sol-6-1",
       kFive,
       kAuto,
       false},
      {"codex-terra-6.1",
       P::Codex,
       "gpt-6.1-terra",
       "Codex Terra 6.1 (OpenAI)",
       {"terra-6.1"},
       "dorv-claude-codex-terra-6-1",
       kFive,
       kAuto,
       false},
      {"deepseek-v4-pro",
       P::DeepSeek,
       "deepseek-v4-pro[1m]",
       "DeepSeek V4 Pro 0813",
       {"deepseek-v4-pro[1m]", "dorv-claude-deepseek-v4-pro"},
       "dorv-claude-deepseek-v4-pro-0813",
       kFive,
       kAuto1m,
       false},
      {"deepseek-flash",
       P::DeepSeek,
       "deepseek-flash[1m]",
       "DeepSeek V4.1 Flash",
       {"deepseek-flash[1m]", "deepseek-v4-flash", "dorv-claude-deepseek-v4-flash"},
       "dorv-claude-deepseek-flash",
       kFive,
       kAuto1m,
       true},
      {"kimi-k3",
       P::Kimi,
       "kimi-k3[1m]",
       "Kimi K3",
       {"kimi-k3[1m]"},
       "dorv-claude-kimi-k3",
       kKimi,
       kAuto1m,
       true},
      {"openrouter-claude-sonnet",
       P::OpenRouter,
       "~anthropic/claude-sonnet-latest",
       "Claude Sonnet via OpenRouter",
       {},
       "dorv-claude-openrouter-sonnet",
       kFive,
       kAuto,
       true},
      {"claude-opus",
       P::Claude,
       "opus",
       "Claude Opus",
       {"opus"},
       std::nullopt,
       kFive,
       kAuto,
       false},
      {"claude-sonnet",
       P::Claude,
       "sonnet",
       "Claude Sonnet",
       {"sonnet"},
       std::nullopt,
       kFive,
       kAuto,
       false},
      {"claude-haiku",
       P::Claude,
       "haiku",
       "Claude Haiku",
       {"haiku"},
       std::nullopt,
       kFive,
       kAuto,
       false},
  };
  return rows;
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::span<const CatalogModel> models() {
  return table();
}

const CatalogModel* find_model(std::string_view name) {
  for (const auto& row : table()) {
    if (common::ascii::iequals(row.id, name) || common::ascii::iequals(row.wire_model, name) ||
        (row.slot_name && common::ascii::iequals(*row.slot_name, name)))
      return &row;
    for (auto a : row.aliases)
      if (common::ascii::iequals(a, name)) return &row;
  }
  return nullptr;
}

const CatalogModel* find_by_id(std::string_view id) {
  for (const auto& row : table())
    if (row.id == id) return &row;
  return nullptr;
}

const CatalogModel* find_by_wire_model(std::string_view wire) {
  for (const auto& row : table())
    if (row.wire_model == wire) return &row;
  return nullptr;
}

std::optional<ModelProvider> provider_from_model_prefix(std::string_view name) {
  if (name.size() <= 3) return std::nullopt;
  auto low = common::ascii::lower(name);
  std::string_view l = low;
  if (l.starts_with("claude-")) return P::Claude;
  if (l.starts_with("gpt-") || l.starts_with("codex-")) return P::Codex;
  if (l.starts_with("deepseek-")) return P::DeepSeek;
  if (l.starts_with("kimi-")) return P::Kimi;
  return std::nullopt;
}

ModelQualifier split_model_qualifier(std::string_view spec) {
  if (!spec.empty() && spec.back() == ')') {
    auto open = spec.rfind('(');
    if (open != std::string_view::npos && open != 0) {
      return {std::string(trim_ws(spec.substr(0, open))),
              std::string(trim_ws(spec.substr(open + 1, spec.size() - open - 2)))};
    }
  }
  auto at = spec.rfind('@');
  if (at != std::string_view::npos)
    return {std::string(trim_ws(spec.substr(0, at))), std::string(trim_ws(spec.substr(at + 1)))};
  return {std::string(trim_ws(spec)), std::nullopt};
}

std::optional<EffortLevel> parse_effort(std::string_view text) {
  return settings::parse_effort_name(trim_ws(text));
}

ProviderCapabilities provider_capabilities(ModelProvider p) {
  switch (p) {
    case P::Codex:
      return {kAllSix, kAuto};
    case P::DeepSeek:
      return {kFive, kAuto1m};
    case P::Kimi:
      return {kKimi, kAuto1m};
    default:
      return {kFive, kAuto};
  }
}

const CatalogModel* provider_default_model(ModelProvider p) {
  for (const auto& row : table())
    if (row.provider == p && row.provider_default) return &row;
  return nullptr;
}

const CatalogModel& default_model_for(ModelProvider p) {
  if (auto* row = provider_default_model(p)) return *row;
  return *find_by_id("claude-opus");
}

std::vector<std::string_view> model_ids_for(ModelProvider p) {
  std::vector<std::string_view> ids;
  for (const auto& row : table())
    if (row.provider == p) ids.push_back(row.id);
  return ids;
}

common::Result<ResolvedModelSelection, ModelSelectionError> resolve_model_selection(
    ModelProvider provider, const std::optional<std::string>& model,
    const std::optional<std::string>& effort, const std::optional<std::string>& context_window) {
  auto fail = [](std::string t) { return std::unexpected(ModelSelectionError{std::move(t)}); };
  ResolvedModelSelection out{provider, std::nullopt, std::nullopt, std::nullopt};
  const CatalogModel* row = nullptr;
  std::string checked{settings::provider_name(provider)};
  if (model) {
    auto trimmed = std::string(trim_ws(*model));
    auto split = split_model_qualifier(trimmed);
    row = find_model(split.base);
    if (row) {
      if (row->provider != provider)
        return fail(fmt::format(
            "model '{}' belongs to provider '{}', but the explicit provider is '{}'", trimmed,
            settings::provider_name(row->provider), settings::provider_name(provider)));
      out.model = std::string(row->id);
      checked = std::string(row->id);
    } else if (provider == P::OpenRouter) {
      out.model = split.base;
      checked = split.base;
    } else {
      return fail(fmt::format("unknown model '{}'", split.base));
    }
  }
  auto caps = row ? ProviderCapabilities{row->efforts, row->context_windows}
                  : provider_capabilities(provider);
  if (effort) {
    auto e = parse_effort(*effort);
    if (!e) return fail(fmt::format("invalid reasoning effort '{}'", *effort));
    if (std::find(caps.efforts.begin(), caps.efforts.end(), *e) == caps.efforts.end())
      return fail(fmt::format("model '{}' does not support effort '{}'", checked,
                              settings::effort_name(*e)));
    out.effort = e;
  }
  if (context_window) {
    auto cw = common::ascii::lower(trim_ws(*context_window));
    if (cw != "auto" && cw != "1m")
      return fail(fmt::format("invalid context window '{}'; expected auto or 1m", cw));
    if (std::find(caps.context_windows.begin(), caps.context_windows.end(), cw) ==
        caps.context_windows.end())
      return fail(fmt::format("model '{}' does not support context window '{}'", checked, cw));
    out.context_window = cw;
  }
  return out;
}

}  // namespace dorv::provider_catalog
