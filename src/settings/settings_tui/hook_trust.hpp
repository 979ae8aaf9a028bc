/*
 * Declares the record and free functions for reading, parsing, adding and removing hook trust
 * entries of external checkouts, and for finding a checkout and its origin URL.
 */
#pragma once
// Trust of external checkouts' hooks, kept in the repository's .dorv/settings.local.json under
// hook_trust.extern, keyed by checkout name and origin URL.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::settings_tui {

namespace fs = std::filesystem;

struct ExternHookTrust {
  std::string name;
  std::string origin;
  // Compares name first and then origin, so two entries with the same name but different origins
  // are unequal.
  friend bool operator==(const ExternHookTrust&, const ExternHookTrust&) = default;
  friend auto operator<=>(const ExternHookTrust&, const ExternHookTrust&) = default;
};

fs::path extern_trust_settings_path(const fs::path& repo_root);
bool is_bare_checkout_name(std::string_view name);
std::optional<fs::path> find_extern_checkout(const fs::path& repo_root, std::string_view name);
std::vector<ExternHookTrust> read_extern_hook_trust(const fs::path& repo_root);
// Takes the settings text itself and can report an error, which read_extern_hook_trust cannot do
// through its plain vector.
common::Result<std::vector<ExternHookTrust>> parse_extern_hook_trust(std::string_view text);
common::Result<void> add_extern_hook_trust(const fs::path& repo_root, std::string_view name,
                                           std::string_view origin);
common::Result<bool> remove_extern_hook_trust(const fs::path& repo_root, std::string_view name);
std::optional<std::string> read_origin_url(const fs::path& checkout);
// Edits the caller's array in place.
void drop_trust_entries_named(nlohmann::ordered_json& array, std::string_view name);

}  // namespace dorv::settings_tui
