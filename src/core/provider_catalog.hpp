#pragma once
// The built-in model catalog: the twelve models the program knows by name, searched in table
// order, with the reasoning-effort vocabulary, the lookups every other module uses (find a row by
// any of its names, infer a model's provider, split off a qualifier, parse an effort) and model
// selection over them. The one table of the program: route planning builds on it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

#include "core/launch_plan/records.hpp"

namespace dorv::provider_catalog {

using launch_plan::EffortLevel;
using launch_plan::ModelProvider;

struct CatalogModel {
  std::string_view id;
  ModelProvider provider;
  std::string_view wire_model;
  std::string_view display_name;
  std::span<const std::string_view> aliases;
  std::span<const EffortLevel> efforts;
  std::span<const std::string_view> context_windows;
  std::optional<EffortLevel> default_effort;
  std::optional<std::string_view> default_context_window;
  std::optional<std::string_view> slot_name;
  std::optional<std::uint32_t> context_window_tokens;
  std::optional<std::uint32_t> auto_compact_window;
  bool provider_default = false;
  bool accepts_images = true;

  // The provider `name` (the text that found this row) implies: the row's, except that an
  // OpenRouter row named by its wire model implies none.
  std::optional<ModelProvider> provider_for_spec(std::string_view name) const;
};

std::span<const CatalogModel> models();
// Any name of a row (id, wire model, slot name, alias), ASCII case-insensitive, untrimmed.
const CatalogModel* find_model(std::string_view name);
const CatalogModel* find_by_id(std::string_view id);
const CatalogModel* find_by_wire_model(std::string_view wire);
std::optional<ModelProvider> provider_from_model_prefix(std::string_view name);
std::optional<ModelProvider> provider_for_model(std::string_view text);

struct ModelQualifier {
  std::string base;
  std::optional<std::string> qualifier;
};
// "gpt-6-sol(high)" and "codex-sol@low" carry a qualifier; "(high)" does not.
ModelQualifier split_model_qualifier(std::string_view spec);

// Trimmed, ASCII case-insensitive; nullopt is "invalid".
std::optional<EffortLevel> parse_effort(std::string_view text);
// "none, low, medium, high, xhigh, max".
std::string effort_names();

// A qualifier that is neither an effort name, "auto"/"-1", nor a token budget; carries the
// trimmed qualifier text.
struct EffortQualifierError {
  std::string text;
};
// An effort name, or a token budget mapped to a level; "", "auto", "-1" and 0 give none.
common::Result<std::optional<EffortLevel>, EffortQualifierError> parse_effort_qualifier(
    std::string_view qualifier);

struct ProviderCapabilities {
  std::span<const EffortLevel> efforts;
  std::span<const std::string_view> context_windows;
};
ProviderCapabilities provider_capabilities(ModelProvider p);
// The provider_default row; none for claude.
const CatalogModel* provider_default_model(ModelProvider p);
bool provider_supports_1m(ModelProvider p);

// The row a provider shows when nothing is chosen: its provider_default row, claude-opus for
// claude (the settings screen).
const CatalogModel& default_model_for(ModelProvider p);
// The catalog ids of one provider, in catalog order.
std::vector<std::string_view> model_ids_for(ModelProvider p);

// --- model selection -----------------------------------------------------------------------------
// The selection algorithm, given how a Codex alias ("codex-sol") maps to its current wire model.
// Route planning passes the model manifest's mapping (route/provider_catalog/selection.hpp); the
// settings validation passes none and checks against the table alone, without the network.

using launch_plan::ModelSelectionSource;
using launch_plan::ResolvedModelSelection;
// (row id, row wire model) -> the wire model to send.
using CodexAliasFn = std::string (*)(std::string_view id, std::string_view fallback);

class ModelSelectionError {
 public:
  enum class Kind : std::uint8_t {
    UnknownModel,
    ProviderMismatch,
    InvalidEffort,
    InvalidContextWindow,
    UnsupportedEffort,
    UnsupportedContextWindow,
    ProviderRequiresModel,
    EffortConflict,
    ContextWindowConflict,
  };
  ModelSelectionError(Kind kind, std::string a, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string a_, b_, c_;
};

using SelectionResult = common::Result<std::optional<ResolvedModelSelection>, ModelSelectionError>;

// The provider's saved entry.
struct ProviderSettings {
  std::optional<std::string> model;
  std::optional<std::string> context_window;
  std::optional<EffortLevel> effort;
};

// The alias mapping that consults nothing: the row's own wire model.
std::string table_wire_model(std::string_view id, std::string_view fallback);

std::string wire_model_for_selection_with(CodexAliasFn alias, const CatalogModel* row,
                                          std::string_view base);
SelectionResult resolve_model_selection_with(CodexAliasFn alias,
                                             std::optional<ModelProvider> provider,
                                             const std::optional<std::string>& model,
                                             const std::optional<std::string>& effort,
                                             const std::optional<std::string>& context_window);
SelectionResult resolve_launch_model_selection_with(
    CodexAliasFn alias, std::optional<ModelProvider> provider,
    const std::optional<std::string>& model, const std::optional<std::string>& effort,
    const std::optional<std::string>& context_window,
    const std::optional<ProviderSettings>& settings, bool defaults_apply,
    const std::optional<std::string>& server_default);

}  // namespace dorv::provider_catalog
