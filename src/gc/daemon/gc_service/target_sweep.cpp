/*
 * Walks each given root for folders named `target` beside a "Cargo.toml", takes the newest
 * modification time near the top of each as its last use, and deletes those idle longer than the
 * limit. The sweep runs find, age test, path check, size measurement, audit line and removal in
 * that order for one folder before it turns to the next. Directory reading goes through one helper
 * that reports links as links, so the walks do not descend through them. Roots and age limit come
 * from environment variables through small parsers that can be called with plain values as well.
 */
#include "gc/daemon/gc_service/target_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/rm_tool/remove_tree.hpp"

namespace dorv::daemon::gc_service {

namespace fs = std::filesystem;

namespace {

// 3 days of 86400 seconds.
constexpr std::uint64_t kDefaultStaleSecs = 259200;
// The root itself is level 0, so a `target` listed in a level 6 folder lies seven levels below the
// root.
constexpr int kDeepestListedLevel = 6;

// The test subtracts from the maximum because `a + b` could already have wrapped before it was
// compared.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool is_real_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode);
}

// Calls `f(name, stat)` for each entry of `dir` read without following links.
template <class F>
bool for_each_entry(const fs::path& dir, F&& f) {
  // O_DIRECTORY makes the open fail on anything but a folder. After a successful fdopendir the
  // stream owns the descriptor and closedir closes it; only the failure path closes it by hand.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since readdir named it is passed over, and the walk goes on.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A false from `f` ends the listing early, yet the function still returns true: its result
    // only says whether the folder could be opened.
    if (!f(std::string(name), st)) break;
  }
  ::closedir(d);
  return true;
}

void search(const fs::path& dir, int level, std::vector<fs::path>& out) {
  if (level > kDeepestListedLevel) return;
  // Subfolders are collected first and entered after the listing has closed, so the recursion
  // holds no descriptor per level.
  std::vector<fs::path> enter;
  (void)for_each_entry(dir, [&](const std::string& raw, const struct stat& st) {
    if (!is_real_dir(st)) return true;
    // The lossy text serves only the comparisons; paths are built from the raw bytes, so a name
    // that is not valid UTF-8 can still be opened.
    const std::string name = common::utf8::lossy(raw);
    if (name == ".git" || name == ".claude" || name == "node_modules") return true;
    if (name == "target") {
      std::error_code ec;
      // Without the manifest beside it, `target` is an ordinary folder and is searched like the
      // others.
      if (fs::exists(dir / "Cargo.toml", ec)) {
        out.push_back(dir / raw);
        return true;
      }
    }
    enter.push_back(dir / raw);
    return true;
  });
  // Depth first in listing order: each folder's subtree before its next sibling.
  for (const auto& sub : enter) search(sub, level + 1, out);
}

}  // namespace

std::vector<fs::path> split_target_roots(std::string_view value) {
  std::vector<fs::path> out;
  std::string cur;
  bool quoted = false;
  auto flush = [&] {
    if (!cur.empty()) {
      fs::path p(cur);
      // Component by component: "/a/" repeats "/a".
      auto key = [](const fs::path& x) {
        auto n = x.lexically_normal();
        // A trailing slash leaves an empty filename, so "/a/" becomes "/a"; "/" has no relative
        // part and stays as it is.
        return !n.has_filename() && n.has_relative_path() ? n.parent_path() : n;
      };
      if (std::none_of(out.begin(), out.end(), [&](const fs::path& o) { return key(o) == key(p); }))
        out.push_back(std::move(p));
    }
    cur.clear();
  };
  for (char c : value) {
    // `"/a:b":/c` gives "/a:b" and "/c". After an unclosed quote the rest of the text is one
    // entry.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ':' && !quoted) {
      flush();
    } else {
      cur += c;
    }
  }
  // The last entry has no ":" after it to flush it.
  flush();
  return out;
}

std::vector<fs::path> target_sweep_roots() {
  auto v = common::env::get("DORV_GC_TARGET_ROOTS");
  return v ? split_target_roots(*v) : std::vector<fs::path>{};
}

std::uint64_t target_sweep_stale_secs(std::optional<std::string> value) {
  if (!value) return kDefaultStaleSecs;
  std::string_view t = common::ascii::trim(*value);
  // from_chars takes no "+", so one is removed here; "++3" still fails.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint64_t days = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), days);
  // The parse must consume the whole text, so "3d", "-1" and an overflowing number all give the
  // default.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || days == 0)
    return kDefaultStaleSecs;
  return days > std::numeric_limits<std::uint64_t>::max() / 86400
             ? std::numeric_limits<std::uint64_t>::max()
             : days * 86400;
}

std::uint64_t target_sweep_stale_secs() {
  return target_sweep_stale_secs(common::env::get("DORV_GC_TARGET_STALE_DAYS"));
}

std::vector<fs::path> find_build_target_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  search(root, 0, out);
  return out;
}

std::optional<std::int64_t> newest_mtime_two_levels(const fs::path& dir) {
  struct stat top {};
  // Here a link at `dir` itself is followed, unlike the entries below it.
  if (::stat(dir.c_str(), &top) != 0) return std::nullopt;
  std::int64_t newest = top.st_mtim.tv_sec;
  (void)for_each_entry(dir, [&](const std::string& name, const struct stat& st) {
    newest = std::max<std::int64_t>(newest, st.st_mtim.tv_sec);
    // Creating a file in target/debug/deps moves the time of `deps`, which is on the second level,
    // so the walk need not go deeper to notice it.
    if (is_real_dir(st))
      (void)for_each_entry(dir / name, [&](const std::string&, const struct stat& inner) {
        newest = std::max<std::int64_t>(newest, inner.st_mtim.tv_sec);
        return true;
      });
    return true;
  });
  return newest;
}

std::optional<std::string> check_build_target_dir(const fs::path& path) {
  if (path.filename() != "target")
    return "refusing non-build-output path: final component is not `target`: " + path.string();
  std::error_code ec;
  // Stricter than the search, which accepts anything named "Cargo.toml": beside a folder of that
  // name, `target` is found but refused here.
  if (!fs::is_regular_file(path.parent_path() / "Cargo.toml", ec))
    return "refusing `target/` without a sibling Cargo.toml: " + path.string();
  return std::nullopt;
}

std::uint64_t dir_size_with_budget(const fs::path& dir, std::uint64_t& budget) {
  std::uint64_t total = 0;
  (void)for_each_entry(dir, [&](const std::string& name, const struct stat& st) {
    // The budget is shared by reference through the whole recursion, so once a subfolder has used
    // it up the parent listings stop too, and the total covers only what was visited.
    if (budget == 0) return false;
    --budget;
    if (is_real_dir(st))
      total = add_sat(total, dir_size_with_budget(dir / name, budget));
    else
      total = add_sat(total, static_cast<std::uint64_t>(st.st_size));
    return true;
  });
  return total;
}

TargetSweepReport sweep_stale_targets(const std::vector<fs::path>& roots, std::int64_t now_unix,
                                      std::uint64_t stale_secs) {
  TargetSweepReport report;
  const std::string rule = fmt::format("target-sweep stale>{}d", stale_secs / 86400);
  for (const auto& root : roots) {
    for (const auto& dir : find_build_target_dirs(root)) {
      auto newest = newest_mtime_two_levels(dir);
      // A time in the future counts as fresh; this also keeps the difference below from being
      // negative before the cast.
      if (!newest || *newest > now_unix) continue;
      // A folder exactly `stale_secs` old stays.
      if (static_cast<std::uint64_t>(now_unix - *newest) <= stale_secs) continue;
      if (auto refused = check_build_target_dir(dir)) {
        common::log::plain("target sweep: {}", *refused);
        ++report.skipped;
        continue;
      }
      // The maximum means no practical limit on the walk. Size has to be taken now, as nothing is
      // left to measure after removal.
      std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
      const auto bytes = dir_size_with_budget(dir, budget);
      // The audit line comes first; without it nothing is removed.
      if (!gc::delete_audit::append_audit_record("gc.target-sweep", dir, rule) ||
          !rm_tool::remove_tree_beneath(dir.parent_path(), dir)) {
        // When the removal fails its audit line has already been written, so a record shows an
        // attempt and not a finished deletion.
        ++report.skipped;
        continue;
      }
      ++report.removed;
      report.reclaimed_bytes = add_sat(report.reclaimed_bytes, bytes);
    }
  }
  return report;
}

std::string target_sweep_summary(const TargetSweepReport& r) {
  // MiB are rounded down: 3145728 bytes print as 3, anything under 1048576 as 0.
  return fmt::format("target sweep: removed {} target dir{} (~{} MiB), {} skipped", r.removed,
                     r.removed == 1 ? "" : "s", r.reclaimed_bytes / 1048576, r.skipped);
}

}  // namespace dorv::daemon::gc_service
