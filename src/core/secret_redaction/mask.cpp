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

re2::RE2::Options quiet() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Each detector group is compiled the first time a text could match it: a hook process that logs
// one line of plain words compiles none of them.
struct Detectors {
  re2::RE2::Set set{re2::RE2::Options(), re2::RE2::UNANCHORED};
  std::vector<std::unique_ptr<re2::RE2>> each;
  Detectors() {
    for (const auto& p : kPatterns) {
      set.Add(p.regex, nullptr);
      each.push_back(std::make_unique<re2::RE2>(p.regex, quiet()));
    }
    set.Compile();
  }
};

const Detectors& detectors() {
  static const Detectors d;
  return d;
}

const re2::RE2& assignment_re() {
  static const re2::RE2 re(kAssignment, quiet());
  return re;
}
const re2::RE2& authorization_re() {
  static const re2::RE2 re(kAuthorization, quiet());
  return re;
}
const re2::RE2& api_key_re() {
  static const re2::RE2 re(R"(sk-[A-Za-z0-9_-]{17,})", quiet());
  return re;
}

// Every detector match starts with or holds one of these exact bytes.
constexpr std::string_view kDetectorLiterals[] = {
    "sk-", "ghp_", "gho_", "ghu_",   "ghs_",   "ghr_", "github_pat_", "AKIA", "ASIA",
    "xox", "AIza", "eyJ",  "_live_", "_test_", "hvs.", "hvb.",        "hvr.", "-----BEGIN"};

bool may_hold_detector(std::string_view text) {
  for (auto lit : kDetectorLiterals)
    if (text.find(lit) != std::string_view::npos) return true;
  return false;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

bool name_byte(char c) {
  return common::ascii::is_alnum(c) || c == '_' || c == '.' || c == '-';
}

// True when one of the lower-case `words` stands in `text`, in any ASCII case, where the patterns
// could take it for a name being assigned: the rest of the name, an optional closing quote, white
// space and "=" or ":" after it. Words in prose ("the token is ...") compile no pattern.
bool holds_assigned_word(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string lower = common::ascii::lower(text);
  for (auto w : words) {
    for (auto at = lower.find(w); at != std::string::npos; at = lower.find(w, at + 1)) {
      std::size_t i = at + w.size();
      while (i < lower.size() && name_byte(lower[i])) ++i;
      if (i < lower.size() && lower[i] == '"') ++i;
      while (i < lower.size() && (lower[i] == ' ' || (lower[i] >= '\t' && lower[i] <= '\r'))) ++i;
      if (i < lower.size() && (lower[i] == '=' || lower[i] == ':')) return true;
    }
  }
  return false;
}

// The case-insensitive patterns also fold a few non-ASCII letters (the Kelvin sign is a "k"), so
// the word check alone decides only for ASCII text.
bool may_hold_assignment(std::string_view text) {
  if (text.find_first_of("=:") == std::string_view::npos) return false;
  return !is_ascii(text) || holds_assigned_word(text, {"key", "token", "secret", "passw",
                                                       "credential", "authorization"});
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
  if (!may_hold_detector(text)) return {};
  const auto& c = detectors();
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
  if (text.find("sk-") == std::string_view::npos) return std::string(text);
  const auto& re = api_key_re();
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
  if (!may_hold_assignment(out)) return out;
  out = redact_values(authorization_re(), 2, out);
  return redact_values(assignment_re(), 3, out);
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
