#pragma once
// The structured hook-log record of a refusal by a configured bad-command rule, so a refusal can
// be traced back to the rule, its settings file and its position there.
#include <cstddef>
#include <optional>
#include <string>

#include "core/block_bad_cmd/hook_call.hpp"

namespace dorv::block_bad_cmd_denial {

struct RuleSource {
  std::optional<std::string> file;
  std::optional<std::size_t> index;  // position in that file's `bad_commands` list
  std::optional<std::string> layer;
};

// The matched configured rule, as the bad-command engine reports it.
struct DeniedRule {
  std::optional<std::string> id;
  std::string match;  // the glob or regular expression
  bool regex = false;
  std::optional<RuleSource> source;  // none: a rule without any source
  std::string matched_token;
  std::string normalized_program;
};

// One compact JSON line: event "bad_cmd_denied", the rule, its source, the token and program,
// the hook executable, the call's working directory and command.
std::string bad_cmd_denial_record(const DeniedRule& rule, const block_bad_cmd::HookToolCall& call,
                                  const std::string& hook_executable);
// Appends the record to the hook log; the executable is the running program.
void log_bad_cmd_denial(const DeniedRule& rule, const block_bad_cmd::HookToolCall& call);

}  // namespace dorv::block_bad_cmd_denial
