// Hooks of the setup, provider and gateway commands' records and nested sets.
#include "cli/cli/auth_args.hpp"
#include "cli/cli/nested_sets.hpp"
#include "cli/cli/records.hpp"
#include "cli/cli/secret_args.hpp"
#include "cli/cli/serve_seam_args.hpp"
#include "cli/cli/setup_args.hpp"
#include "cli/cli/sub_hooks.hpp"
#include "cli/cli/work_args.hpp"

namespace dorv::cli {

RecordHooks remote_command_hooks() {
  return set_hooks<RemoteCommand>();
}
RecordHooks serve_args_hooks() {
  return record_hooks<ServeArgs>();
}
RecordHooks secret_options_hooks() {
  return record_hooks<Options>();
}
RecordHooks sudo_options_hooks() {
  return record_hooks<SudoOptions>();
}
RecordHooks computer_usage_command_hooks() {
  return set_hooks<ComputerUsageCommand>();
}
RecordHooks models_command_hooks() {
  return set_hooks<ModelsCommand>();
}
RecordHooks setup_args_hooks() {
  return record_hooks<SetupArgs>();
}
RecordHooks install_args_hooks() {
  return record_hooks<InstallArgs>();
}
RecordHooks auth_command_hooks() {
  return optional_set_hooks<AuthCommand>();
}
RecordHooks codex_auth_command_hooks() {
  return set_hooks<CodexAuthCommand>();
}
RecordHooks provider_auth_command_hooks() {
  return set_hooks<ProviderAuthCommand>();
}
RecordHooks loop_args_hooks() {
  return record_hooks<LoopArgs>();
}
RecordHooks video_args_hooks() {
  return record_hooks<VideoArgs>();
}
RecordHooks set_soul_args_hooks() {
  return record_hooks<SetSoulArgs>();
}
RecordHooks workflow_args_hooks() {
  return record_hooks<WorkflowArgs>();
}
RecordHooks config_command_hooks() {
  return optional_set_hooks<ConfigCommand>();
}
RecordHooks extern_command_hooks() {
  return optional_set_hooks<ExternCommand>();
}
RecordHooks optimize_args_hooks() {
  return record_hooks<OptimizeArgs>();
}
RecordHooks openai_chat_translate_args_hooks() {
  return record_hooks<InternalOpenAiChatTranslateArgs>();
}
RecordHooks gemini_client_translate_args_hooks() {
  return record_hooks<InternalGeminiClientTranslateArgs>();
}
RecordHooks claude_gemini_translate_args_hooks() {
  return record_hooks<InternalClaudeGeminiTranslateArgs>();
}
RecordHooks payload_rules_args_hooks() {
  return record_hooks<PayloadRulesArgs>();
}
RecordHooks openai_completions_translate_args_hooks() {
  return record_hooks<InternalOpenAiCompletionsTranslateArgs>();
}
RecordHooks openai_responses_translate_args_hooks() {
  return record_hooks<InternalOpenAiResponsesTranslateArgs>();
}
RecordHooks xai_device_login_args_hooks() {
  return record_hooks<InternalXaiDeviceLoginArgs>();
}
RecordHooks kimi_device_login_args_hooks() {
  return record_hooks<KimiDeviceLoginArgs>();
}
RecordHooks meta_device_login_args_hooks() {
  return record_hooks<MetaDeviceLoginArgs>();
}

}  // namespace dorv::cli
