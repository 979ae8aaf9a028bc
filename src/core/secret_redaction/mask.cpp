#include "core/secret_redaction/mask.hpp"
#include "common/ascii.hpp"

#include <array>

namespace dorv::secret_redaction {
namespace {

// Longest prefixes first so "sk-ant-" wins over "sk-".
constexpr std::array<std::string_view, 12> kPrefixes = {
    "sk-ant-", "sk-or-v1-", "sk-proj-", "github_pat_", "xai-", "ghp_",
    "gho_",    "ghu_",      "ghs_",     "AIza",        "sk-",  "pk-"};
constexpr std::size_t kMinKeyTail = 16;

bool key_char(char c) {
  return common::ascii::is_alnum(c) || c == '-' || c == '_';
}

}  // namespace

bool has_credential_assignment(std::string_view text) {
  const std::string lower = common::ascii::lower(text);
  for (std::string_view needle : {"token=", "secret=", "password=", "passwd=", "api-key=",
                                  "apikey=", "auth=", "authorization="}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  if (text.size() < 40) return false;
  for (unsigned char c : text) {
    bool ok =
        common::ascii::is_alnum(c) || c == '_' || c == '-' || c == '/' || c == '+' || c == '=';
    if (!ok) return false;
  }
  return true;
}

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
    out.push_back(has_credential_assignment(a) ? std::string("<redacted>") : mask_api_keys(a));
  }
  return out;
}

}  // namespace dorv::secret_redaction
