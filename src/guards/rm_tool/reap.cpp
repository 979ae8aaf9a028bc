/*
 * Walks the direct children of the trash folder, uses each receipt to pick expired entries not
 * registered with the GC, and removes them after an audit event.
 */
#include "guards/rm_tool/reap.hpp"
#include "common/error.hpp"

#include "core/gc/delete_audit.hpp"
#include "core/rm_tool/remove_tree.hpp"
#include "guards/rm_tool/safe_rm.hpp"

namespace dorv::rm_tool {

namespace fs = std::filesystem;

std::uint64_t reap_rm_trash(const fs::path& trash_folder,
                            std::chrono::system_clock::time_point now) {
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A clock before the epoch would turn into a huge unsigned number in the cast below and make
  // entries look expired.
  if (now_ms < 0) return 0;
  const auto retention_ms =
      static_cast<std::uint64_t>(std::chrono::milliseconds(kRmTrashRetention).count());
  std::uint64_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(trash_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    auto receipt = read_trash_receipt(it->path());
    if (!receipt || receipt->gc_registered) continue;
    // Retention is 168 hours, 604800000 ms: an entry trashed at 1000 stays until now_ms reaches
    // 604801000 and goes at that very value.
    if (receipt->trashed_unix_ms + retention_ms > static_cast<std::uint64_t>(now_ms)) continue;
    gc::delete_audit::record_delete_event("gc.rm-trash-reap", it->path(), "rm-trash expired");
    DeleteFailures failures;
    remove_tree(it->path(), [&](const fs::path& p, const std::error_code& e) {
      record_delete_failure(failures, p, e);
    });
    if (failures.failures == 0) ++removed;
  }
  return removed;
}

}  // namespace dorv::rm_tool
