/*
 * Removes old entries from the scratch root in small resumable steps driven by a saved queue of
 * work items. Exploring a folder queues its children: old files go straight to deletion, while
 * folders are scanned, rechecked and then deleted, with another recheck between deletion batches.
 * A folder that is in use is explored one level deeper, up to a depth limit. Failed items return
 * to the queue with a growing delay until they are abandoned. Each step loads the state, spends
 * its budget on items from the front of the queue, and saves the state again; age and path checks
 * are repeated right before each removal.
 */
#include "gc/session_tmp_continuation/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "common/io_error.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/rm_tool/remove_tree.hpp"
#include "vantor_api/walk.hpp"

namespace dorv::gc::session_tmp_continuation {

namespace fs = std::filesystem;
namespace walk = vantor_api::platform::fs::walk_depth_first;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > kU64Max - a ? kU64Max : a + b;
}

common::Result<struct stat, SweepError> lmeta(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0)
    return std::unexpected(SweepError::from_errno(errno, p.string()));
  return st;
}

bool is_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode);
}

Nanos now_nanos(TimePoint now) {
  return unix_nanos(now);
}

// The kind becomes the error class in the progress report. An error number gives the most exact
// name; without one only "not found" is told apart from the rest.
SweepError from_walk(const common::IoError& e) {
  std::string kind = e.code != 0 ? std::string(common::errno_kind_name(e.code))
                     : e.kind == common::IoKind::NotFound ? "NotFound"
                                                          : "Other";
  return SweepError{std::move(kind), e.message()};
}

// The root itself is not yielded, and links are reported but not followed, so the walk stays
// inside the tree. With contents_first a folder comes after everything in it, which is the order
// deletion needs.
walk::WalkPtr open_walk(const fs::path& root, bool contents_first) {
  walk::WalkConfig cfg;
  cfg.root = root;
  cfg.min_depth = 1;
  cfg.follow_links = false;
  cfg.follow_root_links = false;
  cfg.show_hidden = true;
  cfg.sort_by_name = false;
  cfg.contents_first = contents_first;
  return walk::into_walk(std::move(cfg));
}

// The path a walk error is about: from its text "IO error for operation on <path>: <cause>".
fs::path walk_error_path(const common::IoError& e, const fs::path& root,
                         const std::optional<fs::path>& last_dir) {
  constexpr std::string_view kPrefix = "IO error for operation on ";
  const std::string message = e.message();
  std::string_view text = message;
  if (!text.starts_with(kPrefix)) return root;
  std::string_view rest = text.substr(kPrefix.size());
  // Known folders are tried first because a path may itself contain ": ". For a folder named "a:
  // b", cutting at the first separator would give only the part up to "a".
  for (const fs::path* p : {last_dir ? &*last_dir : nullptr, &root})
    if (p && rest.starts_with(p->string() + ": ")) return *p;
  auto sep = rest.find(": ");
  if (sep == std::string_view::npos) return root;
  return fs::path(std::string(rest.substr(0, sep)));
}

// Marks the cursor inconclusive, so that the walk may go on past the error and still end as
// failed, not clean.
void record_cursor_failure(ScanCursor& c, const fs::path& path, const SweepError& e,
                           TimePoint now) {
  c.inconclusive = true;
  c.last_failure = FailureRecord{path, e.kind, e.text, unix_secs(now)};
}

void record_failure(WorkState& state, SweepProgress& report, const fs::path& path,
                    const SweepError& e, TimePoint now) {
  state.last_failure = FailureRecord{path, e.kind, e.text, unix_secs(now)};
  report.failures = sat_add(report.failures, 1);
}

// ---- Removal beneath the root through directory descriptors.

enum class Removal { removed, gone, kept };

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the parent of `path` from `root` down without following a link on the way, looks at the
// entry again there, writes the audit line and removes it (a directory only when empty). The
// audit line comes first and a failure to write it refuses the removal.
common::Result<Removal, SweepError> remove_beneath(const fs::path& root, const fs::path& path,
                                                   bool as_dir, TimePoint now,
                                                   const MtimeMap* touched, std::uint64_t* size) {
  auto names = rm_tool::steps_beneath(root, path);
  if (!names) return std::unexpected(SweepError::invalid_data("unsafe session-tmp work path"));
  Fd dir;
  dir.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) return std::unexpected(SweepError::from_errno(errno, root.string()));
  // Stops one name short of the end, so dir ends up holding the parent. Each name is opened
  // relative to the descriptor before it, so replacing a folder higher up cannot redirect the
  // removal.
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    int next =
        ::openat(dir.fd, (*names)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT) return Removal::gone;
      // A link or a non-directory in the middle of the path is refused as unsafe, not reported as
      // a plain system error.
      if (errno == ELOOP || errno == ENOTDIR)
        return std::unexpected(SweepError::invalid_data("unsafe session-tmp work path"));
      return std::unexpected(SweepError::from_errno(errno, path.string()));
    }
    ::close(dir.fd);
    // The old descriptor is closed first, since the holder closes only the one it has at the end.
    dir.fd = next;
  }
  const std::string& name = names->back();
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::gone;
    return std::unexpected(SweepError::from_errno(errno, path.string()));
  }
  // The decision rests on what is there now: an entry that changed between file and folder, or was
  // modified since it was checked, stays.
  if (is_dir(st) != as_dir || is_recent_or_changed(path, st, touched, now)) return Removal::kept;
  if (auto a = delete_audit::append_audit_record(kAuditSite, path, kAuditDetail); !a)
    return std::unexpected(SweepError{"Other", "gc audit log unwritable: " + a.error().message()});
  if (::unlinkat(dir.fd, name.c_str(), as_dir ? AT_REMOVEDIR : 0) != 0) {
    // Someone else removed it after the check; the goal is reached, but it is not counted as our
    // removal.
    if (errno == ENOENT) return Removal::gone;
    return std::unexpected(SweepError::from_errno(errno, "remove " + path.string()));
  }
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return Removal::removed;
}

// ---- The listing of one directory, resumable after a named entry.

class Listing {
 public:
  static common::Result<Listing, SweepError> open(const fs::path& dir) {
    Listing l;
    l.dir_ = dir;
    l.d_.reset(::opendir(dir.c_str()));
    if (!l.d_) return std::unexpected(SweepError::from_errno(errno, dir.string()));
    return l;
  }
  // The next entry's path, a read error, or nothing at the end.
  std::optional<common::Result<fs::path, SweepError>> next() {
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it has to be cleared before each call.
      errno = 0;
      dirent* e = ::readdir(d_.get());
      if (!e) {
        if (errno != 0) return std::unexpected(SweepError::from_errno(errno, dir_.string()));
        return std::nullopt;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      return dir_ / std::string(n);
    }
  }

 private:
  struct Closer {
    void operator()(DIR* d) const {
      if (d) ::closedir(d);
    }
  };
  fs::path dir_;
  std::unique_ptr<DIR, Closer> d_;
};

// The listing of `dir` positioned after `after`; from the start when that entry is gone.
common::Result<Listing, SweepError> open_listing_after(const fs::path& dir,
                                                       const std::optional<fs::path>& after) {
  // Directory streams cannot be saved between steps, so the position is found again by reading up
  // to the remembered name. If that name is gone the listing starts over, and children handled
  // earlier may be queued a second time.
  auto l = Listing::open(dir);
  if (!l || !after) return l;
  for (;;) {
    auto e = l->next();
    if (!e) break;
    if (!*e) return std::unexpected(e->error());
    if (**e == *after) return l;
  }
  return Listing::open(dir);
}

// ---- Item bookkeeping.

const fs::path& item_path(const WorkItem& item) {
  return std::visit(
      [](const auto& i) -> const fs::path& {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, Scan> || std::is_same_v<T, Recheck>)
          return i.cursor.root;
        else
          return i.path;
      },
      item);
}

// The item types store their retry data in two layouts; this and set_retry hide the difference
// from the queue code.
RetryState item_retry(const WorkItem& item) {
  return std::visit(
      [](const auto& i) -> RetryState {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, Explore> || std::is_same_v<T, Scan> ||
                      std::is_same_v<T, Recheck>)
          return i.retry;
        else
          return RetryState{i.retry_count, i.retry_after_unix_secs};
      },
      item);
}

void set_retry(WorkItem& item, RetryState r) {
  std::visit(
      [&](auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, Explore> || std::is_same_v<T, Scan> ||
                      std::is_same_v<T, Recheck>) {
          i.retry = r;
        } else {
          i.retry_count = r.count;
          i.retry_after_unix_secs = r.after_unix_secs;
        }
      },
      item);
}

std::string_view phase_name(const WorkItem& item) {
  // The order must match the alternatives of WorkItem, as the index selects the name. The switches
  // in process_work_item and fill_queue_fields depend on the same order.
  constexpr std::string_view kNames[] = {"explore",     "probe",   "scan",
                                         "file-delete", "recheck", "dir-delete"};
  return kNames[item.index()];
}

// What the item handlers share during a step. The report covers this step only, while the state
// lasts over the whole pass, so counters are often raised in both.
struct Ctx {
  WorkState& state;
  SweepProgress& report;
  TimePoint now;
  bool dry_run;
  void fail(const fs::path& p, const SweepError& e) { record_failure(state, report, p, e, now); }
  void push(WorkItem item) { state.queue.push_back(std::move(item)); }
  void progress() { state.last_progress_unix_secs = unix_secs(now); }
  void examined(std::uint64_t n) {
    report.examined = sat_add(report.examined, n);
    state.examined = sat_add(state.examined, n);
  }
  bool recent(const fs::path& p, const struct stat& st, const MtimeMap* touched = nullptr) {
    return is_recent_or_changed(p, st, touched, now);
  }
};

// Reads up to limit children and queues one follow-up item for each that may need work. A folder
// that vanished is finished; one that cannot be opened is queued with a delay and returns 0, which
// costs no budget.
std::uint64_t explore(Explore item, Ctx& c, std::uint64_t limit) {
  auto listing = open_listing_after(item.path, item.after);
  if (!listing) {
    if (listing.error().not_found()) return 1;
    c.fail(item.path, listing.error());
    c.push(Explore{item.path, item.depth, item.after, next_retry(item.retry.count, c.now)});
    return 0;
  }
  std::uint64_t n = 0;
  bool failed = false;
  std::optional<fs::path> resume;
  while (n < limit) {
    auto e = listing->next();
    if (!e) break;
    ++n;
    if (!*e) {
      c.fail(item.path, e->error());
      failed = true;
      break;  // a listing that failed once yields nothing more
    }
    const fs::path& child = **e;
    // The last component is not checked for being a link: a link inside the folder is an ordinary
    // entry and is handled as a flat file.
    auto check = check_sweep_path(c.state.root, child, false);
    if (!check || *check == PathCheck::unsafe) {
      c.fail(child,
             check ? SweepError::invalid_data("unsafe session-tmp child path") : check.error());
      failed = true;
      continue;
    }
    resume = child;
    auto st = lmeta(child);
    if (!st) {
      c.fail(child, st.error());
      RetryState r = next_retry(0, c.now);
      // The child's type is unknown, so a Probe is queued to look again later, without repeating
      // the whole listing.
      c.push(Probe{child, item.depth + 1, r.count, r.after_unix_secs});
      continue;
    }
    // A recent folder is still scanned, because old entries may lie deeper inside it, but it is
    // not eligible for deletion as a whole. A recent file is simply left out.
    const bool recent = c.recent(child, *st);
    if (is_dir(*st))
      c.push(Scan{ScanCursor::fresh(child), item.depth + 1, !recent, {}});
    else if (!recent)
      c.push(FlatFile{child, 0, 0});
  }
  c.examined(n);
  // Reaching the limit means there may be more, so the next Explore resumes after the last child
  // seen. With a limit of 100 and 250 children this takes three rounds of 100, 100 and 50.
  if (item.retry.count == 0 && n > 0 && !failed) {
    c.progress();
    if (n == limit) c.push(Explore{item.path, item.depth, resume, {}});
  } else if (failed) {
    // After a failure the position cannot be relied on, so the retry lists the folder from the
    // beginning.
    c.push(Explore{item.path, item.depth, std::nullopt, next_retry(item.retry.count, c.now)});
  } else if (n == limit) {
    c.push(Explore{item.path, item.depth, resume, {}});
  }
  // An empty folder still costs one unit, so the budget shrinks with each folder visited.
  return std::max<std::uint64_t>(n, 1);
}

// A second look at a child whose type could not be read during exploring. It is then queued just
// as explore would have done, or dropped if it has vanished.
std::uint64_t probe(Probe item, Ctx& c) {
  auto st = lmeta(item.path);
  if (!st) {
    if (!st.error().not_found()) {
      c.fail(item.path, st.error());
      RetryState r = next_retry(item.retry_count, c.now);
      c.push(Probe{item.path, item.depth, r.count, r.after_unix_secs});
    }
    return 1;
  }
  const bool recent = c.recent(item.path, *st);
  if (is_dir(*st))
    c.push(Scan{ScanCursor::fresh(item.path), item.depth, !recent, {}});
  else if (!recent)
    c.push(FlatFile{item.path, 0, 0});
  return 1;
}

// The walk of a Scan or Recheck: the rise of `examined`, counted into the totals.
std::uint64_t scan_units(ScanCursor& cursor, const MtimeMap* touched, std::uint32_t retry_count,
                         Ctx& c, std::uint64_t limit, ScanOutcome& outcome) {
  const std::uint64_t before = cursor.examined;
  outcome = scan_with_cursor(cursor, c.now, limit, touched);
  const std::uint64_t n = cursor.examined - before;
  c.examined(n);
  // Rereading under a retry does not count as progress; otherwise an item that keeps failing would
  // hide that the pass is stuck.
  if (n > 0 && retry_count == 0) c.progress();
  return n;
}

void adopt_cursor_failure(const ScanCursor& cursor, Ctx& c) {
  c.report.failures = sat_add(c.report.failures, 1);
  if (cursor.last_failure) c.state.last_failure = cursor.last_failure;
}

std::uint64_t scan(Scan item, Ctx& c, std::uint64_t limit) {
  // A candidate modified since it was queued is dropped for this pass; a later pass will meet it
  // again.
  if (item.eligible_for_delete) {
    auto st = lmeta(item.cursor.root);
    if (st && c.recent(item.cursor.root, *st)) return 1;
  }
  ScanOutcome outcome{};
  const std::uint64_t n = scan_units(item.cursor, nullptr, item.retry.count, c, limit, outcome);
  // Copied because the cursor is moved away with the item in the first branch, while later
  // branches need the path.
  const fs::path root = item.cursor.root;
  switch (outcome) {
    case ScanOutcome::in_progress:
      c.push(std::move(item));
      break;
    case ScanOutcome::clean:
      // A clean result alone does not allow deletion: a second full walk with a fresh cursor has
      // to agree first. A folder that was not eligible is treated like one in use.
      if (item.eligible_for_delete) {
        c.push(Recheck{ScanCursor::fresh(root), item.depth, {}, {}});
        break;
      }
      [[fallthrough]];
    case ScanOutcome::in_use:
      if (item.cursor.apparent_bytes >= kLargeDirBytes)
        c.report.in_use_large_dirs.emplace_back(root, item.cursor.apparent_bytes);
      // The folder as a whole stays, but its children may be old enough to go one by one. The
      // depth limit stops this from descending without end.
      if (item.depth < kExploreDepth) c.push(Explore{root, item.depth, std::nullopt, {}});
      break;
    case ScanOutcome::failed:
      adopt_cursor_failure(item.cursor, c);
      // The retry uses a fresh cursor, as the failed one stays inconclusive and could never become
      // clean.
      c.push(Scan{ScanCursor::fresh(root), item.depth, item.eligible_for_delete,
                  next_retry(item.retry.count, c.now)});
      break;
  }
  return std::max<std::uint64_t>(n, 1);
}

// The last full walk before a Delete, and also the step between two deletion batches. touched_dirs
// travels along so that folders whose times changed through our own removals are not taken for
// folders in use. If something is in use, the item ends here.
std::uint64_t recheck(Recheck item, Ctx& c, std::uint64_t limit) {
  const fs::path root = item.cursor.root;
  auto st = lmeta(root);
  if (!st) {
    if (!st.error().not_found()) {
      c.fail(root, st.error());
      c.push(Recheck{ScanCursor::fresh(root), item.depth, std::move(item.touched_dirs),
                     next_retry(item.retry.count, c.now)});
    }
    return 1;
  }
  if (c.recent(root, *st, &item.touched_dirs)) return 1;
  ScanOutcome outcome{};
  const std::uint64_t n =
      scan_units(item.cursor, &item.touched_dirs, item.retry.count, c, limit, outcome);
  switch (outcome) {
    case ScanOutcome::in_progress:
      c.push(std::move(item));
      break;
    case ScanOutcome::clean:
      c.push(Delete{root, item.depth, 0, 0, std::move(item.touched_dirs)});
      break;
    case ScanOutcome::in_use:
      break;
    case ScanOutcome::failed:
      adopt_cursor_failure(item.cursor, c);
      c.push(Recheck{ScanCursor::fresh(root), item.depth, std::move(item.touched_dirs),
                     next_retry(item.retry.count, c.now)});
      break;
  }
  return std::max<std::uint64_t>(n, 1);
}

// Deletes a single entry that is not a folder, after checking its type and age again. One that
// became recent or turned into a folder is dropped without a retry.
std::uint64_t flat_file(FlatFile item, Ctx& c) {
  const auto requeue = [&] {
    RetryState r = next_retry(item.retry_count, c.now);
    c.push(FlatFile{item.path, r.count, r.after_unix_secs});
  };
  auto st = lmeta(item.path);
  if (!st) {
    if (!st.error().not_found()) {
      c.fail(item.path, st.error());
      requeue();
    }
    return 1;
  }
  if (is_dir(*st) || c.recent(item.path, *st)) return 1;
  if (c.dry_run) {
    // A dry run raises only the counter of the report; the totals of the state stand for real
    // removals.
    c.report.removed_files = sat_add(c.report.removed_files, 1);
    return 1;
  }
  std::uint64_t size = 0;
  auto r = remove_beneath(c.state.root, item.path, false, c.now, nullptr, &size);
  if (!r) {
    c.fail(item.path, r.error());
    requeue();
  } else if (*r == Removal::removed) {
    c.report.removed_files = sat_add(c.report.removed_files, 1);
    c.state.removed_files = sat_add(c.state.removed_files, 1);
    c.report.reclaimed_bytes = sat_add(c.report.reclaimed_bytes, size);
    c.state.reclaimed_bytes = sat_add(c.state.reclaimed_bytes, size);
    c.progress();
  }
  return 1;
}

// Kept and finished trees leave the queue. An error queues the Delete again with a delay.
std::uint64_t delete_item(Delete item, Ctx& c, std::uint64_t limit) {
  if (c.dry_run) {
    c.report.removed_dirs = sat_add(c.report.removed_dirs, 1);
    return 1;
  }
  auto r = delete_stale_tree(item.path, limit, item.touched_dirs, c.now, c.report, c.state);
  if (!r) {
    c.fail(item.path, r.error());
    RetryState n = next_retry(item.retry_count, c.now);
    c.push(Delete{item.path, item.depth, n.count, n.after_unix_secs, std::move(item.touched_dirs)});
    return 1;
  }
  // More entries remain, so the tree must pass a fresh Recheck before the next batch, in case
  // someone has started using it.
  if (r->outcome == DeleteOutcome::in_progress)
    c.push(Recheck{ScanCursor::fresh(item.path), item.depth, std::move(item.touched_dirs), {}});
  return r->units;
}

}  // namespace

Nanos mtime_nanos(const struct stat& st) {
  // Times before the epoch become 0, which counts as very old and keeps the unsigned conversion
  // from wrapping. Otherwise 2 seconds and 5 nanoseconds give 2000000005.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<Nanos>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<Nanos>(st.st_mtim.tv_nsec);
}

// Removing an entry renews the time of its parent folder, which would make a tree under deletion
// look recent. For folders listed in touched, the test is therefore whether the time still equals
// the one recorded after our own removal; any other value means somebody else changed it.
bool is_recent_or_changed(const fs::path& path, const struct stat& st, const MtimeMap* touched,
                          TimePoint now) {
  const Nanos m = mtime_nanos(st);
  if (is_dir(st) && touched) {
    if (auto it = touched->find(path); it != touched->end()) return m != it->second;
  }
  const Nanos n = now_nanos(now);
  // Future times count as recent, and testing them first keeps the unsigned subtraction from
  // wrapping. An age of exactly kRecentSecs is still recent.
  return m > n || n - m <= static_cast<Nanos>(kRecentSecs) * 1000000000u;
}

// Checks that path lies within root and that each folder between them is a real directory. With
// check_final the last component must not be a link either, though it may be missing; without it
// the last component is not looked at.
common::Result<PathCheck, SweepError> check_sweep_path(const fs::path& root, const fs::path& path,
                                                       bool check_final) {
  if (!is_within_root(root, path, true)) return PathCheck::unsafe;
  std::vector<fs::path> rest;
  {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
      // A root written with a trailing slash ends in an empty component that path does not have,
      // so it must not be skipped over.
      if (r->empty() && std::next(r) == root.end()) break;
      ++p;
    }
    for (; p != path.end(); ++p)
      if (!p->empty()) rest.push_back(*p);
  }
  const auto final_ok = [&](const fs::path& p) -> common::Result<PathCheck, SweepError> {
    auto st = lmeta(p);
    if (!st) {
      if (st.error().not_found()) return PathCheck::safe;
      return std::unexpected(st.error());
    }
    return S_ISLNK(st->st_mode) ? PathCheck::unsafe : PathCheck::safe;
  };
  if (rest.empty()) return check_final ? final_ok(root) : PathCheck::safe;
  fs::path cur = root;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    cur /= rest[i];
    if (i + 1 == rest.size()) return check_final ? final_ok(cur) : PathCheck::safe;
    auto st = lmeta(cur);
    if (!st) {
      // A missing folder in the middle is unsafe, not harmless: what lies below it can no longer
      // be verified.
      if (st.error().not_found()) return PathCheck::unsafe;
      return std::unexpected(st.error());
    }
    if (!is_dir(*st)) return PathCheck::unsafe;
  }
  return PathCheck::safe;
}

// Walks the tree in portions and judges whether all of it is old. The walk cannot be stored, so
// each call first verifies the recorded folder times, then replays the entries already counted,
// and only then takes up to limit new ones. Any sign of change along the way ends it as in use.
ScanOutcome scan_with_cursor(ScanCursor& c, TimePoint now, std::uint64_t limit,
                             const MtimeMap* touched) {
  // The replay relies on an unchanged listing order, so a folder that was changed, replaced or
  // removed since the last portion makes the old position meaningless.
  for (const auto& [dir, recorded] : c.dir_mtimes) {
    auto st = lmeta(dir);
    if (!st) {
      if (st.error().not_found()) return ScanOutcome::in_use;
      record_cursor_failure(c, dir, st.error(), now);
      return ScanOutcome::failed;
    }
    if (!is_dir(*st) || mtime_nanos(*st) != recorded) return ScanOutcome::in_use;
  }
  // First portion: the root's own time is recorded here, because the walk does not yield the root.
  if (c.dir_mtimes.empty()) {
    auto st = lmeta(c.root);
    if (!st) {
      if (st.error().not_found()) return ScanOutcome::in_use;
      record_cursor_failure(c, c.root, st.error(), now);
      return ScanOutcome::failed;
    }
    if (!is_dir(*st)) return ScanOutcome::in_use;
    c.dir_mtimes.emplace(c.root, mtime_nanos(*st));
  }
  auto w = open_walk(c.root, false);
  std::optional<fs::path> last_dir;
  // Replayed entries are tested for age again but do not raise examined or the byte count a second
  // time.
  for (std::uint64_t k = 0; k < c.examined; ++k) {
    auto e = walk::next_entry(*w);
    if (!e) return ScanOutcome::in_use;  // entries have gone since the last step
    if (!*e) {
      record_cursor_failure(c, walk_error_path(e->error(), c.root, last_dir), from_walk(e->error()),
                            now);
      return ScanOutcome::failed;
    }
    if ((*e)->is_dir) last_dir = (*e)->path;
    auto st = lmeta((*e)->path);
    if (!st) {
      if (st.error().not_found()) return ScanOutcome::in_use;
      record_cursor_failure(c, (*e)->path, st.error(), now);
      return ScanOutcome::failed;
    }
    if (is_recent_or_changed((*e)->path, *st, touched, now)) return ScanOutcome::in_use;
  }
  const auto finish = [&] {
    if (c.inconclusive) return ScanOutcome::failed;
    if (c.recent || !c.foreign.empty()) return ScanOutcome::in_use;
    return ScanOutcome::clean;
  };
  for (std::uint64_t taken = 0; taken < limit; ++taken) {
    auto e = walk::next_entry(*w);
    if (!e) return finish();
    // Entries that give an error are counted too, since the counter is a position in the walk.
    if (c.examined != kU64Max) ++c.examined;
    if (!*e) {
      record_cursor_failure(c, walk_error_path(e->error(), c.root, last_dir), from_walk(e->error()),
                            now);
      continue;
    }
    const fs::path& p = (*e)->path;
    if ((*e)->is_dir) last_dir = p;
    auto st = lmeta(p);
    if (!st) {
      record_cursor_failure(c, p, st.error(), now);
      continue;
    }
    if (is_dir(*st))
      c.dir_mtimes.insert_or_assign(p, mtime_nanos(*st));
    else
      c.apparent_bytes = sat_add(c.apparent_bytes, static_cast<std::uint64_t>(st->st_size));
    // A recent entry does not stop the portion, so the byte count used for reporting large folders
    // keeps growing.
    if (is_recent_or_changed(p, *st, touched, now)) c.recent = true;
  }
  // The limit may have run out exactly at the last entry. Looking one further finishes the scan
  // now instead of in another round; the extra entry is not counted and will be met again.
  if (!walk::next_entry(*w)) return finish();
  return ScanOutcome::in_progress;
}

// The delay grows by a minute with each failure and stops at an hour: the first waits 60 seconds,
// the fifth 300, the sixtieth and later ones 3600.
RetryState next_retry(std::uint32_t count, TimePoint now) {
  const std::uint32_t n = count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
  const std::uint64_t wait = 60ull * std::min<std::uint32_t>(n, 60);
  return RetryState{n, sat_add(unix_secs(now), wait)};
}

// Removes up to limit entries of an old tree, contents first, and the folder itself once
// everything in it is gone. The batch is gathered and checked in full before the first removal,
// then each entry is checked again at its turn. Anything recent, changed or unsafe ends the work
// with kept; what was already removed stays removed.
common::Result<DeleteResult, SweepError> delete_stale_tree(const fs::path& path,
                                                           std::uint64_t limit, MtimeMap& touched,
                                                           TimePoint now, SweepProgress& report,
                                                           WorkState& state) {
  const fs::path& root = state.root;
  auto check = check_sweep_path(root, path, true);
  if (!check) return std::unexpected(check.error());
  if (*check == PathCheck::unsafe) return DeleteResult{DeleteOutcome::kept, 1};
  auto st = lmeta(path);
  if (!st) {
    if (st.error().not_found()) return DeleteResult{DeleteOutcome::done, 1};
    return std::unexpected(st.error());
  }
  if (is_recent_or_changed(path, *st, &touched, now)) return DeleteResult{DeleteOutcome::kept, 1};
  std::vector<fs::path> batch;
  {
    // The walk is closed before anything is deleted, so removals do not disturb a listing in
    // progress.
    auto w = open_walk(path, true);
    while (batch.size() < limit) {
      auto e = walk::next_entry(*w);
      if (!e) break;
      if (!*e) return std::unexpected(SweepError{"Other", e->error().message()});
      batch.push_back((*e)->path);
    }
  }
  // This pass removes nothing: one recent entry anywhere in the batch saves all of it.
  for (const auto& p : batch) {
    auto ck = check_sweep_path(root, p, false);
    if (!ck) return std::unexpected(ck.error());
    if (*ck == PathCheck::unsafe) return DeleteResult{DeleteOutcome::kept, 1};
    auto m = lmeta(p);
    if (!m) {
      if (m.error().not_found()) continue;
      return std::unexpected(m.error());
    }
    if (is_recent_or_changed(p, *m, &touched, now)) return DeleteResult{DeleteOutcome::kept, 1};
  }
  report.examined = sat_add(report.examined, batch.size());
  state.examined = sat_add(state.examined, batch.size());
  std::uint64_t j = 0;
  for (const auto& p : batch) {
    ++j;
    auto ck = check_sweep_path(root, p, false);
    if (!ck) return std::unexpected(ck.error());
    if (*ck == PathCheck::unsafe) return DeleteResult{DeleteOutcome::kept, j};
    auto m = lmeta(p);
    if (!m) {
      if (m.error().not_found()) continue;
      return std::unexpected(m.error());
    }
    const bool dir = is_dir(*m);
    std::uint64_t size = 0;
    auto r = remove_beneath(root, p, dir, now, &touched, &size);
    if (!r) return std::unexpected(r.error());
    if (*r == Removal::kept) return DeleteResult{DeleteOutcome::kept, j};
    if (*r == Removal::gone) continue;
    if (dir) {
      report.removed_dirs = sat_add(report.removed_dirs, 1);
      state.removed_dirs = sat_add(state.removed_dirs, 1);
    } else {
      report.removed_files = sat_add(report.removed_files, 1);
      state.removed_files = sat_add(state.removed_files, 1);
      report.reclaimed_bytes = sat_add(report.reclaimed_bytes, size);
      state.reclaimed_bytes = sat_add(state.reclaimed_bytes, size);
    }
    state.last_progress_unix_secs = unix_secs(now);
    // The removal has just renewed the parent's time. Recording the new value lets the parent pass
    // the later checks, including its own removal.
    if (auto pm = lmeta(p.parent_path()))
      touched.insert_or_assign(p.parent_path(), mtime_nanos(*pm));
  }
  // A full batch means there may be more. With 5 entries and a limit of 5 all are removed, yet the
  // folder waits for a recheck and a second call, whose empty batch lets it go.
  if (batch.size() == limit) return DeleteResult{DeleteOutcome::in_progress, j};
  // Read again because the removals changed the folder; its time must match the value recorded
  // above.
  auto again = lmeta(path);
  if (!again) return std::unexpected(again.error());
  if (is_recent_or_changed(path, *again, &touched, now))
    return DeleteResult{DeleteOutcome::kept, std::max<std::uint64_t>(j, 1)};
  auto r = remove_beneath(root, path, true, now, &touched, nullptr);
  if (!r) return std::unexpected(r.error());
  if (*r == Removal::kept) return DeleteResult{DeleteOutcome::kept, std::max<std::uint64_t>(j, 1)};
  if (*r == Removal::removed) {
    report.removed_dirs = sat_add(report.removed_dirs, 1);
    state.removed_dirs = sat_add(state.removed_dirs, 1);
    state.last_progress_unix_secs = unix_secs(now);
  }
  return DeleteResult{DeleteOutcome::done, j + 1};
}

// Runs one item that was taken off the queue and returns the budget it used. The item is gone
// unless it is pushed back here or by its handler, so each path that wants a retry must do so
// itself. A return of 0 tells the step loop that nothing was done.
std::uint64_t process_work_item(WorkItem item, WorkState& state, SweepProgress& report,
                                TimePoint now, bool dry_run, std::uint64_t limit) {
  limit = std::max<std::uint64_t>(limit, 1);
  const RetryState retry = item_retry(item);
  // Too many failures drop the item for this pass, and nothing on disk is touched.
  if (retry.count >= kAbandonAfter) {
    report.abandoned = sat_add(report.abandoned, 1);
    return 1;
  }
  const bool before_epoch = now.time_since_epoch().count() < 0;
  // The item is not due yet and goes to the back of the queue unchanged. With a clock before the
  // epoch the times cannot be compared, so any item with a retry time waits.
  if (before_epoch ? retry.after_unix_secs != 0 : retry.after_unix_secs > unix_secs(now)) {
    state.queue.push_back(std::move(item));
    return 0;
  }
  Ctx c{state, report, now, dry_run};
  // These two kinds may stand for a link, which is removed as an entry and not followed, so a link
  // in last place is allowed. The other kinds are folders to walk, where it is not.
  const bool final_check =
      !std::holds_alternative<Probe>(item) && !std::holds_alternative<FlatFile>(item);
  auto check = check_sweep_path(state.root, item_path(item), final_check);
  if (!check) {
    c.fail(item_path(item), check.error());
    set_retry(item, next_retry(retry.count, now));
    c.push(std::move(item));
    return 1;
  }
  // An unsafe path is recorded as a failure and dropped without a retry.
  if (*check == PathCheck::unsafe) {
    c.fail(item_path(item), SweepError::invalid_data("unsafe session-tmp work path"));
    return 1;
  }
  switch (item.index()) {
    case 0:
      return explore(std::get<Explore>(std::move(item)), c, limit);
    case 1:
      return probe(std::get<Probe>(std::move(item)), c);
    case 2:
      return scan(std::get<Scan>(std::move(item)), c, limit);
    case 3:
      return flat_file(std::get<FlatFile>(std::move(item)), c);
    case 4:
      return recheck(std::get<Recheck>(std::move(item)), c, limit);
    default:
      return delete_item(std::get<Delete>(std::move(item)), c, limit);
  }
}

namespace {

bool under_foreign(const PathSet& foreign, const fs::path& p) {
  return std::any_of(foreign.begin(), foreign.end(),
                     [&](const fs::path& f) { return is_within_root(f, p, true); });
}

std::uint64_t secs_since(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

// Describes the queue as it stands after the step; the counts are for what is left and not for
// what was done. The current phase and path are those of the front item, which is next in line.
void fill_queue_fields(SweepProgress& r, const WorkState& s, TimePoint now) {
  r.pending_candidates = s.queue.size();
  for (const auto& item : s.queue) {
    switch (item.index()) {
      case 0:
        ++r.pending_explore;
        break;
      case 1:
        ++r.pending_probe;
        break;
      case 2:
        ++r.pending_scan;
        break;
      case 3:
        ++r.pending_file_delete;
        break;
      case 4:
        ++r.pending_recheck;
        break;
      default:
        ++r.pending_dir_delete;
        break;
    }
    r.retry_count = std::max(r.retry_count, item_retry(item).count);
  }
  if (!s.queue.empty()) {
    const WorkItem& front = s.queue.front();
    r.current_phase = std::string(phase_name(front));
    r.current_path = item_path(front);
    if (const auto* sc = std::get_if<Scan>(&front)) r.cursor_examined = sc->cursor.examined;
    if (const auto* rc = std::get_if<Recheck>(&front)) r.cursor_examined = rc->cursor.examined;
  }
  const bool before_epoch = now.time_since_epoch().count() < 0;
  const std::uint64_t t = unix_secs(now);
  r.pending_age_secs = before_epoch ? 0 : secs_since(t, s.started_unix_secs);
  r.no_progress_secs = before_epoch ? 0 : secs_since(t, s.last_progress_unix_secs);
  // Three things must hold together: a long time without progress, work still queued, and an item
  // that has failed at least twice. A pass that merely waited between runs is not reported as
  // failing.
  r.persistent_failure =
      r.no_progress_secs >= kRecentSecs && !s.queue.empty() && r.retry_count >= 2;
  r.foreign_owned.assign(s.foreign_owned.begin(), s.foreign_owned.end());
  if (s.last_failure) {
    r.last_error_path = s.last_failure->path;
    r.last_error_class = s.last_failure->klass;
    r.last_error_message = s.last_failure->message;
  }
}

}  // namespace

// Takes items from the front while budget remains; handlers append follow-up work at the back, so
// the queue is worked through in turn. An error from loading or saving the state is returned in
// place of the report.
common::Result<SweepProgress, SweepError> run_sweep_step(const fs::path& root,
                                                         const fs::path& work_file, TimePoint now,
                                                         bool dry_run, std::uint64_t budget,
                                                         std::uint64_t per_item_cap) {
  SweepProgress report;
  report.dry_run = dry_run;
  auto loaded = load_work_state(work_file, root, now);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->kind == LoadKind::nothing_to_do) return report;
  if (loaded->kind == LoadKind::fresh_after_quarantine) report.failures = 1;
  WorkState& state = loaded->state;
  std::uint64_t remaining = budget;
  const std::uint64_t cap = std::max<std::uint64_t>(per_item_cap, 1);
  std::uint64_t idle = 0;
  while (remaining > 0 && !state.queue.empty()) {
    WorkItem item = std::move(state.queue.front());
    state.queue.pop_front();
    std::uint64_t used = 1;
    // Items at or below a path owned by someone else are dropped at a cost of one unit, as they
    // could not be removed anyway.
    if (!under_foreign(state.foreign_owned, item_path(item)))
      used =
          process_work_item(std::move(item), state, report, now, dry_run, std::min(cap, remaining));
    report.advanced_steps = sat_add(report.advanced_steps, used);
    // An item may report more than was left, such as the extra unit for the folder itself, so the
    // subtraction is limited to avoid wrapping.
    remaining -= std::min(used, remaining);
    // Counts items in a row that did nothing. With three waiting items the fourth idle turn
    // exceeds the queue length, so each has been seen at least once and the loop ends. Any item
    // that uses budget starts the count again.
    if (used > 0) {
      idle = 0;
    } else if (++idle > state.queue.size()) {
      break;  // every queued item waits for its retry time
    }
  }
  fill_queue_fields(report, state, now);
  report.removed = sat_add(report.removed_files, report.removed_dirs);
  // Saved once at the end of the step. If that fails, the removals have happened but the queue on
  // disk is still the old one; handlers cope because they treat entries that have vanished as
  // finished.
  if (auto s = save_work_state(work_file, state); !s) return std::unexpected(s.error());
  return report;
}

}  // namespace dorv::gc::session_tmp_continuation
