// Hooks of the gc, tools and sessions commands' records and nested sets.
#include "cli/cli/gc_args.hpp"
#include "cli/cli/records.hpp"
#include "cli/cli/session_args.hpp"
#include "cli/cli/sub_hooks.hpp"
#include "cli/cli/tool_args.hpp"

namespace dorv::cli {

RecordHooks gate_args_hooks() {
  return record_hooks<GateArgs>();
}
RecordHooks inject_args_hooks() {
  return record_hooks<InjectArgs>();
}
RecordHooks ci_args_hooks() {
  return record_hooks<CiArgs>();
}
RecordHooks claim_command_hooks() {
  return set_hooks<ClaimCommand>();
}
RecordHooks board_args_hooks() {
  return record_hooks<BoardArgs>();
}
RecordHooks top_args_hooks() {
  return record_hooks<TopArgs>();
}
RecordHooks logs_args_hooks() {
  return record_hooks<LogsArgs>();
}
RecordHooks gc_command_hooks() {
  return optional_set_hooks<GcCommand>();
}
RecordHooks tool_command_hooks() {
  return set_hooks<ToolCommand>();
}
RecordHooks daemon_command_hooks() {
  return set_hooks<DaemonCommand>();
}
RecordHooks symbols_command_hooks() {
  return optional_set_hooks<SymbolsCommand>();
}
RecordHooks test_command_hooks() {
  return set_hooks<TestCommand>();
}
RecordHooks statusline_args_hooks() {
  return record_hooks<StatuslineArgs>();
}
RecordHooks session_command_hooks() {
  return set_hooks<SessionCommand>();
}
RecordHooks session_hook_args_hooks() {
  return record_hooks<SessionHookArgs>();
}
RecordHooks internal_worker_args_hooks() {
  return record_hooks<InternalWorkerArgs>();
}

}  // namespace dorv::cli
