#include "main/main/remaining.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/cli/session_args.hpp"
#include "cli/cli/tool_args.hpp"
#include "cli/cli/work_args.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/main/home.hpp"
#include "core/state_paths.hpp"
#include "entry/loop_console/managed_files.hpp"
#include "entry/multicall/multicall.hpp"
#include "entry/skills/skills.hpp"
#include "guards/block_bad_cmd_verify_ratio/ledger.hpp"
#include "main/main/do_command.hpp"
#include "main/main/grind_facts_command.hpp"
#include "ravelproc/spawn.hpp"
#include "sessions/session_history/hook.hpp"
#include "ui/toast/statusline/command.hpp"
#include "workflow/grind_scripts.hpp"
#include "workflow/workflow/command.hpp"

namespace dorv::main {

using cli::CommandId;

int run_install_assets(const std::optional<std::filesystem::path>& home_option) {
  auto home = home_option ? home_option : home_dir();
  if (!home) {
    common::log::error("could not resolve a home directory; pass --home");
    return 2;
  }
  int code = 0;
  auto installed = skills::install_embedded_skills(*home);
  if (!installed) {
    common::log::error("installing skills: {}", installed.error().message());
    code = 1;
  } else {
    for (const auto& [target, report] : *installed)
      std::printf("skills -> %s: %zu installed, %zu refreshed\n",
                  skills::harness_skills_dir(*target, *home).string().c_str(),
                  report.created.size(), report.updated.size());
  }
  auto report = loop_console::install_claude_agents_and_workflows(*home);
  if (!report) {
    common::log::error("installing agents and workflows: {}", report.error().message());
    return 1;
  }
  if (!*report) {
    std::printf("claude files: %s has no .claude directory; skipped\n", home->string().c_str());
    return code;
  }
  const auto& r = **report;
  std::printf("claude files -> %s: %zu installed, %zu refreshed, %zu removed\n",
              (*home / ".claude").string().c_str(), r.installed.size(), r.refreshed.size(),
              r.removed.size());
  return code;
}

std::optional<std::string> session_stats_report(const std::string& session) {
  auto state = state_paths::state_dir();
  if (!state) return std::nullopt;
  return block_bad_cmd_verify_ratio::session_stats_report(*state, session);
}

int run_session_stats(const std::optional<std::string>& session_option) {
  std::optional<std::string> id;
  if (session_option && !session_option->empty()) id = session_option;
  if (!session_option) {
    auto env = common::env::get("CLAUDE_CODE_SESSION_ID");
    if (env && common::utf8::valid(*env) && !env->empty()) id = std::move(env);
  }
  if (!id) {
    std::fputs(
        "dorv session stats: no session id; run it inside a Claude Code session or pass "
        "--session <id>\n",
        stderr);
    return 2;
  }
  auto report = session_stats_report(*id);
  if (!report) {
    std::fprintf(stderr, "dorv session stats: nothing recorded for session %s\n", id->c_str());
    return 1;
  }
  std::fwrite(report->data(), 1, report->size(), stdout);
  return 0;
}

int run_tool_view(const cli::ToolCommand& t) {
  const char* action = "list";
  if (const auto* log = std::get_if<cli::ToolCommand::Log>(&t.value)) {
    action = "log";
    const auto& s = log->args.stream;
    if (s != "stdout" && s != "stderr" && s != "combined" && s != "all") {
      std::fputs("[dorv tool] log: --stream must be stdout|stderr|combined\n", stderr);
      return 2;
    }
  } else if (const auto* ledger = std::get_if<cli::ToolCommand::Ledger>(&t.value)) {
    action = "ledger";
    const auto& s = ledger->args.session;
    if (s != "current" && s != "previous" && s != "all") {
      std::fputs("[dorv tool] ledger: --session must be current|previous|all\n", stderr);
      return 2;
    }
  } else if (std::holds_alternative<cli::ToolCommand::Info>(t.value)) {
    action = "info";
  }
  // The ledger views belong to the tool runs' subsystem, which this build has only in part.
  std::fprintf(stderr, "[dorv tool] %s failed: the tool views are not available in this build\n",
               action);
  return 2;
}

int open_command_prompt() {
  ravelproc::CommandSpec cmd;
  cmd.program = common::env::get("COMSPEC").value_or("cmd.exe");
  cmd.args = {"/D", "/C", "start", "", "cmd.exe"};
  auto started = ravelproc::spawn_daemon_detached(cmd, ravelproc::EnvironmentSource::Inherit);
  if (!started) {
    std::fprintf(stderr, "dorv: could not open Command Prompt: %s\n",
                 started.error().message().c_str());
    return 1;
  }
  // A detached launcher is not our child: only its end can be seen, not its exit code.
  if (auto waited = started->first.wait(); !waited) {
    std::fprintf(stderr, "dorv: could not open Command Prompt: %s\n",
                 waited.error().message().c_str());
    return 1;
  }
  return 0;
}

namespace {
// The whole input is read first, so the agent never blocks on a full pipe; a read error keeps
// what was read.
std::string read_all_stdin() {
  std::string input;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) input.append(chunk, static_cast<std::size_t>(n));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  return input;
}
}  // namespace

RemainingResult run_remaining_subcommands(const args::Args& a) {
  if (!a.command) return {};
  switch (a.command->id) {
    case CommandId::GrindFacts: {
      const auto* f = a.command->inline_as<cli::RawListFields>();
      return {true, run_grind_facts_command(f ? f->words : std::vector<std::string>{})};
    }
    case CommandId::GrindScripts:
      return {true, grind_scripts::run_grind_scripts_command()};
    case CommandId::Workflow: {
      const auto* w = std::any_cast<cli::WorkflowArgs>(&a.command->record);
      if (!w) return {};
      workflow::command::CommandOptions o;
      o.script = w->script;
      o.args_json = w->args_json;
      o.dry_run = a.dry_run;
      o.reuse = w->resume;
      return {true, workflow::command::run_workflow_command(o)};
    }
    case CommandId::DoPrompt: {
      const auto* f = a.command->inline_as<cli::RawListFields>();
      return {true, run_do_prompt_command(f ? f->words : std::vector<std::string>{})};
    }
    case CommandId::InstallAssets: {
      const auto* f = a.command->inline_as<cli::InstallAssetsFields>();
      return {true, run_install_assets(f ? f->home : std::nullopt)};
    }
    case CommandId::Session: {
      const auto* s = std::any_cast<cli::SessionCommand>(&a.command->record);
      const auto* stats = s ? std::get_if<cli::SessionCommand::Stats>(&s->value) : nullptr;
      if (!stats) return {};
      return {true, run_session_stats(stats->session)};
    }
    case CommandId::Tool: {
      const auto* t = std::any_cast<cli::ToolCommand>(&a.command->record);
      if (!t || std::holds_alternative<cli::ToolCommand::Run>(t->value)) return {};
      return {true, run_tool_view(*t)};
    }
    case CommandId::InternalStartCmd:
      return {true, open_command_prompt()};
    case CommandId::Statusline: {
      const auto* s = std::any_cast<cli::StatuslineArgs>(&a.command->record);
      std::string payload = read_all_stdin();
      if (!common::utf8::valid(payload)) payload.clear();
      if (!s) return {true, 0};
      const toast::statusline::StatuslineRun run{s->session_pid, s->state_dir, s->chain_b64};
      const std::string out =
          toast::statusline::run_statusline(run, payload, common::unix_ms_now());
      // One write; a closed pipe costs the agent only this refresh.
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      return {true, 0};
    }
    case CommandId::SessionHook: {
      const auto* h = std::any_cast<cli::SessionHookArgs>(&a.command->record);
      std::string input = read_all_stdin();
      if (!h) return {true, 0};
      auto payload = nlohmann::json::parse(input, nullptr, false);
      if (payload.is_discarded()) payload = nullptr;
      const session_history::hook::SessionEventArgs args{h->event, h->route, h->state_dir,
                                                         h->recovery_file};
      if (auto answer = session_history::hook::handle_session_event(args, payload))
        std::printf("%s\n", answer->c_str());
      std::fflush(stdout);
      return {true, 0};
    }
    default:
      return {};
  }
}

}  // namespace dorv::main
