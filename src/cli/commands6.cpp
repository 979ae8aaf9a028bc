// Placeholder definitions: each record or set attaches nothing and reads back an empty value
// until its module replaces the function here. Owned by the subcommand-options module.
#include "cli/records.hpp"

namespace dorv::cli {

namespace {

// Hands back the same reference without adding anything, so the Command accepts exactly what it
// accepted before the call.
Command& attach_nothing(Command& cmd) {
  return cmd;
}
// An empty any counts as success here. Code that expects a record has to check for a value before
// casting it.
Result<std::any> read_nothing(ArgMatches&) {
  return std::any{};
}

}  // namespace

// Pairs the two helpers above and leaves the third slot null. Both helpers are stateless, so the
// hooks can be requested any number of times.
RecordHooks gate_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks inject_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks ci_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks claim_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks board_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks top_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks logs_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks gc_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
// Has external linkage, unlike the helpers, so the program may contain only one definition of it.
RecordHooks tool_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks daemon_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks symbols_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks test_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks statusline_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks session_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks session_hook_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
// As with the other functions here, the result is returned by value, and changing it does not
// affect later calls.
RecordHooks internal_worker_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}

}  // namespace dorv::cli
