#include "agents/antigravity_argv/args.hpp"

#include "settings/antigravity_cli/options.hpp"

namespace dorv::antigravity_argv {

using antigravity_cli::is_subcommand_word;
using antigravity_cli::takes_value;

namespace {

std::string_view name_part(std::string_view arg) {
  return arg.substr(0, arg.find('='));
}

bool steps_over_value(std::string_view arg) {
  return takes_value(arg);
}

}  // namespace

std::vector<std::string> build_agy_args(const AgyArgSpec& s, const std::string& program) {
  std::vector<std::string> out{program};
  if (!s.keep_permission_prompts) out.emplace_back("--dangerously-skip-permissions");
  auto pair = [&](const char* flag, const std::optional<std::string_view>& v) {
    if (v) antigravity_cli::push_option(out, flag, std::string(*v));
  };
  pair("--model", s.model);
  pair("--effort", s.effort);
  pair("--conversation", s.conversation);
  pair("--add-dir", s.add_dir);
  pair("--settings", s.settings);
  if (s.continue_last) out.emplace_back("--continue");
  pair("--prompt-interactive", s.interactive_prompt);
  if (s.print_prompt) {
    pair("--print", s.print_prompt);
    out.insert(out.end(), {"--output-format", "stream-json"});
  }
  return out;
}

std::vector<std::string> build_agy_args_with_prompts(
    const LaunchOptions& a, const std::string& program,
    const std::optional<std::string>& print_prompt,
    const std::optional<std::string>& interactive_prompt) {
  const auto& pass = a.backend_args;
  bool keep = a.safe;
  if (!keep && !pass.empty()) {
    if (is_subcommand_word(pass.front())) keep = true;
    for (std::size_t i = 0; !keep && i < pass.size(); ++i) {
      if (name_part(pass[i]) == "--dangerously-skip-permissions")
        keep = true;
      else if (steps_over_value(pass[i]))
        ++i;
    }
  }
  AgyArgSpec spec;
  if (a.model) spec.model = *a.model;
  if (a.effort) spec.effort = *a.effort;
  if (a.resume && *a.resume) spec.conversation = **a.resume;
  if (print_prompt) spec.print_prompt = *print_prompt;
  if (interactive_prompt) spec.interactive_prompt = *interactive_prompt;
  spec.continue_last = a.last;
  spec.keep_permission_prompts = keep;
  auto out = build_agy_args(spec, program);
  out.insert(out.end(), pass.begin(), pass.end());
  return out;
}

std::vector<std::string> agy_args_or_doctor_probe(const LaunchOptions& a,
                                                  const std::string& program) {
  if (a.backend_args.size() == 1 && a.backend_args.front() == "doctor")
    return {program, "--version"};
  return build_agy_args_with_prompts(a, program, a.prompt, std::nullopt);
}

bool is_agy_management_invocation(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (is_subcommand_word(args.front())) return true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (is_subcommand_word(arg)) return false;
    auto name = name_part(arg);
    if (name == "--version" || name == "--help" || name == "-h" || name == "-V") return true;
    if (steps_over_value(arg)) ++i;
  }
  return false;
}

bool wants_interactive_session(const LaunchOptions& a) {
  if (a.prompt) return false;
  using I = cli::CommandId;
  if (auto cmd = a.command ? std::optional(a.command->id) : std::nullopt) {
    if (*cmd == I::Loop || *cmd == I::Up || *cmd == I::Rebase || *cmd == I::Fix) return false;
    if (*cmd == I::Do || *cmd == I::Grind || *cmd == I::Video) return true;
  }
  const auto& pass = a.backend_args;
  for (std::size_t i = 0; i < pass.size(); ++i) {
    const auto& arg = pass[i];
    if (is_subcommand_word(arg)) return false;
    auto name = name_part(arg);
    if (name == "-p" || name == "-h" || name == "-V" || name == "--help" || name == "--print" ||
        name == "--prompt" || name == "--version")
      return false;
    if (steps_over_value(arg)) ++i;
  }
  return true;
}

}  // namespace dorv::antigravity_argv
