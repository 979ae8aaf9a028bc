#pragma once
// The issue tracker of the current repository for a grind launch: the `origin` remote's URL and
// the web address of its GitHub or GitLab issue list.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::grind {

// None when git fails, has no origin, or prints nothing.
std::optional<std::string> read_origin_url(const std::filesystem::path& dir);
common::Result<std::string> parse_remote_url(std::string_view url);

}  // namespace dorv::grind
