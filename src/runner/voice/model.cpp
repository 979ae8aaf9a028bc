#include "runner/voice/model.hpp"

namespace dorv::voice::model {

std::optional<ResolvedModel> resolve_model_path(const std::optional<std::filesystem::path>&) {
  return std::nullopt;
}

}  // namespace dorv::voice::model
