#include "settings/antigravity_cli/options.hpp"

#include <fmt/core.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "core/settings/names.hpp"
#include "ravelproc/spawn.hpp"
#include "settings/harness_install/install.hpp"
#include "settings/harness_install/temp_home.hpp"
#include "settings/settings/file.hpp"

extern char** environ;

namespace dorv::antigravity_cli {

namespace {

std::string_view name_part(std::string_view arg) {
  return arg.substr(0, arg.find('='));
}

bool one_of(std::string_view v, std::initializer_list<const char*> set) {
  for (auto* s : set)
    if (v == s) return true;
  return false;
}

bool conversation_given(const launch_plan::AntigravityRequest& a) {
  return a.continue_session || a.resume.has_value() || a.last;
}

common::Result<int> run_child(const std::vector<std::string>& argv) {
  ravelproc::CommandSpec cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto code = ravelproc::run_inheriting_streams(cmd);
  if (!code)
    return common::fail(fmt::format("failed to start command: {}", code.error().message()));
  return *code;
}

void missing() {
  std::fprintf(stderr,
               "Antigravity CLI (agy) was not found. Use `dorv --antigravity install` or see %s.\n",
               kDocsAddress);
}

}  // namespace

bool takes_value(std::string_view arg) {
  static const char* opts[] = {"-i",
                               "--mode",
                               "--agent",
                               "--print",
                               "--add-dir",
                               "--project",
                               "--log-file",
                               "--settings",
                               "--json-schema",
                               "--conversation",
                               "--input-format",
                               "--output-format",
                               "--print-timeout",
                               "--prompt-interactive"};
  if (arg.find('=') != std::string_view::npos) return false;
  for (auto* o : opts)
    if (arg == o) return true;
  return false;
}

bool is_subcommand_word(std::string_view w) {
  return one_of(
      w, {"acp", "mcp", "help", "agent", "agents", "doctor", "models", "plugin", "update",
          "install", "plugins", "changelog", "mic-serve", "conversations", "remote-control"});
}

std::optional<std::string> validate_launch_options(const launch_plan::AntigravityRequest& a) {
  if (a.antigravity && a.harness &&
      settings::parse_harness_name_lowercase(*a.harness) != settings::HarnessChoice::Antigravity)
    return "--antigravity cannot be combined with a different --harness";
  if (int(a.continue_session) + int(a.resume.has_value()) + int(a.last) > 1)
    return "choose one of --continue, --resume, or --last";
  const auto& args = a.backend_args;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (is_subcommand_word(arg)) {
      bool dorv_options = a.safe || a.unsafe_mode || a.computer_use || a.no_computer_use ||
                          a.no_soul || a.allow_secrets || a.prompt || a.model || a.effort ||
                          conversation_given(a);
      if (dorv_options) return "use Antigravity subcommand options after the subcommand name";
      return std::nullopt;
    }
    auto name = name_part(arg);
    if (a.safe && name == "--dangerously-skip-permissions")
      return "--safe conflicts with --dangerously-skip-permissions";
    if (a.prompt && one_of(name, {"-p", "-i", "--print", "--prompt", "--output-format",
                                  "--prompt-interactive"}))
      return "-p sets the prompt and stream-json output; omit native prompt and output flags";
    if (conversation_given(a) &&
        one_of(name, {"-c", "-r", "--resume", "--continue", "--conversation"}))
      return "dorv already selects the conversation; omit native resume flags";
    if (takes_value(arg)) ++i;
  }
  return std::nullopt;
}

void push_option(std::vector<std::string>& out, std::string_view flag, std::string value) {
  if (value.starts_with('-')) {
    out.push_back(std::string(flag) + "=" + value);
  } else {
    out.emplace_back(flag);
    out.push_back(std::move(value));
  }
}

std::vector<std::string> build_agy_args(const launch_plan::AntigravityRequest& a, const std::filesystem::path& agy) {
  const auto& pass = a.backend_args;
  bool bypass = !a.safe;
  if (bypass && !pass.empty() && is_subcommand_word(pass.front())) bypass = false;
  for (size_t i = 0; bypass && i < pass.size(); ++i) {
    if (name_part(pass[i]) == "--dangerously-skip-permissions")
      bypass = false;
    else if (takes_value(pass[i]))
      ++i;
  }
  std::vector<std::string> out{agy.string()};
  if (bypass) out.push_back("--dangerously-skip-permissions");
  if (a.model) push_option(out, "--model", *a.model);
  if (a.effort) push_option(out, "--effort", *a.effort);
  if (a.resume && *a.resume) push_option(out, "--conversation", **a.resume);
  if (a.last) out.push_back("--continue");
  if (a.prompt) {
    push_option(out, "--print", *a.prompt);
    out.insert(out.end(), {"--output-format", "stream-json"});
  }
  out.insert(out.end(), pass.begin(), pass.end());
  return out;
}

int run_doctor() {
  auto agy = harness_install::find_executable("agy");
  if (!agy) {
    missing();
    return 127;
  }
  std::printf("Antigravity CLI at %s\n", agy->c_str());
  std::fflush(stdout);
  auto r = run_child({agy->string(), "--version"});
  if (!r) {
    std::fprintf(stderr, "Antigravity CLI: %s\n", r.error().message().c_str());
    return 1;
  }
  return *r;
}

int run_install(const launch_plan::AntigravityRequest& a) {
  auto agy = harness_install::locate_agy();
  if (!agy) {
    auto installed = harness_install::install_agy(harness_install::default_agy_installer());
    if (!installed) {
      std::fprintf(stderr, "Antigravity CLI: %s\n", installed.error().message().c_str());
      return 1;
    }
    std::printf("Installed Antigravity CLI at %s\n", installed->c_str());
    std::fflush(stdout);
    return 0;
  }
  auto r = run_child(build_agy_args(a, *agy));
  if (!r) {
    std::fprintf(stderr, "Antigravity CLI: %s\n", r.error().message().c_str());
    return 1;
  }
  return *r;
}

int run_management_command(const launch_plan::AntigravityRequest& a) {
  auto agy = harness_install::find_executable("agy");
  if (!agy) {
    missing();
    return 127;
  }
  auto r = run_child(build_agy_args(a, *agy));
  if (!r) {
    std::fprintf(stderr, "Antigravity CLI: %s\n", r.error().message().c_str());
    return 1;
  }
  return *r;
}

std::optional<std::pair<std::string, std::string>> env_var_pair(std::string_view name) {
  auto v = common::env::get(name);
  if (!v || !common::utf8::valid(*v)) return std::nullopt;
  return std::pair{std::string(name), *v};
}

}  // namespace dorv::antigravity_cli
