/*
 * Resolves the soul for the launch directory and writes it into the launch plan. Environment,
 * notices and summary are set for whatever harness is in effect; the command line is edited for
 * Claude alone. A stale layer also starts a background refresh, while this launch uses the bundle
 * already resolved.
 */
#include "main/main/soul_step.hpp"

#include <system_error>
#include <thread>

#include "agents/soul/assemble.hpp"
#include "agents/soul/lines.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "daemon/souls_http/routes.hpp"

namespace dorv::main {

namespace fs = std::filesystem;

void attach_session_soul(const args::Args& a, launch_plan::LaunchPlan& plan) {
  if (a.no_soul || soul::soul_disabled_by_env()) return;
  auto home = common::home_dir();
  if (!home) return;
  fs::path cwd;
  if (plan.cwd) {
    cwd = *plan.cwd;
  } else {
    std::error_code ec;
    cwd = fs::current_path(ec);
    if (ec) cwd = ".";
  }
  auto resolved = soul::resolve_launch_soul(*home, cwd, false);
  if (resolved.hint) common::log::plain("{}", *resolved.hint);
  if (!resolved.bundle) return;
  const auto& bundle = *resolved.bundle;
  bool stale = false;
  for (const auto& l : bundle.layers) stale = stale || l.soul.stale;
  if (stale) {
    // Fire and forget: the launch never waits for the daemon; the next launch sees the result.
    try {
      // The detached thread may outlive this call, so it owns its copy of the directory. If no
      // thread can be started, the refresh is simply skipped.
      std::thread([dir = soul::display_path(cwd.string())] {
        common::set_thread_name("dorv-soul-refresh");
        daemon::souls_http::request_daemon_soul_refresh(dir);
      }).detach();
    } catch (const std::system_error&) {
    }
  }
  for (auto& kv : soul::soul_env_vars(bundle)) plan.soul_env.push_back(std::move(kv));
  plan.soul_notice = soul::format_soul_active_notice(bundle, false);
  plan.soul_notice_colored = soul::format_soul_active_notice(bundle, true);
  plan.soul = soul::summarize_session_soul(bundle);
  if (plan.harness_in_effect() != launch_plan::HarnessKind::Claude || plan.command.empty()) return;
  const auto prompt = soul::render_soul_prompt(bundle);
  bool merged = false;
  // Starts after the program name and stops one short of the end, so a value always follows the
  // match. With `--append-system-prompt A`, the value becomes A, a blank line, then the soul
  // prompt.
  for (std::size_t i = 1; i + 1 < plan.command.size(); ++i)
    if (plan.command[i] == "--append-system-prompt") {
      plan.command[i + 1] += "\n\n" + prompt;
      merged = true;
      break;
    }
  std::vector<std::string> head;
  if (bundle.plugin_dir) head.insert(head.end(), {"--plugin-dir", bundle.plugin_dir->string()});
  if (!merged) head.insert(head.end(), {"--append-system-prompt", prompt});
  // Placed straight after the program name, ahead of the existing arguments; the check for an
  // empty command above makes this position valid.
  plan.command.insert(plan.command.begin() + 1, head.begin(), head.end());
}

}  // namespace dorv::main
