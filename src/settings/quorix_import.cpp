#include "settings/quorix_import.hpp"

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/error.hpp"

namespace dorv::quorix_import {

common::Result<std::string> personality_context(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  fs::path dir;
  if (auto v = common::env::get_nonempty("QUORIX_HOME"))
    dir = *v;
  else
    dir = home / ".quorix";
  auto soul = dir / "SOUL.md";
  std::error_code ec;
  auto resolved = fs::canonical(soul, ec);
  if (ec)
    return common::fail(fmt::format(
        "cannot resolve optional Quorix personality file {}: {}; disable with `dorv config set "
        "context.quorix.enabled=false`",
        soul.string(), ec.message()));
  if (!fs::is_regular_file(resolved, ec))
    return common::fail(
        fmt::format("optional Quorix personality reference is not a file: {}", resolved.string()));
  return fmt::format(
      "Optional personality context: Quorix SOUL.md is at {}. You may read this file when "
      "personality or communication guidance would be useful. Reading it is optional.",
      resolved.string());
}

}  // namespace dorv::quorix_import
