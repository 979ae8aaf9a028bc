/*
 * Holds independent helpers that turn text, JSON values or paths into small results for other
 * subsystems. They share no state; only LineReader keeps a position between calls. LineReader and
 * split_words return views into the caller's text, which must outlive them. The JSON readers skip
 * or blank out entries of the wrong shape instead of failing, while the origin functions report an
 * unknown name as an error.
 */
#include "small_services.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "strict_json/document.hpp"

namespace dorv::transcript {
std::string clean_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; a stray continuation byte counts as one
    // byte.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the reads
    // of s[i + 1] to s[i + 3] in bounds.
    if (i + len > s.size()) len = 1;
    std::uint32_t cp = c;
    // For the bytes C2 A0 this gives (2 << 6) | 0x20 = 0xA0, the no-break space, which then
    // becomes a plain space.
    if (len == 2) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    if (len == 3) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    if (len == 4)
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
    // Must come before the control test: tab and line feed are below 32 and would otherwise be
    // dropped, joining the words around them.
    if (common::utf8::is_white_space(cp)) {
      out.push_back(' ');
    } else if (cp < 32 || (cp >= 127 && cp <= 159)) {
      // dropped
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}
}  // namespace dorv::transcript

namespace dorv::do_prompt {
std::optional<std::string_view> LineReader::next() {
  // Text that ends in "\n" gives no extra empty line: "a\n" yields "a" and then nothing, while
  // "a\n\nb" yields "a", "" and "b".
  if (done_ || rest_.empty()) return std::nullopt;
  auto nl = rest_.find('\n');
  std::string_view line = rest_.substr(0, nl);
  if (nl == std::string_view::npos) {
    rest_ = {};
    done_ = true;
  } else {
    rest_.remove_prefix(nl + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Blank lines passed over are consumed, so the reader then stands just after the returned line.
std::optional<std::string_view> next_nonblank_line(LineReader& lines) {
  while (auto l = lines.next()) {
    if (l->find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) return l;
  }
  return std::nullopt;
}
}  // namespace dorv::do_prompt

namespace dorv::grind_scripts {
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  auto sep = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' ||
           c == '\'' || c == '(' || c == ')' || c == ';' || c == '`';
  };
  // The index runs one past the end so that the last piece is pushed too. "rm (x)" gives "rm", "",
  // "x" and "", and empty text gives one empty piece.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || sep(text[i])) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}
}  // namespace dorv::grind_scripts

namespace dorv::grind_reconcile {
std::set<std::uint64_t> issue_numbers(const std::vector<nlohmann::json>& items) {
  std::set<std::uint64_t> out;
  for (const auto& v : items) {
    if (!v.is_object()) continue;
    auto it = v.find("number");
    if (it == v.end() || !it->is_number_integer()) continue;
    // A negative number would wrap to a huge unsigned one, so it is skipped; fractions were
    // already refused above.
    if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)
      out.insert(it->get<std::uint64_t>());
  }
  return out;
}

std::set<std::uint64_t> flagged_numbers(const std::vector<std::pair<std::uint64_t, bool>>& e) {
  std::set<std::uint64_t> out;
  // A number listed with both flags is kept, since one true entry is enough.
  for (auto [n, flag] : e)
    if (flag) out.insert(n);
  return out;
}

std::vector<CommentRecord> comment_records(
    const std::vector<nlohmann::json>& comments,
    std::optional<std::int64_t> (*parse_time)(std::string_view)) {
  std::vector<CommentRecord> out;
  for (const auto& c : comments) {
    CommentRecord r;
    if (c.is_object()) {
      if (auto b = c.find("body"); b != c.end() && b->is_string()) r.body = b->get<std::string>();
      if (auto t = c.find("createdAt"); t != c.end() && t->is_string() && parse_time)
        r.created_at_ms = parse_time(t->get<std::string>());
    }
    // Pushed even when the comment is no object, so the records match the input by index.
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> parent_query_aliases(const std::vector<std::uint64_t>& numbers) {
  std::vector<std::string> out;
  for (auto n : numbers) {
    auto s = std::to_string(n);
    // A GraphQL alias may not start with a digit, hence the "i": 12 becomes
    // "i12:issue(number:12){parent{number state}}".
    out.push_back("i" + s + ":issue(number:" + s + "){parent{number state}}");
  }
  return out;
}

std::vector<std::string> issue_refs(const std::set<std::uint64_t>& numbers) {
  std::vector<std::string> out;
  // The set gives ascending numeric order: 3 and 12 become "#3" and "#12".
  for (auto n : numbers) out.push_back("#" + std::to_string(n));
  return out;
}
}  // namespace dorv::grind_reconcile

namespace dorv::rm_tool {
std::vector<std::filesystem::path> root_unless_containing(
    const std::optional<std::filesystem::path>& candidate,
    const std::optional<std::filesystem::path>& reference) {
  if (!candidate) return {};
  if (reference) {
    auto c = candidate->begin();
    auto r = reference->begin();
    // Compares whole path components as spelled, without reading the disk. Candidate "/a/b" is
    // withheld for reference "/a/b/c" but returned for "/a/bc".
    for (; c != candidate->end() && r != reference->end() && *c == *r; ++c, ++r) {
    }
    if (c == candidate->end()) return {};  // the reference lies in (or is) the candidate
  }
  return {*candidate};
}
}  // namespace dorv::rm_tool

namespace dorv::openrouter_catalog {
// Only a text `reason` is required; a `configure_url` of another type is treated as absent.
std::optional<GuardrailError> read_guardrail_error(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto r = v.find("reason");
  if (r == v.end() || !r->is_string()) return std::nullopt;
  GuardrailError out{r->get<std::string>(), std::nullopt};
  if (auto u = v.find("configure_url"); u != v.end() && u->is_string())
    out.configure_url = u->get<std::string>();
  return out;
}
}  // namespace dorv::openrouter_catalog

namespace dorv::daemon::api_session_lifecycle {
namespace {
// The order must match the SessionOrigin enumerators, because the functions below cast between
// index and enum value.
constexpr std::array<std::string_view, 5> kOrigins = {"cli", "mcp", "daemon", "test", "unknown"};
}
std::string_view session_origin_name(SessionOrigin o) {
  return kOrigins[static_cast<std::size_t>(o)];
}

strict_json::Status deserialize_session_origin(strict_json::Reader& r, SessionOrigin& out) {
  auto i = r.read_variant(kOrigins);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<SessionOrigin>(*i);
  return {};
}

strict_json::Result<SessionOrigin> session_origin_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOrigins.size(); ++i)
    if (kOrigins[i] == name) return static_cast<SessionOrigin>(i);
  // This reader serves only to build the unknown-variant error; the name is not read through it.
  strict_json::Reader r = strict_json::Reader::document("null");
  return std::unexpected(r.unknown_variant(name, kOrigins));
}
}  // namespace dorv::daemon::api_session_lifecycle

namespace dorv::settings_change {
std::vector<std::pair<std::filesystem::path, bool>> existing_config_yaml_files(
    const std::vector<std::pair<std::filesystem::path, bool>>& candidates) {
  std::vector<std::pair<std::filesystem::path, bool>> out;
  for (const auto& [dir, flag] : candidates) {
    auto p = dir / "config.yaml";
    std::error_code ec;
    // The error code overload does not throw; a path that cannot be examined is skipped like a
    // missing one.
    if (!std::filesystem::is_regular_file(p, ec)) continue;
    bool seen =
        std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first.compare(p) == 0; });
    // On a repeated path the first candidate's flag wins.
    if (!seen) out.emplace_back(p, flag);
  }
  return out;
}
}  // namespace dorv::settings_change

namespace dorv::gc_scan_queue {
std::string write_item(const ScanItem& item) {
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort `paths` first.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["repo_root"] = item.repo_root;
  o["timeouts"] = item.timeouts;
  o["paths"] = item.paths;
  return strict_json::to_text(o);
}
}  // namespace dorv::gc_scan_queue
