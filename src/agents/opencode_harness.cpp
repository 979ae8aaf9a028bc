#include "agents/opencode_harness.hpp"

#include "agents/command/builder.hpp"
#include "common/ascii.hpp"
#include "route/route_plan/plan.hpp"

namespace dorv::opencode_harness {

void append_opencode_args(const args::Args& a, launch_plan::HarnessKind harness,
                          launch_plan::ModelProvider provider,
                          const std::optional<launch_plan::ResolvedModelSelection>& selection,
                          std::vector<std::string>& argv) {
  if (harness != launch_plan::HarnessKind::OpenCode) return;
  using I = cli::CommandId;
  auto cmd = command::builder::subcommand(a);
  bool run = a.prompt.has_value();
  if (cmd && (*cmd == I::Loop || *cmd == I::Up || *cmd == I::Rebase || *cmd == I::Fix)) run = true;
  if (cmd && *cmd == I::Do && a.command) {
    if (const auto* f = a.command->inline_as<cli::DoFields>();
        f && f->target && !common::ascii::trim(*f->target).empty())
      run = true;
  }
  if (run) argv.insert(argv.end(), {"run", "--format", "json"});
  if (!a.safe) argv.emplace_back("--auto");
  if (a.continue_session)
    argv.emplace_back("--continue");
  else if (a.resume && *a.resume)
    argv.insert(argv.end(), {"--session", **a.resume});
  argv.insert(argv.end(), {"--model", "dorv/" + route_plan::opencode_model(provider, selection)});
}

}  // namespace dorv::opencode_harness
