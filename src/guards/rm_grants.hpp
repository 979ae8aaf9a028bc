#pragma once
// Deletion grants for sibling checkouts: one append-only JSON-lines file per session under
// `<state>/rm-grants`, each line a `RootGrant`. The safe remover adds the grants that still hold
// to the session's allowed roots. Lines are never rewritten; a grant whose checkout moved, was
// deleted or is no longer a sibling simply stops holding.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

namespace dorv::rm_grants {

inline constexpr std::size_t kMaxGrantFileRead = 1'048'576;

struct RootGrant {
  std::filesystem::path root;
  std::string reason;
  std::string session_id;
  std::uint64_t created_unix_ms = 0;
  friend bool operator==(const RootGrant&, const RootGrant&) = default;
};

// The compact JSON object of one grant (no line break).
std::string grant_json(const RootGrant& grant);
// Writes the grant's object and its line break in one write: concurrent recorders append whole
// lines, never a torn or merged one.
common::Result<void> write_grant_line(int fd, const RootGrant& grant);

std::filesystem::path grant_file_path(const std::filesystem::path& state_dir,
                                      std::string_view session_id);

// A checkout root (it has a `.git` folder or file) beside one of the session's checkout roots:
// same parent folder, not the root itself.
bool is_sibling_checkout(const std::filesystem::path& canonical_target,
                         const std::vector<std::filesystem::path>& session_roots);

// Steps 1-4 of recording: the checks and the grant, nothing written. The safe remover asks the
// user's approval between this and write_sibling_grant.
common::Result<RootGrant> prepare_sibling_grant(
    const std::filesystem::path& target, std::string_view reason, std::string_view session_id,
    const std::vector<std::filesystem::path>& session_roots);
// Appends the grant's line to the session's grant file and flushes it.
common::Result<void> write_sibling_grant(const RootGrant& grant,
                                         const std::filesystem::path& state_dir);

// Both in one (no approval): for callers that hold the user's approval already.
common::Result<RootGrant> record_sibling_grant(
    const std::filesystem::path& target, std::string_view reason, std::string_view session_id,
    const std::vector<std::filesystem::path>& session_roots,
    const std::filesystem::path& state_dir);

std::vector<RootGrant> load_session_grants(const std::filesystem::path& state_dir,
                                           std::string_view session_id,
                                           const std::vector<std::filesystem::path>& session_roots);

}  // namespace dorv::rm_grants
