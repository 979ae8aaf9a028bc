#include "route/provider_auth/answer_scrub.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "route/provider_auth/api_keys.hpp"

namespace dorv::provider_auth {

namespace {

using Json = nlohmann::json;
constexpr std::size_t kBodyQuoteLimit = 300;

bool secret_key_name(std::string_view key) {
  const std::string k = common::ascii::lower(key);
  return k.find("token") != std::string::npos || k.find("secret") != std::string::npos ||
         k.find("key") != std::string::npos || k == "code" || k == "device_code" || k == "password";
}

void mask_members(Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it->is_string() && secret_key_name(it.key()))
        *it = "****";
      else
        mask_members(*it);
    }
  } else if (j.is_array()) {
    for (auto& v : j) mask_members(v);
  }
}

std::string clamp_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::size_t cut = common::utf8::boundary_before(text, limit);
  text.resize(cut);
  return text + "...";
}

}  // namespace

std::string scrub_answer(std::string_view body, const std::vector<std::string>& secrets) {
  std::string text = std::string(common::ascii::trim(body));
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_discarded() && (j.is_object() || j.is_array())) {
    mask_members(j);
    text = j.dump();
  }
  for (const auto& s : secrets)
    if (!s.empty()) text = scrub_key(text, s);
  // The "sk-" sweep of the key scrubber runs even without a known secret.
  text = scrub_key(text, {});
  return clamp_utf8(std::move(text), kBodyQuoteLimit);
}

}  // namespace dorv::provider_auth
