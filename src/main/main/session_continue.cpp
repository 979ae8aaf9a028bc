/*
 * Turns a request to continue an earlier session into ordinary launch options. The request is
 * copied into a ContinueOptions record, session history works on that record, and what it leaves
 * there is written back into the arguments. Until that import succeeds the arguments are only
 * read, so each early return leaves them as they came.
 */
#include "main/main/session_continue.hpp"

#include <cstdio>
#include <system_error>

#include "common/env.hpp"
#include "common/log.hpp"
#include "core/main/home.hpp"
#include "core/state_paths.hpp"
#include "main/main/launch_request.hpp"
#include "sessions/session_history/picker.hpp"
#include "sessions/session_history/recovery.hpp"
#include "sessions/session_history/route_labels.hpp"

namespace dorv::main {
namespace fs = std::filesystem;
namespace recover = session_history::recover;

namespace {

std::optional<fs::path> claude_config_dir() {
  if (auto dir = common::env::get_nonempty("CLAUDE_CONFIG_DIR")) return fs::path(*dir);
  if (auto home = home_dir()) return *home / ".claude";
  return std::nullopt;
}

// The recorded route only switches flags on and replaces the provider when it names one; a harness
// already chosen on this launch is kept.
void adopt_route(args::Args& a, const launch_plan::Route& route) {
  const auto o = session_history::recorded_route_options(route);
  if (o.antigravity) a.antigravity = true;
  if (o.unified) a.unified = true;
  if (o.provider) a.provider = o.provider;
  if (o.harness && !a.harness) a.harness = o.harness;
}

}  // namespace

std::optional<int> continue_earlier_session(args::Args& a, bool interactive,
                                            std::optional<fs::path>& recovery_file) {
  auto state = state_paths::state_dir();
  auto config = claude_config_dir();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Not fatal: the launch goes on without continuing anything.
  if (!state || !config || ec) {
    common::log::warning(
        "session picker unavailable: the state folder or working directory "
        "cannot be found");
    return std::nullopt;
  }
  recover::ContinueOptions o;
  o.index = a.continue_index;
  o.last = a.last;
  if (a.resume_mode == "native") o.mode = recover::ResumeMode::Native;
  if (a.resume_mode == "portable") o.mode = recover::ResumeMode::Portable;
  o.model = a.model;
  o.launch_route = session_history::route_for_launch(route_request(a));
  const recover::ContinueRequest request{*state, *config, cwd, interactive};
  auto result = recover::import_earlier_sessions(
      o, request, [](std::vector<session_history::transcript::SessionEntryDetail> offered) {
        return session_history::picker::pick_session(std::move(offered));
      });
  if (!result) {
    // Cancelling is recognised by this exact error text, so it must stay in step with session
    // history; any other text is logged and gives 2.
    if (result.error().text == "cancelled") return 130;
    common::log::error("{}", result.error().text);
    return 2;
  }
  if (!*result) return std::nullopt;
  std::fprintf(stderr, "%s\n", (*result)->c_str());
  // The request is served, so its options are cleared before later launch steps read the
  // arguments.
  a.continue_session = false;
  a.continue_index.reset();
  a.last = false;
  if (o.adopt_route) adopt_route(a, *o.adopt_route);
  if (o.resume_session) a.resume = std::optional<std::string>(*o.resume_session);
  for (auto& arg : o.append_backend_args) a.backend_args.push_back(arg);
  recovery_file = o.recovery_file;
  return std::nullopt;
}

}  // namespace dorv::main
