#include "guards/worktrees/managed_root.hpp"

#include "core/main/home.hpp"

namespace dorv::worktrees {

std::optional<std::filesystem::path> managed_worktrees_root() {
  auto home = main::home_dir();
  if (!home) return std::nullopt;
  return *home / ".dorv" / "worktrees";
}

}  // namespace dorv::worktrees
