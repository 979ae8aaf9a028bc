/*
 * Tells a checkout root by its `.git` entry; a symlink there is refused because symlink_status
 * does not follow it.
 */
#include "guards/foreground_runtime.hpp"

namespace dorv::foreground_runtime {
bool is_git_checkout_root(const std::filesystem::path& dir) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(dir / ".git", ec);
  return !ec && (std::filesystem::is_directory(st) || std::filesystem::is_regular_file(st));
}
}  // namespace dorv::foreground_runtime
