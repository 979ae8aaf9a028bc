/*
 * Brings GitHub issues in line with the feature pull requests that carry their fixes, using the
 * `gh` program for all reads and writes. `Reconciler::run` gathers candidate issues from pull
 * request bodies, finds each issue's feature PR through a marker in its comments, and fetches the
 * facts about both. `decide_actions` and `sub_issue_actions` turn those facts into action lists
 * without touching the tracker, and `apply_actions` carries them out. The comments posted on the
 * way double as memory: later runs search them for markers to see what was already said or
 * finished. Times are Unix seconds.
 */
#include "workflow/grind_reconcile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "entry/main/run_capture.hpp"
#include "workflow/grind_scripts.hpp"

namespace dorv::grind_reconcile {
// Entries without a usable `number` are passed over, repeats collapse, and the result is
// ascending.
std::set<std::uint64_t> issue_numbers(const std::vector<nlohmann::json>& items) {
  std::set<std::uint64_t> out;
  for (const auto& v : items) {
    if (!v.is_object()) continue;
    auto it = v.find("number");
    if (it == v.end() || !it->is_number_integer()) continue;
    // The unsigned case is tested first because a value above the signed 64-bit range would turn
    // negative in the second test and be lost.
    if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)
      out.insert(it->get<std::uint64_t>());
  }
  return out;
}

// A number listed twice counts if either entry is flagged: (7, false) and (7, true) give {7}.
std::set<std::uint64_t> flagged_numbers(const std::vector<std::pair<std::uint64_t, bool>>& e) {
  std::set<std::uint64_t> out;
  for (auto [n, flag] : e)
    if (flag) out.insert(n);
  return out;
}

// Gives one record for each input, even for an entry that is no object, so positions match the
// input. `parse_time` may be null; the records then carry no time.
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
    out.push_back(std::move(r));
  }
  return out;
}

// One GraphQL query asks for many issues at once, and each needs its own alias to be told apart in
// the answer. For 12 the alias is `i12`, the name under which `parent_issue_of` looks it up.
std::vector<std::string> parent_query_aliases(const std::vector<std::uint64_t>& numbers) {
  std::vector<std::string> out;
  for (auto n : numbers) {
    auto s = std::to_string(n);
    out.push_back("i" + s + ":issue(number:" + s + "){parent{number state}}");
  }
  return out;
}

std::vector<std::string> issue_refs(const std::set<std::uint64_t>& numbers) {
  std::vector<std::string> out;
  for (auto n : numbers) out.push_back("#" + std::to_string(n));
  return out;
}
}  // namespace dorv::grind_reconcile

namespace dorv::grind_reconcile {

namespace {

using Json = nlohmann::json;

// In seconds: 14 × 86,400.
constexpr std::int64_t kFourteenDays = 1'209'600;

// Accepts JSON integers alone: a string "12", a 12.0, a negative number or a missing key all give
// none.
std::optional<std::uint64_t> non_negative(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// A missing key, a null and a value of another type all read as empty text. `feature_pr_state`
// relies on this for a null `mergedAt`.
std::string text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An exact, case-sensitive match. A missing key matches nothing, not even an empty `want`.
bool text_is(const Json& obj, const char* key, std::string_view want) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// Follows a path such as `/a/b` through nested objects; the index starts at 1 to step over the
// leading slash. A missing key or a step into something other than an object gives nullptr, while
// a JSON null that is present is returned as a value. The result points into `v`, which must
// outlive it.
const Json* pointer(const Json& v, const std::string& ptr) {
  const Json* at = &v;
  std::size_t i = 1;
  while (i <= ptr.size()) {
    auto next = ptr.find('/', i);
    if (next == std::string::npos) next = ptr.size();
    const std::string key = ptr.substr(i, next - i);
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    i = next + 1;
  }
  return at;
}

// Accepts `12`, `#12` and `#+12`; a stray character or an empty rest gives none.
std::optional<std::uint64_t> marker_number(std::string_view v) {
  if (v.starts_with('#')) v.remove_prefix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, since `n * 10 + d` fits exactly when `n` is at most (max −
    // d) / 10.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Reads a fixed-width decimal field of `len` bytes, where a sign takes up one of the places. The
// callers ask for two or four bytes, so the sum cannot overflow.
std::optional<std::int64_t> signed_field(std::string_view s, std::size_t at, std::size_t len) {
  if (at + len > s.size()) return std::nullopt;
  // A field whose edge falls inside a multi-byte character has no value.
  auto is_cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  if (is_cont(at) || is_cont(at + len)) return std::nullopt;
  std::string_view f = s.substr(at, len);
  bool neg = false;
  if (f.starts_with('+') || f.starts_with('-')) {
    neg = f[0] == '-';
    f.remove_prefix(1);
  }
  if (f.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

// For messages only: arguments are not quoted, so one that holds spaces cannot be told from
// several.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Flushed at once, so that with a redirected stdout the line still appears before the `gh` call it
// announces.
void say(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The text goes in as an argument, so braces in it are not read as format fields.
void complain(const std::string& text) {
  common::log::plain("{}", text);
}

// Leaves two braces open, for the query and the repository; whoever appends to it must close both.
constexpr std::string_view kQueryHead =
    "query($owner:String!,$repo:String!){repository(owner:$owner,name:$repo){";

}  // namespace

// An issue without a parent has a null there, which `non_negative` turns into none. A parent 5 in
// state OPEN under alias `i12` gives the link 12 to 5, marked open.
std::optional<ParentLink> parent_issue_of(const Json& answer, std::uint64_t issue) {
  const Json* parent = pointer(answer, fmt::format("/data/repository/i{}/parent", issue));
  if (!parent) return std::nullopt;
  auto number = non_negative(*parent, "number");
  if (!number) return std::nullopt;
  return ParentLink{issue, *number, text_is(*parent, "state", "OPEN")};
}

// Returns the last complete marker in the text. `run`, `branch` and a valid `feature-pr` are
// required, `goal-pr` is not, and the order of the keys is free: `run=r1 branch=b2 feature-pr=#40`
// gives feature PR 40 and no goal.
std::optional<GrindMarker> parse_marker(std::string_view text) {
  constexpr std::string_view kOpen = "<!-- grind:v1";
  std::optional<GrindMarker> last;
  std::size_t from = 0;
  while (true) {
    const auto open = text.find(kOpen, from);
    if (open == std::string_view::npos) break;
    const auto close = text.find("-->", open + kOpen.size());
    // An unterminated marker ends the search; a complete one found before it still counts.
    if (close == std::string_view::npos) break;
    std::optional<std::string> run, branch;
    std::optional<std::uint64_t> goal, feature;
    for (auto piece : grind_scripts::white_space_words(
             text.substr(open + kOpen.size(), close - open - kOpen.size()))) {
      const auto eq = piece.find('=');
      // Words without `=` are ignored. The split is at the first `=`, so a value may contain more
      // of them.
      if (eq == std::string_view::npos) continue;
      const auto key = piece.substr(0, eq);
      const auto value = piece.substr(eq + 1);
      if (key == "run")
        run = std::string(value);
      else if (key == "branch")
        branch = std::string(value);
      else if (key == "goal-pr")
        goal = marker_number(value);
      else if (key == "feature-pr")
        feature = marker_number(value);
    }
    // An incomplete marker does not displace an earlier complete one.
    if (run && branch && feature) last = GrindMarker{*run, *branch, goal, *feature};
    from = close + 3;
  }
  return last;
}

// Walks from the back, so the comments must be in order from oldest to newest. Comments without a
// complete marker are passed over.
std::optional<GrindMarker> latest_marker(const std::vector<IssueComment>& comments) {
  for (auto it = comments.rbegin(); it != comments.rend(); ++it)
    if (auto m = parse_marker(it->body)) return m;
  return std::nullopt;
}

// Written as an HTML comment, which the rendered page hides. Later runs search for this exact
// text, so a change of wording makes them miss the comments already posted. The text after the
// number keeps a search for PR 4 from matching PR 40.
std::string reconcile_marker(std::string_view kind, std::uint64_t feature_pr) {
  return fmt::format("<!-- grind:reconcile {} feature-pr=#{} -->", kind, feature_pr);
}

// The resolved marker must stand in a later comment than the last grind marker. With the grind
// marker at 0 and the resolved one at 3 the issue is done; a new grind marker at 5 opens the
// tracking again.
bool already_resolved(const std::vector<IssueComment>& comments, std::uint64_t feature_pr) {
  const auto resolved = reconcile_marker("resolved", feature_pr);
  std::optional<std::size_t> i, j;
  for (std::size_t k = 0; k < comments.size(); ++k) {
    if (parse_marker(comments[k].body)) i = k;
    if (comments[k].body.find(resolved) != std::string::npos) j = k;
  }
  return i && j && *i < *j;
}

// A comment without a readable time counts as posted `now`, which holds back a repeated notice
// instead of causing one.
std::optional<std::int64_t> latest_reconcile_comment(const std::vector<IssueComment>& comments,
                                                     std::string_view kind,
                                                     std::uint64_t feature_pr, std::int64_t now) {
  const auto marker = reconcile_marker(kind, feature_pr);
  std::optional<std::int64_t> latest;
  for (const auto& c : comments) {
    if (c.body.find(marker) == std::string::npos) continue;
    const auto t = c.created.value_or(now);
    if (!latest || t > *latest) latest = t;
  }
  return latest;
}

// Finds a keyword, then optional colons and spaces, then `#` and digits, in any letter case.
// "Closes: #12, fixes #7, resolves #12" gives 12 and 7. Only the number right after a keyword
// counts, so "closes #1, #2" gives 1. The result is ordered by keyword first and position second.
std::vector<std::uint64_t> closing_issue_numbers(std::string_view body) {
  const std::string lower = common::ascii::lower(body);
  std::vector<std::uint64_t> out;
  for (std::string_view kw : {"closes", "fixes", "resolves"}) {
    for (auto at = lower.find(kw); at != std::string::npos; at = lower.find(kw, at + 1)) {
      std::size_t i = at + kw.size();
      while (i < lower.size() && (lower[i] == ':' || lower[i] == ' ')) ++i;
      if (i >= lower.size() || lower[i] != '#') continue;
      std::size_t d = ++i;
      while (d < lower.size() && lower[d] >= '0' && lower[d] <= '9') ++d;
      if (d == i) continue;
      std::uint64_t n = 0;
      bool overflow = false;
      for (std::size_t k = i; k < d; ++k) {
        const auto digit = static_cast<std::uint64_t>(lower[k] - '0');
        if (n > (UINT64_MAX - digit) / 10) {
          overflow = true;
          break;
        }
        n = n * 10 + digit;
      }
      // A number too large for 64 bits is dropped whole, not cut short to some other issue's
      // number.
      if (overflow) continue;
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

// Reads the first 19 characters by fixed columns, as in `1970-01-02T00:00:01Z`, which gives
// 86,401. What follows is not read, so the fields count as UTC.
std::optional<std::int64_t> parse_timestamp(std::string_view s) {
  if (s.size() < 19) return std::nullopt;
  auto y = signed_field(s, 0, 4), mo = signed_field(s, 5, 2), d = signed_field(s, 8, 2),
       h = signed_field(s, 11, 2), mi = signed_field(s, 14, 2), se = signed_field(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // A date outside the calendar (month 13, day 0, February 30) is no date-time.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  namespace chr = std::chrono;
  // The range checks come before these casts, because a negative month or day would wrap when made
  // unsigned. `ok()` then catches days the month does not have.
  const chr::year_month_day date{chr::year(static_cast<int>(*y)),
                                 chr::month(static_cast<unsigned>(*mo)),
                                 chr::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = chr::sys_days(date).time_since_epoch().count();
  return days * 86400 + *h * 3600 + *mi * 60 + *se;
}

// Keeps the comments of owners, members and collaborators, because markers found in them decide
// what is reopened or closed. The order is kept, as `latest_marker` and `already_resolved` depend
// on it.
std::vector<IssueComment> member_comments(const Json& comments) {
  std::vector<IssueComment> out;
  if (!comments.is_array()) return out;
  for (const auto& c : comments) {
    if (!c.is_object()) continue;
    const auto assoc = text_at(c, "authorAssociation");
    if (assoc != "OWNER" && assoc != "MEMBER" && assoc != "COLLABORATOR") continue;
    IssueComment ic{text_at(c, "body"), std::nullopt};
    if (auto t = c.find("createdAt"); t != c.end() && t->is_string())
      ic.created = parse_timestamp(t->get_ref<const std::string&>());
    out.push_back(std::move(ic));
  }
  return out;
}

// Whether the closing event put a fix on the default branch `d`: a commit contained in it, or a
// pull request merged into it. An issue closed by hand does not qualify.
bool lands_on(const IssueCloser& c, std::string_view d) {
  return (c.kind == IssueCloser::Kind::Commit && c.on_default) ||
         (c.kind == IssueCloser::Kind::PullRequest && c.merged && c.base == d);
}

// Merged is tested before closed, so a `mergedAt` time settles the matter whatever the state text
// says. Anything that is neither merged nor closed counts as open. `base` is filled for a merged
// PR and `stale` for an open one.
FeaturePrState feature_pr_state(const Json& pr, std::int64_t now, bool branch_exists) {
  FeaturePrState s;
  if (text_is(pr, "state", "MERGED") || !text_at(pr, "mergedAt").empty()) {
    s.kind = FeaturePrState::Kind::Merged;
    s.base = text_at(pr, "baseRefName");
    return s;
  }
  if (text_is(pr, "state", "CLOSED")) {
    s.kind = FeaturePrState::Kind::Closed;
    return s;
  }
  s.kind = FeaturePrState::Kind::Open;
  // Stays false when the update time is missing or unreadable. The limit itself is not old yet:
  // 1,209,600 seconds pass and 1,209,601 do not.
  bool old = false;
  if (pr.is_object())
    if (auto u = pr.find("updatedAt"); u != pr.end() && u->is_string())
      if (auto t = parse_timestamp(u->get_ref<const std::string&>()))
        old = now - *t > kFourteenDays;
  s.stale = old || text_is(pr, "mergeable", "CONFLICTING") || !branch_exists;
  return s;
}

std::string feature_pr_summary(const Json& pr) {
  std::vector<std::string> parts;
  // The key is checked first because `[]` on a const JSON object requires the key to exist.
  const bool draft = pr.is_object() && pr.contains("isDraft") && pr["isDraft"].is_boolean() &&
                     pr["isDraft"].get<bool>();
  parts.emplace_back(draft ? "draft" : "ready");
  const auto review = text_at(pr, "reviewDecision");
  if (review == "APPROVED") parts.emplace_back("approved");
  if (review == "CHANGES_REQUESTED") parts.emplace_back("changes requested");
  if (review == "REVIEW_REQUIRED") parts.emplace_back("waiting for review");
  if (text_is(pr, "mergeable", "CONFLICTING")) parts.emplace_back("conflicting");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Expects a closer that did not land on `d`; both callers test `lands_on` first. The reopening
// precedes the comment, and `apply_actions` stops at a failure, so no comment reports a reopening
// that did not happen.
std::vector<ReconcileAction> reopen_actions(const IssueCloser& closer, std::uint64_t f,
                                            std::string_view d) {
  std::string reason;
  switch (closer.kind) {
    case IssueCloser::Kind::None:
      reason = "closed by hand before the fix landed";
      break;
    case IssueCloser::Kind::Commit:
      reason = fmt::format("closed by a commit not on `{}`", d);
      break;
    case IssueCloser::Kind::PullRequest:
      reason = closer.merged
                   ? fmt::format("closed by a PR merged into `{}`, not `{}`", closer.base, d)
                   : std::string("closed by an unmerged PR");
      break;
  }
  using K = ReconcileAction::Kind;
  return {{K::Reopen, reason},
          {K::Comment,
           fmt::format("Reopened by `dorv grind reconcile`: {}. The fix is tracked by feature PR "
                       "#{} and has not reached `{}`.\n\n{}",
                       reason, f, d, reconcile_marker("reopen", f))}};
}

// Handles three situations in turn: the feature PR closed unmerged, merged into the default branch
// `d`, or still open or merged elsewhere. `Resolve` is put last in each list: since
// `apply_actions` stops at the first failure, an issue is marked finished only after the other
// steps worked, and otherwise the next run tries again.
std::vector<ReconcileAction> decide_actions(const DecisionInput& in, std::string_view d) {
  using K = ReconcileAction::Kind;
  using S = FeaturePrState::Kind;
  std::vector<ReconcileAction> out;
  const auto f = in.feature_pr;
  if (in.state.kind == S::Closed) {
    if (!in.issue_open)
      out.push_back({K::Reopen, fmt::format("feature PR #{} was closed without merging", f)});
    // An earlier run may have posted this notice and failed before resolving, so it is not
    // repeated.
    if (!in.unmerged_posted)
      out.push_back(
          {K::Comment, fmt::format("Feature PR #{0} was closed without merging: the fix is "
                                   "not on `{1}`. Its commits remain at "
                                   "`refs/pull/{0}/head`.\n\n{2}",
                                   f, d, reconcile_marker("unmerged", f))});
    out.push_back({K::Resolve, {}});
    return out;
  }
  if (in.state.kind == S::Merged && in.state.base == d) {
    // An issue that is already closed needs no second closing and goes straight to `Resolve`.
    if (in.issue_open)
      out.push_back({K::Close, fmt::format("Fixed by feature PR #{}, merged into `{}`.", f, d)});
    out.push_back({K::Resolve, {}});
    return out;
  }
  bool resolve = false;
  if (!in.issue_open) {
    // The fix reached the default branch by another way, so tracking ends although the feature PR
    // itself has not landed there.
    if (lands_on(in.closer, d)) {
      resolve = true;
    } else {
      auto reopen = reopen_actions(in.closer, f, d);
      out.insert(out.end(), reopen.begin(), reopen.end());
    }
  }
  std::optional<std::string> reason;
  if (in.state.kind == S::Open && in.state.stale)
    reason = "it is stale (no activity in 14 days, conflicting, or its branch is gone)";
  else if (in.state.kind == S::Merged)
    reason = fmt::format("it was merged into `{}`, not the default branch `{}`", in.state.base, d);
  if (reason) {
    // The notice goes to meta issues, at most once in 14 days. With the last one ten days old no
    // comment is added, but the `Attention` entry below still puts the PR in the report.
    if (in.is_meta && (!in.last_stale || in.now - *in.last_stale >= kFourteenDays))
      out.push_back(
          {K::Comment, fmt::format("Feature PR #{} needs attention: {}. Its fixes have not "
                                   "reached `{}`.\n\n{}",
                                   f, *reason, d, reconcile_marker("stale", f))});
    out.push_back({K::Attention, *reason});
  }
  if (resolve) out.push_back({K::Resolve, {}});
  return out;
}

// Reopens a sub-issue that was closed without its fix reaching `d`. Three kinds are left alone:
// those closed before the feature PR was created, those closed as duplicate or not planned, and
// those whose closer landed. The time test applies only when both times are known.
std::vector<ReconcileAction> sub_issue_actions(const SubIssue& s, const IssueCloser& closer,
                                               std::uint64_t f, std::optional<std::int64_t> created,
                                               std::string_view d) {
  if (created && s.closed_at && *s.closed_at < *created) return {};
  if (s.open) return {};
  if (s.state_reason == "duplicate" || s.state_reason == "not_planned") return {};
  if (lands_on(closer, d)) return {};
  return reopen_actions(closer, f, d);
}

// An error here means that the program could not be run or ran out of time. A non-zero exit is a
// normal result, which callers must check themselves.
common::Result<GhOutput> run_gh(const Gh& gh, const std::vector<std::string>& args) {
  std::vector<std::string> argv{gh.program};
  argv.insert(argv.end(), args.begin(), args.end());
  main::CaptureOptions options;
  // A `gh` that hangs (a network stall, a prompt) must not hold the run for ever.
  options.time_limit = std::chrono::seconds(120);
  options.wait_limit = std::chrono::seconds(60);
  auto out = main::run_command_capturing_output(argv, gh.dir, options);
  if (!out) return std::unexpected(out.error());
  if (out->timed_out) return common::fail(fmt::format("`gh {}` timed out", joined(args)));
  return GhOutput{out->code, std::move(out->output)};
}

// Folds a failed run, a non-zero exit and unreadable output into one error, so callers get parsed
// JSON or a message and no parse exception passes this point.
common::Result<Json> gh_json(const Gh& gh, const std::vector<std::string>& args) {
  auto out = run_gh(gh, args);
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0)
    return common::fail(fmt::format("`gh {}` exited {}", joined(args), out->exit_code));
  try {
    return Json::parse(out->output);
  } catch (const Json::exception& e) {
    return common::fail(fmt::format("`gh {}`: bad JSON: {}", joined(args), e.what()));
  }
}

// `gh` fills `{owner}` and `{repo}` from the repository it runs in, which `-F` allows. The query
// goes through `-f`, which sends text as it is.
common::Result<Json> gh_graphql(const Gh& gh, const std::string& query) {
  return gh_json(
      gh, {"api", "graphql", "-F", "owner={owner}", "-F", "repo={repo}", "-f", "query=" + query});
}

// Looks at the latest closing event alone, so an earlier close and reopen have no influence. A
// missing event, or a closer that is null as after a close by hand, gives a default `IssueCloser`.
common::Result<IssueCloser> issue_closer(const Gh& gh, std::uint64_t n, std::string_view d) {
  // `kQueryHead` is passed as an argument because its single braces would be read as format
  // fields; the doubled ones here come out single.
  auto answer = gh_graphql(
      gh,
      fmt::format("{}issue(number:{}){{timelineItems(itemTypes:CLOSED_EVENT,last:1){{nodes{{... "
                  "on ClosedEvent{{closer{{__typename ... on PullRequest{{merged baseRefName}} "
                  "... on Commit{{oid}}}}}}}}}}}}}}}}",
                  kQueryHead, n));
  if (!answer) return std::unexpected(answer.error());
  const Json* nodes = pointer(*answer, "/data/repository/issue/timelineItems/nodes");
  if (!nodes || !nodes->is_array() || nodes->empty()) return IssueCloser{};
  const Json& last = nodes->back();
  if (!last.is_object() || !last.contains("closer")) return IssueCloser{};
  const Json& closer = last["closer"];
  if (!closer.is_object() || !closer.contains("__typename") || !closer["__typename"].is_string())
    return IssueCloser{};
  const auto type = closer["__typename"].get<std::string>();
  IssueCloser out;
  if (type == "Commit") {
    out.kind = IssueCloser::Kind::Commit;
    const auto oid = text_at(closer, "oid");
    if (!oid.empty()) {
      // A compare that cannot be read is an error: guessing "not on the default branch" would
      // reopen an issue whose fix may well have landed.
      auto cmp =
          gh_json(gh, {"api", fmt::format("repos/{{owner}}/{{repo}}/compare/{}...{}", d, oid)});
      if (!cmp) return std::unexpected(cmp.error());
      // The compare runs from `d` to the commit. "identical" and "behind" mean that `d` already
      // contains it; "ahead" and "diverged" mean that it does not.
      out.on_default = text_is(*cmp, "status", "identical") || text_is(*cmp, "status", "behind");
    }
  } else if (type == "PullRequest") {
    out.kind = IssueCloser::Kind::PullRequest;
    out.merged = closer.contains("merged") && closer["merged"] == true;
    out.base = text_at(closer, "baseRefName");
  }
  return out;
}

// Only the number is required. A sub-issue without a state counts as open, which keeps its parent
// from being closed on incomplete data. The reason is lower-cased to suit the comparison in
// `sub_issue_actions`.
std::optional<SubIssue> parse_sub_issue(const Json& v) {
  auto n = non_negative(v, "number");
  if (!n) return std::nullopt;
  SubIssue s{*n, true, std::nullopt, std::nullopt};
  if (auto st = v.find("state"); st != v.end() && st->is_string())
    s.open = common::ascii::iequals(st->get_ref<const std::string&>(), "open");
  if (auto r = v.find("state_reason"); r != v.end() && r->is_string()) {
    s.state_reason = common::ascii::lower(r->get_ref<const std::string&>());
  }
  if (auto c = v.find("closed_at"); c != v.end() && c->is_string())
    s.closed_at = parse_timestamp(c->get_ref<const std::string&>());
  return s;
}

common::Result<std::vector<SubIssue>> list_sub_issues(const Gh& gh, std::uint64_t n) {
  constexpr std::size_t kPage = 100;
  std::vector<SubIssue> out;
  // Every page is read: a parent is closed only when all of its sub-issues were seen.
  for (std::size_t page = 1;; ++page) {
    auto answer = gh_json(
        gh, {"api", fmt::format("repos/{{owner}}/{{repo}}/issues/{}/sub_issues?per_page={}&page={}",
                                n, kPage, page)});
    if (!answer) return std::unexpected(answer.error());
    if (!answer->is_array()) break;
    for (const auto& e : *answer)
      if (auto s = parse_sub_issue(e)) out.push_back(std::move(*s));
    // A short page is the last: 250 sub-issues take requests of 100, 100 and 50. The size is that
    // of the raw answer, so entries dropped by `parse_sub_issue` do not end the loop early.
    if (answer->size() < kPage || page >= 1000) break;
  }
  return out;
}

std::vector<std::string> collect_json_names(const Json& values) {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  for (const auto& v : values)
    if (v.is_object() && v.contains("name") && v["name"].is_string())
      out.push_back(v["name"].get<std::string>());
  return out;
}

// Runs the actions in order and stops at the first failure, returning false; steps already done
// stay done. `f` may be absent only for lists without `Resolve`, as that is the action that names
// it.
bool apply_actions(const Gh& gh, std::uint64_t n, std::optional<std::uint64_t> f,
                   const std::vector<ReconcileAction>& actions) {
  using K = ReconcileAction::Kind;
  const std::string num = std::to_string(n);
  for (const auto& a : actions) {
    std::vector<std::string> args;
    switch (a.kind) {
      // Changes nothing on the tracker; `reconcile_issue` picks these up for the report.
      case K::Attention:
        continue;
      case K::Reopen:
        say(fmt::format("#{}: reopen ({})", n, a.text));
        args = {"issue", "reopen", num};
        break;
      case K::Resolve:
        say(fmt::format("#{}: resolved (feature PR #{})", n, f.value_or(0)));
        // This comment carries the marker that makes `already_resolved` skip the issue on later
        // runs.
        args = {"issue", "comment", num, "--body",
                fmt::format("Tracking for feature PR #{} is complete.\n\n{}", f.value_or(0),
                            reconcile_marker("resolved", f.value_or(0)))};
        break;
      case K::Close:
        say(fmt::format("#{}: close ({})", n, a.text));
        args = {"issue", "close", num, "--comment", a.text};
        break;
      case K::Comment:
        say(fmt::format("#{}: comment", n));
        args = {"issue", "comment", num, "--body", a.text};
        break;
    }
    auto r = run_gh(gh, args);
    std::optional<std::string> failure;
    if (!r)
      failure = r.error().message();
    else if (r->exit_code != 0)
      failure = fmt::format("#{}: `gh {}` exited {}", n, joined(args), r->exit_code);
    if (failure) {
      complain(*failure);
      return false;
    }
  }
  return true;
}

namespace {

// What one run keeps about a feature PR: `created` for judging sub-issues, `state` for the
// decisions, `head` and `summary` for the report.
struct FeaturePrInfo {
  std::optional<std::int64_t> created;
  std::string head;
  std::string summary;
  FeaturePrState state;
};

bool has_meta_label(const std::vector<std::string>& labels) {
  for (const auto& l : labels)
    if (common::ascii::iequals(l, "meta")) return true;
  return false;
}

// Holds the state of a single run. The default branch and the clock must be set before any issue
// is handled, and the collections filled on the way feed the parent pass and the report.
class Reconciler {
 public:
  explicit Reconciler(const Gh& gh) : gh_(gh) {}

  // An error means that the initial reads failed, before anything was changed. Otherwise the value
  // is true when some issue or step failed, not when all went well.
  common::Result<bool> run() {
    auto repo = gh_json(gh_, {"repo", "view", "--json", "defaultBranchRef"});
    if (!repo) return std::unexpected(repo.error());
    const Json* name = pointer(*repo, "/defaultBranchRef/name");
    if (!name || !name->is_string())
      return common::fail(std::string("could not resolve the default branch"));
    d_ = name->get<std::string>();

    auto prs = gh_json(gh_, {"pr", "list", "--state", "all", "--search", "head:grind/meta-",
                             "--limit", "200", "--json", "body,headRefName,isCrossRepository"});
    if (!prs) return std::unexpected(prs.error());
    // A set, so an issue named by several pull requests is handled once.
    std::set<std::uint64_t> candidates;
    if (prs->is_array())
      for (const auto& pr : *prs) {
        if (!text_at(pr, "headRefName").starts_with("grind/meta-")) continue;
        // A pull request from a fork names no issue of ours.
        if (pr.is_object() && pr.value("isCrossRepository", false) == true) continue;
        for (auto n : closing_issue_numbers(text_at(pr, "body"))) candidates.insert(n);
      }
    std::vector<Json> issues;
    // All candidates are read before the first one is changed, so an unreadable issue ends the run
    // with the tracker untouched.
    for (auto n : candidates) {
      auto v = gh_json(gh_, {"issue", "view", std::to_string(n), "--json", "number,state,labels"});
      if (!v) return std::unexpected(v.error());
      issues.push_back(std::move(*v));
    }
    // Read once, so that all issues of the run are measured against the same moment.
    now_ = common::unix_seconds_now();
    // Must be complete before the first issue is reconciled, because the sub-issue loop skips the
    // numbers in it.
    for (const auto& i : issues)
      if (auto n = non_negative(i, "number")) known_.insert(*n);
    // One issue's error is reported and remembered, and the others still get their turn.
    for (const auto& i : issues)
      if (auto err = reconcile_issue(i); !err) {
        complain(err.error().message());
        failed_ = true;
      }
    if (!meta_.empty()) top_meta_pass();
    report();
    return failed_;
  }

 private:
  // Takes one issue from marker to actions. An issue without a marker, or one already resolved for
  // its feature PR, is a success with nothing to do. For an open feature PR the closed sub-issues
  // are checked as well.
  common::Result<void> reconcile_issue(const Json& issue) {
    auto n = non_negative(issue, "number");
    if (!n) return {};
    const bool open = text_is(issue, "state", "OPEN");
    const auto labels = collect_json_names(
        issue.is_object() && issue.contains("labels") ? issue["labels"] : Json());
    auto view = gh_json(gh_, {"issue", "view", std::to_string(*n), "--json", "comments"});
    if (!view) return std::unexpected(view.error());
    const auto comments = member_comments(
        view->is_object() && view->contains("comments") ? (*view)["comments"] : Json());
    auto marker = latest_marker(comments);
    if (!marker) return {};
    const auto f = marker->feature_pr;
    if (already_resolved(comments, f)) return {};
    auto info = feature_pr(f, marker->branch);
    if (!info) return std::unexpected(info.error());
    IssueCloser closer;
    // An open issue has no closer to ask about, and `decide_actions` does not look at it in that
    // case.
    if (!open) {
      auto c = issue_closer(gh_, *n, d_);
      if (!c) return std::unexpected(c.error());
      closer = *c;
    }
    using S = FeaturePrState::Kind;
    const auto& st = (*info)->state;
    std::vector<SubIssue> subs;
    bool is_meta = false;
    // Sub-issues are fetched only while the fixes are pending or landed on another branch. In the
    // remaining cases the decision does not depend on `is_meta`, so the requests are saved.
    if (st.kind == S::Open || (st.kind == S::Merged && st.base != d_)) {
      auto list = list_sub_issues(gh_, *n);
      if (!list) return std::unexpected(list.error());
      subs = std::move(*list);
      is_meta = !subs.empty() || has_meta_label(labels);
    } else {
      is_meta = has_meta_label(labels);
    }
    DecisionInput in;
    in.last_stale = latest_reconcile_comment(comments, "stale", f, now_);
    in.unmerged_posted = latest_reconcile_comment(comments, "unmerged", f, now_).has_value();
    in.state = st;
    in.closer = closer;
    in.feature_pr = f;
    in.now = now_;
    in.issue_open = open;
    in.is_meta = is_meta;
    const auto actions = decide_actions(in, d_);
    // Recorded before the actions run, so the report names the stale PR even if posting the notice
    // fails.
    for (const auto& a : actions)
      if (a.kind == ReconcileAction::Kind::Attention) stale_[f] = a.text;
    if (!apply_actions(gh_, *n, f, actions)) failed_ = true;
    if (st.kind == S::Open) {
      open_[f].insert(*n);
      for (const auto& s : subs) {
        // Sub-issues that are candidates themselves go through their own `reconcile_issue`;
        // handling them here too could reopen and comment twice.
        if (s.open || known_.contains(s.number)) continue;
        auto c = issue_closer(gh_, s.number, d_);
        if (!c) return std::unexpected(c.error());
        if (!apply_actions(gh_, s.number, f, sub_issue_actions(s, *c, f, (*info)->created, d_)))
          failed_ = true;
      }
    }
    // Reached only when the steps above returned no error; an issue left early takes no part in
    // the parent pass.
    if (is_meta) meta_.insert(*n);
    return {};
  }

  // Several issues may share a feature PR, so the answer is cached. The returned pointer stays
  // valid while the map grows, as `std::map` does not move its elements. Errors are not cached, so
  // the next issue asks again.
  common::Result<const FeaturePrInfo*> feature_pr(std::uint64_t f,
                                                  const std::string& marker_branch) {
    if (auto it = cache_.find(f); it != cache_.end()) return &it->second;
    auto pr = gh_json(gh_, {"pr", "view", std::to_string(f), "--json",
                            "state,mergedAt,baseRefName,updatedAt,createdAt,mergeable,headRefName,"
                            "isDraft,reviewDecision,isCrossRepository"});
    if (!pr) return std::unexpected(pr.error());
    // A marker naming a fork's pull request is not ours to act on.
    if (pr->is_object() && pr->value("isCrossRepository", false) == true)
      return common::fail(fmt::format("feature PR #{} comes from a fork; not acted on", f));
    FeaturePrInfo info;
    info.head = pr->is_object() && (*pr).contains("headRefName") && (*pr)["headRefName"].is_string()
                    ? (*pr)["headRefName"].get<std::string>()
                    : marker_branch;
    bool branch_exists = true;
    // The branch matters for staleness alone, which only an open PR can have; a merged or closed
    // one needs no probe.
    if (text_is(*pr, "state", "OPEN")) {
      auto probe = run_gh(gh_, {"api", "repos/{owner}/{repo}/branches/" + info.head});
      branch_exists = probe && probe->exit_code == 0;
    }
    const auto created = text_at(*pr, "createdAt");
    // Without a creation time, `sub_issue_actions` leaves out its check for issues closed before
    // the PR.
    info.created = created.empty() ? std::nullopt : parse_timestamp(created);
    info.summary = feature_pr_summary(*pr);
    info.state = feature_pr_state(*pr, now_, branch_exists);
    return &cache_.emplace(f, std::move(info)).first->second;
  }

  // Closes the open parents of this run's meta issues once all their sub-issues have landed on the
  // default branch. One query fetches the parents, then each parent's complete sub-issue list is
  // judged. A failed read ends the whole pass, while a failed closing only marks the run as
  // failed.
  void top_meta_pass() {
    auto fail = [&](const std::string& e) {
      complain("top meta issues: " + e);
      failed_ = true;
    };
    std::string query(kQueryHead);
    const std::vector<std::uint64_t> metas(meta_.begin(), meta_.end());
    const auto fields = parent_query_aliases(metas);
    for (std::size_t i = 0; i < fields.size(); ++i) query += (i ? " " : "") + fields[i];
    // Closes the two braces that `kQueryHead` left open.
    query += "}}";
    auto answer = gh_graphql(gh_, query);
    if (!answer) return fail(answer.error().message());
    // Two meta issues under the same parent lead to one check. Parents that are already closed are
    // not collected.
    std::set<std::uint64_t> tops;
    for (auto n : metas)
      if (auto link = parent_issue_of(*answer, n); link && link->parent_open)
        tops.insert(link->parent);
    for (auto t : tops) {
      auto subs = list_sub_issues(gh_, t);
      if (!subs) return fail(subs.error().message());
      // Starts false for an empty list, so a parent without listed sub-issues is not closed.
      bool all_landed = !subs->empty();
      for (const auto& s : *subs) {
        if (s.open) {
          all_landed = false;
          continue;
        }
        auto c = issue_closer(gh_, s.number, d_);
        if (!c) return fail(c.error().message());
        if (!lands_on(*c, d_)) all_landed = false;
      }
      if (!all_landed) continue;
      // A single `Close` needs no feature PR number, hence the empty one passed below.
      const std::vector<ReconcileAction> close{
          {ReconcileAction::Kind::Close,
           fmt::format(
               "Closed by `dorv grind reconcile`: every sub-issue is closed by a merge into "
               "`{}`.",
               d_)}};
      if (!apply_actions(gh_, t, std::nullopt, close)) failed_ = true;
    }
  }

  void report() {
    if (!open_.empty()) {
      say(fmt::format("open feature PRs (their fixes have not reached `{}`):", d_));
      for (const auto& [f, waiting] : open_) {
        // The lookup cannot miss: a PR enters `open_` only after `feature_pr` has cached it.
        const auto& info = cache_.at(f);
        std::string list;
        for (const auto& r : issue_refs(waiting)) list += (list.empty() ? "" : ", ") + r;
        say(fmt::format("  feature PR #{} ({}): {}; waiting: {}", f, info.head, info.summary,
                        list));
      }
    }
    if (!stale_.empty()) {
      say("stale feature PRs:");
      for (const auto& [f, reason] : stale_)
        say(fmt::format("  STALE feature PR #{}: {}", f, reason));
    }
  }

  // A reference, so the caller's object must outlive the run.
  const Gh& gh_;
  std::string d_;
  std::int64_t now_ = 0;
  // The candidate issues of this run.
  std::set<std::uint64_t> known_;
  std::map<std::uint64_t, FeaturePrInfo> cache_;
  // Open feature PR to the issues that wait for it.
  std::map<std::uint64_t, std::set<std::uint64_t>> open_;
  // Feature PR to the reason it needs attention; issues that share a PR share one report line.
  std::map<std::uint64_t, std::string> stale_;
  std::set<std::uint64_t> meta_;
  bool failed_ = false;
};

}  // namespace

// A fresh object for each call, so nothing carries over from one run to the next.
common::Result<bool> run_reconcile(const Gh& gh) {
  return Reconciler(gh).run();
}

}  // namespace dorv::grind_reconcile
