#include "entry/multicall/multicall.hpp"

#include "core/wendl_activate/alias_link.hpp"

#include "entry/multicall/installer.hpp"
#include "entry/multicall/remote_assist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/args/parser_thread.hpp"
#include "cli/cli/records.hpp"
#include "cli/cli/secret_args.hpp"
#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/private_dir.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "core/hook_format.hpp"
#include "ravelproc/spawn.hpp"

extern char** environ;

namespace dorv::multicall {

namespace {

// Shim command names in registry order.
const std::vector<std::string> kShimNames = {"python", "python3", "gh",         "git",
                                             "rm",     "safe-rm", "safe-mktemp"};

}  // namespace

int not_available(std::string_view what) {
  common::log::error("`{}` is not available in this build", what);
  return 1;
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::string> command_stem(std::string_view path) {
  if (!common::utf8::valid(path)) return std::nullopt;
  auto cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.empty()) return std::nullopt;
  if (common::ascii::lower(last) == ".exe") return std::nullopt;
  if (last.size() > 4 && common::ascii::lower(last.substr(last.size() - 4)) == ".exe")
    last.remove_suffix(4);
  return std::string(last);
}

std::string strip_copy_suffix(std::string_view name) {
  if (name.empty() || name.back() != ')') return std::string(name);
  std::string_view before = name.substr(0, name.size() - 1);
  auto open = before.rfind(" (");
  if (open == std::string_view::npos) return std::string(name);
  std::string_view digits = before.substr(open + 2);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(name);
  return std::string(name.substr(0, open));
}

std::optional<std::string> normalized_executable_name(std::string_view program_path) {
  auto stem = command_stem(program_path);
  if (!stem) return std::nullopt;
  return strip_copy_suffix(common::ascii::lower(*stem));
}

Personality classify_executable_name(std::string_view program_path) {
  auto stem = command_stem(program_path);
  if (!stem) return Personality::Main;
  std::string norm = common::ascii::lower(*stem);
  std::string stripped = strip_copy_suffix(norm);
  if (stripped == "dorv-setup" || stripped == "dorv-install" || stripped == "dorv-installer")
    return Personality::Installer;
  if (stripped == "dorv-remote" || stripped == "tovi-help-me") return Personality::RemoteAssist;
  if (std::find(kShimNames.begin(), kShimNames.end(), norm) != kShimNames.end() ||
      norm == "dorv-shim")
    return Personality::Shim;
  if (norm == "dorv-secret") return Personality::SecretPrompt;
  if (norm == "dorv-askpass") return Personality::Askpass;
  if (norm == "dorv-remote-shell") return Personality::RemoteShell;
  if (norm == "dorv-cmd-scan" || norm == "dorv-block-bad-cmd") return Personality::HookScan;
  return Personality::Main;
}

std::vector<std::string> alias_names() {
  std::vector<std::string> out = {"dorv-cmd-scan", "dorv-block-bad-cmd", "dorv-shim",
                                  "dorv-secret",   "dorv-askpass",       "dorv-remote-shell"};
  for (const auto& n : kShimNames)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

namespace {

int run_shim(const std::vector<std::string>& args) {
  auto stem = args.empty() ? std::nullopt : command_stem(args[0]);
  return not_available(stem ? *stem + " shim" : "shim");
}

}  // namespace

int link_aliases(const std::optional<std::filesystem::path>& dir) {
  if (!dir) {
    std::fprintf(stderr, "usage: dorv __link-aliases <dir>\n");
    return 2;
  }
  auto exe = current_exe();
  if (!exe) {
    std::fprintf(stderr, "dorv: cannot resolve the running executable: %s\n", std::strerror(errno));
    return 1;
  }
  if (auto made = common::create_private_dirs(*dir); !made) {
    std::fprintf(stderr, "dorv: cannot create %s\n", made.error().message().c_str());
    return 1;
  }
  std::error_code ec;
  for (const auto& name : alias_names()) {
    auto alias = *dir / name;
    using M = wendl_activate::AliasMethod;
    if (auto r =
            wendl_activate::install_alias_link(*exe, alias, {M::HardLink, M::Symlink, M::Copy});
        !r) {
      std::fprintf(stderr, "dorv: cannot link %s: %s\n", alias.c_str(),
                   r.error().message().c_str());
      return 1;
    }
  }
  return 0;
}

int run_secret_personality(const std::vector<std::string>& args,
                           int (*runner)(const cli::Options&)) {
  int code = 0;
  args::run_on_parser_thread([&] {
    cli::Command cmd("dorv");
    cli::secret_options::augment_args(cmd);
    // Usage and parse errors name the file the program was started as, when it is readable text.
    if (!args.empty()) {
      auto cut = args[0].find_last_of("/\\");
      std::string file = cut == std::string::npos ? args[0] : args[0].substr(cut + 1);
      if (!file.empty() && common::utf8::valid(file)) cmd.bin_name(file);
    }
    auto m = cli::try_get_matches(cmd, args);
    if (!m) {
      m.error().print();
      code = m.error().exit_code();
      return;
    }
    auto options = cli::secret_options::from_arg_matches(*m);
    if (!options) {
      // Reading errors are rendered against a fresh `dorv` command, not the parsed one.
      cli::secret_options::format_error(options.error()).print();
      code = 2;
      return;
    }
    code = runner ? runner(*options) : not_available("secret");
  });
  return code;
}

std::optional<int> dispatch_personality(const std::vector<std::string>& args,
                                        const PersonalityRunners& runners) {
  if (args.empty()) return std::nullopt;
  switch (classify_executable_name(args[0])) {
    case Personality::Installer:
      return run_installer_personality(args, runners.installer);
    case Personality::RemoteAssist:
      return run_remote_personality(args, runners.remote_connect);
    case Personality::Shim:
      return run_shim(args);
    case Personality::SecretPrompt:
      return run_secret_personality(args, runners.secret_prompt);
    case Personality::Askpass:
      return runners.askpass ? runners.askpass(args) : not_available("askpass");
    case Personality::RemoteShell:
      std::fprintf(stderr, "dorv-remote-shell is not supported on Windows\n");
      return 2;
    case Personality::HookScan:
      return run_cmd_scan_personality(args, runners.hook);
    case Personality::Main:
      break;
  }
  if (args.size() < 2 || !common::utf8::valid(args[1])) return std::nullopt;
  const std::string& w = args[1];
  if (w == "__shim") {
    if (args.size() < 3) {
      std::fprintf(stderr, "usage: dorv __shim <alias> [args...]\n");
      return 2;
    }
    return run_shim(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (w == "__link-aliases") {
    return link_aliases(args.size() >= 3 ? std::optional<std::filesystem::path>(args[2])
                                         : std::nullopt);
  }
  if (w == "__cmd-scan")
    return run_cmd_scan_personality(std::vector<std::string>(args.begin() + 1, args.end()),
                                    runners.hook);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Hook command entry

std::optional<std::string> build_identity_of(const std::filesystem::path& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return std::nullopt;
  return std::string(common::kVersion) + "+" + std::to_string(st.st_size);
}

std::optional<std::string> build_identity() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  return build_identity_of(*exe);
}

HookLaunchIdentity hook_launch_identity() {
  HookLaunchIdentity id;
  id.launcher_build = common::env::get_nonempty("DORV_HOOK_BUILD");
  if (auto l = common::env::get_nonempty("DORV_HOOK_LAUNCHER")) {
    id.launcher = std::filesystem::path(*l);
    std::error_code ec;
    id.launcher_is_file = std::filesystem::is_regular_file(*id.launcher, ec);
  }
  id.relayed = common::env::get_nonempty("DORV_HOOK_RELAYED").has_value();
  // The own build is compared only when a relay could follow.
  if (id.launcher_build && id.launcher_is_file && !id.relayed) id.own_build = build_identity();
  return id;
}

std::optional<RelayTarget> relay_target(const HookLaunchIdentity& id) {
  if (!id.own_build || !id.launcher_build || !id.launcher || id.relayed) return std::nullopt;
  if (*id.own_build == *id.launcher_build || !id.launcher_is_file) return std::nullopt;
  return RelayTarget{*id.launcher, *id.own_build, *id.launcher_build};
}

std::vector<std::pair<std::string, std::string>> hook_launcher_env() {
  auto exe = current_exe();
  if (!exe) return {};
  auto build = build_identity_of(*exe);
  if (!build) return {};
  return {{"DORV_HOOK_LAUNCHER", exe->string()}, {"DORV_HOOK_BUILD", *build}};
}

std::optional<int> relay_hook_to_launcher(const std::filesystem::path& launcher,
                                          const std::vector<std::string>& args_after_0) {
  ravelproc::CommandSpec cmd;
  cmd.program = launcher.string();
  cmd.args = {"__cmd-scan"};
  cmd.args.insert(cmd.args.end(), args_after_0.begin(), args_after_0.end());
  // Ours, with DORV_HOOK_RELAYED=1 so the launcher never hands over again.
  cmd.set_env("DORV_HOOK_RELAYED", "1");
  auto code = ravelproc::run_inheriting_streams(cmd);  // stdin carries the hook payload
  if (!code) return std::nullopt;
  return *code;
}

std::string hook_skew_line(const std::filesystem::path& launcher, std::string_view own_build,
                           std::string_view launcher_build) {
  nlohmann::ordered_json j;
  j["event"] = "HOOK-SKEW";
  // A launcher path (or a build text from the environment) need not be UTF-8; the line is a
  // diagnostic, so such bytes become U+FFFD rather than failing the hook.
  j["launcher"] = common::utf8::lossy(launcher.native());
  j["hook_build"] = common::utf8::lossy(own_build);
  j["launcher_build"] = common::utf8::lossy(launcher_build);
  return j.dump();
}

void log_hook_skew(const std::filesystem::path& launcher, std::string_view own_build,
                   std::string_view launcher_build) {
  block_bad_cmd::append_hook_log(hook_skew_line(launcher, own_build, launcher_build));
}

block_bad_cmd::HookInvocation scan_hook_args(const std::vector<std::string>& args) {
  block_bad_cmd::HookInvocation out;
  const auto format_of = hook_format::parse_hook_format;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--event") {
      if (i + 1 < args.size() && !args[i + 1].empty()) {
        out.event = args[i + 1];
        out.event_given = true;
        ++i;
      }
    } else if (a.rfind("--event=", 0) == 0) {
      if (a.size() > 8) {
        out.event = a.substr(8);
        out.event_given = true;
      }
    } else if (a == "--format") {
      if (i + 1 < args.size()) out.format = format_of(args[++i]);
    } else if (a.rfind("--format=", 0) == 0) {
      out.format = format_of(std::string_view(a).substr(9));
    }
  }
  return out;
}

int run_hook_entry_in_process(const std::vector<std::string>& args, HookRunner runner) {
  if (!runner) return not_available("hook command");
  return runner(scan_hook_args(args));
}

int run_cmd_scan_personality(const std::vector<std::string>& args, HookRunner runner) {
  auto id = hook_launch_identity();
  if (auto t = relay_target(id)) {
    log_hook_skew(t->launcher, t->own_build, t->launcher_build);
    std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    if (auto code = relay_hook_to_launcher(t->launcher, rest)) return *code;
  }
  return run_hook_entry_in_process(args, runner);
}

}  // namespace dorv::multicall
