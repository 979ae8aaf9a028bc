/*
 * Finds the links in the uv cache's wheel trees that lead to unpacked wheels and counts those
 * whose unpacked folder is incomplete. The collector walks the trees, the check asks the archive
 * module about each target, and the repair step turns the results into a report. Neither a dry run
 * nor a real run changes an entry here.
 */
#include "gc/gc/cli/uv_repair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "gc/gc/cli/uv_archive.hpp"

namespace dorv::gc::cli {

namespace fs = std::filesystem;

std::optional<CorruptWheelEntry> check_wheel_entry(const WheelEntryCandidate& candidate) {
  auto bad = uv_archive_incomplete_reason(UvArchiveEntry{candidate.target_dir});
  if (!bad) return std::nullopt;
  return CorruptWheelEntry{candidate, std::move(bad->reason)};
}

// Walks with an explicit stack and skips folders it cannot list, so the result may be partial but
// the walk does not fail.
std::vector<WheelEntryCandidate> collect_wheel_entry_candidates(const fs::path& root) {
  std::vector<WheelEntryCandidate> out;
  std::error_code ec;
  // Canonical because the targets below are canonicalized too; otherwise a symlink somewhere above
  // the cache would make equal folders compare as different.
  const fs::path archive = fs::canonical(root / "archive-v0", ec);
  if (ec) return out;
  std::vector<fs::path> stack;
  fs::directory_iterator top(root, ec);
  if (ec) return out;
  for (fs::directory_iterator end; top != end; top.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // The status of the link itself is used, so a symlinked wheel tree is not entered. The same
    // holds further down, which keeps link cycles from trapping the walk.
    const auto status = top->symlink_status(e2);
    if (!e2 && top->path().filename().string().starts_with("wheels-v") && fs::is_directory(status))
      stack.push_back(top->path());
  }
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      const auto status = it->symlink_status(e2);
      if (e2) continue;
      const fs::path link = it->path();
      if (fs::is_symlink(status)) {
        WheelEntryCandidate c;
        c.link = link;
        for (const char* ext : {"http", "rev"}) {
          // For a link named `w` the pointer files are `w.http` and `w.rev` beside it; a link with
          // neither is not a candidate.
          fs::path pointer = path_with_extension_appended(link, ext);
          if (fs::exists(pointer, e2)) c.pointer_files.push_back(pointer);
        }
        if (c.pointer_files.empty()) continue;
        fs::path target = fs::read_symlink(link, e2);
        if (e2) continue;
        // A relative link target counts from the link's own folder, not from the process's working
        // directory.
        if (target.is_relative()) target = link.parent_path() / target;
        target = fs::canonical(target, e2);
        // Only direct children of the archive pass: `archive-v0/x` is accepted, `archive-v0/x/y`
        // is not.
        if (e2 || !fs::is_directory(target, e2) || target.parent_path() != archive) continue;
        c.target_dir = target;
        out.push_back(std::move(c));
      } else if (fs::is_directory(status)) {
        stack.push_back(link);
      }
    }
  }
  return out;
}

// `corrupt` counts links, so two links to one damaged folder add two.
UvRepairReport repair_uv_wheel_entries(const fs::path& root, bool dry_run) {
  UvRepairReport report;
  report.dry_run = dry_run;
  for (const auto& c : collect_wheel_entry_candidates(root))
    if (check_wheel_entry(c)) ++report.corrupt;
  if (report.corrupt == 0) return report;
  if (dry_run) {
    report.invalidated = report.corrupt;
    return report;
  }
  // The place an invalidation would happen holds uv's shared lock; the entries stay as they are.
  const fs::path lock = root / ".lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    (void)::flock(fd, LOCK_SH | LOCK_NB);
    ::close(fd);
  }
  report.skipped = report.corrupt;
  return report;
}

}  // namespace dorv::gc::cli
