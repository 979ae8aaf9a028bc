#pragma once
// The local speech model. This build neither finds nor downloads one.
#include <filesystem>
#include <optional>

namespace dorv::voice::model {

struct ResolvedModel {
  std::filesystem::path path;
  bool verified = false;
};

std::optional<ResolvedModel> resolve_model_path(
    const std::optional<std::filesystem::path>& configured);

}  // namespace dorv::voice::model
