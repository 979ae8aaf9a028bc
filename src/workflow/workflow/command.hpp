#pragma once
// `dorv workflow <SCRIPT>`: runs a workflow script and answers its agent() calls by starting this
// executable as a headless agent, from the result cache, or (dry run) with placeholders; draws
// the progress tables and leaves result.json, agents.json and WORKFLOW_DONE.md.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/workflow/engine.hpp"

namespace dorv::workflow::command {

struct ProgressRow {
  enum class Status { running, done, failed };
  std::string agent;
  std::string phase;
  std::string detail;
  std::uint32_t id = 0;
  Status status = Status::running;
};
ProgressRow new_row(const engine::AgentRequest& request);

std::string fit_cell(std::string_view text, std::size_t width);
// The table without a final line feed.
std::string render_progress_table(std::string_view title, const std::vector<ProgressRow>& rows);
// `outcome` is the meta on success, the failure message otherwise.
std::string render_workflow_done(const common::Result<meta::Meta>& outcome,
                                 const std::vector<ProgressRow>& rows,
                                 std::string_view run_dir_relative);
engine::Json agent_record_values(const std::vector<engine::AgentRecord>& agents);
engine::Json meta_json(const meta::Meta& meta);

std::vector<std::string> agent_argv(const std::string& program,
                                    const engine::AgentRequest& request);
engine::AgentOutcome parse_agent_result(std::string_view output, bool has_schema, int exit_code);

using LineCallback = std::function<void(std::uint32_t id, std::string_view line)>;
// Runs the requests as agent processes, at most `max_running` at once (the rest wait for a
// free place), and returns one outcome per request in order. A child that closed its output
// and has not exited after the grace is killed with its tree.
std::vector<engine::AgentOutcome> run_agent_processes(
    const std::string& program, const std::filesystem::path& cwd,
    const std::vector<engine::AgentRequest>& misses, const LineCallback& on_line,
    std::size_t max_running);

struct CommandOptions {
  std::string script;
  std::optional<std::string> args_json;
  bool dry_run = false;
  bool reuse = false;
  // Empty: this executable. Tests point it at a stand-in agent.
  std::string agent_program;
  std::size_t max_running = 0;  // 0: the number of processors
  engine::Limits limits;
};
// Exit code: 0 the workflow succeeded, 1 it failed, 2 the script or --args could not be read.
int run_workflow_command(const CommandOptions& options);

}  // namespace dorv::workflow::command
