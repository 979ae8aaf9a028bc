/*
 * Moves each given path into its own folder under the trash root and reports the outcome per path.
 * The process environment supplies the folders, session ID, registry call and output streams as
 * functions, so the main loop can run with others in their place. Each item is moved first, then
 * marked with its session and offered to the registry. A failed path does not stop the ones after
 * it, but it does make the exit code 1.
 */
#include "guards/trash/trash.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

#include <sys/stat.h>

#include <fmt/core.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/main/home.hpp"
#include "core/state_paths.hpp"
#include "guards/rm_tool/safe_rm.hpp"

namespace dorv::trash {

namespace fs = std::filesystem;

TrashEnvironment environment_from_process() {
  TrashEnvironment env;
  env.trash_dir = []() -> common::Result<fs::path> {
    auto d = state_paths::trash_dir();
    if (!d) return common::fail(d.error().message());
    return *d;
  };
  env.state_dir = []() -> common::Result<fs::path> {
    auto d = state_paths::state_dir();
    if (!d) return common::fail(d.error().message());
    return *d;
  };
  env.session_id = [] { return main::current_session_id(); };
  // The GC registry client is not built yet: registration reports that honestly and the item
  // stays in the trash without a registry entry.
  env.register_created_entry =
      [](const fs::path&, const daemon::activity::CreatedPathRecord&) -> common::Result<void> {
    return common::fail(std::string("the GC registry is not available in this build"));
  };
  // Writes by length, because a string_view need not end in a null character.
  env.out = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); };
  env.err = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  return env;
}

int run_trash_command(const TrashOptions& options, const std::vector<fs::path>& paths,
                      bool cross_volume) {
  return run_trash_command(options, paths, cross_volume, environment_from_process());
}

// Returns 0 when every path succeeded, 1 when a folder could not be resolved or a path failed, and
// 2 for the refused `--no-daemon` option.
int run_trash_command(const TrashOptions& options, const std::vector<fs::path>& paths,
                      bool cross_volume, const TrashEnvironment& env) {
  if (options.no_daemon) {
    env.err("error: trash operations require the dorv daemon; remove --no-daemon\n");
    return 2;
  }
  auto trash_root = env.trash_dir();
  if (!trash_root) {
    env.err(
        fmt::format("error: cannot resolve dorv trash dir: {}\n", trash_root.error().message()));
    return 1;
  }
  // Resolved before anything moves, so a missing state folder stops the run with every item still
  // in place. A dry run needs it too.
  auto state = env.state_dir();
  if (!state) {
    env.err(fmt::format("error: cannot resolve dorv state dir: {}\n", state.error().message()));
    return 1;
  }
  bool failed = false;
  if (options.dry_run) {
    for (const auto& p : paths) {
      struct stat st {};
      // lstat looks at the link itself, so a symbolic link with a missing target is still listed
      // and not reported as an error.
      if (::lstat(p.c_str(), &st) != 0) {
        env.err(fmt::format("error: stat {}: {}\n", p.string(), std::strerror(errno)));
        failed = true;
        continue;
      }
      env.out(fmt::format("would trash {} -> {}\n", p.string(), trash_root->string()));
    }
    return failed ? 1 : 0;
  }
  auto session = env.session_id();
  for (const auto& p : paths) {
    auto moved = daemon::activity::move_to_unique_trash_dir(p, *trash_root, cross_volume);
    if (!moved) {
      env.err(fmt::format("error: {}\n", moved.error().message()));
      failed = true;
      continue;
    }
    // The marker is best effort: the item has already moved, so a failed write changes neither the
    // output nor the exit code.
    if (session) (void)rm_tool::write_trash_owner_marker(moved->trash_dir, *session);
    std::optional<std::uint64_t> secs;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count; the time is then left empty and not
    // converted to an unsigned number.
    if (now.count() >= 0) secs = common::whole_seconds(now);
    // Needs the finished move, since the record is built from the item's final place. A failure
    // here prints only a warning and leaves the exit code alone, because the item is already in
    // the trash.
    auto registered =
        env.register_created_entry(*state, daemon::activity::new_trash_insert_op(*moved, secs));
    env.out(fmt::format("trashed {} -> {}\n", moved->source, moved->dest.string()));
    // Written or swapped in while the copy ran: kept where it is, and the run says so.
    for (const auto& kept : moved->left_in_place) {
      env.err(
          fmt::format("error: {} changed during the copy and was left in place\n", kept.string()));
      // The run can therefore print `trashed` for an item and still return 1.
      failed = true;
    }
    if (!registered)
      env.err(common::log::format_line(
          common::log::Level::warning,
          fmt::format("GC registration skipped for {}: {}", moved->dest.string(),
                      registered.error().message())));
  }
  return failed ? 1 : 0;
}

}  // namespace dorv::trash
