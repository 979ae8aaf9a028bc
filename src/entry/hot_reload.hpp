#pragma once
// Hot-reload unlock: early in a launch the running executable is moved aside (`<name>.old.<n>`
// in the same folder) and a copy is put back at its path, so an installer can replace that path
// while this process keeps running from the moved file. The copy is made first, with the
// original's times, and trades names with the original in one step, so the path always holds an
// executable (hook calls start it by that path at any moment): when any step fails, the original
// file is where it was. Aside copies of processes that have ended are removed in the background.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::hot_reload {

inline constexpr std::string_view kUnlockWarning =
    "could not unlock exe for hot-reload. pip install may fail while dorv is running.";

void unlock_running_exe();

// The path the program was started from. After the unlock the kernel names the moved-aside file
// as this process's executable; anything that hands the program's own path to others (hook
// commands, companions) takes this one, which keeps pointing at the installed file.
std::filesystem::path current_exe_path();

struct UnlockOutcome {
  enum class Kind { skipped, moved, failed } kind = Kind::skipped;
  std::filesystem::path aside;
};

// The unlock of an explicit executable path with an explicit suffix number (no environment, no
// warning, no background removal).
UnlockOutcome unlock_exe_at(const std::filesystem::path& exe, std::uint32_t suffix);

// `<exe>.old.<suffix>`
std::filesystem::path aside_path(const std::filesystem::path& exe, std::uint32_t suffix);

// Inside the `runtime` folder of `<home>/.dorv`.
bool exe_in_runtime_dir(const std::filesystem::path& exe, const std::filesystem::path& home);

// Removes the aside copies `<file_name>.old.<digits>` (also chained, `.old.<n>.old.<m>`) in
// `folder` that no running process executes; returns how many were removed. Other files are
// never touched.
std::size_t remove_old_exe_copies(const std::filesystem::path& folder, std::string_view file_name);

}  // namespace dorv::hot_reload
