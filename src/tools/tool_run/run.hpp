#pragma once
// `dorv tool run PATH ARGS...`: one of the managed tools in ~/.dorv/tools, run with its arguments
// and this process's standard streams; its exit code is the command's.
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dorv::tool_run {

// The tool's file below `tools_dir`, refusing absolute paths and ".." so a call cannot leave it.
common::Result<std::filesystem::path> resolve_tool(const std::filesystem::path& tools_dir,
                                                   const std::string& rel_path);
// Runs it (".py" tools with python3); the exit code, 128 + the signal for a killed tool.
common::Result<int> run_tool_in(const std::filesystem::path& tools_dir, const std::string& rel_path,
                                const std::vector<std::string>& args);
common::Result<int> run_tool(const std::string& rel_path, const std::vector<std::string>& args);

}  // namespace dorv::tool_run
