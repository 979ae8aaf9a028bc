/*
 * Looks a folder up in the trust table of a Codex configuration, comparing paths in a normalised
 * spelling so that slash direction, drive-letter case and the verbatim prefix do not matter.
 */
#include "agents/codex_trust.hpp"

#include "agents/codex_config.hpp"
#include "common/ascii.hpp"
#include "common/read_file.hpp"

namespace dorv::codex_trust {

std::string normalize_path_key(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '/') c = '\\';
  if (s.starts_with("\\\\?\\")) s.erase(0, 4);
  // Only drive paths take the rewritten form: "//?/C:/Work" becomes "c:\work", while "/home/U"
  // comes back untouched, its case and slashes kept.
  if (s.size() >= 2 && s[1] == ':') return common::ascii::lower(s);
  return std::string(path);
}

bool verbatim_key_matches(std::string_view key, std::string_view normalized) {
  if (!key.starts_with("\\\\?\\") && !key.starts_with("//?/")) return false;
  return normalize_path_key(key) == normalized;
}

bool is_project_trusted(const std::filesystem::path& folder,
                        const std::filesystem::path& config_toml) {
  auto want = normalize_path_key(folder.string());
  auto text = common::read_file(config_toml);
  if (!text) return false;
  auto doc = codex_config::parse_toml_document(*text);
  if (!doc) return false;
  const auto* projects = doc->get("projects");
  if (!projects) return false;
  const auto* table = std::get_if<vantor_api::config::ConfigValue::Table>(&projects->value);
  if (!table) return false;
  for (const auto& [key, value] : *table) {
    const auto* level = value.get("trust_level");
    const auto* s = level ? codex_config::as_string(*level) : nullptr;
    // An entry without a string level, or with another level, is passed over; a later key may
    // still match the folder.
    if (!s || s->size() != 7 || !common::ascii::iequals(*s, "trusted")) continue;
    if (normalize_path_key(key) == want || verbatim_key_matches(key, want)) return true;
  }
  return false;
}

}  // namespace dorv::codex_trust
