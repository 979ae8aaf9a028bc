#include "secret_redaction/mask.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "crash_report.hpp"

namespace dorv::secret_redaction {
namespace {

// Longest prefixes first so "sk-ant-" wins over "sk-".
constexpr std::array<std::string_view, 12> kPrefixes = {
    "sk-ant-", "sk-or-v1-", "sk-proj-", "github_pat_", "xai-", "ghp_",
    "gho_",    "ghu_",      "ghs_",     "AIza",        "sk-",  "pk-"};
constexpr std::size_t kMinKeyTail = 16;

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string mask_api_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool at_boundary = i == 0 || !key_char(text[i - 1]);
    bool masked = false;
    if (at_boundary) {
      for (auto prefix : kPrefixes) {
        if (text.substr(i, prefix.size()) != prefix) continue;
        std::size_t end = i + prefix.size();
        while (end < text.size() && key_char(text[end])) ++end;
        if (end - i - prefix.size() >= kMinKeyTail) {
          out.append(prefix);
          out.append("***");
          i = end;
          masked = true;
        }
        break;
      }
    }
    if (!masked) out.push_back(text[i++]);
  }
  return out;
}

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    out.push_back(crash_report::has_credential_assignment(a) ? std::string("<redacted>")
                                                             : mask_api_keys(a));
  }
  return out;
}

}  // namespace dorv::secret_redaction

namespace dorv::secret_redaction::logging {

void redact_json_strings(nlohmann::ordered_json& object, const std::vector<std::string>& members) {
  if (!object.is_object()) return;
  auto redact_one = [](nlohmann::ordered_json& v) {
    if (v.is_string()) v = redact_args({v.get<std::string>()}).front();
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
