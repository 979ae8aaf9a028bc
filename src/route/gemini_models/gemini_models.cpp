#include "route/gemini_models/gemini_models.hpp"

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"

namespace dorv::gemini_models {

ModelsPath parse_models_path(std::string_view path) {
  constexpr std::string_view kList = "/v1beta/models";
  if (path == kList) return List{};
  if (path.size() >= kList.size() + 1 && path.substr(0, kList.size() + 1) == "/v1beta/models/") {
    std::string_view rest = path.substr(kList.size() + 1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return MissingName{};
    return OneModel{rest};
  }
  return Other{};
}

std::optional<nlohmann::ordered_json> model_entry_json(const provider_catalog::CatalogModel& row) {
  if (!row.slot_name) return std::nullopt;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = "models/" + std::string(*row.slot_name);
  j["displayName"] = std::string(row.display_name);
  j["description"] = std::string(row.display_name);
  j["supportedGenerationMethods"] = {"generateContent", "streamGenerateContent"};
  if (row.context_window_tokens) j["inputTokenLimit"] = *row.context_window_tokens;
  return j;
}

std::string models_list_json(std::span<const provider_catalog::CatalogModel> rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows)
    if (auto j = model_entry_json(r)) list.push_back(std::move(*j));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["models"] = std::move(list);
  return strict_json::to_text(doc);
}

}  // namespace dorv::gemini_models
