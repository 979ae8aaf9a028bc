/*
 * Measures the "target" folders of known worktrees, keeps the result as a JSON cache and prints a
 * report from it. write_target_sizes_snapshot builds a snapshot, which does the measuring, and
 * writes the file; print_target_sizes later reads that file back without measuring anything. Both
 * directions go through the same field lists and the same byte limit, so a change to either
 * affects writer and reader together.
 */
#include "gc/gc/cli/target_sizes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "gc/gc/cli/dir_size.hpp"
#include "strict_json/fields.hpp"

namespace dorv::gc::cli {

namespace sj = strict_json;

namespace {

// One list drives both reading and writing, so a renamed key also changes what is accepted from
// cache files already on disk.
constexpr sj::Fields kRow{"struct TargetRow", [](auto& v, auto& o) {
                            v("repo_root", o.repo_root);
                            v("worktree", o.worktree);
                            v("target", o.target);
                            v("bytes", o.bytes, sj::defaulted);
                            v("status", o.status);
                          }};
constexpr sj::Fields kSnapshot{"struct Snapshot", [](auto& v, auto& o) {
                                 v("checked_unix", o.checked_unix);
                                 v("truncated", o.truncated, sj::defaulted);
                                 v("rows", o.rows);
                               }};

}  // namespace

sj::Status read_json(sj::Reader& r, TargetRow& out) {
  return kRow.read(r, out);
}
sj::Status read_json(sj::Reader& r, TargetSnapshot& out) {
  return kSnapshot.read(r, out);
}
void write_json(sj::Writer& w, const TargetRow& v) {
  kRow.write(w, v);
}

std::string write_target_row_json(const TargetRow& row) {
  sj::Writer w;
  w.value(row);
  return w.take();
}

TargetSnapshot build_target_snapshot(std::vector<std::pair<std::string, std::string>> pairs,
                                     std::uint64_t now_unix, std::uint64_t budget) {
  // Sorting puts equal pairs side by side, which std::unique needs, and keeps the worktrees of one
  // repository together, which the text report relies on for its headings.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  TargetSnapshot snap;
  snap.checked_unix = now_unix;
  snap.truncated = pairs.size() > kTargetCacheMaxWorktrees;
  // The cut comes before measuring, so dropped worktrees use none of the budget.
  if (snap.truncated) pairs.resize(kTargetCacheMaxWorktrees);
  std::vector<TargetRow> rows;
  for (const auto& [repo, wt] : pairs) {
    const auto target = std::filesystem::path(wt) / "target";
    auto [bytes, status] = measure_target_dir(target, budget);
    rows.push_back({repo, wt, common::utf8::lossy(target.string()), bytes, std::string(status)});
  }
  // 128 bytes are set aside for the JSON around the rows, and each row costs its own length plus
  // one for the comma. A first row of 200 bytes brings the size to 329. The reader refuses a
  // larger file, so the limit has to hold here.
  std::size_t size = 128;
  for (auto& row : rows) {
    size += write_target_row_json(row).size() + 1;
    if (size > kTargetCacheMaxBytes) {
      snap.truncated = true;
      // The first row that does not fit ends the list, even if a later one would be small enough.
      break;
    }
    snap.rows.push_back(std::move(row));
  }
  return snap;
}

common::Result<void> write_target_sizes_snapshot(
    const std::filesystem::path& state_dir, std::vector<std::pair<std::string, std::string>> pairs,
    std::uint64_t now_unix) {
  auto snap = build_target_snapshot(std::move(pairs), now_unix);
  sj::Writer w;
  kSnapshot.write(w, snap);
  if (auto r = common::atomic_file::write(state_dir / "target-sizes.json", w.take()); !r)
    return common::fail(r.error().message());
  return {};
}

sj::Result<TargetSnapshot> read_target_snapshot(std::string_view text) {
  return sj::parse<TargetSnapshot>(text);
}

bool target_snapshot_stale(std::uint64_t checked_unix, std::int64_t now_unix) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Values above the signed range are clamped, since a plain cast would make them negative.
  std::int64_t checked = checked_unix > static_cast<std::uint64_t>(kMax)
                             ? kMax
                             : static_cast<std::int64_t>(checked_unix);
  std::int64_t age = 0;
  // The checked time is never negative here, so only a negative now_unix can overflow; the age
  // then becomes the minimum, which counts as stale.
  if (__builtin_sub_overflow(now_unix, checked, &age))
    age = now_unix < checked ? std::numeric_limits<std::int64_t>::min() : kMax;
  // Stale means older than six hours or more than five minutes in the future. With now at 10000, a
  // check at 10200 (age -200) is fresh and one at 10400 (age -400) is stale.
  return age > 21600 || age < -300;
}

// Returns 1 when the state directory is unresolved or the cache cannot be read or parsed. A cache
// file that does not exist yet is no error and returns 0.
int print_target_sizes(bool json, const common::Result<std::filesystem::path>& state,
                       std::int64_t now_unix, const std::function<void(std::string_view)>& out,
                       const std::function<void(std::string_view)>& err) {
  TargetSnapshot snap;
  std::string failure;
  bool missing = false;
  if (!state) {
    failure = state.error().message();
  } else {
    auto path = *state / "target-sizes.json";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      missing = errno == ENOENT;
      failure = fmt::format("{}: {}", path.string(), std::strerror(errno));
    } else {
      std::string text;
      char buf[65536];
      ssize_t n = 0;
      // Reading goes on until the text passes the limit, so an oversized file is noticed without
      // loading all of it. A file of exactly the limit is accepted, because the next read returns
      // 0.
      while (text.size() <= kTargetCacheMaxBytes && (n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
      // errno is saved before close can overwrite it.
      int read_errno = n < 0 ? errno : 0;
      ::close(fd);
      if (read_errno)
        failure = fmt::format("{}: {}", path.string(), std::strerror(read_errno));
      else if (text.size() > kTargetCacheMaxBytes)
        failure = "target size cache exceeds its size limit";
      else if (auto s = read_target_snapshot(text); !s)
        failure = s.error().message();
      else
        snap = std::move(*s);
    }
  }
  if (!failure.empty()) {
    if (!missing) {
      err("error: cannot read target size cache: " + failure + "\n");
      return 1;
    }
    if (!json) {
      out("No cached target sizes; the daemon's next repository probe populates them.\n");
      return 0;
    }
    // JSON callers still get a complete object: checked_unix 0 and no rows.
    snap = {};
  }
  bool stale = target_snapshot_stale(snap.checked_unix, now_unix);
  if (json) {
    sj::Writer w;
    w.begin_object();
    w.field("checked_unix", snap.checked_unix);
    w.field("stale", stale);
    w.field("truncated", snap.truncated);
    w.field("rows", snap.rows);
    w.end_object();
    out(w.str() + "\n");
    return 0;
  }
  std::string text = fmt::format("Rust target directories (cached at {}{}):\n", snap.checked_unix,
                                 stale ? "; stale" : "");
  if (snap.truncated)
    text += fmt::format("  Snapshot truncated by its {}-worktree or 4 MiB size limit.\n",
                        kTargetCacheMaxWorktrees);
  if (snap.rows.empty()) text += "  No known repository worktrees in the last probe.\n";
  const std::string* previous = nullptr;
  for (const auto& r : snap.rows) {
    // A heading is printed whenever the repository differs from the row before, so unsorted rows
    // would repeat headings.
    if (!previous || *previous != r.repo_root) text += "\n" + r.repo_root + "\n";
    previous = &r.repo_root;
    // A row without a byte count prints "unknown", distinct from a measured "0 bytes".
    auto size = r.bytes ? fmt::format("{} bytes", *r.bytes) : std::string("unknown");
    text += fmt::format("  {:>18}  {:<18} {}\n", size, r.status, r.target);
  }
  out(text);
  return 0;
}

}  // namespace dorv::gc::cli
