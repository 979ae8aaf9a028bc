#pragma once
// The built-in model catalog: twelve rows, searched in table order. Route planning owns the full
// model-selection resolution; `resolve_model_selection` here checks what the settings validation
// needs (known model, provider, effort and context window supported by the model).
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/settings/names.hpp"

namespace dorv::provider_catalog {

using settings::EffortLevel;
using settings::ModelProvider;

struct CatalogModel {
  std::string_view id;
  ModelProvider provider;
  std::string_view wire_model;
  std::string_view display_name;
  std::vector<std::string_view> aliases;
  std::optional<std::string_view> slot_name;
  std::vector<EffortLevel> efforts;
  std::vector<std::string_view> context_windows;
  bool provider_default = false;
};

std::span<const CatalogModel> models();
const CatalogModel* find_model(std::string_view name);
const CatalogModel* find_by_id(std::string_view id);
const CatalogModel* find_by_wire_model(std::string_view wire);
std::optional<ModelProvider> provider_from_model_prefix(std::string_view name);

struct ModelQualifier {
  std::string base;
  std::optional<std::string> qualifier;
};
ModelQualifier split_model_qualifier(std::string_view spec);

// Trimmed, ASCII case-insensitive; nullopt is "invalid".
std::optional<EffortLevel> parse_effort(std::string_view text);

struct ProviderCapabilities {
  std::vector<EffortLevel> efforts;
  std::vector<std::string_view> context_windows;
};
ProviderCapabilities provider_capabilities(ModelProvider p);
const CatalogModel* provider_default_model(ModelProvider p);
// The row a provider shows when nothing is chosen: its provider_default row, claude-opus for
// claude.
const CatalogModel& default_model_for(ModelProvider p);
// The catalog ids of one provider, in catalog order.
std::vector<std::string_view> model_ids_for(ModelProvider p);

struct ResolvedModelSelection {
  ModelProvider provider;
  std::optional<std::string> model;
  std::optional<EffortLevel> effort;
  std::optional<std::string> context_window;
};
struct ModelSelectionError {
  std::string text;
  std::string message() const { return text; }
};
common::Result<ResolvedModelSelection, ModelSelectionError> resolve_model_selection(
    ModelProvider provider, const std::optional<std::string>& model,
    const std::optional<std::string>& effort, const std::optional<std::string>& context_window);

}  // namespace dorv::provider_catalog
