#include "route/openrouter_catalog/requested.hpp"

#include "route/provider_catalog/selection.hpp"

namespace dorv::openrouter_catalog {

std::vector<std::string> collect_requested_models(
    const std::optional<std::string>& model, const std::vector<std::string>& allow_model,
    const std::optional<launch_plan::ResolvedModelSelection>& selection) {
  auto list = provider_catalog::clean_model_list(model, allow_model);
  if (!list.empty() || !selection) return list;
  if (selection->wire_model) return {*selection->wire_model};
  if (selection->model) return {*selection->model};
  return {};
}

}  // namespace dorv::openrouter_catalog
