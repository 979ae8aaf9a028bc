#pragma once
// `dorv trash PATH...`: moves each path into a unique folder of the dorv trash, marks it with the
// agent session that trashed it, and registers it with the GC so the daemon's sweeps expire it.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

#include "core/daemon/activity.hpp"

namespace dorv::trash {

struct TrashOptions {
  bool dry_run = false;
  bool no_daemon = false;
};

struct TrashEnvironment {
  std::function<common::Result<std::filesystem::path>()> trash_dir;
  std::function<common::Result<std::filesystem::path>()> state_dir;
  std::function<std::optional<std::string>()> session_id;
  // Sends the insert to the daemon serving the state folder.
  std::function<common::Result<void>(const std::filesystem::path&,
                                     const daemon::activity::CreatedPathRecord&)>
      register_created_entry;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

TrashEnvironment environment_from_process();

// Exit code 0, 1 (a path failed) or 2 (--no-daemon).
int run_trash_command(const TrashOptions& options, const std::vector<std::filesystem::path>& paths,
                      bool cross_volume);
int run_trash_command(const TrashOptions& options, const std::vector<std::filesystem::path>& paths,
                      bool cross_volume, const TrashEnvironment& env);

}  // namespace dorv::trash
