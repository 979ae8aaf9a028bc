#pragma once
// The repository configuration: the user layer (~/.dorv/settings.json), the shared project layer
// (.dorv/settings.json) and the personal project layer (.dorv/settings.local.json), merged and
// settled into what the guards, shims and toolchain activation read.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "settings/config/rules.hpp"
#include "settings/settings/block_cd.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::config {

namespace fs = std::filesystem;
using settings::BlockCdSetting;

struct RawRustConfig {
  std::optional<bool> use_wendl, install, porcelain;
  std::optional<std::string> version;
};
struct RawOptimizeRustConfig {
  std::optional<bool> use_wendl_shims, install_wendl;
  std::optional<std::string> wendl_version;
};
struct RawRepoDorvConfig {
  RawRustConfig rust;
  RawOptimizeRustConfig optimize_rust;
  strict_json::OptionalJson block_cd;    // bash.block_cd, a recognised value
  strict_json::OptionalJson gh_backend;  // gh.backend, "gh" or "qvd"
  std::optional<std::vector<std::string>> hook_roots_children;
  std::vector<BadCommandRule> bad_commands;
  std::vector<BadPipelineRule> bad_pipelines;
};

struct RepoDorvConfig {
  std::vector<std::string> hook_root_children;
  std::vector<BadCommandRule> bad_commands;
  std::vector<BadPipelineRule> bad_pipelines;
  std::optional<std::string> rust_version;  // absent: the latest
  bool use_wendl = true;
  bool install_wendl = true;
  bool porcelain = false;
  bool gh_backend_qvd = false;
  BlockCdSetting block_cd = BlockCdSetting::Auto;
};

struct EffectiveRust {
  std::optional<std::string> version;
  std::optional<bool> use_wendl, install, porcelain;
};

// `checkout`, when given, receives the folder holding ".git" where the walk up a plain absolute
// start that is its own canonical form ended without finding a layer; it is left alone otherwise.
std::optional<RepoDorvConfig> load_merged_repo_config(const fs::path& start,
                                                     std::string* checkout = nullptr);
std::optional<RawRepoDorvConfig> discover_project_layers(const fs::path& start,
                                                         std::string* checkout = nullptr);
std::optional<RawRepoDorvConfig> load_user_layer();
std::optional<RawRepoDorvConfig> load_layer_file(const fs::path& path, std::string_view label);
common::Result<RawRepoDorvConfig> parse_layer_text(std::string_view text);
RawRepoDorvConfig merge_layers(RawRepoDorvConfig higher, RawRepoDorvConfig lower,
                               bool lower_is_user = false);
EffectiveRust effective_rust_settings(const RawRepoDorvConfig& layer);
// The last step of the merge: defaults applied, loose values interpreted.
RepoDorvConfig settle_repo_layer(RawRepoDorvConfig merged);

}  // namespace dorv::config
