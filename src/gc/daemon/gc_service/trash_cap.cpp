/*
 * Adds up the sizes of the folders directly inside the trash and, when the sum is above the cap,
 * deletes the oldest until the rest fits. A pass first lists and measures, then selects, and only
 * then deletes, checking each choice again just before its removal. Measured sizes stay in a
 * process-wide map between passes, and one mutex held for nearly the whole pass guards it. The
 * outermost function supplies the user's paths and cap and logs the resulting lines.
 */
#include "gc/daemon/gc_service/trash_cap.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "common/clock.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/rm_tool/remove_tree.hpp"
#include "core/state_paths.hpp"
#include "settings/settings/accessors.hpp"

namespace dorv::daemon::gc_service {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMinTrashAgeSecs = 3600;
// A file inside a trashed entry whose modification time stands for the moment of trashing.
constexpr std::string_view kMarker = ".dorv-rm.json";

// Entry sizes measured once per process: trashed entries do not change.
std::mutex g_size_mu;
// Guarded by `g_size_mu`. Keys lie under the canonical trash path, so another spelling of the same
// folder finds the same sizes.
std::map<fs::path, std::uint64_t> g_sizes;

// A sum that wrapped would look small and hide that the trash is over its cap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Everything under the entry that is not a real folder, links not followed; unreadable parts
// count nothing. (The registry's size walk sits in a module that includes this one.)
std::uint64_t measure_tree(const fs::path& entry) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(entry, fs::directory_options::skip_permission_denied, ec);
  // An error while advancing ends the walk, and the bytes counted so far are returned.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
  }
  return total;
}

struct Candidate {
  fs::path path;
  std::int64_t time = 0;
  std::uint64_t size = 0;
};

}  // namespace

TrashCapReport trash_cap_pass(const fs::path& trash_dir, std::uint64_t cap, std::int64_t now_unix,
                              const std::function<void(const fs::path&)>& before_remove) {
  TrashCapReport report;
  // A cap of 0 switches the limit off; it does not mean an empty trash.
  if (cap == 0) return report;
  std::error_code ec;
  // Must be canonical, because the parent of each entry is compared with it before removal.
  fs::path root = fs::canonical(trash_dir, ec);
  if (ec) return report;
  fs::directory_iterator list(root, ec);
  if (ec) return report;

  // Held until the return, removals included, so two passes in one process cannot pick the same
  // entry.
  std::lock_guard lock(g_size_mu);
  std::vector<Candidate> candidates;
  for (; !ec && list != fs::directory_iterator(); list.increment(ec)) {
    const fs::path p = list->path();
    struct stat st {};
    // Loose files and links in the trash are neither counted nor evicted.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Candidate c{p, st.st_mtim.tv_sec, 0};
    struct stat mst {};
    // The folder's own time follows changes to its contents, so it is used only when there is no
    // marker.
    if (::lstat((p / kMarker).c_str(), &mst) == 0) c.time = mst.st_mtim.tv_sec;
    if (auto it = g_sizes.find(p); it != g_sizes.end()) {
      c.size = it->second;
    } else {
      c.size = measure_tree(p);
      g_sizes.emplace(p, c.size);
    }
    candidates.push_back(std::move(c));
  }
  // Drops sizes of entries that left the trash by other means, which keeps the map from growing.
  std::erase_if(g_sizes, [&](const auto& kv) {
    return std::none_of(candidates.begin(), candidates.end(),
                        [&](const Candidate& c) { return c.path == kv.first; });
  });

  for (const auto& c : candidates) report.total_bytes = saturating_add(report.total_bytes, c.size);
  if (report.total_bytes <= cap) return report;

  // The path breaks ties, so equal times still give a fixed order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  std::vector<const Candidate*> selected;
  std::uint64_t remaining = report.total_bytes;
  for (const auto& c : candidates) {
    // With a cap of 100 and sizes 60, 50 and 40 from oldest to newest, the total is 150; taking
    // the first leaves 90, and the loop stops.
    if (remaining <= cap) break;
    // Times ascend, so every later entry is at least as young and the loop can end here, even if
    // the trash stays over the cap.
    if (c.time > now_unix || now_unix - c.time < kMinTrashAgeSecs) break;
    selected.push_back(&c);
    // The total may have been clamped, so the subtraction is kept from wrapping below zero.
    remaining = remaining > c.size ? remaining - c.size : 0;
  }

  for (const Candidate* c : selected) {
    // Only a real folder directly inside the trash; one that went away is nobody's failure.
    if (c->path.parent_path() != root || !is_real_dir(c->path)) {
      g_sizes.erase(c->path);
      continue;
    }
    if (auto a = gc::delete_audit::append_audit_record("gc.trash-cap", c->path, "trash.max_bytes");
        !a) {
      // No audit line, no deletion: the entry stays and the next one is tried.
      report.failures.emplace_back(c->path, "not removed: " + a.error().message());
      continue;
    }
    if (before_remove) before_remove(c->path);
    if (auto r = rm_tool::remove_tree_beneath(root, c->path); !r) {
      report.failures.emplace_back(c->path, r.error().message());
      continue;
    }
    ++report.evicted;
    report.freed_bytes = saturating_add(report.freed_bytes, c->size);
    g_sizes.erase(c->path);
  }
  return report;
}

std::vector<std::string> trash_cap_lines(const TrashCapReport& report, std::uint64_t cap) {
  std::vector<std::string> lines;
  // The unit is 1073741824 bytes, so 1610612736 freed bytes print as 1.5 GB.
  if (report.evicted > 0)
    lines.push_back(
        fmt::format("trash: over trash.max_bytes ({} > {}); evicted {} oldest entr{} ({:.1f} GB)",
                    report.total_bytes, cap, report.evicted, report.evicted == 1 ? "y" : "ies",
                    static_cast<double>(report.freed_bytes) / 1073741824.0));
  for (const auto& [path, error] : report.failures)
    lines.push_back(fmt::format("trash: could not remove {}: {}", path.string(), error));
  return lines;
}

void enforce_trash_cap() {
  auto home = common::home_dir();
  if (!home) return;
  auto trash = state_paths::trash_dir();
  if (!trash) return;
  // Stays in force when the settings give no cap.
  std::uint64_t cap = settings::kDefaultTrashMaxBytes;
  if (auto v = settings::trash_max_bytes(*home); v) cap = *v;
  auto report = trash_cap_pass(*trash, cap, common::unix_seconds_now());
  for (const auto& line : trash_cap_lines(report, cap)) common::log::plain("{}", line);
}

}  // namespace dorv::daemon::gc_service
