/*
 * Keeps a scratch folder under a byte cap by removing its least recently modified idle units.
 * Units are collected and measured in one pass; if their total is over the cap, the liveness
 * references are gathered, the units are sorted oldest first, and each one is checked, audited and
 * removed until the running total fits. A missing newest time means "cannot be judged" along the
 * whole path and keeps the unit in place. The outer functions supply the real home, cap and clock,
 * and turn the outcome into log lines and an event.
 */
#include "gc/rm_tool/session_tmp_cap.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/clock.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "core/gc/delete_audit.hpp"
#include "gc/session_tmp_continuation/scratch_root.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::rm_tool {

namespace fs = std::filesystem;

namespace {

// Clamps at the largest value instead of wrapping, so an enormous total cannot come out small and
// look as if it were under the cap.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Walks below a real folder; false when the budget ran out or a part could not be read.
bool walk(const fs::path& dir, std::uint64_t& budget, std::uint64_t& bytes, std::int64_t& newest) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  bool whole = true;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    // The budget is shared by reference through the recursion, so it bounds the entries of the
    // whole tree and not those of one folder.
    if (budget == 0) return false;
    --budget;
    struct stat st {};
    // One unreadable entry spoils the verdict but not the walk: the remaining entries still add to
    // the byte count.
    if (::lstat(it->path().c_str(), &st) != 0) {
      whole = false;
      continue;
    }
    bytes = add_sat(bytes, static_cast<std::uint64_t>(st.st_size));
    newest = std::max<std::int64_t>(newest, st.st_mtim.tv_sec);
    // lstat reports a link as a link, so linked folders are counted as entries and never entered.
    if (S_ISDIR(st.st_mode) && !walk(it->path(), budget, bytes, newest)) whole = false;
  }
  return whole;
}

// For root/a/b/c, a is met at depth 0 and b at depth 1, so both are entered if they are real
// folders; c is met at depth 2 and becomes a unit even when it is a folder. An empty folder at the
// first two levels yields no unit. The budget goes by value, so each unit is measured with the
// full amount.
void collect(const fs::path& dir, int depth, std::uint64_t budget, std::vector<CapCandidate>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const bool real_dir = S_ISDIR(st.st_mode);
    if (real_dir && depth < 2) {
      collect(it->path(), depth + 1, budget, out);
      continue;
    }
    auto [bytes, newest] = size_and_newest_mtime(it->path(), budget);
    out.push_back({it->path(), bytes, newest, real_dir});
  }
}

// Removes one unit; true when nothing failed.
bool remove_cap_candidate(const fs::path& root, const CapCandidate& c,
                          rm_tool::DeleteFailures& failures) {
  auto r = rm_tool::remove_tree_beneath(root, c.path);
  if (r) return true;
  rm_tool::record_delete_failure(failures, c.path,
                                 std::make_error_code(std::errc::operation_not_permitted));
  return false;
}

}  // namespace

std::pair<std::uint64_t, std::optional<std::int64_t>> size_and_newest_mtime(const fs::path& path,
                                                                            std::uint64_t budget) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, std::nullopt};
  std::uint64_t bytes = static_cast<std::uint64_t>(st.st_size);
  std::int64_t newest = st.st_mtim.tv_sec;
  if (!S_ISDIR(st.st_mode)) return {bytes, newest};
  // For a folder only what lies below it counts as bytes, while its own modification time stays as
  // the starting value of the newest one.
  bytes = 0;
  if (!walk(path, budget, bytes, newest)) return {bytes, std::nullopt};
  return {bytes, newest};
}

std::vector<CapCandidate> collect_cap_candidates(const fs::path& root, std::uint64_t budget) {
  std::vector<CapCandidate> out;
  collect(root, 0, budget, out);
  return out;
}

// Example: with a cap of 10 and idle, unreferenced units of 3, 4 and 5 bytes, oldest first, the
// total is 12. Removing the first leaves 9, the loop stops, and the other two stay.
SessionTmpCapReport enforce_session_tmp_cap_at(
    const fs::path& root, std::uint64_t cap, std::int64_t now_unix, bool dry_run,
    const std::function<rm_tool::LivenessReferences()>& references) {
  SessionTmpCapReport report;
  auto& o = report.outcome;
  o.cap = cap;
  o.dry_run = dry_run;
  std::error_code ec;
  if (cap == 0 || !fs::is_directory(root, ec)) return report;
  auto units = collect_cap_candidates(root);
  for (const auto& u : units) o.total_bytes = add_sat(o.total_bytes, u.bytes);
  // A single unit that could not be measured in full leaves measured_bytes empty, because the
  // total is then only a lower bound.
  const bool whole = std::all_of(units.begin(), units.end(),
                                 [](const CapCandidate& u) { return u.newest_unix.has_value(); });
  if (whole) report.measured_bytes = o.total_bytes;
  if (o.total_bytes <= cap) return report;
  const auto refs = references();
  if (!refs.process_paths)
    o.liveness_unavailable = "process cwd/environment references unavailable";
  else if (!refs.live_session_ids)
    o.liveness_unavailable = "tracked session records unavailable";
  // Units with a known time come first, oldest to newest; those without one go last, where the
  // idle test keeps them.
  std::stable_sort(units.begin(), units.end(), [](const CapCandidate& a, const CapCandidate& b) {
    if (a.newest_unix.has_value() != b.newest_unix.has_value()) return a.newest_unix.has_value();
    return a.newest_unix && *a.newest_unix < *b.newest_unix;
  });
  // A time in the future is not idle, and testing that first keeps the subtraction from going
  // negative. Exactly 21600 seconds of rest is enough.
  const auto idle = [&](std::optional<std::int64_t> t) {
    return t && *t <= now_unix && now_unix - *t >= kTmpUnitIdleSecs;
  };
  std::uint64_t remaining = o.total_bytes;
  for (const auto& u : units) {
    if (remaining <= cap) break;
    if (!idle(u.newest_unix)) {
      ++o.kept_live;
      continue;
    }
    // The loop goes on without liveness data so that the report can tell how many idle units were
    // held back for that reason.
    if (o.liveness_unavailable) {
      ++o.kept_unknown;
      continue;
    }
    // The unit is measured again just before removal, since it may have been written to after the
    // collecting walk.
    if (rm_tool::is_referenced_by_live_work(refs, root, u.path) ||
        !idle(size_and_newest_mtime(u.path).second)) {
      ++o.kept_live;
      continue;
    }
    if (!dry_run) {
      // Audit first: a unit whose removal cannot be recorded stays.
      auto audit = gc::delete_audit::append_audit_record("gc.session-tmp-cap", u.path,
                                                         "session-tmp over tmp.max_bytes");
      if (!audit) {
        rm_tool::record_delete_failure(report.failures, u.path,
                                       std::make_error_code(std::errc::io_error));
        ++o.failed;
        continue;
      }
      if (!remove_cap_candidate(root, u, report.failures)) {
        ++o.failed;
        continue;
      }
    }
    // A dry run arrives here without an audit line or a removal, so its counts show what a real
    // run would attempt.
    ++o.evicted;
    o.reclaimed_bytes = add_sat(o.reclaimed_bytes, u.bytes);
    remaining = remaining > u.bytes ? remaining - u.bytes : 0;
  }
  // A dry run removed nothing: the root still holds the total.
  if (report.measured_bytes && !dry_run) report.measured_bytes = remaining;
  return report;
}

SessionTmpCapReport enforce_session_tmp_cap(bool dry_run) {
  auto home = common::home_dir();
  auto root = gc::session_tmp_continuation::session_tmp_root();
  if (!home || !root) return {};
  std::uint64_t cap = kTmpCapDefaultBytes;
  if (auto c = settings::tmp_max_bytes(*home)) cap = *c;
  return enforce_session_tmp_cap_at(*root, cap, common::unix_seconds_now(), dry_run,
                                    rm_tool::gather_liveness_references);
}

std::vector<std::pair<std::string, nlohmann::ordered_json>> cap_event_fields(
    const gc::cli::TmpCapOutcome& o) {
  return {{"total_bytes", o.total_bytes},
          {"cap", o.cap},
          {"evicted", o.evicted},
          {"reclaimed_bytes", o.reclaimed_bytes},
          {"kept_live", o.kept_live},
          {"kept_unknown", o.kept_unknown},
          {"liveness_unavailable", o.liveness_unavailable
                                       ? nlohmann::ordered_json(*o.liveness_unavailable)
                                       : nlohmann::ordered_json(nullptr)},
          {"failed", o.failed}};
}

std::optional<std::uint64_t> apply_session_tmp_cap_and_report(const CapEventSink& event) {
  auto r = enforce_session_tmp_cap(false);
  const auto& o = r.outcome;
  // A run that evicted nothing, failed nothing and had its liveness data stays silent, even if
  // units in use keep the folder over the cap.
  if (o.evicted == 0 && o.failed == 0 && !o.liveness_unavailable) return r.measured_bytes;
  common::log::plain("gc: {}", gc::cli::format_tmp_cap_summary(o));
  if (auto summary = rm_tool::format_delete_failure_summary(r.failures))
    common::log::plain("gc: tmp: {}", *summary);
  if (auto home = common::home_dir(); home && event) event(*home / ".dorv" / "state", o);
  return r.measured_bytes;
}

}  // namespace dorv::rm_tool
