/*
 * Measures the uv cache folder, removes environments that have gone stale, purges the whole folder
 * on request and brings an oversized cache down by running uv's own clean command. The periodic
 * tick calls the sweep, which reads a stamp file to see whether it is due, removes stale
 * environments, writes the stamp, and then runs the wheel scan and the cap step. Deletions made
 * here directly pass through one helper that audits before it removes. The on-disk stamp is what
 * carries the schedule from one tick to the next.
 */
#include "gc/gc/cli/uv_cache.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/process_scan/scan.hpp"
#include "entry/main/run_capture.hpp"
#include "gc/daemon/gc_service/maintenance_sweeps.hpp"
#include "gc/gc/cli/uv_repair.hpp"
#include "settings/settings/accessors.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/rm_tool/remove_tree.hpp"

namespace dorv::gc::cli {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symlink is reported as itself and the callers can refuse it instead of judging
// its target.
bool lstat_ok(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0;
}

// Audit line, then the confined removal of `path` below `root`.
common::Result<void> audited_remove(const fs::path& root, const fs::path& path,
                                    std::string_view site, std::string_view rule) {
  // The path is checked against `root` before the audit line is written, so a refused path leaves
  // no record of a deletion that never started.
  DORV_TRY(rm_tool::steps_beneath(root, path));
  // An audit line that cannot be written stops the removal, so nothing is removed here without a
  // record.
  if (auto a = delete_audit::append_audit_record(site, path, rule); !a)
    return common::fail("refusing unaudited deletion: " + a.error().message());
  return rm_tool::remove_tree_beneath(root, path);
}

}  // namespace

// Without a home folder the result is a placeholder path, so callers that test for existence find
// nothing to measure, purge or clean.
fs::path uv_cache_dir(const std::optional<fs::path>& home) {
  if (!home) return "/nonexistent/dorv-uv-cache-no-home";
  return *home / ".dorv" / "cache" / "uv";
}

// Each test returns its own reason and the first failure wins. The link tests come before
// canonicalization, which resolves links and would hide them.
std::optional<std::string> check_uv_cache_root(const fs::path& root, const fs::path& parent) {
  struct stat st {};
  if (!lstat_ok(root, st)) return "root missing";
  if (S_ISLNK(st.st_mode)) return "root is a symlink";
  if (!S_ISDIR(st.st_mode)) return "root is not a directory";
  auto name = root.filename().string();
  // The fixed name keeps a wrongly passed folder, such as the home folder itself, from being
  // handed to a whole-tree removal.
  if (name != "uv" || !common::utf8::valid(name)) return "root is not named uv";
  if (!lstat_ok(parent, st) || S_ISLNK(st.st_mode)) return "cache parent is a symlink or missing";
  std::error_code ec;
  auto croot = fs::canonical(root, ec);
  if (ec) return "root not canonicalizable";
  auto cparent = fs::canonical(parent, ec);
  if (ec) return "parent not canonicalizable";
  // Compares resolved paths, so the root must be a direct child of the parent: /h/cache/uv fits
  // the parent /h/cache, while /h/cache/x/uv does not.
  if (!croot.has_parent_path() || croot.parent_path() != cparent)
    return "root escapes the cache parent";
  return std::nullopt;
}

// A missing root is a normal result with `exists` false and zero counts, not an error. Entries
// whose size cannot be read add nothing, so the total can fall below the real size.
common::Result<UvCacheStats> uv_cache_stats_at(const fs::path& root) {
  UvCacheStats out;
  out.root = root;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  out.exists = true;
  auto envs = root / "environments-v2";
  if (fs::exists(envs, ec)) {
    fs::directory_iterator it(envs, ec);
    if (ec) return common::fail(fmt::format("cannot list {}: {}", envs.string(), ec.message()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return common::fail(fmt::format("cannot list {}: {}", envs.string(), ec.message()));
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      out.total_bytes += dir_size_bytes(it->path());
      ++out.env_count;
      auto t = it->last_write_time(e2);
      // An environment with an unreadable write time still counts towards the number and the
      // bytes; it just cannot become the oldest.
      if (!e2 && (!out.oldest_env_write_time || t < *out.oldest_env_write_time))
        out.oldest_env_write_time = t;
    }
  }
  fs::directory_iterator it(root, ec);
  if (ec) return common::fail(fmt::format("cannot list {}: {}", root.string(), ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::fail(fmt::format("cannot list {}: {}", root.string(), ec.message()));
    // The environments were added in the first loop, so counting the folder again would double
    // their bytes.
    if (it->path().filename() == "environments-v2") continue;
    std::error_code e2;
    if (it->is_directory(e2))
      out.total_bytes += dir_size_bytes(it->path());
    else if (auto n = it->file_size(e2); !e2)
      out.total_bytes += n;
  }
  return out;
}

// Judges age by the write time of the environment folder itself, not of the files inside it. `now`
// is passed in, so the caller decides the moment that ages are measured from.
common::Result<UvEnvPurgeOutcome> purge_stale_uv_envs(const fs::path& root, fs::file_time_type now,
                                                      bool dry_run) {
  UvEnvPurgeOutcome out;
  out.dry_run = dry_run;
  auto envs = root / "environments-v2";
  std::error_code ec;
  if (!fs::exists(envs, ec)) return out;
  // The stale paths are gathered first and removed afterwards, so the folder does not change while
  // it is being listed.
  std::vector<fs::path> stale;
  fs::directory_iterator it(envs, ec);
  if (ec) return common::fail(fmt::format("cannot list {}: {}", envs.string(), ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::fail(fmt::format("cannot list {}: {}", envs.string(), ec.message()));
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    auto t = it->last_write_time(e2);
    // An unreadable write time or one in the future gives no proof of age, so the environment
    // stays.
    if (e2 || t > now) continue;
    // The age is cut to whole seconds and must exceed the limit: 259200 seconds (three days) is
    // kept, 259201 is stale.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - t).count() > kUvEnvStaleSecs)
      stale.push_back(it->path());
  }
  // 259200 / 86400 is 3, so the audit rule reads "uv-cache env stale>3d".
  auto rule = fmt::format("uv-cache env stale>{}d", kUvEnvStaleSecs / 86400);
  for (const auto& env : stale) {
    if (dry_run) {
      // In a dry run `removed` counts what would go; no audit line is written and nothing is
      // touched.
      ++out.removed;
      continue;
    }
    // A failed removal does not end the loop. It is counted as `locked_skipped` whatever the
    // cause, including a refused path or a failed audit line.
    if (audited_remove(envs, env, "gc.uv-cache", rule))
      ++out.removed;
    else
      ++out.locked_skipped;
  }
  return out;
}

// A cache that does not exist counts as already purged. The removal is confined to the parent
// folder because the root itself has to go too.
common::Result<void> purge_uv_cache_all(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return {};
  if (auto why = check_uv_cache_root(root, root.parent_path()))
    return common::fail("refusing to purge " + root.string() + ": " + *why);
  // A purge that leaves files behind is a failure, whatever held them.
  return audited_remove(root.parent_path(), root, "gc.uv-cache-purge", "uv-cache purge-all --yes");
}

// The conditions are tested in order and the first that applies gives the skip reason. The uv and
// link-mode states come in as arguments, so this step does not look them up itself.
UvCapOutcome enforce_uv_cache_cap_at(const fs::path& root, const fs::path& parent,
                                     std::uint64_t cap, bool uv_running, bool symlink_mode,
                                     const std::string& program) {
  using K = UvCapOutcome::Kind;
  // A zero cap is reported as "cap disabled" even when the root check fails, so a switched-off cap
  // gives the same reason whatever state the folder is in.
  if (auto why = check_uv_cache_root(root, parent))
    return {K::Skipped, cap == 0 ? std::string("cap disabled") : *why};
  if (cap == 0) return {K::Skipped, "cap disabled"};
  auto stats = uv_cache_stats_at(root);
  // Statistics that cannot be read count as size 0, which ends as "under cap": without a measured
  // excess nothing is cleaned.
  const std::uint64_t size = stats ? stats->total_bytes : 0;
  if (size <= cap) return {K::Skipped, "under cap"};
  if (uv_running) return {K::Skipped, "a uv process is running"};
  if (symlink_mode) return {K::Skipped, "UV_LINK_MODE=symlink"};
  delete_audit::record_delete_event("gc.uv-cache-cap", root,
                                    "uv-cache size>cache.max_bytes: uv cache clean");
  main::CaptureOptions opts;
  opts.time_limit = std::chrono::seconds(900);
  // The cache folder is passed explicitly, so the command works on the folder that was checked and
  // measured, not on uv's default one.
  auto run = main::run_command_capturing_output(
      {program, "cache", "clean", "--cache-dir", root.string()}, std::nullopt, opts);
  if (!run) return {K::Failed, run.error().message()};
  if (run->timed_out)
    return {K::Failed, "`uv cache clean` did not finish: timed out after 900 s"};
  if (run->code != 0) return {K::Failed, fmt::format("`uv cache clean` exited with {}", run->code)};
  // The bytes reported are the size before cleaning, not the amount freed; the folder is not
  // measured again.
  return {K::Cleaned, {}, size};
}

// Collects the live conditions for the cap step. The cap is tested before the process table is
// read, so a disabled cap does not pay for that scan.
UvCapOutcome enforce_uv_cache_cap(const std::optional<fs::path>& home, std::uint64_t cap) {
  const fs::path root = uv_cache_dir(home);
  if (!root.has_parent_path() || root.parent_path() == root)
    return {UvCapOutcome::Kind::Skipped, "root has no parent"};
  auto mode = common::env::get("UV_LINK_MODE");
  const bool symlink = mode && common::ascii::iequals(*mode, "symlink");
  if (cap == 0) return {UvCapOutcome::Kind::Skipped, "cap disabled"};
  bool uv_running = false;
  for (const auto& [pid, info] : process_scan::process_table()) {
    const auto name = common::ascii::lower(info.comm);
    if (name == "uv" || name == "uv.exe") uv_running = true;
  }
  return enforce_uv_cache_cap_at(root, root.parent_path(), cap, uv_running, symlink, "uv");
}

// Returns Failed only when the stale-environment purge or the stamp write fails; trouble in the
// cap step is passed to `note` and the result is still Ran.
UvSweepOutcome run_uv_cache_sweep(const fs::path& home, const fs::path& stamp,
                                  std::int64_t now_unix,
                                  const std::function<void(std::string_view)>& note) {
  using K = UvSweepOutcome::Kind;
  // A stamp in the future is not due either: the sweep waits for the clock to pass it.
  if (auto last = daemon::gc_service::read_last_run_stamp(stamp); last && now_unix >= 0) {
    const auto now = static_cast<std::uint64_t>(now_unix);
    // The future case is tested first because the subtraction is unsigned and would wrap. With a
    // stamp of 1000, a clock at 87399 is not due and one at 87400 is.
    if (now < *last || now - *last < kUvSweepIntervalSecs) return {K::NotDue, {}, {}};
  }
  const fs::path root = uv_cache_dir(home);
  // File times use their own clock, so the Unix time is converted before it is compared with write
  // times.
  const auto now_time = fs::file_time_type::clock::from_sys(
      std::chrono::system_clock::time_point(std::chrono::seconds(now_unix)));
  auto purged = purge_stale_uv_envs(root, now_time, false);
  // Returning before the stamp is written leaves the sweep due, so the next tick tries again.
  if (!purged) return {K::Failed, {}, purged.error().message()};
  std::error_code ec;
  fs::create_directories(stamp.parent_path(), ec);
  // The stamp is written before the repair and cap steps, so a failed clean is not retried on each
  // tick but waits for the next interval.
  if (auto w = daemon::gc_service::write_last_run_stamp(stamp, now_unix); !w)
    return {K::Failed, {}, w.error().message()};
  auto repair = repair_uv_wheel_entries(root, false);
  if (repair.corrupt != 0)
    note(fmt::format("uv-cache repair: {} corrupt wheel entries, {} invalidated, {} busy-skipped",
                     repair.corrupt, repair.invalidated, repair.skipped));
  auto cap = enforce_uv_cache_cap(home, settings::cache_max_bytes_at(home));
  if (cap.kind == UvCapOutcome::Kind::Cleaned)
    note(fmt::format("uv-cache over cache.max_bytes ({} bytes): ran `uv cache clean`", cap.bytes));
  else if (cap.kind == UvCapOutcome::Kind::Failed)
    note(fmt::format("uv-cache cap: {}", cap.text));
  if (purged->removed != 0 || purged->locked_skipped != 0)
    note(fmt::format("uv-cache sweep: removed {} stale env{}, {} locked-skipped", purged->removed,
                     purged->removed == 1 ? "" : "s", purged->locked_skipped));
  return {K::Ran, *purged, {}};
}

// Without a home folder there is no place for the cache or the stamp, so the tick does nothing.
void uv_cache_sweep_tick() {
  auto home = common::home_dir();
  if (!home) return;
  const auto note = [](std::string_view line) { common::log::plain("{}", line); };
  auto out = run_uv_cache_sweep(*home, *home / ".dorv" / "state" / "uv-cache-sweep.last",
                                common::unix_seconds_now(), note);
  if (out.kind == UvSweepOutcome::Kind::Failed)
    common::log::plain("uv-cache sweep error: {}", out.error);
}

std::optional<std::string> uv_cache_warning(const fs::path& folder, std::uint64_t cap,
                                            std::pair<DirMeasureStatus, std::uint64_t> measured) {
  // A complete measurement means that the size was found without passing the cap, so there is
  // nothing to warn about. Over the cap, the measured bytes are a lower bound; otherwise the size
  // stayed unknown.
  if (cap == 0 || measured.first == DirMeasureStatus::Complete) return std::nullopt;
  if (measured.first == DirMeasureStatus::OverCap)
    return fmt::format(
        "warning: {} holds at least {} bytes, over cache.warn_bytes ({}); dorv never deletes "
        "inside uv's cache — reclaim with `UV_CACHE_DIR={} uv cache prune` or `dorv gc purge "
        "--kind uv-cache --yes`",
        folder.string(), measured.second, cap, (folder / "uv").string());
  return fmt::format(
      "warning: {} is too large to size within budget; it may exceed cache.warn_bytes ({})",
      folder.string(), cap);
}

}  // namespace dorv::gc::cli
