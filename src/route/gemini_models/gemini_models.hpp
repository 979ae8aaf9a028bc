#pragma once
// Gemini-dialect model discovery answered from the launch's catalog rows: the request path's
// kind, one model's description, and the list document.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/provider_catalog.hpp"

namespace dorv::gemini_models {

struct List {};
struct MissingName {};
struct Other {};
struct OneModel {
  std::string_view name;
};
using ModelsPath = std::variant<List, OneModel, MissingName, Other>;

ModelsPath parse_models_path(std::string_view path);
// None for a row without a slot name (it is not offered in this dialect).
std::optional<nlohmann::ordered_json> model_entry_json(const provider_catalog::CatalogModel& row);
std::string models_list_json(std::span<const provider_catalog::CatalogModel> rows);

}  // namespace dorv::gemini_models
