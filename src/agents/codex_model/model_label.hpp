#pragma once
// Codex slot models in user terms ("sol", "codex-terra@high", a full wire id), their one-line
// labels, and the environment through which an outer launcher steers a nested launch's slots.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include "common/error.hpp"

#include "core/launch_plan/records.hpp"

namespace dorv::codex_model {

struct CodexModelChoice {
  std::string model;
  std::optional<launch_plan::EffortLevel> effort;
  friend bool operator==(const CodexModelChoice&, const CodexModelChoice&) = default;
};

struct CodexModelError {
  enum class Kind { Empty, UnknownModel, UnknownEffort } kind = Kind::Empty;
  std::string text;  // the model or qualifier text
  std::string message() const;
  friend bool operator==(const CodexModelError&, const CodexModelError&) = default;
};

common::Result<CodexModelChoice, CodexModelError> resolve_slot_model(std::string_view text);
std::string format_model_label(const CodexModelChoice& choice);
// The display of the error (the gateway and the launch preparation show it).
inline std::string describe_codex_model_error(const CodexModelError& e) {
  return e.message();
}

// A qualifier as an effort: none for unset ("", "-1", "auto"); the error carries the trimmed text.
common::Result<std::optional<launch_plan::EffortLevel>> parse_effort_qualifier(
    std::string_view text);

struct AmbientModelEnv {
  std::optional<std::string> anthropic_base_url;
  std::optional<std::string> subagent_model;
  std::optional<std::string> third;  // filled by the caller
  std::optional<std::string> remote_proxy_model;
  friend bool operator==(const AmbientModelEnv&, const AmbientModelEnv&) = default;
};
AmbientModelEnv read_ambient_model_env();
std::optional<std::string> remote_proxy_model_override();

}  // namespace dorv::codex_model
