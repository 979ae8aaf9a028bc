#pragma once
// Proof that a folder left under the managed worktrees root is what remains of a removal this
// system started: its removal receipt names it, it is the same folder (creation time), nobody
// used it since, git keeps nothing private for it, and every file in it is a file of the recorded
// commit or lies in a recorded cache. Only then may the remnant pass finish the removal.
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace dorv::daemon::gc_service::worktree_remnants {

// The failure of a verification: one of the reason texts the remnant keeps as its label.
struct RemnantReason {
  std::string text;
  std::string message() const { return text; }
  friend bool operator==(const RemnantReason&, const RemnantReason&) = default;
};

// The receipt's repository when `remnant` (a direct child of `root`) is proved to be a partial
// removal, else the first reason that failed, in the fixed order of the checks.
common::Result<std::filesystem::path, RemnantReason> verify_remnant(
    const std::filesystem::path& root, const std::filesystem::path& remnant);

}  // namespace dorv::daemon::gc_service::worktree_remnants
