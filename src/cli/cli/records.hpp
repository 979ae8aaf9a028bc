#pragma once
// The seam between the subcommand table (subcommands.cpp) and the argument records and nested
// subcommand sets that other modules define. Each record or set offers an attach operation (adds
// its argument group and options, or its nested subcommands, to a command), a read-back (builds the
// record or the chosen nested command from that command's matches) and, for sets that a parent
// holds optionally, a name test. The table creates each subcommand, runs attach, then applies the
// subcommand's own about text and settings, so an about text set by attach is replaced.
#include <any>
#include <expected>
#include <string_view>

#include "cli/cli/engine.hpp"

namespace dorv::cli {

struct RecordHooks {
  // Adds the record's group and options (or the set's subcommands) to `cmd`.
  Command& (*attach)(Command& cmd) = nullptr;
  // Reads the record (or nested command) back; the value is what handlers any_cast to.
  std::expected<std::any, Error> (*read)(ArgMatches& matches) = nullptr;
  // Nested sets held optionally: true exactly for the set's own names. Null for records.
  bool (*has_name)(std::string_view name) = nullptr;
};

// Records and sets of the setup, provider and gateway commands (hooks_setup_gateway.cpp).
RecordHooks remote_command_hooks();                // RemoteCommand         (remote)
RecordHooks serve_args_hooks();                    // ServeArgs             (serve)
RecordHooks secret_options_hooks();                // Options               (secret, dorv-secret)
RecordHooks sudo_options_hooks();                  // SudoOptions           (sudo)
RecordHooks computer_usage_command_hooks();        // ComputerUsageCommand (computer-use)
RecordHooks models_command_hooks();                // ModelsCommand         (models)
RecordHooks setup_args_hooks();                    // SetupArgs             (setup)
RecordHooks install_args_hooks();                  // InstallArgs           (install)
RecordHooks auth_command_hooks();                  // AuthCommand           (auth, optional set)
RecordHooks codex_auth_command_hooks();            // CodexAuthCommand      (codex-auth)
RecordHooks provider_auth_command_hooks();         // ProviderAuthCommand  (deepseek-auth)
RecordHooks loop_args_hooks();                     // LoopArgs              (loop)
RecordHooks video_args_hooks();                    // VideoArgs             (video)
RecordHooks set_soul_args_hooks();                 // SetSoulArgs           (set-soul)
RecordHooks workflow_args_hooks();                 // WorkflowArgs          (workflow)
RecordHooks config_command_hooks();                // ConfigCommand         (config, optional set)
RecordHooks extern_command_hooks();                // ExternCommand         (extern, optional set)
RecordHooks optimize_args_hooks();                 // OptimizeArgs          (optimize)
RecordHooks openai_chat_translate_args_hooks();    // __openai-chat-translate
RecordHooks gemini_client_translate_args_hooks();  // __gemini-client-translate
RecordHooks claude_gemini_translate_args_hooks();  // __claude-gemini-translate
RecordHooks payload_rules_args_hooks();            // __apply-payload-rules
RecordHooks openai_completions_translate_args_hooks();  // __openai-completions-translate
RecordHooks openai_responses_translate_args_hooks();    // __openai-responses-translate
RecordHooks xai_device_login_args_hooks();              // __xai-device-login
RecordHooks kimi_device_login_args_hooks();             // __kimi-device-login
RecordHooks meta_device_login_args_hooks();             // __meta-device-login

// Records and sets of the gc, tools and sessions commands (hooks_gc_tools_sessions.cpp).
RecordHooks gate_args_hooks();             // GateArgs            (gate)
RecordHooks inject_args_hooks();           // InjectArgs          (inject)
RecordHooks ci_args_hooks();               // CiArgs              (ci)
RecordHooks claim_command_hooks();         // ClaimCommand        (claim)
RecordHooks board_args_hooks();            // BoardArgs           (board)
RecordHooks top_args_hooks();              // TopArgs             (top)
RecordHooks logs_args_hooks();             // LogsArgs            (logs)
RecordHooks gc_command_hooks();            // GcCommand           (gc, optional set)
RecordHooks tool_command_hooks();          // ToolCommand         (tool)
RecordHooks daemon_command_hooks();        // DaemonCommand       (daemon)
RecordHooks symbols_command_hooks();       // SymbolsCommand      (symbols, optional set)
RecordHooks test_command_hooks();          // TestCommand         (test)
RecordHooks statusline_args_hooks();       // StatuslineArgs      (statusline)
RecordHooks session_command_hooks();       // SessionCommand      (session)
RecordHooks session_hook_args_hooks();     // SessionHookArgs     (session-hook)
RecordHooks internal_worker_args_hooks();  // InternalWorkerArgs (__worker)

}  // namespace dorv::cli
