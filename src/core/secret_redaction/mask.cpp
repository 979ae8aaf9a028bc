#include "core/secret_redaction/mask.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/ascii.hpp"

namespace dorv::secret_redaction {
namespace {

struct Pattern {
  const char* name;
  const char* regex;
};

// Priority order: the more specific "sk-" families before the generic one.
constexpr std::array<Pattern, 11> kPatterns = {{
    {"openrouter", R"(\bsk-or-(?:v1-)?[A-Za-z0-9_-]{20,})"},
    {"anthropic", R"(\bsk-ant-[A-Za-z0-9_-]{20,})"},
    {"openai", R"(\bsk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{20,})"},
    {"github", R"(\b(?:(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,}))"},
    {"aws", R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)"},
    {"slack", R"(\bxox[abposr]-[A-Za-z0-9-]{10,})"},
    {"google", R"(\bAIza[0-9A-Za-z_-]{35})"},
    {"stripe", R"(\b(?:sk|rk|pk)_(?:live|test)_[0-9A-Za-z]{16,})"},
    {"jwt", R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})"},
    {"pem", R"(-----BEGIN[A-Z ]*PRIVATE KEY-----(?s:.*?)-----END[A-Z ]*PRIVATE KEY-----)"},
    {"vault", R"(\bhv[sbr]\.[A-Za-z0-9_-]{24,})"},
}};

// NAME=value, NAME: value, "name": "value" for names that say they hold a secret.
constexpr const char* kAssignment =
    R"((?i)([A-Za-z0-9_.-]*(?:api[_-]?key|token|secret|password|passwd|credential|private[_-]?key)[A-Za-z0-9_.-]*"?)(\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s"',;&|)}]+))";
// Authorization headers keep their scheme word.
constexpr const char* kAuthorization =
    R"((?i)(authorization"?\s*[:=]\s*"?(?:(?:bearer|basic|token)\s+)?)([^\s"',;]+))";

struct Compiled {
  re2::RE2::Set set{re2::RE2::Options(), re2::RE2::UNANCHORED};
  std::vector<std::unique_ptr<re2::RE2>> each;
  std::unique_ptr<re2::RE2> assignment, authorization, api_key;
  Compiled() {
    re2::RE2::Options quiet;
    quiet.set_log_errors(false);
    for (const auto& p : kPatterns) {
      set.Add(p.regex, nullptr);
      each.push_back(std::make_unique<re2::RE2>(p.regex, quiet));
    }
    set.Compile();
    assignment = std::make_unique<re2::RE2>(kAssignment, quiet);
    authorization = std::make_unique<re2::RE2>(kAuthorization, quiet);
    api_key = std::make_unique<re2::RE2>(R"(sk-[A-Za-z0-9_-]{17,})", quiet);
  }
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Replaces group `value_group` of every match of `re` by "<redacted>" (numbers and already
// redacted values stay).
std::string redact_values(const re2::RE2& re, int value_group, std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups));
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, m.data(), groups)) {
    auto whole = m[0];
    auto value = m[static_cast<std::size_t>(value_group)];
    auto vbegin = static_cast<std::size_t>(value.data() - text.data());
    auto wend = static_cast<std::size_t>(whole.data() - text.data()) + whole.size();
    std::string_view v(value.data(), value.size());
    bool quoted = v.size() >= 2 && (v.front() == '"' || v.front() == '\'');
    std::string_view inner = quoted ? v.substr(1, v.size() - 2) : v;
    out.append(text.substr(pos, vbegin - pos));
    if (all_digits(inner) || inner.empty() || inner == "<redacted>" ||
        inner.starts_with("[REDACTED:")) {
      out.append(v);
    } else if (quoted) {
      out.push_back(v.front());
      out.append("<redacted>");
      out.push_back(v.back());
    } else {
      out.append("<redacted>");
    }
    if (wend == pos) {  // an empty match: step over one byte
      if (pos < text.size()) out.push_back(text[pos]);
      ++pos;
      continue;
    }
    pos = wend;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

std::vector<SecretMatch> find_secrets(std::string_view text) {
  const auto& c = compiled();
  std::vector<int> hit;
  if (!c.set.Match(text, &hit)) return {};
  std::vector<SecretMatch> all;
  for (int i : hit) {
    const auto& re = *c.each[static_cast<std::size_t>(i)];
    std::size_t pos = 0;
    re2::StringPiece m;
    while (pos < text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
      auto b = static_cast<std::size_t>(m.data() - text.data());
      all.push_back({b, b + m.size(), kPatterns[static_cast<std::size_t>(i)].name});
      pos = b + std::max<std::size_t>(m.size(), 1);
    }
  }
  auto priority = [](std::string_view name) {
    for (std::size_t i = 0; i < kPatterns.size(); ++i)
      if (name == kPatterns[i].name) return i;
    return kPatterns.size();
  };
  std::sort(all.begin(), all.end(), [&](const SecretMatch& a, const SecretMatch& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    return priority(a.pattern) < priority(b.pattern);
  });
  std::vector<SecretMatch> out;
  std::size_t covered = 0;
  for (const auto& m : all) {
    if (m.begin < covered) continue;
    out.push_back(m);
    covered = m.end;
  }
  return out;
}

std::string mask_api_keys(std::string_view text) {
  const auto& re = *compiled().api_key;
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    auto b = static_cast<std::size_t>(m.data() - text.data());
    out.append(text.substr(pos, b - pos));
    out.append("****");
    out.append(std::string_view(m.data() + m.size() - 4, 4));
    pos = b + m.size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

bool is_secret_env_name(std::string_view name) {
  const std::string upper = common::ascii::upper(name);
  for (std::string_view needle :
       {"API_KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL", "PRIVATE_KEY"})
    if (upper.find(needle) != std::string::npos) return true;
  return false;
}

std::string redact_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (const auto& m : find_secrets(text)) {
    out.append(text.substr(pos, m.begin - pos));
    out.append("[REDACTED:");
    out.append(m.pattern);
    out.push_back(']');
    pos = m.end;
  }
  out.append(text.substr(pos));
  const auto& c = compiled();
  out = redact_values(*c.authorization, 2, out);
  return redact_values(*c.assignment, 3, out);
}

bool has_credential_assignment(std::string_view text) {
  const std::string lower = common::ascii::lower(text);
  for (std::string_view needle : {"token=", "secret=", "password=", "passwd=", "api-key=",
                                  "apikey=", "auth=", "authorization="}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  if (text.size() < 40) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '/' || c == '+' || c == '=';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (has_credential_assignment(a)) {
      out.emplace_back("<redacted>");
      continue;
    }
    // The "sk-" keys keep their last four; the other families of the detectors go whole.
    std::string masked = mask_api_keys(a);
    std::string rest;
    std::size_t pos = 0;
    for (const auto& m : find_secrets(masked)) {
      rest.append(masked, pos, m.begin - pos);
      rest.append("[REDACTED:").append(m.pattern).append("]");
      pos = m.end;
    }
    rest.append(masked, pos);
    out.push_back(std::move(rest));
  }
  return out;
}

}  // namespace dorv::secret_redaction
