#include "core/secret_redaction/logging/redact.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "core/secret_redaction/mask.hpp"
#include "strict_json/document.hpp"

namespace dorv::secret_redaction::logging {

namespace {

bool is_secret_key(std::string_view key) {
  if (is_secret_env_name(key)) return true;
  const std::string lower = common::ascii::lower(key);
  for (std::string_view k : {"authorization", "apikey", "api-key", "x-api-key", "passwd", "cookie",
                             "set-cookie", "proxy-authorization"})
    if (lower == k) return true;
  return false;
}

}  // namespace

void redact_json_for_log(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    value = redact_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& e : value) redact_json_for_log(e);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it->is_string() && is_secret_key(it.key()) && !it->get_ref<const std::string&>().empty())
        *it = "<redacted>";
      else
        redact_json_for_log(*it);
    }
  }
}

std::string redact_for_log(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
    auto doc = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_discarded()) {
      redact_json_for_log(doc);
      return strict_json::to_text(doc);
    }
  }
  return redact_text(text);
}

void redact_json_strings(nlohmann::ordered_json& object, const std::vector<std::string>& members) {
  if (!object.is_object()) return;
  auto redact_one = [](nlohmann::ordered_json& v) {
    if (v.is_string()) v = redact_for_log(v.get_ref<const std::string&>());
  };
  for (const auto& name : members) {
    auto it = object.find(name);
    if (it == object.end()) continue;
    if (it->is_array()) {
      for (auto& e : *it) redact_one(e);
    } else {
      redact_one(*it);
    }
  }
}

}  // namespace dorv::secret_redaction::logging
