#include "entry/hot_reload.hpp"
#include "common/clock.hpp"
#include "common/thread_name.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/env.hpp"
#include "common/log.hpp"
#include "core/state_paths.hpp"

namespace dorv::hot_reload {
namespace fs = std::filesystem;
namespace {

// (device, inode) of every executable that a visible process runs.
std::set<std::pair<dev_t, ino_t>> running_images() {
  std::set<std::pair<dev_t, ino_t>> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat((it->path() / "exe").c_str(), &st) == 0) out.emplace(st.st_dev, st.st_ino);
  }
  return out;
}

// The copy keeps the original's times, so what is keyed by the executable's size and modification
// time (its cached content hash) still knows it after the swap.
bool copy_to_new(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::copy_file(from, to, fs::copy_options::none, ec)) return false;
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    ::chmod(to.c_str(), st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
  return true;
}

// `<anything>.old.<digits>`: already an aside file, which no installer targets.
bool is_aside_name(std::string_view name) {
  const auto at = name.rfind(".old.");
  if (at == std::string_view::npos || at + 5 == name.size()) return false;
  return name.find_first_not_of("0123456789", at + 5) == std::string_view::npos;
}

// "<n>" or "<n>.old.<m>..."
bool is_aside_chain(std::string_view rest) {
  for (;;) {
    const auto dot = rest.find(".old.");
    const auto number = rest.substr(0, dot);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 5);
  }
}

std::mutex g_exe_mu;
std::optional<fs::path> g_started_from;

}  // namespace

fs::path current_exe_path() {
  {
    std::lock_guard lock(g_exe_mu);
    if (g_started_from) return *g_started_from;
  }
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

fs::path aside_path(const fs::path& exe, std::uint32_t suffix) {
  return fs::path(exe.string() + ".old." + std::to_string(suffix));
}

bool exe_in_runtime_dir(const fs::path& exe, const fs::path& home) {
  auto runtime = (home / ".dorv" / "runtime").lexically_normal();
  auto rel = exe.lexically_normal().lexically_relative(runtime);
  return !rel.empty() && *rel.begin() != "..";
}

UnlockOutcome unlock_exe_at(const fs::path& exe, std::uint32_t suffix) {
  auto aside = aside_path(exe, suffix);
  auto fresh = fs::path(exe.string() + ".new." + std::to_string(suffix));
  // The copy comes first, under a name of our own: if it cannot be made, nothing moves.
  std::error_code probe;
  if (fs::symlink_status(fresh, probe).type() != fs::file_type::not_found)
    return {UnlockOutcome::Kind::skipped, {}};  // not ours: leave it alone
  if (!copy_to_new(exe, fresh)) {
    std::error_code e2;
    fs::remove(fresh, e2);  // a partial copy of our own making
    return {UnlockOutcome::Kind::skipped, {}};
  }
  std::error_code ec;
  if (fs::symlink_status(aside, probe).type() != fs::file_type::not_found) {
    fs::remove(fresh, ec);
    return {UnlockOutcome::Kind::failed, {}};
  }
  // The copy and the original trade names in one step, so the path always holds an executable:
  // every hook call of every running agent starts it by that path, at any moment.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, exe.c_str(), RENAME_EXCHANGE) == 0) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return {UnlockOutcome::Kind::moved, aside};
    // The aside name was taken meanwhile: the original goes back to its path.
    ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, exe.c_str(), RENAME_EXCHANGE);
    fs::remove(fresh, ec);
    return {UnlockOutcome::Kind::failed, {}};
  }
  // A file system without the exchange: move aside, then put the copy in place.
  fs::rename(exe, aside, ec);
  if (ec) {
    fs::remove(fresh, ec);
    return {UnlockOutcome::Kind::failed, {}};
  }
  if (fs::rename(fresh, exe, ec); ec) {
    // The copy cannot take the path: the original returns to it rather than leave it empty.
    std::error_code e2;
    fs::rename(aside, exe, e2);
    fs::remove(fresh, e2);
    return {UnlockOutcome::Kind::skipped, {}};
  }
  return {UnlockOutcome::Kind::moved, aside};
}

std::size_t remove_old_exe_copies(const fs::path& folder, std::string_view file_name) {
  std::string prefix = std::string(file_name) + ".old.";
  auto running = running_images();
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // `<name>.old.<n>`, and `<name>.old.<n>.old.<m>` left by runs that unlocked an aside file.
    if (!is_aside_chain(std::string_view(name).substr(prefix.size()))) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Still the image of a running process: it stays until a later run.
    if (running.count({st.st_dev, st.st_ino})) continue;
    std::error_code e2;
    if (fs::remove(it->path(), e2)) ++removed;
  }
  return removed;
}

void unlock_running_exe() {
  if (common::env::get("DORV_NO_UNLOCK")) return;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return;
  if (exe.filename().string().ends_with(" (deleted)")) return;
  // Started from an aside file (a process this program re-ran by its own image): unlocking it
  // again would only leave a copy that no later run removes.
  if (is_aside_name(exe.filename().string())) return;
  if (auto home = main::home_dir(); home && exe_in_runtime_dir(exe, *home)) return;
  const auto nanos = common::unix_ns_now() % 1'000'000'000;
  auto suffix = static_cast<std::uint32_t>(::getpid()) ^ static_cast<std::uint32_t>(nanos);
  auto outcome = unlock_exe_at(exe, suffix);
  if (outcome.kind == UnlockOutcome::Kind::moved) {
    std::lock_guard lock(g_exe_mu);
    g_started_from = exe;
  }
  if (outcome.kind == UnlockOutcome::Kind::failed) {
    common::log::warning("{}", kUnlockWarning);
    return;
  }
  if (exe.has_parent_path()) {
    // Best-effort cleanup of old copies: a copy left when the process ends goes next start.
    std::thread([folder = exe.parent_path(), name = exe.filename().string()] {
      common::set_thread_name("dorv-reload-gc");
      remove_old_exe_copies(folder, name);
    }).detach();
  }
}

}  // namespace dorv::hot_reload
