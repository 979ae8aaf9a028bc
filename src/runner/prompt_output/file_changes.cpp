// The end of a Codex run: the line counts of the patches its last turn applied, read from the
// Codex session log of the thread, paired with the held file-change items.
#include <fmt/core.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "runner/prompt_output/render.hpp"

namespace dorv::prompt_output {

namespace fs = std::filesystem;

namespace {

// How much of a log is read at most: 33,554,432 bytes, counted from its end when it is longer.
constexpr std::uint64_t kLogWindow = 32ull * 1024 * 1024;

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string str(const Json* j) {
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

// Joining with an absolute `path` drops `cwd`, so a relative and an absolute spelling of one file
// are both compared in absolute form when `cwd` is absolute.
std::string key_for(const fs::path& cwd, const std::string& path) {
  return path_norm::path_match_key(cwd / fs::path(path));
}

}  // namespace

// Depth-first search for `rollout-...-<thread_id>.jsonl`. `depth` counts folder levels including
// `dir`, so 4 reads `dir` and three levels below it. The first match in directory order wins; a
// subfolder that cannot be opened yields nothing and the search goes on with its siblings.
std::optional<fs::path> find_rollout_file(const fs::path& dir, std::string_view thread_id,
                                          int depth) {
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  const std::string suffix = fmt::format("-{}.jsonl", thread_id);
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& entry = *it;
    // Tested before is_directory, which follows links: a linked folder would otherwise be entered.
    if (entry.is_symlink(ec)) continue;
    if (entry.is_directory(ec)) {
      if (auto found = find_rollout_file(entry.path(), thread_id, depth - 1)) return found;
      continue;
    }
    const std::string name = entry.path().filename().string();
    if (common::utf8::valid(name) && name.starts_with("rollout-") && name.ends_with(suffix))
      return entry.path();
  }
  return std::nullopt;
}

// All or nothing: one change of unknown type or without its text rejects the whole set. The caller
// then holds one set fewer than it has items and drops them all, rather than pairing some wrongly.
std::optional<PatchSet> patch_set_from_changes(const Json& changes) {
  if (!changes.is_object()) return std::nullopt;
  PatchSet set;
  for (const auto& [path, change] : changes.items()) {
    const std::string type = str(member(change, "type"));
    PatchEntry e{path, 0, 0};
    if (type == "add" || type == "delete") {
      const Json* content = member(change, "content");
      if (!content || !content->is_string()) return std::nullopt;
      const auto n = content_line_count(content).value_or(0);
      (type == "add" ? e.added : e.removed) = n;
    } else if (type == "update") {
      const Json* diff = member(change, "unified_diff");
      if (!diff || !diff->is_string()) return std::nullopt;
      std::tie(e.added, e.removed) = unified_diff_counts(diff->get_ref<const std::string&>());
    } else {
      return std::nullopt;
    }
    set.push_back(std::move(e));
  }
  return set;
}

// Leaves in st.patch_sets one set per successful, non-empty patch of the last turn, in log order,
// or none at all. `held` is the number of file-change items waiting for counts.
void load_codex_patch_sets(PromptRenderState& st, std::size_t held) {
  if (!st.codex_home || st.thread_id.empty()) return;
  auto log = find_rollout_file(*st.codex_home / "sessions", st.thread_id, 4);
  if (!log) return;
  std::ifstream in(*log, std::ios::binary);
  if (!in) return;
  std::error_code ec;
  const auto size = fs::file_size(*log, ec);
  bool skip_partial = false;
  if (!ec && size > kLogWindow) {
    in.seekg(static_cast<std::streamoff>(size - kLogWindow));
    if (!in) return;
    skip_partial = true;
  }
  st.patch_sets.clear();
  std::uint64_t read = 0;
  bool in_turn = false;
  std::string line;
  while (read < kLogWindow && std::getline(in, line)) {
    read += line.size() + 1;
    // The seek most likely landed inside a line, so the first piece is thrown away.
    if (skip_partial) {
      skip_partial = false;
      continue;
    }
    Json ev = Json::parse(line, nullptr, false);
    if (ev.is_discarded() || str(member(ev, "type")) != "event_msg") continue;
    const Json* payload = member(ev, "payload");
    if (!payload) continue;
    const std::string kind = str(member(*payload, "type"));
    const bool starts = kind == "task_started" || kind == "turn_started";
    // Events before the first turn start are passed over. If the last turn began before the
    // window, no set is collected and the counts stay unavailable.
    if (!in_turn && !starts) continue;
    in_turn = true;
    std::optional<PatchSet> set;
    if (starts) {
      // Each new turn discards the sets of the one before, which leaves only the last turn's at
      // the end.
      st.patch_sets.clear();
    } else if (kind == "item_completed") {
      const Json* item = member(*payload, "item");
      if (item && str(member(*item, "type")) == "FileChange" &&
          str(member(*item, "status")) == "completed")
        if (const Json* changes = member(*item, "changes")) set = patch_set_from_changes(*changes);
    } else if (kind == "patch_apply_end") {
      const Json* ok = member(*payload, "success");
      if (ok && ok->is_boolean() && ok->get<bool>())
        if (const Json* changes = member(*payload, "changes"))
          set = patch_set_from_changes(*changes);
    }
    if (set && !set->empty()) st.patch_sets.push_back(std::move(*set));
  }
  // Sets and items are paired by position alone, so with 3 sets for 2 items no pairing can be
  // relied on.
  if (st.patch_sets.size() != held) st.patch_sets.clear();
}

// Returns {added, removed}. Lines before the first `@@` are ignored, which keeps the `---` and
// `+++` file headers out: after those headers, `@@ -1 +1,2 @@`, `-x`, `+y`, `+z` gives {2, 1}. A
// diff with no `@@` gives {0, 0}.
std::pair<std::uint64_t, std::uint64_t> unified_diff_counts(std::string_view diff) {
  std::uint64_t added = 0, removed = 0;
  bool in_hunks = false;
  std::size_t start = 0;
  while (start <= diff.size()) {
    auto nl = diff.find('\n', start);
    if (nl == std::string_view::npos) nl = diff.size();
    auto line = diff.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("@@")) {
      in_hunks = true;
    } else if (in_hunks) {
      if (line.starts_with('+')) ++added;
      if (line.starts_with('-')) ++removed;
    }
    if (nl == diff.size()) break;
    start = nl + 1;
  }
  return {added, removed};
}

// Uses up the front set and returns its counts in the order of `paths`, so index i belongs to
// paths[i]. Both sides must name the same files. On a mismatch the two sequences are out of step,
// so the remaining sets are dropped as well and later items get no counts from here.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> take_patch_counts(
    PromptRenderState& st, const std::vector<std::string>& paths) {
  if (st.patch_sets.empty()) return std::nullopt;
  PatchSet set = std::move(st.patch_sets.front());
  st.patch_sets.pop_front();
  std::vector<bool> used(set.size(), false);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& path : paths) {
    const std::string key = key_for(st.cwd, path);
    bool found = false;
    for (std::size_t i = 0; i < set.size(); ++i) {
      // An entry is matched once, so a path listed twice needs two entries.
      if (used[i] || key_for(st.cwd, set[i].path) != key) continue;
      used[i] = true;
      out.emplace_back(set[i].added, set[i].removed);
      found = true;
      break;
    }
    if (!found) {
      st.patch_sets.clear();
      return std::nullopt;
    }
  }
  if (paths.size() != set.size()) {
    st.patch_sets.clear();
    return std::nullopt;
  }
  return out;
}

PromptLine file_change_line(PromptRenderState& st, const Json& item) {
  const Json* changes = member(item, "changes");
  std::vector<std::string> paths;
  if (changes && changes->is_array())
    for (const auto& c : *changes) paths.push_back(str(member(c, "path")));
  // Called even when the item carries its own diffs or has no usable changes: each item must use
  // up its set, or the next item would get this one's counts.
  const auto taken = take_patch_counts(st, paths);
  if (!changes || !changes->is_array())
    return {"Edit: line counts unavailable", false, LineKind::Edit};
  // Becomes empty at the first change without a count, so a partial sum is never shown. Changes of
  // +2/-1 and +3/-0 give `+5/-1 lines`.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> total{{0, 0}};
  for (std::size_t i = 0; i < changes->size(); ++i) {
    const Json* diff = member((*changes)[i], "diff");
    std::pair<std::uint64_t, std::uint64_t> c;
    if (diff && diff->is_string())
      c = unified_diff_counts(diff->get_ref<const std::string&>());
    else if (taken)
      c = (*taken)[i];
    else {
      total.reset();
      break;
    }
    total->first += c.first;
    total->second += c.second;
  }
  const std::string counts =
      total ? fmt::format("+{}/-{} lines", total->first, total->second) : "line counts unavailable";
  if (paths.size() == 1)
    return {fmt::format("{} ({})", compact_text(paths[0]), counts), false, LineKind::Edit};
  std::string joined;
  for (const auto& p : paths) joined += (joined.empty() ? "" : ", ") + p;
  return {fmt::format("{} files ({}): {}", paths.size(), counts, compact_text(joined)), false,
          LineKind::Edit};
}

}  // namespace dorv::prompt_output
