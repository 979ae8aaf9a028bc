#include "core/secret_redaction/logging.hpp"

#include <nlohmann/json.hpp>

#include "core/secret_redaction/mask.hpp"

namespace dorv::secret_redaction::logging {

namespace {

void mask_strings(nlohmann::ordered_json& v) {
  if (v.is_string()) {
    v = mask_api_keys(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) mask_strings(e);
  }
}

}  // namespace

std::string redact_for_log(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
    auto v = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!v.is_discarded()) {
      mask_strings(v);
      return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  return mask_api_keys(text);
}

}  // namespace dorv::secret_redaction::logging
