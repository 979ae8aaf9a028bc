/*
 * Condenses build logs and reads a JSON report; the two halves are independent. For logs,
 * meaningful_log_lines cuts the text into lines and sends each through escape removal, number
 * stripping, trailing trim and the chatter test, in that order. For reports,
 * read_diagnostic_report checks fields one after another and returns the first problem as an
 * error, with count doing the job numbers.
 */
#include "tools/ci_local.hpp"
#include "common/error.hpp"
#include "core/ansi_strip.hpp"

#include <nlohmann/json.hpp>

namespace dorv::ci_local {

std::string strip_ansi_escapes(std::string_view text) {
  return ansi_strip::strip_ansi_escapes(text);
}

std::string_view strip_leading_number_tokens(std::string_view line) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  };
  line = trim(line);
  // Two tokens at most: "12 0.345 error: x" becomes "error: x", but "1 2 3 tests" keeps "3 tests".
  for (int n = 0; n < 2; ++n) {
    std::size_t end = 0;
    while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) ++end;
    // The token must end at a blank or the line's end, so "3rd" stays whole.
    if (end == 0 || (end < line.size() && line[end] != ' ' && line[end] != '\t')) break;
    line = trim(line.substr(end));
  }
  return line;
}

bool is_log_chatter(std::string_view line) {
  // The whale counts anywhere in the line, the other marks only at its start, so leading numbers
  // must be gone before this test.
  if (line.find("\xF0\x9F\x90\xB3") != std::string_view::npos) return true;  // the whale
  for (std::string_view p :
       {"wendl[cache]", "Compiling ", "Checking ", "Downloaded ", "GoGitActionCache"})
    if (line.starts_with(p)) return true;
  return false;
}

std::vector<std::string> meaningful_log_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    // Escapes go first, because a colour code ahead of a counter would hide its digits from the
    // next step. `line` is a view into `plain`, so it is copied into `out` before this pass ends.
    const std::string plain = strip_ansi_escapes(raw);
    std::string_view line = strip_leading_number_tokens(plain);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || is_log_chatter(line)) continue;
    out.emplace_back(line);
  }
  return out;
}

namespace {
common::Result<std::uint64_t> count(const nlohmann::json& jobs, const char* key) {
  auto it = jobs.find(key);
  if (it == jobs.end()) return common::fail(std::string("missing field `") + key + "`");
  // Accepts a signed integer too if it is not negative; -1 or 2.0 is an error.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return common::fail(std::string("invalid value for `") + key + "`, expected u64");
  return it->get<std::uint64_t>();
}
}  // namespace

common::Result<DiagnosticReport> read_diagnostic_report(const nlohmann::json& v) {
  // Adds the common prefix, so count returns its messages without it.
  auto fail = [](std::string m) { return common::fail("invalid diagnostic report: " + m); };
  if (!v.is_object()) return fail("invalid type, expected struct DiagnosticReport");
  DiagnosticReport r;
  auto c = v.find("conclusion");
  if (c == v.end()) return fail("missing field `conclusion`");
  if (!c->is_string()) return fail("invalid type for `conclusion`, expected a string");
  r.conclusion = c->get<std::string>();
  // A null `reason` means the same as a missing one.
  if (auto it = v.find("reason"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid type for `reason`, expected a string");
    r.reason = it->get<std::string>();
  }
  auto j = v.find("jobs");
  if (j == v.end()) return fail("missing field `jobs`");
  if (!j->is_object()) return fail("invalid type for `jobs`, expected struct JobCounts");
  // Each key is paired with the field it fills; all three are required, and a new count needs its
  // own pair here.
  for (auto [key, slot] :
       {std::pair{"succeeded", &r.jobs.succeeded}, std::pair{"failed", &r.jobs.failed},
        std::pair{"cancelled", &r.jobs.cancelled}}) {
    auto n = count(*j, key);
    if (!n) return fail(n.error().message());
    *slot = *n;
  }
  return r;
}

}  // namespace dorv::ci_local
