#include "shims/shim_main/legacy_rm_shims.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "common/ascii.hpp"
#include "common/home.hpp"
#include "core/file_lock.hpp"
#include "core/wendl_activate/alias_link.hpp"
#include "entry/hot_reload.hpp"
#include "entry/multicall/multicall.hpp"
#include "shims/shim_main/registry.hpp"

namespace dorv::shim_main::legacy_rm_shims {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRetired[] = {"rm-file", "rm-dir"};

std::mutex g_refresh_mutex;

RefreshError err(std::error_code ec) {
  return {ec, {}};
}

// Removed as a file, else as an empty folder; the first failure, none when it is gone.
std::error_code remove_entry(const Path& p) {
  std::error_code first;
  if (::unlink(p.c_str()) == 0) return {};
  first = std::error_code(errno, std::generic_category());
  if (::rmdir(p.c_str()) == 0) return {};
  return first;
}

bool is_main_stem(const Path& exe) {
  auto stem = multicall::command_stem(exe.string());
  return stem && common::ascii::iequals(*stem, "dorv");
}

std::optional<Path> canonical_of(const Path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

struct LockFd {
  int fd = -1;
  ~LockFd() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

}  // namespace

Path fixed_session_dir(const Path& home) {
  return home / ".dorv" / "state" / "rm-shim";
}

void remove_retired_rm_aliases(const Path& folder) {
  for (auto name : kRetired) (void)remove_entry(folder / name);
}

common::Result<void, RefreshError> prune_foreign_aliases(const Path& folder,
                                                         const std::vector<std::string>& keep) {
  remove_retired_rm_aliases(folder);
  for (const auto& name : registry::folder_aliases(registry::Folder::shims)) {
    if (std::ranges::find(keep, name) != keep.end()) continue;
    const auto p = folder / name;
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) continue;
    if (auto e = remove_entry(p); e && e != std::errc::no_such_file_or_directory)
      return std::unexpected(err(e));
  }
  return {};
}

bool rm_shim_aliases_need_refresh(const Path& folder, const Path& target, Time limit) {
  bool need = false;
  for (const auto& name : registry::folder_aliases(registry::Folder::rm_shim)) {
    const auto alias = folder / name;
    if (wendl_activate::alias_is_current(target, alias)) continue;
    std::error_code ec;
    const auto written = fs::last_write_time(alias, ec);
    if (ec) {
      need = true;
      continue;
    }
    // A differing alias no older than the running executable was put there by a newer build.
    if (written >= limit) return false;
    need = true;
  }
  return need;
}

common::Result<std::optional<Path>, RefreshError> refresh_legacy_rm_shims(const Path& home,
                                                                          const Path& exe,
                                                                          Time limit) {
  std::scoped_lock guard(g_refresh_mutex);
  const auto state = home / ".dorv" / "state";
  std::error_code ec;
  fs::create_directories(state, ec);
  if (ec) return std::unexpected(err(ec));
  LockFd lock;
  lock.fd = ::open((state / ".rm-shim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd < 0) return std::unexpected(err({errno, std::generic_category()}));
  if (auto l = file_lock::lock_waiting(lock.fd, file_lock::Mode::exclusive); !l)
    return std::unexpected(err(l.error()));
  const auto size = fs::file_size(exe, ec);
  if (ec) return std::unexpected(err(ec));
  if (size == 0) return std::unexpected(RefreshError{{}, "packaged shim is empty"});
  const auto folder = fixed_session_dir(home);
  // Another process may have refreshed it while this one waited.
  if (!rm_shim_aliases_need_refresh(folder, exe, limit)) return std::optional<Path>{};
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(err(ec));
  const auto keep = registry::folder_aliases(registry::Folder::rm_shim);
  DORV_TRY(prune_foreign_aliases(folder, keep));
  // Links only: this folder stands for the running executable, a copy would go stale unseen.
  const std::vector<wendl_activate::AliasMethod> methods = {wendl_activate::AliasMethod::HardLink,
                                                            wendl_activate::AliasMethod::Symlink};
  for (const auto& name : keep)
    if (auto made = wendl_activate::install_alias_link(exe, folder / name, methods); !made)
      return std::unexpected(RefreshError{made.error().code, made.error().message()});
  return std::optional<Path>{folder};
}

common::Result<bool, RefreshError> maybe_refresh_legacy_rm_shims(const Path& home, const Path& exe,
                                                                 const EnvLookup& env) {
  if (!is_main_stem(exe)) return false;
  if (env(registry::kAbiKey) != std::optional<std::string>(std::string(registry::kAbi)))
    return false;
  const auto self = canonical_of(exe);
  const auto named_exe = env("DORV_EXE");
  if (!self || !named_exe) return false;
  const auto named = canonical_of(*named_exe);
  if (!named || *named != *self) return false;
  const auto folder = canonical_of(fixed_session_dir(home));
  const auto named_dir = env(registry::kSessionDirKey);
  if (!folder || !named_dir) return false;
  const auto named_folder = canonical_of(*named_dir);
  if (!named_folder || *named_folder != *folder) return false;
  std::error_code ec;
  const auto limit = fs::last_write_time(*self, ec);
  if (ec) return std::unexpected(err(ec));
  if (!rm_shim_aliases_need_refresh(fixed_session_dir(home), *self, limit)) return false;
  auto done = refresh_legacy_rm_shims(home, *self, limit);
  if (!done) return std::unexpected(done.error());
  return done->has_value();
}

void refresh_legacy_rm_shims_at_startup() {
  // Outside a session nothing names the shim folder: no path is resolved for every plain run.
  const auto env = shim_lookup::process_env();
  if (env(registry::kAbiKey) != std::optional<std::string>(std::string(registry::kAbi))) return;
  const auto home = common::home_dir();
  const auto exe = hot_reload::current_exe_path();
  if (!home || exe.empty()) return;
  (void)maybe_refresh_legacy_rm_shims(*home, exe, env);
}

}  // namespace dorv::shim_main::legacy_rm_shims
