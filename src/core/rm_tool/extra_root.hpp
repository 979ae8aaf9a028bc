#pragma once
// The check a candidate extra deletion root of the safe rm must pass before it is authorised.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::rm_tool {

struct CheckedExtraRoot {
  std::filesystem::path path;  // resolved, final form
  std::string reason;          // trimmed
};

// Refusals read "safe_rm.extra_roots entry {path as written} ignored: {cause}".
common::Result<CheckedExtraRoot> check_extra_root(std::string_view path, std::string_view reason,
                                                  const std::filesystem::path& home);

}  // namespace dorv::rm_tool
