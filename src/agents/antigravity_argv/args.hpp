#pragma once
// The Antigravity argv built from a spec, the hub's argv with canned prompts, and the predicates
// that tell a management call and an interactive session apart.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/launch_options/launch_options.hpp"

namespace dorv::antigravity_argv {

using launch_options::LaunchOptions;

struct AgyArgSpec {
  std::optional<std::string_view> model;
  std::optional<std::string_view> effort;
  std::optional<std::string_view> conversation;
  std::optional<std::string_view> print_prompt;
  std::optional<std::string_view> interactive_prompt;
  std::optional<std::string_view> add_dir;
  std::optional<std::string_view> settings;
  bool continue_last = false;
  bool keep_permission_prompts = false;
};

std::vector<std::string> build_agy_args(const AgyArgSpec& spec, const std::string& program);
std::vector<std::string> build_agy_args_with_prompts(
    const LaunchOptions& a, const std::string& program,
    const std::optional<std::string>& print_prompt,
    const std::optional<std::string>& interactive_prompt);
std::vector<std::string> agy_args_or_doctor_probe(const LaunchOptions& a,
                                                  const std::string& program);
bool is_agy_management_invocation(const std::vector<std::string>& args);
bool wants_interactive_session(const LaunchOptions& a);

}  // namespace dorv::antigravity_argv
