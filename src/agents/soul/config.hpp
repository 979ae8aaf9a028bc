#pragma once
// The user's soul bindings, ~/.dorv/souls.json: a default soul, one soul per organisation and the
// switch for discovering an organisation's soul from its `.github` repository.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "agents/soul/source.hpp"
#include "common/error.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::soul {

struct SoulBinding {
  std::string source;
  SoulSourceKind kind = SoulSourceKind::git;
  std::optional<std::string> git_ref;
  std::uint64_t updated_at = 0;
  friend bool operator==(const SoulBinding&, const SoulBinding&) = default;
};

struct SoulsConfig {
  std::uint32_t version = 1;
  // Off unless the user turns it on: a checkout's origin remote alone never makes a launch fetch
  // and run with a persona the user did not choose.
  bool auto_discover_github_org = false;
  std::optional<SoulBinding> default_binding;  // key "default"
  std::map<std::string, SoulBinding> orgs;
};

// The kind as its JSON name, for every record that stores one.
strict_json::Status read_source_kind(strict_json::Reader& r, SoulSourceKind& out);
void write_source_kind(strict_json::Writer& w, std::string_view key, const SoulSourceKind& kind);

strict_json::Status read_json(strict_json::Reader& r, SoulBinding& out);
void write_json(strict_json::Writer& w, const SoulBinding& in);
strict_json::Status read_json(strict_json::Reader& r, SoulsConfig& out);
void write_json(strict_json::Writer& w, const SoulsConfig& in);

std::filesystem::path souls_config_path(const std::filesystem::path& home);
// A missing file is the default configuration; text that is no configuration is
// "invalid <path>: <parse error>".
common::Result<SoulsConfig> load_souls_config(const std::filesystem::path& home);
common::Result<void> save_souls_config(const std::filesystem::path& home,
                                       const SoulsConfig& config);
std::string serialize_souls_config(const SoulsConfig& config);

// Unix seconds now; 0 when the clock reads before 1970.
std::uint64_t unix_now();

}  // namespace dorv::soul
