/*
 * Routes a process started under a shim name to the behaviour for that name. The entry function
 * decides whether the command line is a shim call at all; the dispatcher then reads the
 * environment, looks the name up in the registry and picks a handler. The safe-rm and safe-mktemp
 * handlers come before the interface check, while the other wrappers need the declared interface
 * and otherwise hand over to the real command. Handlers return the exit code, and the skip list
 * built from this program, the session folder and home is there to keep target lookups from
 * landing on a shim again.
 */
#include "shims/shim_main/dispatch.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/utf8.hpp"
#include "daemon/gh_broker/classify.hpp"
#include "entry/multicall/multicall.hpp"
#include "entry/shim_lookup/lookup.hpp"
#include "entry/version_dir.hpp"
#include "guards/rm_guard/shim.hpp"
#include "guards/rm_tool/safe_rm.hpp"
#include "guards/shim_admin_merge/admin_merge.hpp"
#include "ravelproc/spawn.hpp"
#include "settings/config/repo_config.hpp"
#include "settings/settings/accessors.hpp"
#include "shims/shim_main/gh_shim.hpp"
#include "shims/shim_main/registry.hpp"
#include "shims/shim_main/runner.hpp"
#include "shims/shim_telemetry/call_log.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::shim_main::dispatch {

namespace {

constexpr const char* kMktemp = "safe-mktemp";

bool all_utf8(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!common::utf8::valid(a)) return false;
  return true;
}

void print_usage(std::FILE* to) {
  std::fprintf(to,
               "usage: %s <path>\n"
               "Create one new directory at <path> (its parent must exist) and record it in\n"
               "the dorv creation ledger, so `safe-rm -r <path>` from this session can remove\n"
               "it even outside the allowed locations. Prints the created path.\n",
               kMktemp);
}

}  // namespace

int run_safe_rm_shim(const std::vector<std::string>& args) {
  if (!all_utf8(args)) {
    std::fprintf(stderr, "safe-rm: non-UTF8 arguments are not supported\n");
    return 2;
  }
  return rm_tool::run_safe_rm(args);
}

int run_safe_mktemp(const std::vector<std::string>& args) {
  if (!all_utf8(args)) {
    std::fprintf(stderr, "%s: non-UTF8 arguments are not supported\n", kMktemp);
    return 2;
  }
  bool usage_error = false;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    print_usage(stdout);
    return 0;
  }
  // One word is a path unless it starts with a dash; two words are accepted only as `-- PATH`,
  // which lets a path such as `-x` through. No words, or three, is a usage error.
  if (args.size() == 1)
    usage_error = !args[0].empty() && args[0][0] == '-';
  else if (args.size() != 2 || args[0] != "--")
    usage_error = true;
  if (usage_error) {
    std::fprintf(stderr, "%s: expected exactly one path\n", kMktemp);
    print_usage(stderr);
    return 2;
  }
  std::error_code ec;
  (void)std::filesystem::current_path(ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot resolve cwd: %s\n", kMktemp, ec.message().c_str());
    return 2;
  }
  std::fprintf(stderr,
               "%s: not supported on Windows: the creation ledger needs a device/inode identity, "
               "which dorv cannot read there, so safe-rm would refuse the directory; nothing "
               "created. Use the session temp directory for scratch data instead.\n",
               kMktemp);
  return 2;
}

namespace {

namespace fs = std::filesystem;
namespace sl = shim_lookup;
using registry::ShimKind;

// Read once per shim call and passed down, so the handlers share one view of the program path,
// PATH and home. An unset PATH stays distinct from an empty one.
struct ShimEnv {
  fs::path program;
  std::optional<std::string> path;
  std::optional<fs::path> home;
};

ShimEnv read_shim_env(const std::string& arg0) {
  ShimEnv e;
  std::error_code ec;
  // The link names the running executable even when argv[0] is a bare name such as `gh`; argv[0]
  // serves only when the link cannot be read.
  e.program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) e.program = arg0;
  e.path = common::env::get("PATH");
  e.home = common::home_dir(common::HomeSource::environment);
  return e;
}

int passthrough(const std::string& name, const ShimEnv& env, const std::vector<std::string>& args,
                bool gh_guard);

// Reads a target path from the named variable and gives nothing when it is unset, empty or turned
// down by the candidate check. Callers then fall back to the search in passthrough, so a bad value
// does not stop the command.
std::optional<fs::path> real_target(const char* var, const ShimEnv& env,
                                    const std::vector<fs::path>& skip) {
  auto v = common::env::get(var);
  if (!v || v->empty()) return std::nullopt;
  fs::path p(*v);
  if (!sl::is_real_target_candidate(p, env.program, skip)) return std::nullopt;
  return p;
}

// The admin-merge guard before any `gh`: a refusal ends the shim with 1, an accepted admin merge
// runs with its head pinned.
std::optional<int> guard(const fs::path& gh, std::vector<std::string>& args) {
  auto verdict = shim_admin_merge::guard_admin_merge(gh, args);
  if (!verdict) {
    std::fprintf(stderr, "%s\n", verdict.error().message().c_str());
    return 1;
  }
  // The verdict has three outcomes: an error refuses, an empty value leaves the arguments as they
  // are, and a value replaces them. Since `args` is changed in place, callers hand in their own
  // copy.
  if (*verdict) args = std::move(**verdict);
  return std::nullopt;
}

// Gathers what run_gh_shim needs. The read broker is on by default: DORV_GH_READ_BROKER decides
// when set, with "1" as the only value that keeps it on; otherwise only an explicit false in the
// settings turns it off.
gh_shim::GhShimConfig gh_config(const fs::path& real_gh, const ShimEnv& env) {
  gh_shim::GhShimConfig c;
  c.real_gh = real_gh;
  bool broker = true;
  if (auto v = common::env::get("DORV_GH_READ_BROKER"))
    broker = *v == "1";
  else if (env.home)
    if (auto s = settings::git_gh_read_broker(*env.home); s && !*s) broker = false;
  std::optional<fs::path> state;
  if (auto d = common::env::get_nonempty("DORV_DAEMON_STATE_DIR"))
    state = fs::path(*d);
  else if (env.home)
    state = *env.home / ".dorv" / "state";
  // Without a state directory there is no broker, whatever the switch says. Variables that are not
  // valid UTF-8 are left out instead of failing the call.
  if (broker && state) {
    gh_shim::BrokerConfig b;
    b.client.state_dir = *state;
    b.client.gh = real_gh.string();
    for (auto name : gh_broker::classify::kForwardedEnv)
      if (auto v = common::env::get(name); v && common::utf8::valid(*v))
        b.client.env.emplace_back(std::string(name), *v);
    if (auto v = common::env::get("DORV_SESSION_ID"); v && common::utf8::valid(*v))
      b.client.session_id = v;
    b.client.fresh = common::env::get("DORV_GH_FRESH") == std::optional<std::string>("1");
    if (auto v = common::env::get("GH_REPO"); v && common::utf8::valid(*v)) b.default_repo = v;
    c.broker = std::move(b);
  }
  // A relative path, or one that is not a regular file, leaves dorv_exe empty; the pull-request
  // watcher then steps aside and `gh run watch` is refused.
  if (auto exe = common::env::get_nonempty("DORV_EXE")) {
    std::error_code ec;
    fs::path p(*exe);
    if (p.is_absolute() && fs::is_regular_file(p, ec)) c.dorv_exe = p;
  }
  c.fail_fast = common::env::get("DORV_GH_SHIM_FAIL_FAST") != std::optional<std::string>("0");
  return c;
}

std::optional<std::vector<std::string>> all_text(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!common::utf8::valid(a)) return std::nullopt;
  return args;
}

// Writes the refusal as one JSON object on stdout and returns 2, so a caller can use the result
// directly as its exit code.
int print_deny(const std::string& reason) {
  strict_json::Writer w;
  w.begin_object();
  w.field("decision", "deny");
  w.field("reason", reason);
  w.end_object();
  std::fprintf(stdout, "%s\n", w.str().c_str());
  std::fflush(stdout);
  return 2;
}

// Finds the real rm behind the shim, has rm_guard turn the call into a plan, runs the plan's
// program and arguments instead of the typed ones, and records the outcome.
int run_rm_shim(const std::vector<std::string>& args, const ShimEnv& env,
                const fs::path& session_dir) {
  if (!all_text(args)) return print_deny("non-UTF8 rm arguments");
  // Refusals from here on are recorded with their reason; the non-UTF-8 refusal above returns
  // before any record is made.
  auto refuse = [&](const std::string& why) {
    const int code = print_deny(why);
    rm_guard::record_shim_call(args, std::nullopt, code, why);
    return code;
  };
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  if (ec) return refuse("cannot resolve cwd: " + ec.message());
  auto skip = sl::shim_skip_dirs(env.program, session_dir, env.home);
  auto found = sl::real_command_after_shim("rm", env.path.value_or(""), env.program, skip, true);
  if (!found.found)
    return refuse(found.error == sl::AfterShimError::shim_folder_missing
                      ? "the dorv shim directory is missing from PATH"
                      : "no handoff executable exists after the dorv shim on PATH");
  auto plan = rm_guard::plan_shim_call(args, cwd, env.home, env.path, env.program, *found.found);
  if (!plan) return refuse(plan.error().message());
  ravelproc::CommandSpec cmd;
  cmd.program = plan->program.string();
  cmd.args = plan->args;
  auto ran = ravelproc::run_inheriting_streams(cmd);
  int code = 0;
  // A child that could not be started counts as a denial with code 2; otherwise its own exit code
  // passes through. Both are recorded together with the plan.
  if (!ran)
    code = print_deny("system handoff failed: " + ran.error().message());
  else
    code = *ran;
  rm_guard::record_shim_call(args, *plan, code, std::nullopt);
  return code;
}

// Looks up the real command by name and runs it, or returns 127, the shell convention for a
// command not found. With gh_guard set the admin-merge guard runs first on a copy of the
// arguments, which it may rewrite.
int passthrough(const std::string& name, const ShimEnv& env, const std::vector<std::string>& args,
                bool gh_guard) {
  auto real = sl::find_real_command(name, env.program, env.path, env.home, sl::process_env());
  if (!real) {
    std::fprintf(stderr, "%s: command not found\n", name.c_str());
    return 127;
  }
  auto rest = args;
  if (gh_guard)
    if (auto refused = guard(*real, rest)) return *refused;
  return runner::exec_and_wait(name, *real, rest);
}

}  // namespace

std::optional<fs::path> trusted_session_dir(const fs::path& program,
                                            const std::optional<fs::path>& home) {
  auto v = common::env::get("DORV_RM_SHIM_DIR");
  if (!v || v->empty() || !home) return std::nullopt;
  const fs::path dir(*v);
  std::error_code ec;
  if (!dir.is_absolute() || !fs::is_directory(dir, ec)) return std::nullopt;
  // Both sides are compared in canonical form, so a link to a known folder matches. The folder is
  // still returned as the variable spells it.
  const auto canon = sl::canonical_or_self(dir);
  const fs::path state = *home / ".dorv" / "state";
  bool known = canon == sl::canonical_or_self(state / "rm-shim");
  for (const auto& d : version_dir::list_version_subdirs(*home, "rm-shim"))
    known = known || canon == sl::canonical_or_self(d);
  // A folder the environment names is trusted only when its `rm` is this very program.
  if (!known || !sl::is_same_program(canon / "rm", program)) return std::nullopt;
  return dir;
}

// The order of the checks matters: the registry listing and unknown names are settled first, the
// two native shims next, and only then is the interface variable tested, so safe-rm and
// safe-mktemp work without it.
int run_shim(const std::vector<std::string>& argv) {
  if (argv.empty()) return 127;
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto stem = multicall::command_stem(argv[0]);
  if (stem && common::ascii::iequals(*stem, "dorv-shim") && args.size() == 1 &&
      args[0] == "--registry") {
    std::fprintf(stdout, "%s\n", registry::registry_document().c_str());
    return 0;
  }
  const ShimEnv env = read_shim_env(argv[0]);
  auto spec = registry::shim_spec_for(argv[0]);
  if (!spec) return passthrough(stem.value_or(""), env, args, false);
  const std::string name(spec->name);
  if (spec->kind == ShimKind::SafeRm) return run_safe_rm_shim(args);
  if (spec->kind == ShimKind::SafeMktemp) return run_safe_mktemp(args);
  const bool is_gh = spec->kind == ShimKind::Gh;
  // An unset or different value means no session behaviour; gh is the one kind that keeps its
  // guard on this path.
  if (common::env::get(registry::kAbiKey) != std::optional<std::string>(registry::kAbi))
    return passthrough(name, env, args, is_gh);
  const auto session = trusted_session_dir(env.program, env.home);
  const auto skip = sl::shim_skip_dirs(env.program, session, env.home);
  switch (spec->kind) {
    case ShimKind::Python:
      if (auto t = real_target("DORV_PYTHON_SHIM_TARGET", env, skip))
        return runner::exec_and_wait("python", *t, args);
      return passthrough(name, env, args, false);
    case ShimKind::Gh: {
      auto gh = real_target("DORV_GH_SHIM_TARGET", env, skip);
      if (!gh) return passthrough(name, env, args, true);
      auto config = gh_config(*gh, env);
      std::error_code ec;
      auto cwd = fs::current_path(ec);
      // If the working directory cannot be read, the repo setting is skipped and gh runs without a
      // backend.
      if (!ec)
        if (auto repo = config::load_merged_repo_config(cwd); repo && repo->gh_backend_qvd) {
          config.backend =
              sl::find_real_command("qvd", env.program, env.path, env.home, sl::process_env());
          if (!config.backend) {
            std::fprintf(stderr,
                         "gh: this repo sets gh.backend = \"qvd\", but qvd is not on PATH; "
                         "install qvd (https://github.com/dorv-dev/qvd) or unset gh.backend\n");
            return 127;
          }
        }
      // The guard runs before the log starts, so a refused call opens no log, and the log holds
      // the same arguments that are then run.
      auto rest = args;
      if (auto refused = guard(*gh, rest)) return *refused;
      auto log = shim_telemetry::start_call_log("gh", rest);
      const int code = gh_shim::run_gh_shim(config, rest, log);
      shim_telemetry::finish_call_log(log, static_cast<std::uint32_t>(code));
      return code;
    }
    case ShimKind::Git:
      if (auto git = real_target("DORV_GIT_SHIM_TARGET", env, skip)) {
        auto log = shim_telemetry::start_call_log("git", args);
        const int code = runner::run_shim_child("git", *git, args, {}, &log);
        shim_telemetry::finish_call_log(log, static_cast<std::uint32_t>(code));
        return code;
      }
      return passthrough(name, env, args, false);
    case ShimKind::Rm:
      // The planned route needs an accepted session folder; without one, or in unsafe mode, the
      // real rm is run directly.
      if (common::env::is_one("DORV_UNSAFE_MODE") || !session)
        return passthrough(name, env, args, false);
      return run_rm_shim(args, env, *session);
    default:
      return passthrough(name, env, args, false);
  }
}

// An empty result means that this is no shim call and the caller carries on. The program name is
// tested first, so in `gh __shim` the word is just an argument for gh.
std::optional<int> run_shim_entry(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  auto stem = multicall::command_stem(argv[0]);
  if (stem && (registry::shim_spec_for(argv[0]) || common::ascii::iequals(*stem, "dorv-shim")))
    return run_shim(argv);
  if (argv.size() >= 2 && argv[1] == "__shim") {
    if (argv.size() < 3) {
      std::fprintf(stderr, "usage: dorv __shim <alias> [args...]\n");
      return 2;
    }
    // Drops two words so that the alias takes the place of the program name: `dorv __shim gh pr
    // list` becomes `gh pr list`.
    return run_shim(std::vector<std::string>(argv.begin() + 2, argv.end()));
  }
  return std::nullopt;
}

}  // namespace dorv::shim_main::dispatch
