#include "route/provider_catalog/selection.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "route/model_manifest/current.hpp"
#include "route/server_settings/load.hpp"

namespace dorv::provider_catalog {
namespace {

bool entry_admits(std::string_view entry, std::string_view text) {
  std::string_view e = common::utf8::trim_white_space(entry);
  std::string_view t = common::utf8::trim_white_space(text);
  if (common::ascii::iequals(e, t)) return true;
  std::string eb = split_model_qualifier(entry).base;
  std::string tb = split_model_qualifier(text).base;
  if (common::ascii::iequals(eb, tb)) return true;
  auto ec = codex_wire_model(eb);
  auto tc = codex_wire_model(tb);
  if (ec && tc) return *ec == *tc;
  if (ec || tc) return false;
  const auto* er = find_model(eb);
  const auto* tr = find_model(tb);
  return er && tr && er == tr;
}

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
std::string manifest_alias(std::string_view id, std::string_view fallback) {
  return model_manifest::resolve_codex_alias(id, fallback);
}

}  // namespace

SelectionResult resolve_model_selection(std::optional<ModelProvider> provider,
                                        const std::optional<std::string>& model,
                                        const std::optional<std::string>& effort,
                                        const std::optional<std::string>& context_window) {
  return resolve_model_selection_with(manifest_alias, provider, model, effort, context_window);
}

SelectionResult resolve_launch_model_selection(std::optional<ModelProvider> provider,
                                               const std::optional<std::string>& model,
                                               const std::optional<std::string>& effort,
                                               const std::optional<std::string>& context_window,
                                               const std::optional<ProviderSettings>& settings,
                                               bool defaults_apply,
                                               const std::optional<std::string>& server_default) {
  return resolve_launch_model_selection_with(manifest_alias, provider, model, effort,
                                             context_window, settings, defaults_apply,
                                             server_default);
}

std::string wire_model_for_selection(const CatalogModel* row, std::string_view base) {
  return wire_model_for_selection_with(manifest_alias, row, base);
}

std::optional<std::string> codex_wire_model(std::string_view name) {
  const CatalogModel* row = find_model(name);
  if (row && row->provider == ModelProvider::Codex) {
    if (common::ascii::iequals(name, row->wire_model)) return std::string(name);
    return model_manifest::resolve_codex_alias(row->id, row->wire_model);
  }
  if (!row && (ends_with(name, "-sol") || ends_with(name, "-luna"))) {
    const auto& d = model_manifest::codex_defaults();
    if (name == d.sol || name == d.luna || name == d.terra) return std::string(name);
  }
  return std::nullopt;
}

std::optional<ContextWindow> context_window_for_model(std::string_view wire_model) {
  if (const auto* row = find_by_wire_model(wire_model); row && row->context_window_tokens)
    return ContextWindow{*row->context_window_tokens, ContextOrigin::catalog};
  if (wire_model.size() >= 4 && starts_with(wire_model, "gpt-")) {
    const auto& d = model_manifest::codex_defaults();
    const char* ids[] = {"codex-sol", "codex-luna", "codex-terra"};
    const std::string* names[] = {&d.sol, &d.luna, &d.terra};
    for (int i = 0; i < 3; ++i)
      if (wire_model == *names[i])
        if (const auto* row = find_by_id(ids[i]); row && row->context_window_tokens)
          return ContextWindow{*row->context_window_tokens, ContextOrigin::catalog};
  }
  const auto& served = server_settings::model_contexts();
  if (auto it = served.find(std::string(wire_model)); it != served.end())
    return ContextWindow{it->second, ContextOrigin::server_settings};
  return std::nullopt;
}

std::optional<std::uint32_t> known_context_window(std::string_view wire_model) {
  if (auto w = context_window_for_model(wire_model)) return w->tokens;
  return std::nullopt;
}

std::optional<ContextWindow> builtin_context_window_for_model(std::string_view wire_model) {
  if (const auto* row = find_by_wire_model(wire_model); row && row->context_window_tokens)
    return ContextWindow{*row->context_window_tokens, ContextOrigin::catalog};
  const auto& built_in = server_settings::builtin_model_contexts();
  if (auto it = built_in.find(std::string(wire_model)); it != built_in.end())
    return ContextWindow{it->second, ContextOrigin::server_settings};
  return std::nullopt;
}

std::vector<std::string> clean_model_list(const std::optional<std::string>& single,
                                          const std::vector<std::string>& list) {
  std::vector<std::string> candidates = list;
  if (candidates.empty() && single) candidates.push_back(*single);
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    std::string_view t = common::utf8::trim_white_space(c);
    if (t.empty()) continue;
    bool dup = std::any_of(out.begin(), out.end(),
                           [&](const std::string& o) { return common::ascii::iequals(o, t); });
    if (!dup) out.emplace_back(t);
  }
  return out;
}

bool match_catalog_model(const std::vector<std::string>& allowlist, std::string_view model) {
  if (allowlist.empty()) return true;
  return std::any_of(allowlist.begin(), allowlist.end(),
                     [&](const std::string& e) { return entry_admits(e, model); });
}

std::optional<std::string> check_allowed_model(const std::vector<std::string>& allowlist,
                                               const std::optional<std::string>& model) {
  if (allowlist.empty() || !model) return std::nullopt;
  if (match_catalog_model(allowlist, *model)) return std::nullopt;
  std::string joined;
  for (const auto& e : allowlist) {
    if (!joined.empty()) joined += ", ";
    joined += e;
  }
  return fmt::format("model '{}' is not allowed by --allow-model; allowed models: {}", *model,
                     joined);
}

bool requires_gateway_discovery(const ResolvedModelSelection& selection) {
  return selection.provider == ModelProvider::Codex ||
         selection.provider == ModelProvider::DeepSeek;
}

const CatalogModel* gateway_discovery_row(const ResolvedModelSelection& selection) {
  if (!selection.model) return nullptr;
  const CatalogModel* row = find_by_id(*selection.model);
  return row && row->slot_name ? row : nullptr;
}

std::optional<std::string> check_unified_discovery(const ResolvedModelSelection& selection) {
  if (!requires_gateway_discovery(selection) || gateway_discovery_row(selection))
    return std::nullopt;
  // The selection's model is the catalog id whenever a row matched.
  return fmt::format(
      "unified routing requires a registered Codex or DeepSeek model; '{}' has no gateway "
      "discovery route",
      selection.model.value_or("unknown"));
}

}  // namespace dorv::provider_catalog
