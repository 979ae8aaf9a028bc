/*
 * Sends the regular purges of a GC tick, checks free disk space and decides which entries a nearly
 * full volume may give up. For the disk part, `tracked_roots` reduces listing rows to roots,
 * `run_disk_check` returns those that are low, and `auto_purge_candidate` judges one entry against
 * them, a cutoff from `auto_purge_cutoff` and the creation ledger. Requests, free-space samples
 * and report lines go through functions the caller passes in. The two report functions turn the
 * reply into one line of text.
 */
#include "gc/gc/registry/tick_purge.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "gc/daemon/gc_service/maintenance_sweeps.hpp"
#include "gc/gc/registry/database.hpp"

namespace dorv::gc::registry {

namespace reg = dorv::gc::registry;

std::string report_tick_purge(std::string_view kind, const reg::GcReply& reply) {
  if (const auto* s = std::get_if<reg::reply::PurgeStarted>(&reply))
    return fmt::format("gc tick {}: dispatched {}, skipped {}", kind, s->dispatched, s->skipped);
  if (const auto* e = std::get_if<reg::reply::Error>(&reply))
    return fmt::format("gc tick {}: error: {}", kind, e->message);
  // `PurgeOk` also ends up here, because the tick expects purges to be dispatched and not finished
  // when the reply comes.
  return fmt::format("gc tick {}: error: unexpected gc reply: {}", kind, reg::debug_render(reply));
}

void run_tick_purges(const std::function<reg::GcReply(reg::GcOp)>& call,
                     const std::function<void(std::string_view)>& note) {
  for (const auto& p : kTickPurges) {
    // Each kind gets a fresh request, and an error reply only yields a line, so the next kind is
    // still asked.
    reg::op::Purge op;
    op.kind = std::string(p.kind);
    if (p.duration) op.duration = std::string(*p.duration);
    op.dry_run = false;
    note(report_tick_purge(p.kind, call(std::move(op))));
  }
}

// Takes the rows by value because it sorts them. Rows "/a/x" with root "/a " at time 10, "/b" with
// no root at 15 and "/a/y" with root "/a" at 20 give "/a", "/b".
std::vector<std::string> tracked_roots(std::vector<reg::ListRow> rows) {
  // Stable, so rows with the same creation time keep the order of the listing.
  std::stable_sort(rows.begin(), rows.end(), [](const reg::ListRow& a, const reg::ListRow& b) {
    return a.created_unix > b.created_unix;
  });
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string root = r.path;
    if (r.repo_root)
      if (auto t = common::ascii::trim(*r.repo_root); !t.empty()) root = std::string(t);
    // A linear search keeps the newest-first order, which a sorted set would lose.
    if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(std::move(root));
  }
  return out;
}

AutoPurgeSettings auto_purge_settings_from_env() {
  namespace svc = dorv::daemon::gc_service;
  AutoPurgeSettings s;
  s.free_bytes = svc::gib_level_bytes(common::env::get("DORV_GC_AUTO_PURGE_FREE_GB"), s.free_bytes);
  // The parser supplies its own default, so the 86400 there and the one in `AutoPurgeSettings`
  // must be kept equal.
  s.min_age_secs = min_age_secs(common::env::get("DORV_GC_MIN_AGE_HOURS"));
  s.enabled = svc::env_flag(common::env::get("DORV_GC_AUTO_PURGE_ENABLED"), true);
  return s;
}

std::uint64_t min_age_secs(std::optional<std::string> value) {
  constexpr std::uint64_t kDefault = 86400;
  if (!value) return kDefault;
  std::string_view t = common::ascii::trim(*value);
  // `std::from_chars` takes no leading plus, so one is removed first: "+12" gives 43200, while
  // "++1" falls back to the default.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Refuses signs, fractions and units, so "-1", "1.5" and "12h" all give 24 hours.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefault;
  std::uint64_t hours = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), hours);
  // A number that does not fit in 64 bits also gives the default; only one that fits but would
  // overflow as seconds saturates below.
  if (ec != std::errc() || p != t.data() + t.size()) return kDefault;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares before multiplying, because the unsigned product would wrap round to a small age. "0"
  // is accepted and gives no minimum age.
  return hours > kMax / 3600 ? kMax : hours * 3600;
}

std::vector<std::string> run_disk_check(
    const common::Result<std::vector<reg::ListRow>>& rows, std::uint64_t warn_bytes,
    std::optional<std::uint64_t> auto_purge_bytes,
    const std::function<common::Result<std::uint64_t>(const std::filesystem::path&)>& free_space,
    const std::function<void(std::string_view)>& note) {
  std::vector<std::string> low;
  if (!rows) {
    note(fmt::format("gc tick disk: failed to list tracked roots: {}", rows.error().message()));
    // With no listing there are no low roots, so a failed listing cannot lead to a purge.
    return low;
  }
  constexpr double kGiB = 1073741824.0;
  for (const auto& root : tracked_roots(*rows)) {
    auto free = free_space(root);
    if (!free) {
      note(fmt::format("gc tick disk: failed to sample free space for {}: {}", root,
                       free.error().message()));
      // A root that cannot be sampled is not treated as low; the others are still checked.
      continue;
    }
    if (*free < warn_bytes)
      note(fmt::format("gc tick disk: {} has {:.2f} GB free, below warn threshold {:.2f} GB", root,
                       static_cast<double>(*free) / kGiB, static_cast<double>(warn_bytes) / kGiB));
    // Separate from the warning, and strict like it: with levels of 10 and 5 GiB, a root with 7
    // GiB free is only warned about, one with 4 is also returned, and one with exactly 5 is not.
    if (auto_purge_bytes && *free < *auto_purge_bytes) low.push_back(root);
  }
  return low;
}

bool row_under_any(const TrackedEntry& entry, const std::vector<std::string>& roots) {
  // Picks the root by the same rule as `tracked_roots`; if the two differed, entries would no
  // longer match the low roots found from them.
  std::string root = entry.path;
  if (entry.repo_root)
    if (auto t = common::ascii::trim(*entry.repo_root); !t.empty()) root = std::string(t);
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
    // The entry's own path counts too: a worktree at "/b/wt" of the repository "/a" matches when
    // "/b" is low.
    return path_within(root, r) || path_within(entry.path, r);
  });
}

bool auto_purge_candidate(const TrackedEntry& entry, const std::vector<std::string>& low_roots,
                          std::int64_t cutoff, const std::vector<CreatedEntry>& ledger) {
  // External checkouts are left out here; the regular tick purge handles them.
  if (entry.kind != "worktree" && entry.kind != "sibling-clone") return false;
  // The age test is strict, so an entry created exactly at the cutoff stays.
  if (entry.created_unix >= cutoff || !row_under_any(entry, low_roots)) return false;
  struct stat st {};
  // `lstat` looks at the path itself, so a link put in place of the folder shows the identity of
  // the link.
  const bool present = ::lstat(entry.path.c_str(), &st) == 0;
  return std::any_of(ledger.begin(), ledger.end(), [&](const CreatedEntry& c) {
    if (c.kind != CreatedEntryKind::dir || c.path.empty()) return false;
    // Each path must lie within the other, so they name the same folder; a ledger record for a
    // parent or a child does not count.
    if (!path_within(entry.path, c.path) || !path_within(c.path, entry.path)) return false;
    // A folder removed and made again by someone else since is not the one created here.
    if (c.dev && c.ino)
      return present && static_cast<std::uint64_t>(st.st_dev) == *c.dev &&
             static_cast<std::uint64_t>(st.st_ino) == *c.ino;
    return true;
  });
}

std::int64_t auto_purge_cutoff(std::int64_t now_unix, std::uint64_t min_age_secs) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Clamped first, because a saturated age would turn negative in the signed type.
  const auto age = static_cast<std::int64_t>(
      std::min<std::uint64_t>(min_age_secs, std::numeric_limits<std::int64_t>::max()));
  // `kMin + age` cannot overflow as `age` is not negative, and the test keeps the subtraction in
  // range. A time of 1000000 with an age of 86400 gives 913600.
  return now_unix < kMin + age ? kMin : now_unix - age;
}

std::string report_auto_purge(std::size_t low_roots, std::uint64_t min_age_secs,
                              const GcReply& reply) {
  if (const auto* s = std::get_if<reg::reply::PurgeStarted>(&reply))
    return fmt::format(
        "gc tick disk: auto-purge checked {} low root(s), min age {}h, dispatched {}, skipped {}",
        low_roots, min_age_secs / 3600, s->dispatched, s->skipped);
  if (const auto* e = std::get_if<reg::reply::Error>(&reply))
    return fmt::format("gc tick disk: auto-purge error: {}", e->message);
  return fmt::format("gc tick disk: auto-purge error: unexpected gc reply: {}",
                     reg::debug_render(reply));
}

}  // namespace dorv::gc::registry
