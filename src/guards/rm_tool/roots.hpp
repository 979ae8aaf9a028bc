#pragma once
// Where the safe remover may delete: the session's roots (from DORV_RM_ROOTS, or the checkout of
// the current folder), the temp folder, the approved extra roots of the settings and the
// session's sibling-checkout grants; and the places it refuses whatever the roots say.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

namespace dorv::rm_tool {

// The candidate alone, unless it is absent or the reference lies at or below it.
std::vector<std::filesystem::path> root_unless_containing(
    const std::optional<std::filesystem::path>& candidate,
    const std::optional<std::filesystem::path>& reference);

// The canonical form of the longest existing ancestor with the missing components appended.
common::Result<std::filesystem::path> resolve_existing_prefix(const std::filesystem::path& path);

// The first ancestor of `dir` (itself included) that holds a `.git` entry.
std::optional<std::filesystem::path> checkout_root_of(const std::filesystem::path& dir);

// The DORV_RM_ROOTS text for agents started in `dir`: its checkout root, or none outside one.
std::optional<std::string> allowed_roots_for_dir(const std::filesystem::path& dir);

// Splits a roots text (':'-separated absolute paths); relative or empty entries are dropped.
std::vector<std::filesystem::path> parse_roots_text(std::string_view text);

// The roots in force for one removal, canonical and without duplicates.
struct AllowedRoots {
  std::vector<std::filesystem::path> session;  // DORV_RM_ROOTS or the checkout of the cwd
  std::vector<std::filesystem::path> all;      // session + temp + extra roots + grants
  std::vector<std::string> warnings;           // extra roots the settings named but that failed
};

struct RootInputs {
  std::optional<std::string> roots_text;  // DORV_RM_ROOTS
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> temp_dir;  // TMPDIR
  std::optional<std::string> session_id;
  std::optional<std::filesystem::path> state_dir;
};

// Reads the inputs from the environment and the process.
RootInputs root_inputs_from_environment(const std::filesystem::path& cwd);
AllowedRoots resolve_allowed_roots(const RootInputs& in);

// Why a canonical target may not be removed whatever the roots say, or nothing.
std::optional<std::string> protected_reason(const std::filesystem::path& target,
                                            const std::optional<std::filesystem::path>& home);

// True when `path` lies at or below `root` (component by component).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace dorv::rm_tool
