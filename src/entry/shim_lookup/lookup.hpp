#pragma once
// Looking behind the command shims: every shim is a link or copy of the one executable and the
// shim folders come first on PATH, so the real command is the first file of its name past the
// shim's own place that lies in no shim folder and is not the program itself (by path, by file
// identity, or by equal bytes).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::shim_lookup {

using Path = std::filesystem::path;
// One environment variable by name (the process environment, or a test's).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

// The link-resolved form the file system reports; the path unchanged when that fails.
Path canonical_or_self(const Path& p);
// A regular file; when it cannot be resolved, an entry that exists and is not a folder, or a
// symbolic link.
bool names_file(const Path& p);
// The program itself: the same path, the same file (a hard link), or a byte-identical copy.
bool is_same_program(const Path& candidate, const Path& program);
// The folder of a shim to skip: none when the program runs under its own name "dorv".
std::optional<Path> own_folder(const Path& program);

// The program's own folder, the session shim folder, `<home>/.dorv/state/{shims,rm-shim}` and
// the `shims` and `rm-shim` folders of every version directory, canonical, consecutive
// duplicates removed.
std::vector<Path> shim_skip_dirs(const Path& program, const std::optional<Path>& session_dir,
                                 const std::optional<Path>& home);

bool is_real_target_candidate(const Path& target, const Path& program,
                              const std::vector<Path>& skip);

std::optional<Path> search_path_entries(const std::vector<std::string>& entries,
                                        std::string_view file_name, const Path& program,
                                        const std::vector<Path>& skip);
std::vector<std::string> split_path(std::string_view path_value);
std::optional<Path> find_real_target_on_path(std::string_view path_value,
                                             std::string_view file_name, const Path& program,
                                             const std::vector<Path>& skip);

enum class AfterShimError { shim_folder_missing, nothing_after_shim };
struct AfterShim {
  std::optional<Path> found;
  AfterShimError error = AfterShimError::nothing_after_shim;
};
// The first `file_name` on PATH after the entry that is the shim's own folder or a skip folder;
// without such an entry: ShimFolderMissing when strict, else the whole PATH is searched.
AfterShim real_command_after_shim(std::string_view file_name, std::string_view path_value,
                                  const Path& program, const std::vector<Path>& skip, bool strict);

// The passthrough lookup of a shim started as `program`.
std::optional<Path> find_real_command(std::string_view name, const Path& program,
                                      const std::optional<std::string>& path_value,
                                      const std::optional<Path>& home, const EnvLookup& env);

// DORV_GH_SHIM_TARGET for "gh", DORV_GIT_SHIM_TARGET for "git": an absolute existing file whose
// folder is none of the shim folders.
std::optional<Path> session_shim_target(std::string_view program_name, const EnvLookup& env,
                                        const std::optional<Path>& home);

}  // namespace dorv::shim_lookup
