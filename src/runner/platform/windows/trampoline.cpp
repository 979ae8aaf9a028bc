/*
 * Moves a launch onto a cached copy of the running executable and hands that copy's exit code
 * back. hop_to_runtime_cache drives the rest: it settles whether a hop applies, has
 * ensure_cached_executable provide the copy, then blocks in run_relaying_stdio until the copy
 * ends. An empty optional means that no hop took place. Concurrent launches meet at a lock file in
 * the version folder, so one copies while the others wait.
 */
#include "runner/platform/windows/trampoline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/version.hpp"
#include "core/file_lock.hpp"
#include "ravelproc/spawn.hpp"

namespace dorv::platform::windows::trampoline {
namespace fs = std::filesystem;

std::optional<fs::path> runtime_dir() {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / ".dorv" / "runtime";
}

std::optional<fs::path> cached_executable_path() {
  auto dir = runtime_dir();
  if (!dir) return std::nullopt;
  return *dir / ("dorv-" + std::string(common::kVersion)) / std::string(kCachedName);
}

// Compares whole path components after resolving links: the cache folder must be a proper prefix
// of `exe`. So `/h/.dorv/runtime2/dorv` is not inside `/h/.dorv/runtime`, though the text starts
// the same. A path that cannot be resolved, such as a cache folder not yet made, counts as
// outside.
bool is_running_from_runtime_cache(const fs::path& exe) {
  auto dir = runtime_dir();
  if (!dir) return false;
  std::error_code ec;
  const fs::path e = fs::canonical(exe, ec);
  if (ec) return false;
  const fs::path d = fs::canonical(*dir, ec);
  if (ec) return false;
  auto [de, ee] = std::mismatch(d.begin(), d.end(), e.begin(), e.end());
  return de == d.end() && ee != e.end();
}

common::Result<fs::path> ensure_cached_executable(const fs::path& exe) {
  auto cached = cached_executable_path();
  if (!cached) return common::fail("no home dir for dorv runtime cache");
  const fs::path dir = cached->parent_path();
  std::error_code ec;
  // The usual case after the first launch: the copy is there and no lock is taken.
  if (fs::exists(*cached, ec)) return *cached;
  fs::create_directories(dir, ec);
  if (ec) return common::fail(dir.string() + ": " + ec.message());
  const fs::path lock_path = dir / ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(lock_path.string() + ": " + std::strerror(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }  // closing the file releases the lock
  } close_lock{fd};
  if (auto l = file_lock::lock_waiting(fd, file_lock::Mode::exclusive); !l)
    return common::fail(lock_path.string() + ": " + l.error().message());
  // Another launch may have made the copy while this one waited.
  if (fs::exists(*cached, ec)) return *cached;
  // The copy appears under its name only by the final rename, so no launch runs half of it.
  const auto mode = static_cast<unsigned>(fs::status(exe, ec).permissions() & fs::perms::all);
  // The copy keeps the permission bits of `exe`; if they could not be read, 0755 keeps it
  // executable.
  if (auto w = common::atomic_file::copy(exe, *cached, ec ? 0755 : mode); !w)
    return common::fail(w.error().message());
  return *cached;
}

common::Result<int> run_relaying_stdio(const fs::path& program,
                                       const std::vector<std::string>& args) {
  ravelproc::CommandSpec cmd;
  cmd.program = program.string();
  cmd.args = args;
  auto code = ravelproc::run_inheriting_streams(cmd);
  if (!code) return common::fail(code.error().message());
  return *code;
}

common::Result<std::optional<int>> hop_to_runtime_cache(
    std::optional<std::string_view> hidden_command, const std::vector<std::string>& args) {
  if (!common::env::get("DORV_USE_RUNTIME_CACHE")) return std::nullopt;
  if (hidden_command == "__daemon" || hidden_command == "__worker") return std::nullopt;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail("cannot find the running executable: " + ec.message());
  // This ends the chain: the copy itself lies under the cache folder, so it goes on instead of
  // hopping again.
  if (is_running_from_runtime_cache(exe)) return std::nullopt;
  auto cached = DORV_TRY(ensure_cached_executable(exe));
  const fs::path a = fs::canonical(exe, ec);
  std::error_code ec2;
  const fs::path b = fs::canonical(cached, ec2);
  // Resolved paths are compared when both resolve, the plain ones otherwise.
  if ((!ec && !ec2) ? a == b : exe == cached) return std::nullopt;
  return DORV_TRY(run_relaying_stdio(cached, args));
}

}  // namespace dorv::platform::windows::trampoline
