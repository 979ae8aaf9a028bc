#pragma once
// The name sets of the settings documents and their parsers. Every reader of a provider, harness
// or agent name goes through these so the same word means the same thing everywhere.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/launch_plan/enums.hpp"
#include "core/settings/harness_name.hpp"

namespace dorv::settings {

// The shared enumerations of the launch records: who serves a model, the harness a launch asks
// for, the agent command-line tool a launch runs, and the reasoning effort.
using launch_plan::EffortLevel;
using launch_plan::HarnessChoice;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;

inline constexpr ModelProvider kAllProviders[] = {ModelProvider::Claude, ModelProvider::Codex,
                                                  ModelProvider::DeepSeek, ModelProvider::Kimi,
                                                  ModelProvider::OpenRouter};

inline constexpr HarnessChoice kAllHarnessChoices[] = {
    HarnessChoice::Default,  HarnessChoice::Claude,   HarnessChoice::Codex,
    HarnessChoice::DeepSeek, HarnessChoice::OpenCode, HarnessChoice::Antigravity};

inline constexpr EffortLevel kAllEfforts[] = {EffortLevel::None,   EffortLevel::Low,
                                              EffortLevel::Medium, EffortLevel::High,
                                              EffortLevel::XHigh,  EffortLevel::Max};

enum class LaunchSetupScope : std::uint8_t { unset, session_only, global };

// The names as written in settings files and messages.
std::string_view provider_name(ModelProvider p);
std::string_view harness_name(HarnessChoice h);
std::string_view agent_kind_name(HarnessKind a);
std::string_view effort_name(EffortLevel e);
std::string_view setup_choice_name(SetupChoice c);
// The display name used in "invalid providers.{name} settings" and metered-provider warnings.
std::string_view model_provider_name(ModelProvider p);

// ASCII case-insensitive, whole text, no trimming.
std::optional<ModelProvider> parse_model_provider(std::string_view text);
std::optional<HarnessChoice> parse_harness_name_lowercase(std::string_view text);
// The agent kind of a name: "dsh"/"deepseek" give dsh, "agy"/"antigravity" give antigravity.
std::optional<HarnessKind> parse_agent_kind(std::string_view text);
// Same set as parse_agent_kind; the harness backend of an API-session request or a saved name.
inline std::optional<HarnessKind> parse_harness_kind(std::string_view text) {
  return parse_agent_kind(text);
}
std::optional<EffortLevel> parse_effort_name(std::string_view text);

// DORV_METERED_PROVIDER and its siblings: "native" is another name for claude.
struct UnknownProviderError {
  std::string value;
  std::string variable;
  std::string message() const;
};
common::Result<ModelProvider, UnknownProviderError> parse_metered_provider(
    std::string_view variable, std::string_view text);

}  // namespace dorv::settings
