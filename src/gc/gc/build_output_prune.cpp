/*
 * Frees disk space inside worktrees by running wendl cache prune-target on their build target
 * folders; the worktrees themselves stay. prune_old_worktree_build_outputs gathers candidates,
 * selects by age and usage verdict, finds the binary and hands each selected worktree to
 * run_wendl_prune_target. Two things are remembered: a process-wide flag set once wendl proves to
 * lack the command, and a state file that maps targets to their newest modification time, so
 * unchanged ones are skipped. That map is loaded once, updated during the runs and saved at the
 * end.
 */
#include "gc/gc/build_output_prune.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/which/which.hpp"
#include "entry/main/run_capture.hpp"
#include "gc/daemon/gc_service/keep_file.hpp"
#include "gc/daemon/gc_service/target_sweep.hpp"
#include "gc/gc/usage_state.hpp"
#include "strict_json/fields.hpp"

namespace dorv::gc::build_output_prune {

namespace fs = std::filesystem;
namespace svc = dorv::daemon::gc_service;

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kOldAge = 1209600;
constexpr std::uint64_t kSizeBudget = 500000;

struct PruneState {
  Handled handled;
};
constexpr auto kStateFields = [](auto& v, auto& o) { v("handled", o.handled); };
constexpr strict_json::Fields kState{"struct PruneState", kStateFields};
strict_json::Status read_json(strict_json::Reader& r, PruneState& o) {
  return kState.read(r, o);
}
void write_json(strict_json::Writer& w, const PruneState& o) {
  kState.write(w, o);
}

// Used both when a stamp is compared and when it is stored; clamping in one place alone would make
// a time before 1970 look changed on each pass.
std::int64_t stored_secs(std::int64_t t) {
  return t < 0 ? 0 : t;
}

// Testing against max - b avoids the overflow itself: for a = max - 1 and b = 3, a is above max -
// 3 and the result is max instead of 1.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t measure(const fs::path& dir) {
  // A fresh copy for each call, so the sizes before and after a prune are measured with the same
  // allowance.
  std::uint64_t budget = kSizeBudget;
  return svc::dir_size_with_budget(dir, budget);
}

fs::path keep_file(const fs::path& root) {
  return root.parent_path() / "gc-keep.json";
}

}  // namespace

fs::path target_prune_state_file(const fs::path& root) {
  auto parent = root.parent_path();
  // /h/worktrees gives /h/worktrees-target-prune.json. A relative root such as wt has no parent,
  // so the file goes inside it.
  return (parent.empty() ? root : parent) / "worktrees-target-prune.json";
}

common::Result<Handled> parse_target_prune_state(std::string_view text) {
  auto s = strict_json::parse<PruneState>(text);
  if (!s) return common::fail(s.error().message());
  return std::move(s->handled);
}

// A missing or unparsable file gives an empty map; the price is that targets already handled may
// be pruned once more.
Handled load_target_prune_state(const fs::path& root) {
  auto text = common::read_file(target_prune_state_file(root), 64 * common::kMiB);
  if (!text) return {};
  auto h = parse_target_prune_state(*text);
  return h ? std::move(*h) : Handled{};
}

void save_target_prune_state(Handled handled, const fs::path& root) {
  // Drops targets that no longer exist, so the file does not keep growing as worktrees come and
  // go.
  std::erase_if(handled, [](const auto& kv) {
    std::error_code ec;
    return !fs::exists(kv.first, ec);
  });
  strict_json::Writer w;
  write_json(w, PruneState{std::move(handled)});
  // Written in place: the state is a hint, and a torn file reads as empty.
  if (auto* f = std::fopen(target_prune_state_file(root).c_str(), "w")) {
    auto text = w.take();
    (void)std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// Both the command name and a word of rejection must occur. An output such as "unrecognized
// subcommand prune-target" counts; "invalid cache" does not, since an ordinary failure must not
// switch pruning off.
bool is_prune_target_unsupported(std::string_view output) {
  auto t = common::ascii::lower(output);
  if (t.find("prune-target") == std::string::npos) return false;
  for (auto w : {"unrecognized", "unknown", "unexpected argument", "invalid"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

std::atomic<bool>& prune_target_unsupported() {
  static std::atomic<bool> flag{false};
  return flag;
}

common::Result<fs::path> locate_wendl_binary() {
  // An empty error message means the command is already known to be unsupported; callers see it
  // and log nothing.
  if (prune_target_unsupported()) return common::fail(std::string());
  if (auto p = which::find_on_path("wendl")) return *p;
  auto home = common::home_dir();
  if (!home) return common::fail("wendl not found: no home directory");
  fs::path bin = *home / ".cargo" / "bin";
  if (auto cargo = common::env::get("CARGO_HOME"); cargo && !cargo->empty())
    bin = fs::path(*cargo) / "bin";
  std::error_code ec;
  // The second folder replaces the first only if that one does not exist. A cargo bin folder
  // without wendl in it is thus the end of the search.
  if (!fs::is_directory(bin, ec)) bin = *home / ".local" / "bin";
  if (auto p = which::find_on_path_in("wendl", bin.string())) return *p;
  return common::fail("wendl not found: no wendl in " + bin.string());
}

common::Result<void> run_wendl(const fs::path& wendl, const fs::path& target) {
  if (prune_target_unsupported()) return common::fail(std::string());
  main::CaptureOptions o;
  o.time_limit = std::chrono::seconds(300);
  auto r = main::run_command_capturing_output(
      {wendl.string(), "cache", "prune-target", common::utf8::lossy(target.string()), "--force"},
      std::nullopt, o);
  if (!r) return std::unexpected(r.error());
  if (r->timed_out) return common::fail("timed out after 300s");
  if (r->code == 0) return {};
  if (is_prune_target_unsupported(r->output)) {
    prune_target_unsupported() = true;
    return common::fail(fmt::format(
        "wendl lacks `cache prune-target` (exit {}); disabled until daemon restart", r->code));
  }
  return common::fail(
      fmt::format("exit {}: {}", r->code, std::string(common::ascii::trim(r->output))));
}

PruneResult run_wendl_prune_target(const fs::path& worktree, const fs::path& wendl,
                                   const Runner& run, const SizeOf& size,
                                   const std::function<bool()>& recheck, Handled& handled,
                                   std::int64_t now_unix) {
  PruneResult out;
  auto wt = worktrees::canonical_path(worktree);
  if (!wt) return out;
  for (const auto& found : svc::find_build_target_dirs(*wt)) {
    auto target = worktrees::canonical_path(found);
    // A target reached through a link to somewhere else is not this worktree's.
    if (!target || !worktrees::path_inside(*target, *wt)) continue;
    auto newest = svc::newest_mtime_two_levels(*target);
    if (!newest) continue;
    const auto stamp = stored_secs(*newest);
    // A target changed within the last day may belong to work in progress. A stamp in the future
    // gives a negative difference and is skipped too.
    if (now_unix - stamp < kDay) continue;
    const std::string key = common::utf8::lossy(target->string());
    if (auto it = handled.find(key); it != handled.end() && it->second == stamp) continue;
    // Asked right before each run, because an earlier prune can last minutes and the worktree may
    // have come into use meanwhile. An empty function means no recheck.
    if (recheck && !recheck()) continue;
    const auto before = size(*target);
    if (auto r = run(wendl, *target); r) {
      ++out.pruned;
      const auto after = size(*target);
      out.reclaimed_bytes = add_sat(out.reclaimed_bytes, before > after ? before - after : 0);
    } else if (!r.error().message().empty()) {
      common::log::plain("gc: wendl prune-target failed for {}: {}", key, r.error().message());
    }
    // The stamp is read again because pruning can change modification times itself; with the old
    // one the target would look changed next time. It is recorded after a failure too, so that
    // target is retried once its stamp moves.
    if (auto again = svc::newest_mtime_two_levels(*target)) handled[key] = stored_secs(*again);
  }
  return out;
}

bool eligible(const Candidate& c, const svc::KeepPins& keep, const std::vector<fs::path>& live_dirs,
              const worktrees::ForeignProcessPaths& foreign) {
  if (c.removed || c.row.status == worktrees::ReclaimClass::reclaimable) return false;
  if (svc::is_path_kept(keep, c.row.path)) return false;
  // Both sides are made canonical, so a live folder reached through a link still protects its
  // worktree.
  const auto base = worktrees::canonical_or_raw(c.row.path);
  for (const auto& d : live_dirs)
    if (worktrees::path_inside(worktrees::canonical_or_raw(d), base)) return false;
  return !worktrees::check_source_tree_in_use(c.row.path, foreign);
}

std::vector<PruneCandidate> collect_build_output_candidates(
    const fs::path& root, const std::vector<Candidate>& list,
    const std::vector<fs::path>& live_dirs, const worktrees::ForeignProcessPaths& foreign,
    std::int64_t now_unix) {
  const auto keep = svc::load_gc_keep(keep_file(root));
  auto age_of = [&](const Candidate& c) {
    // Capped before the cast, as a larger value would turn negative and make the worktree look
    // extremely old. A time in the future gives age 0.
    const auto created = static_cast<std::int64_t>(
        std::min<std::uint64_t>(c.row.modified_unix, std::numeric_limits<std::int64_t>::max()));
    return now_unix > created ? now_unix - created : 0;
  };
  std::vector<PruneCandidate> out;
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix, 0));
  // These entries may be younger than 14 days, which matters when usage is over its limit. One
  // without a match in the list cannot be judged, so it is pinned.
  for (const auto& top : usage_state::read_worktree_top_entries(root, now, 21600)) {
    const auto text = top.path.string();
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Candidate& c) { return c.row.path == text; });
    if (it == list.end())
      out.push_back({text, 0, true});
    else
      out.push_back({text, age_of(*it), !eligible(*it, keep, live_dirs, foreign)});
  }
  const auto root_c = worktrees::canonical_or_raw(root);
  for (const auto& c : list) {
    if (age_of(c) < kOldAge) continue;
    if (worktrees::canonical_or_raw(fs::path(c.row.path).parent_path()) != root_c) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.path == c.row.path; }))
      continue;
    out.push_back({c.row.path, age_of(c), !eligible(c, keep, live_dirs, foreign)});
  }
  return out;
}

std::vector<std::size_t> select_prune_candidates(const std::vector<PruneCandidate>& c, bool over) {
  std::vector<std::size_t> out;
  // The result holds indexes into c. A worktree three days old is selected only when usage is
  // over, one of twenty days in both cases, one of twelve hours in neither; a pinned one is left
  // out.
  for (std::size_t i = 0; i < c.size(); ++i)
    if (!c[i].pinned && c[i].age >= kDay && (over || c[i].age >= kOldAge)) out.push_back(i);
  return out;
}

void prune_old_worktree_build_outputs(const std::optional<fs::path>& root,
                                      const std::vector<Candidate>& list,
                                      const std::vector<fs::path>& live_dirs,
                                      const worktrees::ForeignProcessPaths& foreign, bool mode_on,
                                      const Runner& run) {
  if (!mode_on || !root || !foreign.available) return;
  // Nothing schedules removals any more; an old schedule must not keep naming worktrees.
  (void)svc::worktree_schedule_exec::save_worktree_schedule(*root, {});
  auto t = std::time(nullptr);
  const std::int64_t now = t < 0 ? 0 : static_cast<std::int64_t>(t);
  auto size_state = usage_state::read_usage_state(usage_state::worktree_state_file(*root));
  auto candidates = collect_build_output_candidates(*root, list, live_dirs, foreign, now);
  const bool over = size_state && size_state->state == usage_state::UsageVerdict::over;
  if (!over && std::none_of(candidates.begin(), candidates.end(),
                            [](const PruneCandidate& c) { return !c.pinned && c.age >= kOldAge; }))
    return;
  auto selected = select_prune_candidates(candidates, over);
  if (selected.empty()) return;
  auto wendl = locate_wendl_binary();
  if (!wendl) {
    if (!wendl.error().message().empty())
      common::log::plain("gc: build-output prune skipped: {}", wendl.error().message());
    return;
  }
  auto handled = load_target_prune_state(*root);
  std::uint64_t pruned = 0, reclaimed = 0;
  for (auto i : selected) {
    const auto& path = candidates[i].path;
    // Takes a new process snapshot and reads the keep file again, so a pin added during the run is
    // respected; list and live_dirs remain those passed in.
    auto recheck = [&] {
      auto fresh = worktrees::collect_foreign_process_paths();
      if (!fresh.available) return false;
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const Candidate& c) { return c.row.path == path; });
      return it != list.end() &&
             eligible(*it, svc::load_gc_keep(keep_file(*root)), live_dirs, fresh);
    };
    auto r = run_wendl_prune_target(path, *wendl, run, measure, recheck, handled, now);
    if (r.pruned)
      common::log::plain("gc: pruned {} target dir(s) in {}, reclaimed {} bytes", r.pruned, path,
                         r.reclaimed_bytes);
    pruned += r.pruned;
    reclaimed = add_sat(reclaimed, r.reclaimed_bytes);
  }
  save_target_prune_state(std::move(handled), *root);
  // The cached sizes are out of date once something was pruned. The previous warn_bytes value is
  // carried over, or 0 without a state.
  if (pruned || reclaimed)
    (void)usage_state::refresh_worktree_usage_caches(*root, size_state ? size_state->warn_bytes : 0,
                                                     static_cast<std::uint64_t>(now));
}

}  // namespace dorv::gc::build_output_prune
