/*
 * Reads and writes the JSON records of the daemon's state directory. The typed writers turn a
 * record into text and end in write_state_file, which prepares the folder and renames a finished
 * temporary file over the target. The typed readers go through read_text_file and report text that
 * does not parse as InvalidData. None of them takes SnapshotFileLock, so code that reads a
 * snapshot, changes it and writes it back must hold the lock across all three steps.
 */
#include "daemon/state_files/state_files.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/private_dir.hpp"
#include "common/utf8.hpp"
#include "core/file_lock.hpp"
#include "core/launch_plan/read.hpp"
#include "core/launch_plan/write.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::state_files {

namespace fs = std::filesystem;

namespace {
std::atomic<std::uint64_t> g_temp_counter{0};

common::IoError invalid_data(std::string text) {
  return common::IoError::custom(common::IoKind::InvalidData, std::move(text));
}
}  // namespace

// Staying in the target's folder keeps the rename within one file system. The pid separates
// processes and the counter separates calls, as in a.json.4711.0.tmp and then a.json.4711.1.tmp.
// The final .tmp also makes read_session_snapshots pass over a leftover.
fs::path temp_sibling_path(const fs::path& target) {
  std::string name = common::utf8::lossy(target.filename().native());
  return target.parent_path() / (name + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(g_temp_counter.fetch_add(1)) + ".tmp");
}

common::Result<void, common::IoError> write_state_file(const fs::path& target,
                                                       std::string_view text) {
  // A bare name such as daemon.json has no parent part and is refused before anything is created.
  fs::path parent = target.parent_path();
  if (parent.empty())
    return std::unexpected(common::IoError::custom(common::IoKind::Other, "missing parent"));
  // Folders of state (sessions/, specs/) are the user's alone, whatever the umask.
  if (auto made = common::create_private_dirs(parent); !made)
    return std::unexpected(common::IoError::os_error(made.error().code));
  std::error_code ec;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = common::atomic_file::write(target, temp_sibling_path(target), text, 0600);
    if (r) return {};
    // Failures outside the rename step are returned at once, since taking the target away would
    // not cure them. The second pass returns its result or its error, so there is no third.
    if (r.error().step != common::atomic_file::Failure::Step::rename || attempt == 1) {
      int e = r.error().error;
      // No errno came with this failure, so it is reported as WriteZero instead of as system error
      // 0.
      if (e == 0)
        return std::unexpected(
            common::IoError::custom(common::IoKind::WriteZero, "failed to write whole buffer"));
      return std::unexpected(common::IoError::os_error(e));
    }
    // The first rename failed: take the target away and try once more.
    fs::remove(target, ec);
  }
  return {};
}

common::Result<std::string, common::IoError> read_text_file(const fs::path& path,
                                                            std::size_t limit) {
  auto text = common::read_file(path, limit);
  if (!text)
    return std::unexpected(common::IoError::from_errno(text.error().code, text.error().message()));
  return std::move(*text);
}

common::Result<void, common::IoError> write_session_snapshot_file(const fs::path& path,
                                                                  const wire::SessionSnapshot& s) {
  return write_state_file(path, wire::session_snapshot_json(s, strict_json::Style::pretty));
}

// Locks the folder and not the file, because write_state_file puts a new file at the path and a
// lock on the old one would no longer keep others out. Snapshots in one folder therefore share a
// lock, and a thread that takes it twice waits for itself.
SnapshotFileLock::SnapshotFileLock(const fs::path& snapshot_file) {
  fd_ = ::open(snapshot_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0 && !file_lock::lock_waiting(fd_, file_lock::Mode::exclusive)) {
    ::close(fd_);
    fd_ = -1;
  }
}

SnapshotFileLock::~SnapshotFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<wire::SessionSnapshot, common::IoError> read_session_snapshot_file(
    const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto s = wire::session_snapshot_from_json(*text);
  if (!s) return std::unexpected(invalid_data(s.error().message()));
  return std::move(*s);
}

common::Result<void, common::IoError> write_worker_spec_file(const fs::path& path,
                                                             const wire::WorkerLaunchSpec& spec) {
  // Conversion comes before the write, so a spec that cannot be turned into text leaves the
  // existing file as it was.
  auto text = launch_plan::worker_launch_spec_to_json(spec, launch_plan::Layout::Indented);
  if (!text) return std::unexpected(invalid_data(text.error().message()));
  return write_state_file(path, *text);
}

common::Result<wire::WorkerLaunchSpec, common::IoError> read_worker_spec_file(
    const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto s = launch_plan::worker_launch_spec_from_slice(*text);
  if (!s) return std::unexpected(invalid_data(s.error().message()));
  return std::move(*s);
}

common::Result<void, common::IoError> write_metrics_file(const fs::path& path,
                                                         const MetricsSnapshot& m) {
  strict_json::Writer w(strict_json::Style::pretty);
  w.begin_object();
  w.field("pid", m.pid);
  w.field("cpu_pct", m.cpu_pct);
  w.field("ts_ms", m.ts_ms);
  w.end_object();
  return write_state_file(path, w.str());
}

std::vector<wire::SessionSnapshot> read_session_snapshots(const fs::path& state, bool tombstones) {
  std::vector<wire::SessionSnapshot> out;
  std::error_code ec;
  fs::directory_iterator it(state / "sessions", ec);
  // A missing sessions folder counts as having no snapshots.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    auto ext = p.extension().native();
    if (ext != ".json" && !(tombstones && ext == ".tombstone")) continue;
    if (auto s = read_session_snapshot_file(p)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace dorv::daemon::state_files
