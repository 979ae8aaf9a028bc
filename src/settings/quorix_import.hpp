#pragma once
// The optional Quorix personality reference of a launch.
#include <expected>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace dorv::quorix_import {
// "Optional personality context: Quorix SOUL.md is at {path}. ..." or the resolution error.
common::Result<std::string> personality_context(const std::filesystem::path& home);
}  // namespace dorv::quorix_import
