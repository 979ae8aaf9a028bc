// Placeholder definitions: each record or set attaches nothing and reads back an empty value
// until its module replaces the function here. Owned by the subcommand-options module.
#include "cli/records.hpp"

namespace dorv::cli {

namespace {

// Returns the very Command it was given, so a caller that chains on the result keeps working on
// the same object. It has internal linkage, which lets another source file define a helper of the
// same name without a clash.
Command& attach_nothing(Command& cmd) {
  return cmd;
}
// Succeeds with an any that holds nothing, so the caller sees no error. Test has_value() before
// use: any_cast to a value type would throw std::bad_any_cast here, and its pointer form would
// return null.
Result<std::any> read_nothing(ArgMatches&) {
  return std::any{};
}

}  // namespace

// The hooks are listed in order: attach, read, and a third slot left null. They are built afresh
// on each call, so callers share no state and do not depend on the order in which globals are
// initialized.
RecordHooks remote_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks serve_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks secret_options_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks sudo_options_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks computer_usage_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks models_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks setup_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks install_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks auth_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks codex_auth_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks provider_auth_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
// When a module brings its own definition of such a function, the one here has to go at the same
// time, because two definitions of one external function break the link.
RecordHooks loop_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks video_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks set_soul_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks workflow_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks config_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks extern_command_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks optimize_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
// The name and signature are what callers link against, so a replacement can change the returned
// hooks without touching the callers.
RecordHooks openai_chat_translate_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks gemini_client_translate_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks claude_gemini_translate_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks payload_rules_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks openai_completions_translate_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks openai_responses_translate_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks xai_device_login_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
RecordHooks kimi_device_login_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}
// Running these hooks leaves the Command as it was and the matches unread.
RecordHooks meta_device_login_args_hooks() {
  return {attach_nothing, read_nothing, nullptr};
}

}  // namespace dorv::cli
