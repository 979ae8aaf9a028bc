#pragma once
// What the approval window of a settings change is shown: each member the change adds, replaces
// or removes, with its values. The window module copies the values, so they are held as they are.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/settings/file.hpp"

namespace dorv::settings_change {

// None before: the member is added; none after: it is removed.
struct SettingsChange {
  std::string pointer;
  std::optional<settings::Document> before;
  std::optional<settings::Document> after;
};

// What the approval window receives.
struct ApprovalView {
  std::filesystem::path settings_file;
  std::string reason;
  std::vector<SettingsChange> changes;
  std::chrono::steady_clock::time_point started;
  bool roots_change = false;
};

}  // namespace dorv::settings_change
