#pragma once
// `dorv settings`: a checkbox menu over the user settings in the terminal, and `--list`.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/selector/selector.hpp"
#include "settings/settings/edits.hpp"

namespace dorv::settings_tui {

using settings::EffortLevel;
using settings::HarnessChoice;
using settings::ModelProvider;

enum class CdPolicy : std::uint8_t { auto_, always, never };

struct OnOff {
  bool on;
};
struct CdChoice {
  CdPolicy policy;
};
struct ProviderChoice {
  ModelProvider provider;
};
struct HarnessValue {
  HarnessChoice harness;
};
struct CatalogModelValue {
  ModelProvider provider;
  std::string id;
};
struct EffortValue {
  ModelProvider provider;
  std::optional<EffortLevel> level;  // none: default
};
struct ContextValue {
  ModelProvider provider;
  std::optional<std::string> text;  // none: default
};
using SettingValue = std::variant<OnOff, CdChoice, ProviderChoice, HarnessValue, CatalogModelValue,
                                  EffortValue, ContextValue>;

struct SettingsRow {
  SettingValue value;
  std::string key;
  std::string label;
  std::string description;
};

struct SettingsScreen {
  std::vector<SettingsRow> rows;
  std::vector<SettingValue> start;
  std::size_t cursor = 0;
  bool question_open = false;
};

enum class KeyOutcome : std::uint8_t {
  leave,
  save_and_leave,
  leave_without_saving,
  nothing,
  redraw
};

// The 27 rows with the values the settings give for `home` (fallbacks where a reader fails).
std::vector<SettingsRow> build_settings_rows();
SettingsScreen make_screen(std::vector<SettingsRow> rows);
selector::ListView build_settings_view(const SettingsScreen& screen);
KeyOutcome handle_settings_key(SettingsScreen& screen, const selector::SelectorKey& key);
bool row_value_equals(const SettingValue& a, const SettingValue& b);
SettingValue next_value(const SettingValue& v);
std::string value_text(const SettingValue& v);
// The edit set for every changed row.
settings::SettingsEdits edits_for_changes(const SettingsScreen& screen);
std::vector<std::string> list_lines(const std::vector<SettingsRow>& rows);

int run_settings_command(bool list);
// The interactive screen on given descriptors (keys from `in`, drawing on `out`).
int run_settings_screen(int in, int out, SettingsScreen screen);

}  // namespace dorv::settings_tui
