/*
 * Starts a tool from a managed folder, waits for it and returns its exit code, noting the run in
 * the session's ledger when there is a session. run_tool takes the folders from the home directory
 * and environment and hands them to run_tool_in. That one resolves the path, takes a tool id,
 * spawns the child, records the start, waits and records the end. Trouble with the ledger costs
 * only the record, while a bad path or session id stops the run before anything is spawned.
 */
#include "tools/tool_run/run.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <cstring>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "core/process_scan/scan.hpp"
#include "core/state_paths.hpp"
#include "ravelproc/spawn.hpp"
#include "tools/tool_run/tool_index.hpp"

namespace dorv::tool_run {

namespace fs = std::filesystem;

common::Result<fs::path> resolve_tool(const fs::path& tools_dir, const std::string& rel_path) {
  fs::path rel(rel_path);
  if (rel_path.empty() || rel.is_absolute())
    return common::fail(
        fmt::format("tool path must be relative to {}: {}", tools_dir.string(), rel_path));
  // Any ".." component is refused, even in "a/../b", which would end up inside the folder again.
  for (const auto& part : rel)
    if (part == "..")
      return common::fail(
          fmt::format("tool path may not leave {}: {}", tools_dir.string(), rel_path));
  fs::path path = tools_dir / rel;
  std::error_code ec;
  // The error_code overload does not throw: a missing file, a directory and a failed lookup all
  // end in the same message.
  if (!fs::is_regular_file(path, ec))
    return common::fail(fmt::format("no managed tool {} in {}", rel_path, tools_dir.string()));
  return path;
}

namespace {

// The ledger is a record of the session, not a condition of the run: a failed write is said once
// per event and the tool goes on.
void record(const std::optional<fs::path>& session, const IndexEvent& event) {
  if (!session) return;
  if (auto ok = append_index_event(*session, event); !ok)
    common::log::warning("tool run: cannot write the tool ledger in {}: {}",
                         tools_dir(*session).string(), ok.error().message());
}

std::int64_t now_ms() {
  return static_cast<std::int64_t>(common::unix_ms_now());
}

}  // namespace

common::Result<int> run_tool_in(const fs::path& tools_dir, const std::string& rel_path,
                                const std::vector<std::string>& args,
                                const std::optional<fs::path>& session_folder) {
  // Comes before the id is taken, so a mistyped path uses up no number and leaves no ledger line.
  auto path = resolve_tool(tools_dir, rel_path);
  if (!path) return std::unexpected(path.error());
  ravelproc::CommandSpec cmd;
  // A Python tool is passed to the interpreter as its first argument, so the file needs no execute
  // permission; other tools are started directly. The caller's arguments follow in both cases.
  if (path->extension() == ".py") {
    cmd.program = "python3";
    cmd.args.push_back(path->string());
  } else {
    cmd.program = path->string();
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  std::optional<fs::path> session = session_folder;
  std::uint32_t tool_id = 0;
  if (session) {
    auto id = allocate_tool_id(*session);
    if (id) {
      tool_id = *id;
    } else {
      // The parameter tools_dir hides the function of the same name here, hence the qualified
      // call.
      common::log::warning("tool run: cannot take a tool id in {}: {}",
                           tool_run::tools_dir(*session).string(), id.error().message());
      // From here on the run counts as having no session; otherwise its events would be recorded
      // under the placeholder id 0.
      session.reset();
    }
  }
  ravelproc::JobSpawnOptions streams;
  streams.stdin_spec = ravelproc::StdioSpec::inherit();
  auto job =
      ravelproc::spawn_in_kill_on_close_job(cmd, streams, ravelproc::EnvironmentSource::Inherit);
  // A tool that does not start leaves an "aborted" line with no "started" line before it, because
  // the latter needs the pid. Its id is spent all the same.
  if (!job) {
    auto text = fmt::format("cannot start {}: {}", rel_path, job.error().message());
    record(session, Aborted{tool_id, text, now_ms()});
    return common::fail(std::move(text));
  }
  // Written before the wait: until the child is reaped its pid cannot pass to another process, so
  // the start time read here belongs to this tool. A start time of 0 means that it could not be
  // read.
  record(session, Started{tool_id, rel_path, args, job->pid,
                          process_scan::unreaped_start_secs(job->pid).value_or(0), now_ms()});
  auto code = job->child->wait();
  if (!code) {
    auto text = fmt::format("cannot wait for {}: {}", rel_path, code.error().message());
    record(session, Aborted{tool_id, text, now_ms()});
    return common::fail(std::move(text));
  }
  record(session, Finished{tool_id, *code, now_ms()});
  return *code;
}

// The id becomes a folder name, so it is checked before it is joined to the state path. Nothing is
// created here.
common::Result<fs::path> session_folder(const fs::path& state, std::string_view id) {
  if (auto ok = state_paths::check_component(id); !ok)
    return common::fail(fmt::format("invalid session id {}: {}", id, ok.error().message()));
  return state / "sessions" / std::string(id);
}

common::Result<int> run_tool(const std::string& rel_path, const std::vector<std::string>& args) {
  auto home = common::home_dir();
  if (!home) return common::fail("could not resolve user home directory");
  std::optional<fs::path> session;
  // An unset or empty variable means no session. Once an id is given, a state directory or id that
  // cannot be used is an error and the tool is not run.
  if (auto id = common::env::get_nonempty("DORV_SESSION_ID")) {
    auto state = state_paths::state_dir();
    if (!state) return common::fail(state.error().message());
    auto folder = session_folder(*state, *id);
    if (!folder) return std::unexpected(folder.error());
    session = std::move(*folder);
  }
  return run_tool_in(*home / ".dorv" / "tools", rel_path, args, session);
}

}  // namespace dorv::tool_run
