#include "daemon/gh_broker/collection.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/decimal.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::gh_broker::collection {

namespace sj = strict_json;

namespace {

bool all_digits(std::string_view s, std::size_t max_len) {
  return !s.empty() && s.size() <= max_len &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

struct Probe {
  std::uint64_t id = 0;
  std::string created_at, updated_at;
};
constexpr auto probe_fields = [](auto& v, auto& o) {
  v("id", o.id);
  v("created_at", o.created_at);
  v("updated_at", o.updated_at);
};
constexpr sj::Fields kProbe{"struct Probe", probe_fields};

sj::Status read_json(sj::Reader& r, Probe& out) {
  return kProbe.read(r, out);
}

}  // namespace

std::optional<std::uint64_t> parse_per_page(std::string_view v) {
  if (!all_digits(v, 20)) return std::nullopt;
  auto n = common::parse_decimal<std::uint64_t>(v);
  if (!n || *n < 1 || *n > 100) return std::nullopt;
  return n;
}

std::optional<Query> parse_collection(std::string_view endpoint) {
  while (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  if (endpoint.find('#') != std::string_view::npos) return std::nullopt;
  const auto q = endpoint.find('?');
  const std::string_view path = endpoint.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : endpoint.substr(q + 1);
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (auto piece : split(query, '&')) {
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    if (name.empty()) return std::nullopt;
    for (const auto& [n, v] : pairs)
      if (n == name) return std::nullopt;
    pairs.emplace_back(name, value);
  }
  auto seg = split(path, '/');
  for (auto s : seg)
    if (s.empty()) return std::nullopt;
  Query out;
  out.path = std::string(path);
  if (seg.size() == 6 && seg[0] == "repos" && seg[3] == "issues" && all_digits(seg[4], 20) &&
      seg[5] == "comments")
    out.kind = Kind::issue_comments;
  else if (seg.size() == 6 && seg[0] == "repos" && seg[3] == "pulls" && all_digits(seg[4], 20) &&
           seg[5] == "comments")
    out.kind = Kind::review_comments;
  else if (seg.size() == 5 && seg[0] == "repos" && seg[3] == "actions" && seg[4] == "runs")
    out.kind = Kind::workflow_runs;
  else
    return std::nullopt;
  static constexpr std::string_view kFilters[] = {
      "actor", "event", "branch", "head_sha", "check_suite_id", "exclude_pull_requests"};
  for (const auto& [name, value] : pairs) {
    if (name == "page" && value == "1") continue;
    if (name == "per_page") {
      auto n = parse_per_page(value);
      if (!n) return std::nullopt;
      out.per_page = *n;
      continue;
    }
    if (out.kind == Kind::workflow_runs && !value.empty() &&
        std::find(std::begin(kFilters), std::end(kFilters), name) != std::end(kFilters)) {
      out.filters.emplace_back(std::string(name), std::string(value));
      continue;
    }
    return std::nullopt;
  }
  std::sort(out.filters.begin(), out.filters.end());
  return out;
}

std::string canonical_endpoint(const Query& q) {
  std::string out = q.path;
  for (std::size_t i = 0; i < q.filters.size(); ++i)
    out += (i ? "&" : "?") + q.filters[i].first + "=" + q.filters[i].second;
  return out;
}

std::string page_url(const Query& q, std::uint64_t n, std::uint64_t width) {
  std::string out = q.path + "?";
  for (const auto& [k, v] : q.filters) out += k + "=" + v + "&";
  out += "per_page=" + std::to_string(width);
  if (n > 1) out += "&page=" + std::to_string(n);
  return out;
}

std::uint64_t needed_width(const Query& q) {
  if (q.kind != Kind::workflow_runs) return 100;
  return q.per_page <= 10 ? 10 : q.per_page <= 30 ? 30 : 100;
}

std::size_t max_pages(Kind k) {
  return k == Kind::workflow_runs ? 1 : 10;
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view t) {
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60)
    return std::nullopt;
  // A day past the month's end counts on into the next month, as the calendar's arithmetic does.
  namespace chr = std::chrono;
  const chr::sys_days day{chr::year(static_cast<int>(*y)) / chr::month(*mo) / chr::day(*d)};
  return day.time_since_epoch().count() * 86400 + *h * 3600 + *mi * 60 + *s;
}

std::optional<store::Member> member_from_raw(std::string_view raw) {
  auto p = sj::parse<Probe>(raw);
  if (!p) return std::nullopt;
  if (!parse_utc_timestamp(p->updated_at)) return std::nullopt;
  auto created = parse_utc_timestamp(p->created_at);
  if (!created) return std::nullopt;
  return store::Member{p->id, *created, std::string(raw)};
}

namespace {

// An element's text without the white space around it, as a JSON reader takes it.
std::string_view json_trim(std::string_view s) {
  constexpr std::string_view kWs = " \t\n\r";
  const auto b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

// The elements of a JSON array as raw texts, or none when the text is not such an array at the
// top (the elements themselves are checked by the member reader).
std::optional<std::vector<std::string_view>> raw_elements(std::string_view body) {
  if (body.size() < 2 || body.front() != '[' || body.back() != ']') return std::nullopt;
  std::vector<std::string_view> out;
  const std::string_view inner = body.substr(1, body.size() - 2);
  if (inner.empty()) return out;
  int depth = 0;
  bool in_string = false, escaped = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      ++depth;
    else if (c == ']' || c == '}') {
      if (--depth < 0) return std::nullopt;
    } else if (c == ',' && depth == 0) {
      out.push_back(json_trim(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (in_string || depth != 0) return std::nullopt;
  out.push_back(json_trim(inner.substr(start)));
  return out;
}

}  // namespace

std::optional<PageMembers> page_members(Kind kind, std::string_view body) {
  PageMembers out;
  std::string_view array = body;
  if (kind == Kind::workflow_runs) {
    // The only form that rebuilds byte for byte: {"total_count":N,"workflow_runs":[...]}.
    constexpr std::string_view kHead = "{\"total_count\":";
    constexpr std::string_view kMid = ",\"workflow_runs\":";
    if (!body.starts_with(kHead) || !body.ends_with("}")) return std::nullopt;
    const auto mid = body.find(kMid, kHead.size());
    if (mid == std::string_view::npos) return std::nullopt;
    auto total =
        common::parse_decimal<std::uint64_t>(body.substr(kHead.size(), mid - kHead.size()));
    if (!total) return std::nullopt;
    out.total_count = *total;
    array = body.substr(mid + kMid.size(), body.size() - 1 - mid - kMid.size());
  }
  auto elements = raw_elements(array);
  if (!elements) return std::nullopt;
  for (auto e : *elements) {
    auto m = member_from_raw(e);
    if (!m) return std::nullopt;
    out.members.push_back(std::move(*m));
  }
  if (synthesize_body(kind, out.members, out.total_count, std::nullopt) != body)
    return std::nullopt;
  return out;
}

bool members_in_order(Kind kind, const std::vector<store::Member>& m) {
  std::unordered_set<std::uint64_t> seen;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!seen.insert(m[i].id).second) return false;
    if (i == 0) continue;
    if (kind == Kind::workflow_runs) {
      if (m[i].created_at > m[i - 1].created_at) return false;
      if (m[i].created_at == m[i - 1].created_at && m[i].id >= m[i - 1].id) return false;
    } else if (m[i].id <= m[i - 1].id) {
      return false;
    }
  }
  return true;
}

std::string synthesize_body(Kind kind, const std::vector<store::Member>& members,
                            std::optional<std::uint64_t> total_count,
                            std::optional<std::size_t> limit) {
  const std::size_t n = std::min(limit.value_or(members.size()), members.size());
  std::string joined = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) joined += ',';
    joined += members[i].raw;
  }
  joined += ']';
  if (kind != Kind::workflow_runs) return joined;
  return "{\"total_count\":" + std::to_string(total_count.value_or(0)) +
         ",\"workflow_runs\":" + joined + "}";
}

std::pair<std::uint32_t, std::uint32_t> diff_members(const std::vector<store::Member>& old_m,
                                                     const std::vector<store::Member>& new_m) {
  std::unordered_map<std::uint64_t, const std::string*> old_by_id, new_by_id;
  for (const auto& m : old_m) old_by_id.emplace(m.id, &m.raw);
  for (const auto& m : new_m) new_by_id.emplace(m.id, &m.raw);
  std::uint64_t changed = 0, removed = 0;
  for (const auto& m : new_m) {
    auto it = old_by_id.find(m.id);
    if (it == old_by_id.end() || *it->second != m.raw) ++changed;
  }
  for (const auto& m : old_m)
    if (!new_by_id.contains(m.id)) ++removed;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return {static_cast<std::uint32_t>(std::min(changed, kMax)),
          static_cast<std::uint32_t>(std::min(removed, kMax))};
}

std::vector<store::Member> all_members(const std::vector<store::StoredPage>& pages) {
  std::vector<store::Member> out;
  for (const auto& p : pages) out.insert(out.end(), p.members.begin(), p.members.end());
  return out;
}

}  // namespace dorv::gh_broker::collection
