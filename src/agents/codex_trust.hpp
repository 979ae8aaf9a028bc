#pragma once
// Codex's per-project trust, as its user `config.toml` records it under `projects`.
#include <filesystem>
#include <string>
#include <string_view>

namespace dorv::codex_trust {

// "/" to "\", a leading "\\?\" dropped, drive paths lower-cased (ASCII); other paths as written.
std::string normalize_path_key(std::string_view path);
// A key written with the "\\?\" prefix that names the same folder as a normalised key.
bool verbatim_key_matches(std::string_view key, std::string_view normalized);
// Whether the configuration at `config_toml` marks `folder` "trusted"; any read or parse failure
// is false.
bool is_project_trusted(const std::filesystem::path& folder,
                        const std::filesystem::path& config_toml);

}  // namespace dorv::codex_trust
