#pragma once
// The server settings document: defaults the maker can change without a new release (the Codex
// client version, the DeepSeek default models, context windows of routed models, the per-turn
// effort switch). A complete copy is compiled in; this is its frame and the check of each section.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include "core/launch_plan/records.hpp"

namespace dorv::server_settings {

struct CodexCompatibility {
  std::string client_version;
  friend bool operator==(const CodexCompatibility&, const CodexCompatibility&) = default;
};
struct DeepSeekSettings {
  std::string default_model;
  std::string subagent_model;
  friend bool operator==(const DeepSeekSettings&, const DeepSeekSettings&) = default;
};
// Wire model id to context window, in byte order of the ids.
using ModelContexts = std::map<std::string, std::uint32_t>;
using launch_plan::PerTurnEffort;

inline constexpr std::size_t kDocumentLimit = 65536;

// The sections object of a document, or the frame's first fault.
common::Result<nlohmann::ordered_json> parse_document(std::string_view bytes);

// Each reads a section body into its record and checks it; the error is the reader's or the
// check's text.
common::Result<CodexCompatibility> read_codex_compatibility(const nlohmann::ordered_json& body);
common::Result<DeepSeekSettings> read_deepseek(const nlohmann::ordered_json& body);
common::Result<ModelContexts> read_model_contexts(const nlohmann::ordered_json& body);
common::Result<PerTurnEffort> read_per_turn_effort(const nlohmann::ordered_json& body);

// The section check table, in order: codex_compatibility, deepseek, model_contexts,
// per_turn_effort. A check gives the error text, or none when the body passes.
struct SectionCheck {
  std::string_view name;
  std::optional<std::string> (*check)(const nlohmann::ordered_json& body);
};
std::span<const SectionCheck> section_checks();

// The compiled-in copy.
std::string_view builtin_document();

}  // namespace dorv::server_settings
