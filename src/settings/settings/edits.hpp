#pragma once
// The typed edit set of the user settings and the validated provider preferences.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "settings/settings/block_cd.hpp"
#include "settings/settings/file.hpp"

namespace dorv::settings {


// A field of an edit: leave it, set it, or (where allowed) remove the key.
struct Remove {};

struct ProviderEdit {
  std::optional<ModelProvider> provider;  // none: the edit is ignored
  std::optional<std::string> model;
  std::optional<HarnessChoice> harness;
  std::variant<std::monostate, EffortLevel, Remove> effort;
  std::variant<std::monostate, std::string, Remove> context_window;
};

struct SettingsEdits {
  std::optional<ModelProvider> backend;
  std::optional<HarnessChoice> harness;
  std::optional<bool> pr_wait_fail_fast;
  std::optional<bool> gh_read_broker;
  std::optional<bool> web_term_enabled;
  std::optional<bool> openrouter_zdr;
  std::optional<bool> delete_remote_branches;
  std::optional<BlockCdSetting> block_cd;
  std::vector<ProviderEdit> providers;
};

enum class ScopeRequest : std::uint8_t { leave, set_global, set_session_only };

struct ProviderPreference {
  ModelProvider provider;
  std::optional<std::string> model;
  std::optional<std::string> context_window;
  std::optional<HarnessChoice> harness;
  std::optional<EffortLevel> effort;
};

struct ProviderSettings {
  std::vector<ProviderPreference> preferences;  // in provider order
  std::optional<ModelProvider> preferred_provider;
  std::optional<HarnessChoice> preferred_harness;
  std::optional<bool> openrouter_zdr;
};

struct LaunchPreference {
  std::optional<ModelProvider> provider;
  std::optional<HarnessChoice> harness;
};

// One locked read-modify-write; nothing is written when validation fails.
SettingsResult<void> update_user_settings(const fs::path& home, SettingsEdits edits,
                                          ScopeRequest scope = ScopeRequest::leave);
// Applies the edit set to a loaded document (defaults, edits, validation, scope) without I/O.
SettingsResult<void> apply_edits_to_document(Document& doc, SettingsEdits edits,
                                             ScopeRequest scope);

SettingsResult<ProviderSettings> parse_provider_settings(const Document& doc);
// Resolves the home directory and reads without the lock.
SettingsResult<ProviderSettings> provider_settings();
LaunchPreference launch_preference(const Document& doc);
LaunchSetupScope launch_setup_scope(const Document& doc, std::string_view agent_kind_name);
void set_launch_setup_scope(Document& doc, HarnessKind kind, bool global);
// The agent kind whose launch-setup scope a launch preference updates, or the conflict.
common::Result<HarnessKind, LaunchTargetError> launch_preference_agent(
    const LaunchPreference& pref);

// The OpenRouter model a launch should remember, or none.
std::optional<std::string> changed_string_value(ModelProvider provider, bool condition,
                                                bool suppress,
                                                const std::optional<std::string>& chosen,
                                                const std::optional<std::string>& stored);

}  // namespace dorv::settings
