/*
 * Decides whether a configured folder may become an extra deletion root, through a chain of
 * refusals that ends at the first one that applies. Reason and path form are checked before the
 * disk is touched; the later checks use the canonical path, so a link or ".." cannot disguise
 * which folder is meant.
 */
#include "core/rm_tool/extra_root.hpp"

#include <fmt/core.h>

#include "common/error.hpp"
#include "common/utf8.hpp"

namespace dorv::rm_tool {

namespace fs = std::filesystem;

common::Result<CheckedExtraRoot> check_extra_root(std::string_view path, std::string_view reason,
                                                  const fs::path& home) {
  auto refuse = [&](std::string cause) {
    return common::fail(fmt::format("safe_rm.extra_roots entry {} ignored: {}", path, cause));
  };
  auto trimmed = common::utf8::trim_white_space(reason);
  if (trimmed.empty()) return refuse("missing a non-empty \"reason\"");
  fs::path p(path);
  if (!p.is_absolute()) return refuse("the path must be absolute");
  std::error_code ec;
  auto resolved = fs::canonical(p, ec);
  if (ec) return refuse(fmt::format("cannot resolve it: {}", ec.message()));
  if (!fs::is_directory(resolved, ec)) return refuse("is not a directory");
  if (resolved == resolved.root_path()) return refuse("is a filesystem root");
  auto canon_home = fs::weakly_canonical(home, ec);
  if (!ec) {
    // The home itself or any folder above it would let a removal reach the whole home.
    auto rel = canon_home.lexically_relative(resolved);
    // With home /home/u, the candidate /home gives "u" and /home/u gives ".", both refused;
    // /home/u/x gives ".." and passes.
    if (!rel.empty() && *rel.begin() != "..")
      return refuse("is your home directory or one of its ancestors");
  }
  for (const auto& part : resolved)
    if (part == ".git") return refuse("is git metadata");
  return CheckedExtraRoot{resolved, std::string(trimmed)};
}

}  // namespace dorv::rm_tool
