#pragma once
// The name sets of the settings documents and their parsers. Every reader of a provider, harness
// or agent name goes through these so the same word means the same thing everywhere.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "preference/harness_name.hpp"

namespace dorv::settings {

// Who serves a model. Order is the order of the kinds (claude, codex, deepseek, kimi, openrouter).
enum class ModelProvider : std::uint8_t { claude, codex, deepseek, kimi, openrouter };
inline constexpr ModelProvider kAllProviders[] = {ModelProvider::claude, ModelProvider::codex,
                                                  ModelProvider::deepseek, ModelProvider::kimi,
                                                  ModelProvider::openrouter};

// The harness a launch asks for; `default` follows the provider.
enum class HarnessChoice : std::uint8_t {
  default_,
  claude,
  codex,
  deepseek,
  opencode,
  antigravity
};
inline constexpr HarnessChoice kAllHarnessChoices[] = {
    HarnessChoice::default_, HarnessChoice::claude,   HarnessChoice::codex,
    HarnessChoice::deepseek, HarnessChoice::opencode, HarnessChoice::antigravity};

// The agent command-line tool a launch runs.
enum class AgentKind : std::uint8_t { claude, codex, dsh, opencode, antigravity };

enum class EffortLevel : std::uint8_t { none, low, medium, high, xhigh, max };
inline constexpr EffortLevel kAllEfforts[] = {EffortLevel::none,   EffortLevel::low,
                                              EffortLevel::medium, EffortLevel::high,
                                              EffortLevel::xhigh,  EffortLevel::max};

enum class LaunchSetupScope : std::uint8_t { unset, session_only, global };

// The names as written in settings files and messages.
std::string_view provider_name(ModelProvider p);
std::string_view harness_name(HarnessChoice h);
std::string_view agent_kind_name(AgentKind a);
std::string_view effort_name(EffortLevel e);
std::string_view setup_choice_name(SetupChoice c);
// The display name used in "invalid providers.{name} settings" and metered-provider warnings.
std::string_view model_provider_name(ModelProvider p);

// ASCII case-insensitive, whole text, no trimming.
std::optional<ModelProvider> parse_model_provider(std::string_view text);
std::optional<HarnessChoice> parse_harness_name_lowercase(std::string_view text);
// The agent kind of a name: "dsh"/"deepseek" give dsh, "agy"/"antigravity" give antigravity.
std::optional<AgentKind> parse_agent_kind(std::string_view text);
// Same set as parse_agent_kind; the harness backend of an API-session request or a saved name.
inline std::optional<AgentKind> parse_harness_kind(std::string_view text) {
  return parse_agent_kind(text);
}
std::optional<EffortLevel> parse_effort_name(std::string_view text);

// DORV_METERED_PROVIDER and its siblings: "native" is another name for claude.
struct UnknownProviderError {
  std::string value;
  std::string variable;
  std::string message() const;
};
std::expected<ModelProvider, UnknownProviderError> parse_metered_provider(std::string_view variable,
                                                                          std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

}  // namespace dorv::settings
