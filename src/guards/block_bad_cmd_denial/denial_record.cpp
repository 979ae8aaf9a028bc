/*
 * Turns a refused command into one JSON object and appends it to the hook log, with
 * log_bad_cmd_denial finding the running program and bad_cmd_denial_record building the text
 * without any I/O.
 */
#include "guards/block_bad_cmd_denial/denial_record.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/block_bad_cmd/hook_log.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_denial {

using block_bad_cmd::append_hook_log;
using block_bad_cmd::HookToolCall;

std::string bad_cmd_denial_record(const DeniedRule& rule, const HookToolCall& call,
                                  const std::string& hook_executable) {
  strict_json::Writer w;
  w.begin_object();
  w.field("event", "bad_cmd_denied");
  w.field("rule_id", rule.id);
  w.field("rule_match", rule.match);
  w.field("match_mode", rule.regex ? "regex" : "glob");
  // These stay unset for a rule without a source, yet their fields are still handed to the writer.
  std::optional<std::string> file, pointer, layer;
  if (rule.source) {
    file = rule.source->file;
    // The index becomes a JSON pointer into the settings file: 3 gives "/bad_commands/3".
    if (rule.source->index) pointer = fmt::format("/bad_commands/{}", *rule.source->index);
    layer = rule.source->layer;
  }
  w.field("source_file", file);
  w.field("source_pointer", pointer);
  w.field("source_layer", layer);
  w.field("matched_token", rule.matched_token);
  w.field("normalized_program", rule.normalized_program);
  w.field("hook_executable", hook_executable);
  w.field("cwd", call.cwd);
  w.field("command", call.command);
  w.end_object();
  return w.take();
}

void log_bad_cmd_denial(const DeniedRule& rule, const HookToolCall& call) {
  std::error_code ec;
  // The error_code overload does not throw on a failed lookup; the record is then logged with an
  // empty executable.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  append_hook_log(bad_cmd_denial_record(rule, call, ec ? std::string() : exe.string()));
}

}  // namespace dorv::block_bad_cmd_denial
