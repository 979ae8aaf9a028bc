/*
 * Moves log files lying directly under a root folder into an archive folder, then trims that
 * archive by age and total size. tidy_worktree_logs derives the archive path, runs both passes
 * through archive_stray_worktree_logs and logs the returned counts. Moving comes first, so a file
 * archived in this call already takes part in the age and size check.
 */
#include "gc/daemon/gc_service/worktree_logs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "core/gc/delete_audit.hpp"

namespace dorv::daemon::gc_service {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMinAge = 3599;
constexpr std::int64_t kMaxArchivedAge = 604800;
constexpr std::uint64_t kMaxArchiveBytes = 268435456;

bool plain_file(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path worktree_log_archive_dir(const fs::path& worktrees_root) {
  return worktrees_root.parent_path() / "logs" / "worktrees";
}

LogArchiveResult archive_stray_worktree_logs(const fs::path& root, const fs::path& archive,
                                             std::int64_t now_unix) {
  LogArchiveResult r;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& p = it->path();
      if (p.extension() != ".log") continue;
      struct stat st {};
      if (!plain_file(p, st) || st.st_mtim.tv_sec > now_unix) continue;
      if (now_unix - st.st_mtim.tv_sec <= kMinAge) continue;
      std::error_code mk;
      fs::create_directories(archive, mk);
      // Without an archive folder no move can succeed, so the loop ends; the expiry below still
      // runs.
      if (mk) break;
      fs::path dest = archive / p.filename();
      // rename replaces an existing file, hence the search for a free name: a.log, a.log.1, up to
      // a.log.999. If all are taken, the file stays where it is.
      for (int i = 1; taken(dest) && i <= 999; ++i)
        dest = archive / (p.filename().string() + "." + std::to_string(i));
      if (taken(dest)) continue;
      if (::rename(p.c_str(), dest.c_str()) == 0) ++r.moved;
    }
  }
  struct Archived {
    fs::path path;
    std::int64_t age;
    std::uint64_t size;
  };
  std::vector<Archived> files;
  fs::directory_iterator ai(archive, ec);
  if (ec) return r;
  for (; ai != fs::directory_iterator(); ai.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (!plain_file(ai->path(), st)) continue;
    files.push_back({ai->path(), std::max<std::int64_t>(0, now_unix - st.st_mtim.tv_sec),
                     static_cast<std::uint64_t>(st.st_size)});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const Archived& a, const Archived& b) { return a.age > b.age; });
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  for (const auto& f : files) {
    // The list runs from oldest to youngest, so the first file that is young enough while the
    // total fits ends the work. With 300 MiB archived and a two-day-old 50 MiB file in front, that
    // file goes, 250 MiB remain and the loop stops.
    if (f.age <= kMaxArchivedAge && total <= kMaxArchiveBytes) break;
    // Audited first, like every removal; without the audit line the file stays.
    if (!gc::delete_audit::append_audit_record("gc.worktree-log-expire", f.path,
                                               "archived worktree log past 7 days or 256 MiB") ||
        ::unlink(f.path.c_str()) != 0)
      continue;
    // Reduced only after a successful unlink, so a file that could not be removed still counts
    // against the limit.
    total = total > f.size ? total - f.size : 0;
    ++r.expired;
    r.expired_bytes += f.size;
  }
  return r;
}

void tidy_worktree_logs(const fs::path& root, std::int64_t now_unix) {
  const auto archive = worktree_log_archive_dir(root);
  auto r = archive_stray_worktree_logs(root, archive, now_unix);
  if (r.moved || r.expired)
    common::log::plain("gc: moved {} stray log(s) from {} to {}; expired {} ({} bytes)", r.moved,
                       root.string(), archive.string(), r.expired, r.expired_bytes);
}

}  // namespace dorv::daemon::gc_service
