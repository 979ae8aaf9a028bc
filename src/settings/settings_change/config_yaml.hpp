#pragma once
// Discovery of the `config.yaml` files that a settings change looks at.
#include <filesystem>
#include <utility>
#include <vector>

namespace dorv::settings_change {
// `config.yaml` in each candidate folder that holds one as a regular file, each path once, in
// candidate order, with its candidate's flag.
std::vector<std::pair<std::filesystem::path, bool>> existing_config_yaml_files(
    const std::vector<std::pair<std::filesystem::path, bool>>& candidates);
}  // namespace dorv::settings_change
