#pragma once
// The root subcommands: their identities in help order, the fields of the variants that hold their
// options inline, and the operations of the set (attach to the root, name test, read back).
#include <any>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli/engine.hpp"

namespace dorv::cli {

// Host name of the operator service that remote assistance connects to by default. It is the
// name of a subcommand beside `remote` and the default host of `connect` and `remote connect`.
inline constexpr const char* kOperatorHost = "tovi.help";

// One value per root subcommand, in table (= help) order.
enum class CommandId {
  Remote,
  OperatorHost,
  Connect,
  Gate,
  Serve,
  Secret,
  Sudo,
  SecretsMcp,
  SecretsDaemon,
  ComputerUsage,
  Run,
  Models,
  CodexUpdate,
  DshUpdate,
  Setup,
  Install,
  PrCheck,
  Doctor,
  Inject,
  Ci,
  Auth,
  CodexAuth,
  DeepseekAuth,
  Loop,
  Up,
  Rebase,
  Fix,
  Do,
  Grind,
  Video,
  SetSoul,
  DoPrompt,
  GrindScripts,
  SafeRm,
  GrindFacts,
  InstallAssets,
  Workflow,
  Wasm,
  Attach,
  Kill,
  Slay,
  List,
  Claim,
  Board,
  Top,
  Logs,
  Gc,
  Config,
  Extern,
  Ui,
  Trash,
  Tool,
  Log,
  Optimize,
  Daemon,
  Symbols,
  Test,
  Settings,
  Statusline,
  Session,
  SessionHook,
  InternalStartCmd,
  InternalOpenAiChatTranslate,
  InternalGeminiClientTranslate,
  InternalClaudeGeminiTranslate,
  InternalApplyPayloadRules,
  InternalOpenAiCompletionsTranslate,
  InternalOpenAiResponsesTranslate,
  InternalXaiDeviceLogin,
  InternalKimiDeviceLogin,
  InternalMetaDeviceLogin,
  InternalDaemon,
  InternalWorker,
};

inline constexpr int kCommandCount = 73;

// The name a subcommand is written as.
const char* command_name(CommandId id);

// Inline fields of the variants that carry no separate record.
struct ConnectFields {
  std::string host;
  std::optional<std::string> model;
};
struct DoctorFields {
  bool json = false, fix = false, prompt = false, no_open = false;
};
struct UpFields {
  std::optional<std::string> message;
  bool publish = false;
};
struct UrlFields {  // fix, grind
  std::optional<std::string> url;
};
struct DoFields {
  std::optional<std::string> target;
};
struct RawListFields {  // do-prompt (target), safe-rm and grind-facts (args)
  std::vector<std::string> words;
};
struct InstallAssetsFields {
  std::optional<std::filesystem::path> home;
};
struct WasmFields {
  std::string module;
  std::string invoke;
};
struct AttachFields {
  std::optional<std::string> session_id;
  bool last = false;
};
struct KillFields {
  std::optional<std::string> session_id;
  bool all = false;
};
struct ListFields {
  bool json = false;
  std::optional<std::string> origin;  // a SessionOrigin word
};
struct UiFields {
  bool json = false, no_open = false;
};
struct TrashFields {
  bool cross_volume = false;
  std::vector<std::filesystem::path> paths;
};
struct LogFields {
  std::string cmd;
  bool fail_on_no_server = false;
};
// `settings set` / `settings roots`.
struct SetArgs {
  std::string pointer, value, reason;
};
struct RootsArgs {
  std::string value, reason;
};
using SettingsAction = std::variant<SetArgs, RootsArgs>;
struct SettingsFields {
  bool list = false;
  std::optional<SettingsAction> action;
};
struct InternalDaemonFields {
  std::filesystem::path state_dir;
};

using InlineFields = std::variant<std::monostate, ConnectFields, DoctorFields, UpFields, UrlFields,
                                  DoFields, RawListFields, InstallAssetsFields, WasmFields,
                                  AttachFields, KillFields, ListFields, UiFields, TrashFields,
                                  LogFields, SettingsFields, InternalDaemonFields>;

// The chosen subcommand.
struct Commands {
  CommandId id;
  std::string name;
  ArgMatches matches;  // the subcommand's own parse result
  // Record and nested-set variants: what the record's read returned (std::any_cast to the record
  // type). Optional nested sets that were not given: empty.
  std::any record;
  InlineFields fields;

  template <class T>
  const T* inline_as() const {
    return std::get_if<T>(&fields);
  }
};

// Appends the seventy-three subcommands to `root` in table order.
Command& attach_subcommands(Command& root);
// Exact, case-sensitive test for one of the seventy-three names.
bool is_command_name(std::string_view name);
// The subcommand a name (exactly) names.
std::optional<CommandId> command_id_of(std::string_view name);
// Reads the chosen subcommand out of the root matches (consumes it).
Result<Commands> read_commands(ArgMatches& root);

// `settings set` and `settings roots`.
Command& augment_settings_subcommands(Command& cmd);
Result<SettingsAction> settings_action_from_matches(ArgMatches& m);

}  // namespace dorv::cli
