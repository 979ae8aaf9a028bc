#include "tools/tool_run/run.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <cstring>

#include "common/home.hpp"
#include "ravelproc/spawn.hpp"

namespace dorv::tool_run {

namespace fs = std::filesystem;

common::Result<fs::path> resolve_tool(const fs::path& tools_dir, const std::string& rel_path) {
  fs::path rel(rel_path);
  if (rel_path.empty() || rel.is_absolute())
    return common::fail(
        fmt::format("tool path must be relative to {}: {}", tools_dir.string(), rel_path));
  for (const auto& part : rel)
    if (part == "..")
      return common::fail(
          fmt::format("tool path may not leave {}: {}", tools_dir.string(), rel_path));
  fs::path path = tools_dir / rel;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return common::fail(fmt::format("no managed tool {} in {}", rel_path, tools_dir.string()));
  return path;
}

common::Result<int> run_tool_in(const fs::path& tools_dir, const std::string& rel_path,
                                const std::vector<std::string>& args) {
  auto path = resolve_tool(tools_dir, rel_path);
  if (!path) return std::unexpected(path.error());
  ravelproc::CommandSpec cmd;
  if (path->extension() == ".py") {
    cmd.program = "python3";
    cmd.args.push_back(path->string());
  } else {
    cmd.program = path->string();
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto code = ravelproc::run_inheriting_streams(cmd);
  if (!code)
    return common::fail(fmt::format("cannot start {}: {}", rel_path, code.error().message()));
  return *code;
}

common::Result<int> run_tool(const std::string& rel_path, const std::vector<std::string>& args) {
  auto home = common::home_dir();
  if (!home) return common::fail("could not resolve user home directory");
  return run_tool_in(*home / ".dorv" / "tools", rel_path, args);
}

}  // namespace dorv::tool_run
