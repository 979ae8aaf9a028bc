#pragma once
// Model selection as a launch runs it: the catalog's algorithm with Codex aliases resolved through
// the model manifest, the upstream model of a selection, the context window of a wire model and
// the launch allowlist built from --allow-model and --model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/provider_catalog.hpp"

namespace dorv::provider_catalog {

// The texts of one source set. No model, no effort and no context gives no selection.
SelectionResult resolve_model_selection(std::optional<ModelProvider> provider,
                                        const std::optional<std::string>& model,
                                        const std::optional<std::string>& effort,
                                        const std::optional<std::string>& context_window);
// Command line first, then the saved entry, the server default and the catalog's defaults
// (defaults apply on a direct route only).
SelectionResult resolve_launch_model_selection(std::optional<ModelProvider> provider,
                                               const std::optional<std::string>& model,
                                               const std::optional<std::string>& effort,
                                               const std::optional<std::string>& context_window,
                                               const std::optional<ProviderSettings>& settings,
                                               bool defaults_apply,
                                               const std::optional<std::string>& server_default);
// The base as typed when no row (or an exact Codex wire name) matched, else the row's current
// wire model.
std::string wire_model_for_selection(const CatalogModel* row, std::string_view base);

// The current Codex wire model a name stands for, through the model manifest; none when the name
// is not a Codex model.
std::optional<std::string> codex_wire_model(std::string_view name);

enum class ContextOrigin : std::uint8_t { catalog, server_settings };
struct ContextWindow {
  std::uint32_t tokens = 0;
  ContextOrigin origin = ContextOrigin::catalog;
  friend bool operator==(const ContextWindow&, const ContextWindow&) = default;
};
// Built-in row, then the current Codex models, then the loaded server settings' model_contexts.
std::optional<ContextWindow> context_window_for_model(std::string_view wire_model);
std::optional<std::uint32_t> known_context_window(std::string_view wire_model);
// Built-in row, then the built-in server settings only: never loads the manifest or a fetched
// document.
std::optional<ContextWindow> builtin_context_window_for_model(std::string_view wire_model);

// The list when not empty, else the single text; trimmed, blanks and ASCII-case duplicates dropped.
std::vector<std::string> clean_model_list(const std::optional<std::string>& single,
                                          const std::vector<std::string>& list);
// None, or "model '{}' is not allowed by --allow-model; allowed models: {}".
// Whether an allowlist admits a model: empty admits all; an entry matches by name, base name
// without its effort qualifier, Codex wire model or catalog row, ASCII case folded.
bool match_catalog_model(const std::vector<std::string>& allowlist, std::string_view model);
std::optional<std::string> check_allowed_model(const std::vector<std::string>& allowlist,
                                               const std::optional<std::string>& model);

// Claude Code on a unified route reaches Codex and DeepSeek models only by the names the gateway
// advertises when it discovers models; Anthropic, Kimi and OpenRouter upstreams take the model
// name as it stands.
bool requires_gateway_discovery(const ResolvedModelSelection& selection);
// The catalog row under the selection's model id when the gateway advertises it (a slot name).
const CatalogModel* gateway_discovery_row(const ResolvedModelSelection& selection);
// None, or "unified routing requires a registered Codex or DeepSeek model; '{}' has no gateway
// discovery route" for a selection that needs discovery and has no such row.
std::optional<std::string> check_unified_discovery(const ResolvedModelSelection& selection);

}  // namespace dorv::provider_catalog
