#include "tools/tool_run/run.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <cstring>

#include "common/home.hpp"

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
  std::vector<std::string> argv;
  if (path->extension() == ".py") argv.push_back("python3");
  argv.push_back(path->string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0)
    return common::fail(fmt::format("cannot start {}: {}", rel_path, std::strerror(errno)));
  if (pid == 0) {
    ::execvp(cargv[0], cargv.data());
    std::fprintf(stderr, "[dorv] tool run: cannot start %s: %s\n", rel_path.c_str(),
                 std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return common::fail(fmt::format("waiting for {}: {}", rel_path, std::strerror(errno)));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

common::Result<int> run_tool(const std::string& rel_path, const std::vector<std::string>& args) {
  auto home = common::home_dir();
  if (!home) return common::fail("could not resolve user home directory");
  return run_tool_in(*home / ".dorv" / "tools", rel_path, args);
}

}  // namespace dorv::tool_run
