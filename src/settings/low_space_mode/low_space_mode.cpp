#include "settings/low_space_mode/low_space_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/home.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "settings/harness_install/temp_home.hpp"
#include "vantor_api/fswatch.hpp"

namespace dorv::low_space_mode {

namespace fs = std::filesystem;

namespace {

void warn(std::string_view text) {
  common::log::write_colored("\x1b[33m", common::log::Level::plain,
                             fmt::format("WARNING: {}", text));
}

struct LogFile {
  fs::file_time_type mtime;
  std::uint64_t size = 0;
  fs::path path;
};

void collect(const fs::path& dir, std::vector<LogFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code e2;
    const auto st = it->symlink_status(e2);
    if (e2 || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      collect(it->path(), out);
      continue;
    }
    struct stat raw {};
    if (::lstat(it->path().c_str(), &raw) != 0) continue;
    auto mtime = it->last_write_time(e2);
    if (e2) continue;
    out.push_back({mtime, static_cast<std::uint64_t>(raw.st_size), it->path()});
  }
}

// A real folder of this user that nobody else may write, or why not.
std::optional<std::string> not_private(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fmt::format("cannot read {}", dir.string());
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a real folder", dir.string());
  if (st.st_uid != ::geteuid()) return fmt::format("{} belongs to another user", dir.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("{} is writable by other users", dir.string());
  return std::nullopt;
}

}  // namespace

std::variant<fs::path, std::string> private_logs_folder(const fs::path& agent_home) {
  if (auto why = not_private(agent_home)) return *why;
  const fs::path logs = agent_home / "logs";
  if (::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST)
    return fmt::format("cannot create {}: {}", logs.string(), std::strerror(errno));
  if (auto why = not_private(logs)) return *why;
  if (::chmod(logs.c_str(), 0700) != 0)
    return fmt::format("cannot make {} owner-only: {}", logs.string(), std::strerror(errno));
  return logs;
}

std::variant<bool, std::string> redirect_log_dir(const fs::path& source,
                                                 const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fmt::format("cannot create {}: {}", destination.string(), ec.message());
  const auto st = fs::symlink_status(source, ec);
  if (!ec && fs::is_symlink(st)) {
    std::error_code e2;
    const auto target = fs::read_symlink(source, e2);
    if (!e2 && target.lexically_normal() == destination.lexically_normal()) return false;
    if (fs::exists(source, e2)) return fmt::format("{} already links elsewhere", source.string());
    fs::remove(source, e2);
    if (e2) return fmt::format("cannot replace {}: {}", source.string(), e2.message());
  } else if (!ec && fs::is_directory(st)) {
    std::error_code e2;
    fs::directory_iterator it(source, e2);
    if (e2 || it != fs::directory_iterator())
      return fmt::format("{} already holds logs", source.string());
    fs::remove(source, e2);
    if (e2) return fmt::format("cannot replace {}: {}", source.string(), e2.message());
  } else if (!ec) {
    return fmt::format("{} is not a directory", source.string());
  }
  fs::create_directories(source.parent_path(), ec);
  if (ec) return fmt::format("cannot create {}: {}", source.parent_path().string(), ec.message());
  fs::create_directory_symlink(destination, source, ec);
  if (ec) return fmt::format("cannot link {}: {}", source.string(), ec.message());
  return true;
}

std::uint64_t purge_oldest_logs(const fs::path& folder, std::uint64_t cap) {
  std::vector<LogFile> files;
  collect(folder, files);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total <= cap) return 0;
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    if (a.size != b.size) return a.size < b.size;
    return a.path < b.path;
  });
  std::uint64_t deleted = 0;
  for (const auto& f : files) {
    if (total <= cap / 2) break;
    std::error_code ec;
    if (fs::remove(f.path, ec) && !ec) {
      total -= f.size;
      deleted += f.size;
    }
  }
  return deleted;
}

struct LogPurgeWatcher::State {
  fs::path logs;
  std::mutex mu;
  std::condition_variable_any cv;
  bool pending = false;
  bool watching = false;
  std::uint64_t purges = 0;
};

LogPurgeWatcher::LogPurgeWatcher(fs::path logs) : state_(std::make_shared<State>()) {
  state_->logs = std::move(logs);
  thread_ = std::jthread([s = state_](std::stop_token stop) {
    common::set_thread_name("dorv-temp-log-purge");
    namespace fw = vantor_api::fswatch;
    auto watcher = fw::new_watcher([s](const fw::FsWatchEvent& e) {
      // Removals (a purge's own included), lost changes and errors set nothing off.
      if (e.type != fw::FsWatchEvent::Type::Change || e.kind == fw::ChangeKind::Removed) return;
      std::lock_guard lock(s->mu);
      s->pending = true;
      s->cv.notify_all();
    });
    if (!watcher || !fw::watch_path(*watcher, s->logs, fw::RecursiveMode::Recursive)) return;
    {
      std::lock_guard lock(s->mu);
      s->watching = true;
    }
    std::optional<std::chrono::steady_clock::time_point> last;
    for (;;) {
      std::unique_lock lock(s->mu);
      if (!s->cv.wait(lock, stop, [&] { return s->pending; })) return;
      s->pending = false;
      const auto now = std::chrono::steady_clock::now();
      if (last && now - *last < kPurgeThrottle) continue;
      last = now;
      lock.unlock();
      (void)purge_oldest_logs(s->logs, kLogCapBytes);
      lock.lock();
      ++s->purges;
    }
  });
}

LogPurgeWatcher::~LogPurgeWatcher() = default;

bool LogPurgeWatcher::watching() const {
  std::lock_guard lock(state_->mu);
  return state_->watching;
}

std::uint64_t LogPurgeWatcher::purges() const {
  std::lock_guard lock(state_->mu);
  return state_->purges;
}

std::unique_ptr<LogPurgeWatcher> enter_low_space_mode_at(const fs::path& home,
                                                         const fs::path& agent_home) {
  auto logs = private_logs_folder(agent_home);
  if (auto* why = std::get_if<std::string>(&logs)) {
    warn(fmt::format("low-space mode left logs in place: {}", *why));
    return nullptr;
  }
  const fs::path folder = std::get<fs::path>(logs);
  warn(fmt::format(
      "low-space mode: Claude Code runs from temporary storage at {}; logs go to {} and the "
      "oldest are purged above {} MiB",
      agent_home.string(), folder.string(), kLogCapBytes >> 20));
  const std::pair<fs::path, std::string_view> moves[] = {
      {home / ".dorv" / "state" / "logs", "dorv-logs"},
      {home / ".dorv" / "state" / "verbose", "dorv-verbose"},
      {home / ".claude" / "debug", "claude-debug"}};
  for (const auto& [source, name] : moves)
    if (auto r = redirect_log_dir(source, folder / name); std::holds_alternative<std::string>(r))
      warn(fmt::format("low-space mode left {} logs in place: {}", name, std::get<std::string>(r)));
  (void)purge_oldest_logs(folder, kLogCapBytes);
  try {
    return std::make_unique<LogPurgeWatcher>(folder);
  } catch (const std::system_error&) {
    return nullptr;
  }
}

std::unique_ptr<LogPurgeWatcher> enter_low_space_mode(const fs::path& harness_exe) {
  auto agent_home = harness_install::temporary_install_home_of(harness_exe);
  if (!agent_home) return nullptr;
  auto home = common::home_dir();
  if (!home) return nullptr;
  return enter_low_space_mode_at(*home, *agent_home);
}

}  // namespace dorv::low_space_mode
