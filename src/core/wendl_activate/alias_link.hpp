#pragma once
// One executable under many names: an alias is a hard link, a symbolic link or a copy of the
// target, put in place by one rename so a reader never sees a half-written alias.
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/error.hpp"

namespace dorv::wendl_activate {

enum class AliasMethod : std::uint8_t { HardLink = 0, Symlink = 1, Copy = 2, AlreadyCurrent = 3 };

struct AliasError {
  std::error_code code;
  std::string text;  // "alias path has no parent", "no link method allowed", or the system's text
  std::string message() const { return text.empty() ? code.message() : text; }
};

// Makes `alias` stand for `target` by the first allowed method that works; AlreadyCurrent when
// nothing had to be done. A missing target fails before anything is touched.
common::Result<AliasMethod, AliasError> install_alias_link(const std::filesystem::path& target,
                                                           const std::filesystem::path& alias,
                                                           const std::vector<AliasMethod>& methods);

// The alias stands for the (canonical) target: the same file, or a copy with the same bytes.
// Size and modification time alone never vouch for a copy: a file of the same size written in the
// same second would pass. Query errors make the answer no.
bool alias_is_current(const std::filesystem::path& canonical_target,
                      const std::filesystem::path& alias);

// ".<alias file name>.<pid>.<n>.tmp", n from a process-wide counter.
std::string alias_temp_name(const std::filesystem::path& alias);

}  // namespace dorv::wendl_activate
