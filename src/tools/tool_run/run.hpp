#pragma once
// `dorv tool run PATH ARGS...`: one of the managed tools in ~/.dorv/tools, run with its arguments
// and this process's standard streams; its exit code is the command's.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::tool_run {

// The tool's file below `tools_dir`, refusing absolute paths and ".." so a call cannot leave it.
common::Result<std::filesystem::path> resolve_tool(const std::filesystem::path& tools_dir,
                                                   const std::string& rel_path);
// Runs it (".py" tools with python3); the exit code, 128 + the signal for a killed tool. With a
// session folder the run takes the session's next tool id and is recorded in its ledger: a
// "started" line with the tool's pid, then "finished" with its exit code, or "aborted" when it
// could not be started or waited for. A ledger that cannot be written is reported on standard
// error and never stops the tool.
common::Result<int> run_tool_in(const std::filesystem::path& tools_dir, const std::string& rel_path,
                                const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& session_folder = {});
// The folder of session `id` under the state directory (`<state>/sessions/<id>`), which holds its
// tool ledger; an id that is no single path component is refused.
common::Result<std::filesystem::path> session_folder(const std::filesystem::path& state,
                                                     std::string_view id);
// Runs the tool of the home's tools folder for the session of DORV_SESSION_ID (none outside a
// session: the run is not recorded).
common::Result<int> run_tool(const std::string& rel_path, const std::vector<std::string>& args);

}  // namespace dorv::tool_run
