#pragma once
// Agent project-folder names (the name an agent CLI keeps a working directory under in its
// `projects` folder) and the per-process views of the liveness census.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace dorv::gc::cli {

// Every ASCII letter and digit kept, every other character one "-" per UTF-16 code unit.
std::string agent_project_dir_name(const std::filesystem::path& dir);
// Adds the names of `path` and of every directory above it except the topmost.
void add_ancestor_project_dir_names(std::unordered_set<std::string>& names,
                                    const std::filesystem::path& path);

// One entry of the process table.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::string> user;
  bool zombie = false;
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::string> environment;  // NAME=value
};

struct ProcessView {
  std::vector<std::string> environment;
  std::optional<std::filesystem::path> working_dir;
  bool zombie = false;
  bool same_user = false;
};

// The entry's view; appends "{pid} ({name})" to `unreadable` when a live process of our own user
// showed neither its working directory nor its environment.
ProcessView process_view(const ProcessEntry& entry, const std::optional<std::string>& own_user,
                         std::vector<std::string>& unreadable);

// A fresh table from /proc (users as "unix-uid:<uid>").
std::vector<ProcessEntry> read_process_table();

}  // namespace dorv::gc::cli
