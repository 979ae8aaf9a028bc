/*
 * Turns the target of a loop launch into task text and builds the paths, contract and wait wording
 * that go with it. A target is first classified, then fetched through `gh`, read from disk or kept
 * as typed; fetched items pass from JSON through a tolerant struct to a Markdown document, which
 * is cached under the loop folder and returned without its front matter. The renderer and the
 * stripper must therefore agree on the fence format. Errors travel as results inside the helpers
 * and become launch stops, with a complete "error: ..." line, at the functions that face the
 * launch.
 */
#include "agents/command/loop_task.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <fmt/core.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agents/command/texts.hpp"
#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/state_paths.hpp"
#include "core/unicode_class.hpp"
#include "entry/gh_capture/run_gh.hpp"

namespace dorv::command::loop_task {

namespace {

std::unexpected<launch_plan::LaunchStop> stop(std::string text) {
  // The text is passed on as it is, so callers supply the "error: " prefix and the closing newline
  // themselves.
  return std::unexpected(launch_plan::LaunchStop{1, std::move(text)});
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again. `from` must not be empty: an empty pattern matches at every position and
  // the loop would not end.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// The plain unsigned parse: decimal digits, one leading "+" allowed, overflow refused.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  return common::parse_decimal<std::uint32_t>(s, common::LeadingPlus::allowed);
}

// Letters and digits in the Unicode sense stay; every other character becomes "_".
std::string safe_component(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // A successful decode moves `i` past the character, so the bytes from `at` to `i` are that
    // whole character and multi-byte letters are copied intact.
    const std::size_t at = i;
    const auto c = common::utf8::decode(s, i);
    if (!c) {
      out += '_';  // a stray byte is no character at all
      ++i;
      continue;
    }
    // The hyphen is the one punctuation mark kept. "my.repo-x" becomes "my_repo-x", and a "/"
    // can't add a folder level to the file name built from this.
    if (*c == '-' || unicode_class::is_alphanumeric(*c))
      out.append(s.substr(at, i - at));
    else
      out += '_';
  }
  return out;
}

// A missing key, a null and a value of another type all read as the empty string, so callers need
// no checks of their own.
std::string json_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Entries without a string "name" are skipped, so the result can be shorter than the array; the
// order is kept.
std::vector<std::string> collect_label_names(const nlohmann::json& labels) {
  std::vector<std::string> out;
  if (!labels.is_array()) return out;
  for (const auto& label : labels)
    if (label.is_object())
      if (auto name = label.find("name"); name != label.end() && name->is_string())
        out.push_back(name->get<std::string>());
  return out;
}

namespace {
// Reads the nested `author.login`; an author that is null or not an object gives an empty login.
std::string login_of(const nlohmann::json& holder) {
  if (!holder.is_object()) return {};
  auto a = holder.find("author");
  return a != holder.end() && a->is_object() ? json_text(*a, "login") : std::string();
}
}  // namespace

std::vector<GithubComment> collect_comments(const nlohmann::json& comments) {
  std::vector<GithubComment> out;
  if (!comments.is_array()) return out;
  for (const auto& c : comments) {
    GithubComment g;
    if (c.is_object()) {
      g.author = login_of(c);
      g.created_at = json_text(c, "createdAt");
      g.body = json_text(c, "body");
    }
    // Pushed even when the element was no object, so the result has one entry for each array
    // element, possibly with empty fields.
    out.push_back(std::move(g));
  }
  return out;
}

GithubItem github_item_of(const nlohmann::json& j) {
  GithubItem item;
  // Valid JSON that is not an object gives an item with all fields empty, not an error.
  if (!j.is_object()) return item;
  item.url = json_text(j, "url");
  item.title = json_text(j, "title");
  item.body = json_text(j, "body");
  item.state = json_text(j, "state");
  item.author = login_of(j);
  item.updated_at = json_text(j, "updatedAt");
  if (auto l = j.find("labels"); l != j.end()) item.labels = collect_label_names(*l);
  if (auto c = j.find("comments"); c != j.end()) item.comments = collect_comments(*c);
  return item;
}

// The cached task document: front matter with the task's identity, then title, state, author,
// labels, body and comments, so the agent reads the whole discussion without a second fetch.
std::string render_github_task(const GithubItem& item, const std::string& fetched_at) {
  // These fences are what strip_front_matter looks for: the text must open with "---" on its own
  // line and the block must end with another such line. Change both functions together.
  std::string out = "---\n";
  out += fmt::format("url: {}\n", item.url);
  out += fmt::format("fetched_at: {}\n", fetched_at);
  out += fmt::format("updated_at: {}\n", item.updated_at);
  out += "---\n\n";
  out += fmt::format("# {}\n\n", item.title);
  if (!item.state.empty()) out += fmt::format("State: {}\n", item.state);
  if (!item.author.empty()) out += fmt::format("Author: @{}\n", item.author);
  // State, author and labels get a line only when present, whereas the Body heading is written
  // even for an empty body.
  std::string labels;
  for (const auto& name : item.labels) labels += (labels.empty() ? "" : ", ") + name;
  if (!labels.empty()) out += fmt::format("Labels: {}\n", labels);
  out += fmt::format("\n## Body\n\n{}\n", item.body);
  if (!item.comments.empty()) {
    out += "\n## Comments\n";
    for (const auto& c : item.comments)
      out += fmt::format("\n### @{} ({})\n\n{}\n", c.author, c.created_at, c.body);
  }
  return out;
}

// Same document from raw `gh` JSON, by way of the tolerant conversion above.
std::string render_github_task(const nlohmann::json& j, const std::string& fetched_at) {
  return render_github_task(github_item_of(j), fetched_at);
}

common::Result<OwnerAndName> current_repo_owner_and_name() {
  auto r = gh_capture::run_gh_captured({"repo", "view", "--json", "owner,name"});
  if (!r) return std::unexpected(r.error());
  // A process that ran but exited non-zero is a separate failure from one that gave no result at
  // all, which was passed on above.
  if (r->code != 0) return common::fail(fmt::format("`gh repo view` failed with exit {}", r->code));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(r->output);
  } catch (const nlohmann::json::exception& e) {
    return common::fail(fmt::format("gh JSON parse: {}", e.what()));
  }
  // Points into `j`, which is why the strings are copied into the returned pair before `j` goes
  // out of scope.
  const nlohmann::json* owner = nullptr;
  if (j.is_object())
    if (auto o = j.find("owner"); o != j.end() && o->is_object())
      if (auto l = o->find("login"); l != o->end() && l->is_string()) owner = &*l;
  if (!owner) return common::fail("gh response missing owner.login");
  auto name = j.find("name");
  if (name == j.end() || !name->is_string()) return common::fail("gh response missing name");
  return std::pair<std::string, std::string>(owner->get<std::string>(), name->get<std::string>());
}

common::Result<GithubItem> fetch_github_item(const std::string& owner, const std::string& repo,
                                             std::uint64_t number, bool is_pull) {
  // Serves as the `gh` subcommand and again in the error text.
  const char* kind = is_pull ? "pr" : "issue";
  auto r = gh_capture::run_gh_captured(
      {kind, "view", std::to_string(number), "--repo", owner + "/" + repo, "--json",
       "number,title,body,state,author,labels,comments,updatedAt,url"});
  if (!r) return std::unexpected(r.error());
  if (r->code != 0)
    return common::fail(fmt::format("`gh {} view` failed with exit {}", kind, r->code));
  // Only malformed JSON fails here; a well-formed answer with absent fields still succeeds, with
  // those fields empty.
  try {
    return github_item_of(nlohmann::json::parse(r->output));
  } catch (const nlohmann::json::exception& e) {
    return common::fail(fmt::format("gh JSON parse: {}", e.what()));
  }
}

fs::path loop_dir(const fs::path& root) {
  return root / ".dorv" / "loop";
}
fs::path default_done_marker_path(const fs::path& root) {
  return loop_dir(root) / "DONE";
}
fs::path default_blocked_marker_path(const fs::path& root) {
  return loop_dir(root) / "BLOCKED";
}
fs::path next_message_path(const fs::path& root) {
  return loop_dir(root) / "NEXT_MESSAGE.md";
}

// Named after the whole DONE file name, so two loops with their own DONE files in one folder
// never share a BLOCKED file.
fs::path blocked_marker_beside(const fs::path& done) {
  // A bare file name has no parent, so "DONE" gives "./BLOCKED.DONE" and "out/finished" gives
  // "out/BLOCKED.finished".
  fs::path dir = done.parent_path();
  if (dir.empty()) dir = ".";
  const auto name = done.filename().string();
  if (!name.empty() && name != "." && name != ".." && common::utf8::valid(name))
    return dir / ("BLOCKED." + name);
  return dir / "BLOCKED";
}

common::Result<fs::path> ensure_loop_dir(const fs::path& root) {
  auto dir = loop_dir(root);
  // With an error code the call reports failure instead of throwing, and a folder that already
  // exists is no error.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::fail(ec.message());
  return dir;
}

void clear_markers(const fs::path& done, const fs::path& blocked) {
  // Markers that do not exist are no error, and other removal errors are dropped: the caller gets
  // no report.
  std::error_code ec;
  fs::remove(done, ec);
  fs::remove(blocked, ec);
}

// The kind is part of the name, so a pull request and an issue lookup of one number get separate
// files. Owner "a", repo "b.c", number 7 and `pull` give "a__b_c__pull-7.md".
fs::path github_task_cache_path(const fs::path& root, std::string_view owner, std::string_view repo,
                                std::uint64_t number, bool pull) {
  return loop_dir(root) / fmt::format("{}__{}__{}-{}.md", safe_component(owner),
                                      safe_component(repo), pull ? "pull" : "issue", number);
}

std::string strip_front_matter(std::string text) {
  if (text.size() <= 3 || !text.starts_with("---\n")) return text;
  // Starts after the four bytes of the opening fence. Without a closing fence the text is returned
  // whole, so a document that merely begins with a rule loses nothing.
  auto close = text.find("\n---\n", 4);
  if (close == std::string::npos) return text;
  // Skips the five bytes of the closing fence, then the blank lines. In "---\nurl: x\n---\n\n# T"
  // the match is at 10, the rest starts at 15, and the result is "# T".
  auto rest = close + 5;
  while (rest < text.size() && text[rest] == '\n') ++rest;
  return text.substr(rest);
}

// Tries the forms in a fixed order: GitHub URL, number, existing file, then plain text. A file
// named "42" is thus taken as number 42. `text` holds the full target whatever the kind.
TaskTarget parse_task_target(std::string_view target) {
  TaskTarget t;
  t.text = std::string(target);
  std::string_view url = target;
  // One trailing slash is dropped for the URL test only; the later tests use the target as given.
  if (url.ends_with('/')) url.remove_suffix(1);
  for (std::string_view prefix : {"https://github.com/", "http://github.com/"}) {
    if (!url.starts_with(prefix)) continue;
    // owner/repo/(pull|issues)/N: the number part keeps any further "/", so a longer path is no
    // item and the whole text stays the task.
    std::string_view rest = url.substr(prefix.size());
    std::string_view parts[4];
    std::size_t n = 0;
    while (n < 3) {
      auto slash = rest.find('/');
      if (slash == std::string_view::npos) break;
      parts[n++] = rest.substr(0, slash);
      rest.remove_prefix(slash + 1);
    }
    // Fewer than three slashes after the host means the path is too short for an item, as with a
    // bare repository URL.
    if (n == 3) {
      parts[3] = rest;
      auto number = parse_u32(parts[3]);
      if (number && !parts[0].empty() && !parts[1].empty() &&
          (parts[2] == "pull" || parts[2] == "issues")) {
        t.kind = parts[2] == "pull" ? TaskTarget::Kind::GithubPull : TaskTarget::Kind::GithubIssue;
        t.owner = std::string(parts[0]);
        t.repo = std::string(parts[1]);
        t.number = *number;
        return t;
      }
    }
    // The two prefixes exclude each other, so once one matched there is no point in trying the
    // next; the target falls through to the tests below.
    break;
  }
  // Accepts "12", "#12" and "+12". A value above 4294967295 does not parse and goes on to the file
  // test.
  std::string_view number = target;
  if (number.starts_with('#')) number.remove_prefix(1);
  if (auto n = parse_u32(number)) {
    t.kind = TaskTarget::Kind::Number;
    t.number = *n;
    return t;
  }
  std::error_code ec;
  // The error-code form returns false for text that can't be looked up as a path, such as a very
  // long sentence, where the other form would throw. A relative path is resolved against the
  // working directory.
  if (!target.empty() && fs::is_regular_file(fs::path(std::string(target)), ec))
    t.kind = TaskTarget::Kind::File;
  return t;
}

TaskResult fetch_or_cache_github_task(const fs::path& root, const std::string& owner,
                                      const std::string& repo, std::uint64_t number, bool pull,
                                      bool refresh) {
  auto cache = github_task_cache_path(root, owner, repo, number, pull);
  if (!refresh) {
    // A readable cached copy is used whatever its age; only `refresh` bypasses it. If the read
    // fails, the item is fetched.
    if (auto text = common::read_file(cache, 16 * common::kMiB)) {
      std::fprintf(stderr, "[dorv loop] using cached %s\n", cache.string().c_str());
      return strip_front_matter(std::move(*text));
    }
  }
  auto fail = [&](const std::string& e) {
    return stop(fmt::format("error: failed to fetch GH {} {}/{} #{}: {}\n",
                            pull ? "pull request" : "issue", owner, repo, number, e));
  };
  auto item = fetch_github_item(owner, repo, number, pull);
  if (!item) return fail(item.error().message());
  const auto now = common::unix_seconds_now();
  auto doc = render_github_task(*item, common::utc_timestamp(now));
  // Failure to create the folder or write the cache only warns, since the fetched text is already
  // in hand and the launch can go on.
  if (auto dir = ensure_loop_dir(root); !dir)
    std::fprintf(stderr, "[dorv loop] warning: could not create .dorv/loop: %s\n",
                 dir.error().message().c_str());
  if (auto w = state_paths::write_file_atomic(cache, doc); !w)
    std::fprintf(stderr, "[dorv loop] warning: could not write cache %s: %s\n",
                 cache.string().c_str(), w.error().message().c_str());
  else
    std::fprintf(stderr, "[dorv loop] cached %s\n", cache.string().c_str());
  // Stripped just as on the cached path, so the agent sees the same layout either way and no fetch
  // time.
  return strip_front_matter(std::move(doc));
}

TaskResult load_task_text(const std::string& target, const fs::path& root, bool refresh) {
  auto t = parse_task_target(target);
  switch (t.kind) {
    case TaskTarget::Kind::GithubPull:
    case TaskTarget::Kind::GithubIssue:
      return fetch_or_cache_github_task(root, t.owner, t.repo, t.number,
                                        t.kind == TaskTarget::Kind::GithubPull, refresh);
    // A bare number carries no repository, so `gh` names the one of the working directory, which
    // need not be `root`. The number is then looked up, and cached, as an issue.
    case TaskTarget::Kind::Number: {
      auto repo = current_repo_owner_and_name();
      if (!repo)
        return stop(
            fmt::format("error: `{}` requires a GH remote; could not resolve via `gh`: {}\n",
                        target, repo.error().message()));
      const auto& [owner, name] = *repo;
      return fetch_or_cache_github_task(root, owner, name, t.number, false, refresh);
    }
    case TaskTarget::Kind::File: {
      auto text = common::read_file(target, 16 * common::kMiB);
      if (!text)
        return stop(fmt::format("error: failed to read task file '{}': {}\n", target,
                                std::error_code(text.error().code, std::generic_category()).message()));
      // A user's file is returned unchanged; front matter is stripped only from GitHub documents.
      return std::move(*text);
    }
    case TaskTarget::Kind::Text:
      break;
  }
  return target;
}

// Without a DONE path both markers take their default places in the loop folder. With one, BLOCKED
// follows it into its folder.
std::pair<fs::path, fs::path> loop_marker_paths(const fs::path& root,
                                                const std::optional<std::string>& done) {
  if (!done) return {default_done_marker_path(root), default_blocked_marker_path(root)};
  fs::path d = root / fs::path(*done);  // an absolute DONE path replaces the root
  return {d, blocked_marker_beside(d)};
}

std::string loop_contract_text(const fs::path& done, const fs::path& blocked,
                               std::optional<std::uint32_t> min_iterations) {
  // A copy of the template, because the placeholders are replaced in place.
  std::string out(builder::text::loop_contract());
  // The blocked path first: a DONE path that spells "{blocked_path}" must stay as written.
  replace_all(out, "{blocked_path}", blocked.string());
  replace_all(out, "{done_path}", done.string());
  if (min_iterations)
    out += fmt::format(
        "\nDo not signal DONE before iteration {}. Check the current iteration in "
        ".dorv/loop/info.json at the git root. Until then, record progress and return control "
        "for the next iteration.\n",
        *min_iterations);
  return out;
}

// `verifier_argv` is not set here and stays empty; a caller that needs it fills it in afterwards.
LoopRecord build_loop_record(const fs::path& done, const fs::path& blocked,
                             std::optional<std::uint32_t> min_iterations, std::string task,
                             fs::path root, std::size_t prompt_index) {
  LoopRecord r;
  r.done_path = done.string();
  r.blocked_path = blocked.string();
  r.task = std::move(task);
  r.root = std::move(root);
  r.prompt_index = prompt_index;
  r.min_iterations = min_iterations;
  return r;
}

// Collapses each run of whitespace to one space, then cuts to `limit` characters including the
// "...". With limit 10, "alpha beta gamma" keeps 7 characters and becomes "alpha b...". A limit
// below 3 still gives the full "..." when the text is too long.
std::string one_line_summary(std::string_view text, std::size_t limit) {
  std::string joined;
  std::size_t i = 0;
  // ASCII whitespace only: space and the range from tab to carriage return, which includes the
  // newline.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    auto start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(start, i - start));
    }
  }
  // Count Unicode scalar values; a stray byte counts as one.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < joined.size();) {
    // Records the byte offset of each character, so the cut below lands between characters and not
    // inside a multi-byte sequence.
    starts.push_back(at);
    auto n = common::utf8::sequence_length(joined, at);
    // A length of 0 marks a byte that starts no valid sequence; stepping by 1 keeps the loop
    // moving.
    at += n ? n : 1;
  }
  if (starts.size() <= limit) return joined;
  auto keep = limit < 3 ? 0 : limit - 3;
  return joined.substr(0, keep < starts.size() ? starts[keep] : joined.size()) + "...";
}

// Takes one whole number and one unit, with spaces allowed around and between them, and returns
// seconds: " 5 M " gives 300. Compound or fractional forms such as "1h30m" and "1.5h" fail,
// because everything after the first digits must be the unit.
common::Result<std::uint64_t> parse_duration(std::string_view text) {
  auto t = common::ascii::trim(text);
  if (t.empty()) return common::fail("duration cannot be empty");
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  if (n == 0) return common::fail("duration must start with a positive integer");
  if (n == t.size()) return common::fail("duration must include a unit like s, m, or h");
  auto digits = t.substr(0, n);
  std::uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, as unsigned arithmetic would wrap silently: value * 10 + d
    // fits exactly when value is at most (UINT64_MAX - d) / 10.
    if (value > (UINT64_MAX - d) / 10)
      return common::fail(fmt::format("invalid duration value: {}", digits));
    value = value * 10 + d;
  }
  if (value == 0) return common::fail("duration must be greater than zero");
  auto rest = t.substr(n);
  auto unit = common::ascii::lower(common::ascii::trim(rest));
  // Zero stands for an unknown unit and is refused on the next line, which also keeps it out of
  // the division below.
  std::uint64_t factor = unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  if (factor == 0) return common::fail(fmt::format("unsupported duration unit: {}", rest));
  if (value > UINT64_MAX / factor) return common::fail("duration is too large");
  return value * factor;
}

common::Result<std::uint64_t> parse_loop_interval(std::string_view text) {
  auto secs = parse_duration(text);
  if (!secs) return secs;
  // The bound is inclusive: "24h" passes, while "1441m" is 86460 seconds and fails.
  if (*secs > 86400) return common::fail("interval must be at most 24h");
  return secs;
}

common::Result<std::optional<std::uint64_t>, launch_plan::LaunchStop> loop_interval(
    const std::optional<std::string>& text) {
  // No interval given is a success holding an empty optional, distinct from an invalid one, which
  // stops the launch.
  if (!text) return std::optional<std::uint64_t>();
  auto secs = parse_loop_interval(*text);
  if (!secs) return stop(fmt::format("error: invalid loop interval: {}\n", secs.error().message()));
  return std::optional<std::uint64_t>(*secs);
}

// Uses the largest unit that divides evenly, so nothing is rounded: 7200 gives "2h", 5400 gives
// "90m" and 90 gives "90s".
std::string display_duration(std::uint64_t secs) {
  if (secs % 3600 == 0) return fmt::format("{}h", secs / 3600);
  if (secs % 60 == 0) return fmt::format("{}m", secs / 60);
  return fmt::format("{}s", secs);
}

std::string loop_wait_text(std::uint64_t secs) {
  auto d = display_duration(secs);
  // Both uses of {0} take the one formatted duration, so the stated wait and the stated start of
  // the next iteration can't differ.
  return fmt::format(
      "\ndorv waits {0} between iterations. If the work you were asked for is not ready yet, say "
      "what you are waiting for and end your turn: the next iteration starts {0} from now, so "
      "ending the turn IS the wait. Do not spin with `true`, `sleep` or repeated polling commands "
      "— they start the next iteration immediately and re-pay this entire context.\n",
      d);
}

}  // namespace dorv::command::loop_task
