/*
 * Keeps two small JSON files: the paths pinned against reclaiming and the schedule of worktree
 * removals. Both are read whole and checked as UTF-8 before parsing, but they fail in opposite
 * directions: unreadable pins keep every path, while an unreadable schedule names no worktree.
 * Pins change through a locked load, edit and rewrite; the schedule is saved as a whole and takes
 * no lock here.
 */
#include "gc/daemon/gc_service/keep_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/file_lock.hpp"
#include "core/path_norm.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::gc_service {

namespace fs = std::filesystem;
namespace sj = strict_json;

namespace {

struct KeepFileRecord {
  std::vector<std::string> paths;
};
constexpr sj::Fields kKeep{"struct KeepFile",
                           [](auto& v, auto& o) { v("paths", o.paths, sj::defaulted); }};
sj::Status read_json(sj::Reader& r, KeepFileRecord& o) {
  return kKeep.read(r, o);
}

// Compares whole components after a lexical clean-up, so "/a/b" covers "/a/b/c" but not "/a/bc"; a
// path also lies below itself.
bool below(const fs::path& path, const fs::path& base) {
  auto p = path.lexically_normal();
  auto b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (bi->empty() && std::next(bi) == b.end()) return true;  // trailing separator
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

}  // namespace

KeepPins load_gc_keep(const fs::path& keep_file) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as present and ends as
  // unreadable; only a plain absence yields the empty set.
  if (!fs::exists(fs::symlink_status(keep_file, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    return std::set<std::string>();
  }
  auto text = common::read_file(keep_file, 16u << 20);
  if (!text || !common::utf8::valid(*text)) return std::nullopt;
  auto rec = sj::parse<KeepFileRecord>(*text);
  if (!rec) return std::nullopt;
  return std::set<std::string>(rec->paths.begin(), rec->paths.end());
}

bool is_path_kept(const KeepPins& pins, const fs::path& path) {
  if (!pins) return true;
  if (pins->empty()) return false;
  auto key = path_norm::canonicalize_lenient(path);
  for (const auto& pin : *pins) {
    // The pin as written is tried first; the canonical forms then catch a path reached through a
    // link.
    if (below(path, pin)) return true;
    if (below(key, path_norm::canonicalize_lenient(pin))) return true;
  }
  return false;
}

std::string write_keep_file(const std::set<std::string>& paths) {
  sj::Writer w(sj::Style::pretty);
  w.begin_object();
  w.key("paths");
  w.begin_array();
  for (const auto& p : paths) w.value(p);
  w.end_array();
  w.end_object();
  return w.take();
}

common::Result<bool> add_gc_keep_path(const fs::path& keep_file, std::string_view text, bool add) {
  std::error_code ec;
  if (keep_file.has_parent_path()) fs::create_directories(keep_file.parent_path(), ec);
  if (ec)
    return common::fail("create_dir_all(" + keep_file.parent_path().string() +
                        "): " + ec.message());
  fs::path lock_path = keep_file;
  lock_path += ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(lock_path.string() + ": " + std::strerror(errno));
  // Holds the descriptor, and with it the lock, until after the write on every way out.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (auto l = file_lock::lock_waiting(fd, file_lock::Mode::exclusive); !l)
    return common::fail(lock_path.string() + ": " + l.error().message());
  auto pins = load_gc_keep(keep_file);
  // Treating a damaged file as empty would replace it with this one change and drop the other
  // pins.
  if (!pins) return common::fail(keep_file.string() + " is unreadable; fix or remove it first");
  std::string t(text);
  // Pinning a path twice or releasing an unknown one leaves the set as it was, so the file is not
  // rewritten.
  if (add ? !pins->insert(t).second : pins->erase(t) == 0) return false;
  if (auto w = common::atomic_file::write(keep_file, write_keep_file(*pins), 0600); !w)
    return common::fail(w.error().message());
  return true;
}

}  // namespace dorv::daemon::gc_service

namespace dorv::daemon::gc_service::worktree_schedule_exec {

namespace fs = std::filesystem;
namespace sj = strict_json;

namespace {

struct ScheduleRecord {
  Schedule remove_after;
};
constexpr sj::Fields kSchedule{
    "struct Schedule", [](auto& v, auto& o) { v("remove_after", o.remove_after, sj::defaulted); }};
sj::Status read_json(sj::Reader& r, ScheduleRecord& o) {
  return kSchedule.read(r, o);
}

}  // namespace

fs::path worktree_schedule_path(const fs::path& root) {
  const auto parent = root.parent_path();
  // "/s/wt" gives "/s/worktrees-schedule.json"; for "wt" and "/", which have no separate parent,
  // the file goes inside.
  return (parent.empty() || parent == root ? root : parent) / "worktrees-schedule.json";
}

Schedule load_worktree_schedule(const fs::path& root) {
  auto text = common::read_file(worktree_schedule_path(root), 16u << 20);
  if (!text || !common::utf8::valid(*text)) return {};
  auto rec = sj::parse<ScheduleRecord>(*text);
  if (!rec) return {};
  return std::move(rec->remove_after);
}

common::Result<void> save_worktree_schedule(const fs::path& root, const Schedule& schedule) {
  const auto path = worktree_schedule_path(root);
  if (schedule.empty()) {
    std::error_code ec;
    // An already absent file counts as deleted, so saving an empty schedule twice succeeds.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return common::fail("remove " + path.string() + ": " + ec.message());
    return {};
  }
  sj::Writer w(sj::Style::compact);
  w.begin_object();
  w.key("remove_after");
  w.value(schedule);
  w.end_object();
  if (auto ok = common::atomic_file::write(path, w.take(), 0600); !ok)
    return common::fail(ok.error().message());
  return {};
}

}  // namespace dorv::daemon::gc_service::worktree_schedule_exec
