// The runners of installers and version probes, and the download of installer scripts.
#include <fmt/core.h>

#include <thread>

#include "common/decimal.hpp"
#include "common/env.hpp"
#include "core/download/stall_watch.hpp"
#include "entry/main/run_capture.hpp"
#include "ravelproc/spawn.hpp"
#include "settings/harness_install/install.hpp"
#include "vantor_api/http.hpp"

namespace dorv::harness_install {
namespace fs = std::filesystem;

// Unset, empty, 0 and text that parse_decimal rejects all mean no limit; "90" gives 90 seconds.
// Zero must not pass as a limit, since run_inherited would reach its deadline at the first check.
std::optional<std::chrono::seconds> installer_time_limit() {
  auto v = common::env::get_nonempty("DORV_INSTALLER_TIMEOUT_SECS");
  if (!v) return std::nullopt;
  auto n = common::parse_decimal<std::uint32_t>(*v);
  if (!n || *n == 0) return std::nullopt;
  return std::chrono::seconds(*n);
}

// argv must hold at least the program, as front() on an empty vector is undefined. Without env the
// child inherits this process's environment; with env it starts from an empty one, so an empty
// list is not the same as no list.
common::Result<std::int32_t> run_inherited(
    const std::vector<std::string>& argv, const std::optional<fs::path>& cwd,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& env,
    std::optional<std::chrono::seconds> limit) {
  ravelproc::CommandSpec cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  if (cwd) cmd.cwd = cwd->string();
  auto source = ravelproc::EnvironmentSource::Inherit;
  if (env) {
    source = ravelproc::EnvironmentSource::Empty;
    for (const auto& [k, v] : *env) cmd.set_env(k, v);
  }
  ravelproc::JobSpawnOptions streams;
  streams.stdin_spec = ravelproc::StdioSpec::inherit();
  // The installer may ask the user something: it reads the terminal as the foreground job.
  streams.attach_console = true;
  auto job = ravelproc::spawn_in_kill_on_close_job(cmd, streams, source);
  if (!job)
    return common::fail(fmt::format("failed to start command: {}", job.error().message()));
  // One blocking wait is enough here; the polling below exists only to notice the deadline.
  if (!limit) {
    auto code = job->child->wait();
    if (!code)
      return common::fail(fmt::format("failed to wait for command: {}", code.error().message()));
    return *code;
  }
  // steady_clock does not follow changes of the system time, so setting the clock neither shortens
  // nor extends the limit.
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  for (;;) {
    auto done = job->child->try_wait();
    if (!done)
      return common::fail(fmt::format("failed to wait for command: {}", done.error().message()));
    // The outer value says that the query worked, the inner one is filled once the child has
    // exited. It is tested before the deadline, so a child that has already finished keeps its
    // exit status even if this poll comes late.
    if (*done) return **done;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The shell may have started processes of its own, so the tree is killed and not just the
      // child. The wait after it collects the child, whose status no longer matters.
      job->child->kill_tree();
      (void)job->child->wait();
      return common::fail(fmt::format("command timed out after {} s", limit->count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

common::Result<CapturedRun> run_captured(const std::vector<std::string>& argv) {
  auto r = main::run_command_capturing_output(argv, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return CapturedRun{r->code, std::move(r->output)};
}

common::Result<std::string> fetch_installer_script(const std::string& url, std::string_view maker) {
  namespace http = vantor_api::http;
  auto req = http::default_get_request(url);
  req.connect_timeout = std::chrono::seconds(30);
  req.read_timeout = std::chrono::seconds(download::install_stall_secs());
  auto resp = http::execute_blocking(req);
  if (!resp)
    return common::fail(
        fmt::format("could not fetch {} installer: {}", maker, resp.error().message()));
  download::StallWatch watch(resp->body(), url);
  bool over = false;
  // An oversized body is reported through over, apart from the error result, so both must be
  // tested before the body is used.
  auto body = download::read_watched(watch, kMaxInstallerScript, over);
  if (!body)
    return common::fail(
        fmt::format("could not read {} installer: {}", maker, body.error().message()));
  if (over) return common::fail(fmt::format("{} installer exceeds the size limit", maker));
  return std::move(*body);
}

}  // namespace dorv::harness_install
