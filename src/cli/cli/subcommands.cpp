// The table of root subcommands. Its order is the order of help, of name matching and of the
// CommandId values, so entries are never sorted.
#include <array>
#include <string_view>

#include "cli/cli/commands.hpp"
#include "cli/cli/records.hpp"
#include "common/error.hpp"

namespace dorv::cli {

namespace {

// Decides how a row's nested commands are treated. Required makes build_subcommand demand one and
// show help when nothing is given; read_commands then reads without asking first. Optional makes
// read_commands read a carried set only when the nested name is one of its own. None adds neither
// rule, although the carried record may still hold a nested set, as the one for `board` does.
enum class Nested { None, Required, Optional };

using AttachFn = Command& (*)(Command&);
using ReadFn = Result<InlineFields> (*)(ArgMatches&);

// One row per root subcommand. Options come either from `hooks` or from the `attach_inline` and
// `read_inline` pair; in the table below no row sets both, and rows such as `run` and `slay` set
// neither, so the reader returns only their id, name and matches. The inline pair has to be set
// together: a row with only the reader would look for ids that were not registered.
struct Entry {
  CommandId id;
  const char* name;
  bool hidden;
  RecordHooks (*hooks)();  // record or nested set owned elsewhere
  AttachFn attach_inline;  // inline options owned here
  ReadFn read_inline;
  Nested nested;
  const char* about;       // nullptr: no description (the carried record's own, if any)
  const char* long_about;  // nullptr: the about text serves as long help
};

// Reading helpers that follow the one rule for every record: flags and defaulted values must be
// present, optional values may be absent.
Result<bool> flag(ArgMatches& m, const char* id) {
  // The contains test comes first so that an id missing from the definition becomes an error
  // instead of being read as a flag.
  if (!m.contains(id)) return std::unexpected(Error::missing_required(id));
  return m.get_flag(id);
}
// Used for ids that are required or carry a default, so an absent value points to a mismatch with
// the definition. Empty text given by the user passes: only absence is an error.
Result<std::string> required_text(ArgMatches& m, const char* id) {
  auto v = m.get_one<std::string>(id);
  if (!v) return std::unexpected(Error::missing_required(id));
  return *v;
}

// --- inline variants ---------------------------------------------------------------------------

Command& attach_connect(Command& c) {
  // `host` has a default, so the reader may insist on it and a bare `dorv connect` goes to
  // kOperatorHost. `model` has none and stays optional all the way into ConnectFields.
  return c.group(ArgGroup("Connect").args({"host", "model"}))
      .arg(Arg::positional("host")
               .value_name("HOST")
               .default_value(kOperatorHost)
               .help("Operator server hostname or HTTPS origin"))
      .arg(Arg::option("model").value_name("MODEL").help(
          "Reserved for future use; selecting a model is currently disabled"));
}
Result<InlineFields> read_connect(ArgMatches& m) {
  auto host = DORV_TRY(required_text(m, "host"));
  return ConnectFields{host, m.get_one<std::string>("model")};
}

Command& attach_doctor(Command& c) {
  // The parser refuses `--prompt` with `--json` or `--fix`, and `--no-open` without `--prompt`, so
  // a parsed DoctorFields does not hold those mixes. `--json` and `--fix` together are allowed.
  // read_doctor relies on this and checks nothing.
  return c.group(ArgGroup("Doctor").args({"json", "fix", "prompt", "no_open"}))
      .arg(Arg::flag("json").help("Print the report as one JSON document"))
      .arg(Arg::flag("fix").help(
          "Repair what doctor finds: replace stale or missing aliases in dorv's own alias dirs "
          "with the running binary. Files outside those dirs are never touched"))
      .arg(Arg::flag("prompt")
               .help("Ten-second prompt check, no sudo involved: which pask would run, which "
                     "display backends exist, and whether a test prompt window opens (cancel it "
                     "freely). Exits 1 with the reason on failure (#3121)")
               .conflicts_with_all({"json", "fix"}))
      .arg(Arg::flag("no_open")
               .help("With `--prompt`: report pask and display backends but do not open the test "
                     "window")
               .requires_("prompt"));
}
Result<InlineFields> read_doctor(ArgMatches& m) {
  DoctorFields f;
  auto json = DORV_TRY(flag(m, "json"));
  auto fix = DORV_TRY(flag(m, "fix"));
  auto prompt = DORV_TRY(flag(m, "prompt"));
  auto no_open = DORV_TRY(flag(m, "no_open"));
  f.json = json;
  f.fix = fix;
  f.prompt = prompt;
  f.no_open = no_open;
  return f;
}

Command& attach_up(Command& c) {
  return c.group(ArgGroup("Up").args({"message", "publish"}))
      .arg(Arg::option("message").short_('m').value_name("MESSAGE").help(
          "Commit message, passed to `brenic -m`"))
      .arg(Arg::flag("publish").help("Also publish: run `brenic` with `-p`"));
}
Result<InlineFields> read_up(ArgMatches& m) {
  auto message = m.get_one<std::string>("message");
  auto publish = DORV_TRY(flag(m, "publish"));
  return UpFields{message, publish};
}

Command& attach_fix(Command& c) {
  return c.group(ArgGroup("Fix").arg("url"))
      .arg(Arg::positional("url").value_name("URL").help(
          "Optional URL (issue, PR or CI run) whose failure to fix"));
}
Command& attach_grind(Command& c) {
  // The default issues page is not computed here: with no URL the field stays empty, and resolving
  // the `origin` remote is left to the handler.
  return c.group(ArgGroup("Grind").arg("url"))
      .arg(Arg::positional("url").value_name("URL").help(
          "Issues page URL; default: the `origin` remote's issues page"));
}
// `fix` and `grind` both register the id `url`, which is what lets them share this reader;
// renaming the id in one means giving it its own. Both produce UrlFields, so the handler has to
// tell them apart by the CommandId.
Result<InlineFields> read_url(ArgMatches& m) {
  return UrlFields{m.get_one<std::string>("url")};
}

Command& attach_do(Command& c) {
  return c.group(ArgGroup("Do").arg("target"))
      .arg(Arg::positional("target").value_name("TARGET").help("Issue/PR URL or free-form goal"));
}
// An absent target is passed on as empty, not refused: the command's help text promises a prompt
// in an interactive foreground terminal for that case.
Result<InlineFields> read_do(ArgMatches& m) {
  return DoFields{m.get_one<std::string>("target")};
}

// Builds a positional that swallows the rest of the command line. allow_hyphen_values lets words
// that look like options count as values, trailing_var_arg keeps collecting once the first value
// is seen, and Append stores them in order. `dorv safe-rm -rf build` therefore yields the list
// `-rf`, `build`. It is not marked required, so giving no words is accepted.
Arg raw_list(const char* id) {
  return Arg::positional(id)
      .value_name(upper(id))
      .action(ArgAction::Append)
      .num_args(1, -1)
      .allow_hyphen_values()
      .trailing_var_arg();
}
Command& attach_do_prompt(Command& c) {
  return c.group(ArgGroup("DoPrompt").arg("target")).arg(raw_list("target"));
}
Result<InlineFields> read_do_prompt(ArgMatches& m) {
  return RawListFields{m.get_many<std::string>("target")};
}
Command& attach_safe_rm(Command& c) {
  return c.group(ArgGroup("SafeRm").arg("args")).arg(raw_list("args"));
}
Command& attach_grind_facts(Command& c) {
  return c.group(ArgGroup("GrindFacts").arg("args")).arg(raw_list("args"));
}
// Serves `safe-rm` and `grind-facts`. The words are handed over unparsed: rm-style flags such as
// `-rf` are still plain text in RawListFields and have to be interpreted by the handler.
Result<InlineFields> read_args_list(ArgMatches& m) {
  return RawListFields{m.get_many<std::string>("args")};
}

Command& attach_install_assets(Command& c) {
  return c.group(ArgGroup("InstallAssets").arg("home"))
      .arg(Arg::option("home").value_name("DIR").parser(ValueParser::path()));
}
// The path type asked for here has to match the path parser set in attach_install_assets. With no
// `--home` the field stays empty, and the choice of home directory falls to the handler.
Result<InlineFields> read_install_assets(ArgMatches& m) {
  return InstallAssetsFields{m.get_one<std::filesystem::path>("home")};
}

// `module` must be given, while `invoke` falls back to the export named `run`; either way both
// have a value after parsing, which is why read_wasm can demand both.
Command& attach_wasm(Command& c) {
  return c.group(ArgGroup("Wasm").args({"module", "invoke"}))
      .arg(Arg::positional("module").value_name("MODULE").required().help(
          "Path to the `.wasm` module"))
      .arg(Arg::option("invoke").value_name("INVOKE").default_value("run").help(
          "Exported function to call"));
}
Result<InlineFields> read_wasm(ArgMatches& m) {
  auto module = DORV_TRY(required_text(m, "module"));
  auto invoke = DORV_TRY(required_text(m, "invoke"));
  return WasmFields{module, invoke};
}

// No rule links the id and `--last`: both, one or neither can be given, and AttachFields passes
// the combination on. Neither is a valid request, for which the help text promises a list of
// sessions.
Command& attach_attach(Command& c) {
  return c.group(ArgGroup("Attach").args({"session_id", "last"}))
      .arg(Arg::positional("session_id").value_name("SESSION_ID").help("Session id to attach to"))
      .arg(Arg::flag("last").short_('l').help("Attach to the most recently created session"));
}
Result<InlineFields> read_attach(ArgMatches& m) {
  auto id = m.get_one<std::string>("session_id");
  auto last = DORV_TRY(flag(m, "last"));
  return AttachFields{id, last};
}

// As with `attach`, parsing accepts the id and `--all` in any combination, including neither, so
// what each combination ends is decided by the handler from KillFields.
Command& attach_kill(Command& c) {
  return c.group(ArgGroup("Kill").args({"session_id", "all"}))
      .arg(Arg::positional("session_id").value_name("SESSION_ID").help("Session id to end"))
      .arg(Arg::flag("all").help("End every background session"));
}
Result<InlineFields> read_kill(ArgMatches& m) {
  auto id = m.get_one<std::string>("session_id");
  auto all = DORV_TRY(flag(m, "all"));
  return KillFields{id, all};
}

// The parser refuses words outside this list, so handlers see one of five. `unknown` is a filter
// of its own, for sessions whose origin was not recorded or not stated; it is not the same as
// leaving `--origin` out, which leaves the field empty and names no filter.
ValueParser session_origin() {
  return ValueParser::one_of({
      PossibleValue("cli").with_help("Created by a `dorv` command-line client"),
      PossibleValue("mcp").with_help("Created by the `dorv` MCP server (`session_start`)"),
      PossibleValue("daemon").with_help("Created by the daemon itself"),
      PossibleValue("test").with_help("Created by a test harness"),
      PossibleValue("unknown").with_help(
          "Written before origins were recorded, or a client that did not say"),
  });
}
Command& attach_list(Command& c) {
  return c.group(ArgGroup("List").args({"json", "origin"}))
      .arg(Arg::flag("json").help("Emit API sessions as a JSON array (each row carries `origin`)"))
      .arg(Arg::option("origin")
               .value_name("ORIGIN")
               .parser(session_origin())
               .help("Show only API sessions created by this entry point"));
}
Result<InlineFields> read_list(ArgMatches& m) {
  auto json = DORV_TRY(flag(m, "json"));
  return ListFields{json, m.get_one<std::string>("origin")};
}

Command& attach_ui(Command& c) {
  return c.group(ArgGroup("Ui").args({"json", "no_open"}))
      .arg(Arg::flag("json").help(
          "Print `/state.json` to stdout and exit without launching a browser"))
      .arg(Arg::flag("no_open").help(
          "Print the dashboard URL and ensure the daemon is up, but do not launch a browser. "
          "Handy when running on a headless host"));
}
Result<InlineFields> read_ui(ArgMatches& m) {
  auto json = DORV_TRY(flag(m, "json"));
  auto no_open = DORV_TRY(flag(m, "no_open"));
  return UiFields{json, no_open};
}

// Unlike raw_list, `paths` does not ask for hyphen values, so `--cross-volume` is recognized as an
// option rather than taken as a file name. At least one path is required, and the parser is where
// that is checked.
Command& attach_trash(Command& c) {
  return c.group(ArgGroup("Trash").args({"cross_volume", "paths"}))
      .arg(Arg::flag("cross_volume")
               .help("Allow copy + best-effort source removal when source and trash live on "
                     "different volumes"))
      .arg(Arg::positional("paths")
               .value_name("PATH")
               .parser(ValueParser::path())
               .action(ArgAction::Append)
               .num_args(1, -1)
               .required());
}
Result<InlineFields> read_trash(ArgMatches& m) {
  auto cross = DORV_TRY(flag(m, "cross_volume"));
  // The list is taken as it comes, with no check here; that it holds at least one path rests on
  // required() in attach_trash.
  return TrashFields{cross, m.get_many<std::filesystem::path>("paths")};
}

// `cmd` is required even though delivery failures are swallowed by default: a call without it
// fails in parsing, whatever `--fail-on-no-server` says.
Command& attach_log(Command& c) {
  return c.group(ArgGroup("Log").args({"cmd", "fail_on_no_server"}))
      .arg(Arg::option("cmd").short_('c').value_name("CMD").required().help(
          "Free-form command string describing what the caller was doing. Stored "
          "verbatim in the telemetry record"))
      .arg(Arg::flag("fail_on_no_server")
               .help("Exit non-zero if `DORV_DAEMON_HTTP_SERVER` is unset OR the POST fails. "
                     "Without this flag, failures are swallowed"));
}
Result<InlineFields> read_log(ArgMatches& m) {
  auto cmd = DORV_TRY(required_text(m, "cmd"));
  auto fail = DORV_TRY(flag(m, "fail_on_no_server"));
  return LogFields{cmd, fail};
}

// Combines an option with nested commands. The result of the chain is ignored because the builder
// methods change `c` itself and return a reference to it; build_subcommand adds the rule that
// `--list` and a nested command exclude each other.
Command& attach_settings(Command& c) {
  c.group(ArgGroup("Settings").arg("list"))
      .arg(Arg::flag("list").help("Print current settings and exit; no TUI, no raw terminal mode"));
  return augment_settings_subcommands(c);
}
// Uses the inline slot although the row is Nested::Optional, since the row has no hooks: the test
// that read_commands makes for optional hook rows has to be made here.
Result<InlineFields> read_settings(ArgMatches& m) {
  SettingsFields f;
  auto list = DORV_TRY(flag(m, "list"));
  f.list = list;
  // The null test covers a bare `dorv settings`, which leaves `action` unset and is not an error.
  // The names are checked first because settings_action_from_matches takes the nested command out
  // of `m` and fails when there is none. A third nested command needs its name added here as well
  // as in both settings functions below.
  if (const std::string* n = m.subcommand_name(); n && (*n == "set" || *n == "roots")) {
    auto action = DORV_TRY(settings_action_from_matches(m));
    f.action = std::move(action);
  }
  return f;
}

Command& attach_internal_daemon(Command& c) {
  return c.group(ArgGroup("InternalDaemon").arg("state_dir"))
      .arg(Arg::option("state_dir").value_name("STATE_DIR").parser(ValueParser::path()).required());
}
Result<InlineFields> read_internal_daemon(ArgMatches& m) {
  // Does by hand what required_text does for strings, because the value was parsed as a path and
  // has to be fetched as one.
  auto p = m.get_one<std::filesystem::path>("state_dir");
  if (!p) return std::unexpected(Error::missing_required("state_dir"));
  return InternalDaemonFields{*p};
}

// Variants whose only field is a nested set declare an empty group of their own name.
Command& empty_group(Command& c, const char* id) {
  return c.group(ArgGroup(id));
}

constexpr const char* kRemoteAbout = "Connect to an operator for consent-gated remote assistance";
// The text contains kOperatorHost, so it is joined at run time instead of being a literal in the
// row. The local static is built on the first call and lives until the program ends, so the
// returned reference stays valid.
const std::string& operator_host_about() {
  static const std::string s =
      std::string("Connect to ") + kOperatorHost + " for consent-gated remote assistance";
  return s;
}

const char* kSetupAbout =
    "Install dorv's aliases and set up a provider in one step: interpreter aliases, then "
    "OpenRouter/Claude/Codex with its credential and saved default. Safe to rerun. Never edits "
    "shell profiles or PATH without --write-profile. Exits 0 on success, 2 for a refused request "
    "(no terminal without --yes, missing OpenRouter key), 1 on a failed step";
const char* kInstallAbout =
    "Install another agent product (`quorix` = quorix-slim, `orbek`) and offer to migrate dorv's "
    "provider credentials into it (#2609). `dorv setup <product>` is an exact alias. See "
    "docs/architecture/install-products.md";

const char* kGcAbout =
    "Issue #110: tracked-entry garbage collection (SQLite-backed registry at "
    "`~/.dorv/data.redb`)";
// Opens with the same sentence as kGcAbout, written out again because the two are separate
// literals; a change to one has to be made in the other.
const char* kGcLong =
    "Issue #110: tracked-entry garbage collection (SQLite-backed registry at "
    "`~/.dorv/data.redb`).\n\nSubcommands: `list`, `prune`, `purge`, `all`, `reconcile`. Running "
    "`dorv gc` with no subcommand prints this help summary.";

// Built on first use and kept for the life of the program, so pointers into it, such as the one
// captured in attach_subcommands, stay valid. The order is also an index: command_name goes
// straight to the row at the numeric value of a CommandId, so a row in the wrong place gives
// another command's name even though lookup by name still finds a row.
const std::array<Entry, kCommandCount>& table() {
  using I = CommandId;
  using N = Nested;
  // The array size is kCommandCount, not the number of rows written. Too many rows fail to
  // compile, but too few compile and leave zeroed rows at the end, whose null name the comparisons
  // in command_id_of and read_commands must not meet. The enum, the count and the rows therefore
  // have to change together.
  static const std::array<Entry, kCommandCount> t = {{
      {I::Remote, "remote", false, remote_command_hooks, nullptr, nullptr, N::Required,
       kRemoteAbout, nullptr},
      {I::OperatorHost, kOperatorHost, false, nullptr, nullptr, nullptr, N::None, nullptr, nullptr},
      {I::Connect, "connect", false, nullptr, attach_connect, read_connect, N::None,
       "Choose full control or a model proxy, then connect to an operator", nullptr},
      {I::Gate, "gate", false, gate_args_hooks, nullptr, nullptr, N::None,
       "Run detected lint/test tools and emit one compact JSON result", nullptr},
      {I::Serve, "serve", false, serve_args_hooks, nullptr, nullptr, N::None,
       "Serve Claude or Codex and optional Anthropic-compatible provider models to local API "
       "clients",
       nullptr},
      {I::Secret, "secret", false, secret_options_hooks, nullptr, nullptr, N::None,
       "Acquire a credential in a masked window and deliver it directly to a sink", nullptr},
      {I::Sudo, "sudo", false, sudo_options_hooks, nullptr, nullptr, N::None,
       "Run one command as root; a needed sudo password comes from the masked prompt", nullptr},
      {I::SecretsMcp, "secrets-mcp", true, nullptr, nullptr, nullptr, N::None,
       "pask's MCP server for `--allow-secrets` sessions", nullptr},
      {I::SecretsDaemon, "secrets-daemon", true, nullptr, nullptr, nullptr, N::None,
       "pask's background credential scanner", nullptr},
      {I::ComputerUsage, "computer-use", false, computer_usage_command_hooks, nullptr, nullptr,
       N::Required, "Computer use through the pinned zeto-driver: status, install, doctor, grant",
       nullptr},
      {I::Run, "run", false, nullptr, nullptr, nullptr, N::None,
       "Explicit compatibility spelling for a normal backend launch", nullptr},
      {I::Models, "models", false, models_command_hooks, nullptr, nullptr, N::Required,
       "Query dorv's cached OpenRouter model and pricing catalog", nullptr},
      {I::CodexUpdate, "codex-update", false, nullptr, nullptr, nullptr, N::None,
       "Install or update Codex through DORV's verified standalone-installer path", nullptr},
      {I::DshUpdate, "dsh-update", false, nullptr, nullptr, nullptr, N::None,
       "Install or confirm DeepSeek Harness in dorv's private npm prefix", nullptr},
      {I::Setup, "setup", false, setup_args_hooks, nullptr, nullptr, N::None, kSetupAbout, nullptr},
      {I::Install, "install", false, install_args_hooks, nullptr, nullptr, N::None, kInstallAbout,
       nullptr},
      {I::PrCheck, "pr-check", false, nullptr, nullptr, nullptr, N::None,
       "Run the repo's declared `pr_checks.commands` in order and, when all pass, record a "
       "receipt for `HEAD^{tree}` that unblocks `git push` / `gh pr create` in the PreToolUse "
       "hook (#2720)",
       nullptr},
      {I::Doctor, "doctor", false, nullptr, attach_doctor, read_doctor, N::None,
       "Report hook and alias health: stale or retired aliases in dorv's own alias dirs, a "
       "foreign `dorv-cmd-scan` first on PATH, and the hook matcher's tool coverage (#1954). "
       "Exits 1 when anything is wrong",
       nullptr},
      {I::Inject, "inject", false, inject_args_hooks, nullptr, nullptr, N::None,
       "Inject a user message into a running daemon session: queued for the next turn boundary, "
       "or `--interrupt` to replace the running turn (docs/architecture/session-inject.md). "
       "Never prompts",
       nullptr},
      {I::Ci, "ci", false, ci_args_hooks, nullptr, nullptr, N::None,
       "Run a CI job locally under fenk and show only the verdict and the failing steps' "
       "diagnostics (#1839)",
       nullptr},
      {I::Auth, "auth", false, auth_command_hooks, nullptr, nullptr, N::Optional,
       "Manage provider credentials. Claude authentication remains owned by Claude Code and is "
       "reported as externally managed",
       nullptr},
      {I::CodexAuth, "codex-auth", true, codex_auth_command_hooks, nullptr, nullptr, N::Required,
       "Deprecated compatibility alias for `dorv auth <action> codex`", nullptr},
      {I::DeepseekAuth, "deepseek-auth", true, provider_auth_command_hooks, nullptr, nullptr,
       N::Required, "Deprecated compatibility alias for `dorv auth <action> deepseek`", nullptr},
      // Agent work commands.
      {I::Loop, "loop", false, loop_args_hooks, nullptr, nullptr, N::None, nullptr, nullptr},
      {I::Up, "up", false, nullptr, attach_up, read_up, N::None,
       "Ship it: run lint, test and cleanup, then commit with `brenic`", nullptr},
      {I::Rebase, "rebase", false, nullptr, nullptr, nullptr, N::None, nullptr, nullptr},
      {I::Fix, "fix", false, nullptr, attach_fix, read_url, N::None,
       "Run the repo's lint and test tools and fix failures until they pass", nullptr},
      {I::Do, "do", false, nullptr, attach_do, read_do, N::None,
       "Implement a URL or free-form task end-to-end under the `/goal` contract. With no target, "
       "prompt for one in an interactive foreground terminal",
       nullptr},
      {I::Grind, "grind", false, nullptr, attach_grind, read_url, N::None,
       "Grind the current repo's issues page with `/loop`",
       "Grind the current repo's issues page with `/loop`.\n\nWith no argument, resolves the "
       "`origin` remote and maps it to the forge's issues page (`<repo>/issues` for GitHub, "
       "`<repo>/-/issues` for GitLab); errors if the remote is neither. An explicit URL is used "
       "verbatim, exactly like a URL passed to `dorv do`.\n\n`dorv grind reconcile` instead runs "
       "the feature-branch reconcile pass (#1393) in the current checkout and exits with its "
       "status."},
      {I::Video, "video", false, video_args_hooks, nullptr, nullptr, N::None,
       "Edit videos with browser-use/video-use (#1851). Loads the pinned video-use skill as a "
       "plugin for this one Claude session only; ordinary `dorv` sessions never see it",
       nullptr},
      {I::SetSoul, "set-soul", false, set_soul_args_hooks, nullptr, nullptr, N::None,
       "Configure a remote or local `SOUL.md` (and optional extra `skills/`) injected on launch, "
       "globally or auto-attached per git repo org (#3061)",
       nullptr},
      {I::DoPrompt, "do-prompt", true, nullptr, attach_do_prompt, read_do_prompt, N::None,
       "Print the `/do` prompt for a target in this checkout: the starting- branch verdict and "
       "the contract (#1322). The `/do` skill's body runs this at invocation, so its output is "
       "what the model sees",
       nullptr},
      {I::GrindScripts, "grind-scripts", true, nullptr, nullptr, nullptr, N::None,
       "Print the repo's detected `./lint` / `./test` scripts for the `/grind` router (#1336). "
       "The router's body runs this at invocation",
       nullptr},
      {I::SafeRm, "safe-rm", false, nullptr, attach_safe_rm, read_args_list, N::None,
       "Safely remove paths by moving them to the dorv trash. Accepts rm-style flags and limits "
       "deletion to this session's allowed locations (#1461)",
       nullptr},
      {I::GrindFacts, "grind-facts", true, nullptr, attach_grind_facts, read_args_list, N::None,
       "Print or clear this session's `/grind` run-facts file (#1337). The router writes its run "
       "facts there; dorv's hook reads them by the payload's session id",
       nullptr},
      {I::InstallAssets, "install-assets", true, nullptr, attach_install_assets,
       read_install_assets, N::None,
       "Install dorv's bundled skills, agent types and workflows now, the same files a launch "
       "installs. `--home` targets another home directory; the real-harness tests (#1323) use it "
       "to populate an isolated config",
       nullptr},
      {I::Workflow, "workflow", false, workflow_args_hooks, nullptr, nullptr, N::None,
       "Run an Anthropic-format workflow script (`export const meta` + "
       "`agent()`/`parallel()`/`pipeline()`/`phase()`); every `agent()` call is a headless `dorv "
       "-p` child",
       nullptr},
      {I::Wasm, "wasm", false, nullptr, attach_wasm, read_wasm, N::None,
       "Run a local `.wasm` module in dorv's embedded runtime", nullptr},
      // Session, daemon and maintenance commands.
      {I::Attach, "attach", false, nullptr, attach_attach, read_attach, N::None,
       "Attach to a background session, or list them when no id is given", nullptr},
      {I::Kill, "kill", false, nullptr, attach_kill, read_kill, N::None, "End a background session",
       nullptr},
      {I::Slay, "slay", false, nullptr, nullptr, nullptr, N::None,
       "Kill all active background sessions", nullptr},
      {I::List, "list", false, nullptr, attach_list, read_list, N::None,
       "List background, API and live sessions", nullptr},
      {I::Claim, "claim", false, claim_command_hooks, nullptr, nullptr, N::Required,
       "Inspect or manage a live checkout claim", nullptr},
      {I::Board, "board", false, board_args_hooks, nullptr, nullptr, N::None,
       "Inspect live A2A board repo occupancy, agents, and release leases", nullptr},
      {I::Top, "top", false, top_args_hooks, nullptr, nullptr, N::None,
       "Inspect daemon-sampled CPU/RSS process trees", nullptr},
      {I::Logs, "logs", false, logs_args_hooks, nullptr, nullptr, N::None,
       "pm2-style log viewer: dump or tail a session's captured output",
       "pm2-style log viewer: dump or tail a session's captured output.\n\nWith no session id, "
       "lists all sessions that have log files and prints the last line of each. With an id, "
       "prints the log (last `--lines` or all) and optionally keeps following new output via "
       "`--follow`. `--last` resolves to the most-recently-created session (live or exited), "
       "mirroring `dorv attach --last`. Read-only: never takes exclusive ownership of the session "
       "and never evicts attached clients."},
      {I::Gc, "gc", false, gc_command_hooks, nullptr, nullptr, N::Optional, kGcAbout, kGcLong},
      {I::Config, "config", false, config_command_hooks, nullptr, nullptr, N::Optional,
       "Inspect or edit dorv settings",
       "Inspect or edit dorv settings.\n\nRunning `dorv config` with no subcommand prints this "
       "help summary."},
      {I::Extern, "extern", false, extern_command_hooks, nullptr, nullptr, N::Optional,
       "Manage the trust allowlist for foreign checkouts' hooks (harvelo/dorv#967 Phase 4, #966 "
       "D9)",
       "Manage the trust allowlist for foreign checkouts' hooks (harvelo/dorv#967 Phase 4, #966 "
       "D9).\n\nAn `extern` checkout's own hooks stay off until this command records the allow "
       "in the parent's gitignored `.dorv/settings.local.json`, keyed by the checkout's name and "
       "origin URL, so a re-clone from a different remote does not inherit the trust. Running "
       "`dorv extern` with no subcommand prints this help summary."},
      {I::Ui, "ui", false, nullptr, attach_ui, read_ui, N::None,
       "Issue #183: open the local web dashboard served by the always-on dorv daemon. Shows live "
       "sessions, garbage tracking, and the repos dorv has been launched in. Loopback only",
       nullptr},
      {I::Trash, "trash", false, nullptr, attach_trash, read_trash, N::None,
       "Quarantine paths under ~/.dorv/trash and let daemon GC reap them", nullptr},
      {I::Tool, "tool", false, tool_command_hooks, nullptr, nullptr, N::Required,
       "Run and inspect bundled dorv tools without starting the daemon", nullptr},
      {I::Log, "log", false, nullptr, attach_log, read_log, N::None,
       "Issue #469 (beta prototype): POST one telemetry event to the always-on dorv daemon's "
       "HTTP server. Captures parent PID, time, the `cmd` string passed in, the current working "
       "directory, and every env var beginning with `DORV_`. The daemon URL is read from "
       "`$DORV_DAEMON_HTTP_SERVER`. By default missing env / unreachable daemon are silent (exit "
       "0) so a hook caller is never broken; with `--fail-on-no-server` either failure causes a "
       "non-zero exit so tests can prove a real round-trip",
       nullptr},
      {I::Optimize, "optimize", false, optimize_args_hooks, nullptr, nullptr, N::None,
       "Install and persist fast local tooling defaults", nullptr},
      {I::Daemon, "daemon", false, daemon_command_hooks, nullptr, nullptr, N::Required,
       "Control the always-on dorv daemon", nullptr},
      {I::Symbols, "symbols", false, symbols_command_hooks, nullptr, nullptr, N::Optional,
       "Inspect or verify crash-report symbolication (#374 PR 3/3)",
       "Inspect or verify crash-report symbolication (#374 PR 3/3).\n\ndorv builds with `-g1` "
       "embed every line table in the binary itself, so there are no sidecar files to install. "
       "This subcommand is an opportunistic verifier that confirms the running binary can "
       "symbolicate recent crash reports in `~/.dorv/state/crashes/`. `dorv symbols` (bare) "
       "prints a summary; `dorv symbols install` and `dorv symbols verify` exit 1 when any "
       "inspected report is unsymbolicated."},
      {I::Test, "test", false, test_command_hooks, nullptr, nullptr, N::Required,
       "Record and report per-bucket test runtimes for this checkout (#407)",
       "Record and report per-bucket test runtimes for this checkout (#407).\n\n`dorv test run "
       "--bucket unit -- <cmd>` wraps a test command, records what it cost, and returns the "
       "child's exit code unchanged. `dorv test stats` reports p50/p90/n per bucket so the "
       "run-all-vs- targeted choice is made from data. Store is `.dorv/test-runtime/`, "
       "per-checkout and gitignored."},
      {I::Settings, "settings", false, nullptr, attach_settings, read_settings, N::Optional,
       "Interactively toggle global dorv settings (harvelo/dorv)",
       "Interactively toggle global dorv settings (harvelo/dorv).\n\nDrops into a small "
       "cross-platform TUI checkbox menu over `~/.dorv/settings.json` (created with defaults on "
       "first use, same as every other `dorv_settings` consumer). Space toggles, q quits and "
       "prompts to save if anything changed."},
      {I::Statusline, "statusline", true, statusline_args_hooks, nullptr, nullptr, N::None,
       "Internal (#1189): print dorv's toast inside Claude Code's status line. Claude Code runs "
       "this as the injected `statusLine` command",
       nullptr},
      {I::Session, "session", false, session_command_hooks, nullptr, nullptr, N::Required,
       "Inspect the current agent session (#2122)", nullptr},
      {I::SessionHook, "session-hook", true, session_hook_args_hooks, nullptr, nullptr, N::None,
       "Internal (#922): Claude lifecycle hook that keeps dorv's per-cwd session index current. "
       "Claude Code runs this; it reads the hook payload on stdin and never fails the session",
       nullptr},
      // Internal entry points.
      {I::InternalStartCmd, "__start-cmd", true, nullptr, nullptr, nullptr, N::None,
       "Open the explicitly requested persistent Command Prompt", nullptr},
      {I::InternalOpenAiChatTranslate, "__openai-chat-translate", true,
       openai_chat_translate_args_hooks, nullptr, nullptr, N::None,
       "Test seam for the OpenAI Chat Completions ingress: read one OpenAI-shaped request body "
       "on stdin, write the translated Messages request body to stdout. With `--response` it "
       "runs the other direction instead (Anthropic Messages response in, OpenAI completion "
       "out). Never used by a launched session",
       nullptr},
      {I::InternalGeminiClientTranslate, "__gemini-client-translate", true,
       gemini_client_translate_args_hooks, nullptr, nullptr, N::None, nullptr, nullptr},
      {I::InternalClaudeGeminiTranslate, "__claude-gemini-translate", true,
       claude_gemini_translate_args_hooks, nullptr, nullptr, N::None,
       "Test seam for the Claude <-> Gemini translator: read one Anthropic Messages request body "
       "on stdin, write the translated Gemini `generateContent` request body to stdout. "
       "`--model` names the target Gemini model; without it the request's own model is kept. "
       "With `--response` it runs the other direction instead (a Gemini `generateContent` "
       "response in, the Anthropic Messages response out). Never used by a launched session",
       nullptr},
      {I::InternalApplyPayloadRules, "__apply-payload-rules", true, payload_rules_args_hooks,
       nullptr, nullptr, N::None,
       "Test seam for the JSON-path payload rules: read `{\"rules\": ..., \"payload\": ...}` on "
       "stdin (or the rules from `--rules` and the payload on stdin), write the rewritten payload "
       "and what each rule kind did to stdout. Never used by a launched session",
       nullptr},
      {I::InternalOpenAiCompletionsTranslate, "__openai-completions-translate", true,
       openai_completions_translate_args_hooks, nullptr, nullptr, N::None,
       "Hidden test seam for the legacy completions ingress. Without `--response` it translates "
       "a `/v1/completions` request into a Messages request; with it, the reverse: an upstream "
       "Messages body into a `text_completion` body or chunk stream",
       nullptr},
      {I::InternalOpenAiResponsesTranslate, "__openai-responses-translate", true,
       openai_responses_translate_args_hooks, nullptr, nullptr, N::None,
       "Hidden test seam for the Responses ingress. Without `--response` it translates a "
       "Responses request into a Messages request; with it, the reverse: an upstream Messages "
       "body into a Responses `response` object or event stream",
       nullptr},
      {I::InternalXaiDeviceLogin, "__xai-device-login", true, xai_device_login_args_hooks, nullptr,
       nullptr, N::None,
       "Hidden test seam for xAI's RFC 8628 device login: run discovery, request a device code, "
       "poll until authorized, and print progress as JSON lines. Never used by a launched "
       "session",
       nullptr},
      {I::InternalKimiDeviceLogin, "__kimi-device-login", true, kimi_device_login_args_hooks,
       nullptr, nullptr, N::None,
       "Hidden test seam for Kimi Code's RFC 8628 device login: request a device code, poll "
       "until authorized, and print progress as JSON lines. With `--refresh-stored` it renews "
       "the login already in the OS vault instead. Never used by a launched session",
       nullptr},
      {I::InternalMetaDeviceLogin, "__meta-device-login", true, meta_device_login_args_hooks,
       nullptr, nullptr, N::None,
       "Hidden test seam for Meta Muse's RFC 8628 device login: request a device code, poll "
       "until the account authorizes it, mint the Meta Model API key, store the credential in "
       "the OS vault and print progress as JSON lines. `--status` prints the stored (non-secret) "
       "record without a network call. Never used by a launched session",
       nullptr},
      {I::InternalDaemon, "__daemon", true, nullptr, attach_internal_daemon, read_internal_daemon,
       N::None, nullptr, nullptr},
      {I::InternalWorker, "__worker", true, internal_worker_args_hooks, nullptr, nullptr, N::None,
       nullptr, nullptr},
  }};
  return t;
}

// Variant names that name the empty group of a nested-only variant.
const char* nested_group_name(CommandId id) {
  // Covers the rows whose options are purely a nested set. `settings` also takes nested commands
  // but is left out, because attach_settings already registers a group for it. The default returns
  // null, which build_subcommand reads as no group to add, so a new nested-only command without a
  // case here is built without its group and nothing reports it.
  switch (id) {
    case CommandId::Remote:
      return "Remote";
    case CommandId::ComputerUsage:
      return "ComputerUsage";
    case CommandId::Models:
      return "Models";
    case CommandId::Auth:
      return "Auth";
    case CommandId::CodexAuth:
      return "CodexAuth";
    case CommandId::DeepseekAuth:
      return "DeepseekAuth";
    case CommandId::Claim:
      return "Claim";
    case CommandId::Gc:
      return "Gc";
    case CommandId::Config:
      return "Config";
    case CommandId::Extern:
      return "Extern";
    case CommandId::Tool:
      return "Tool";
    case CommandId::Daemon:
      return "Daemon";
    case CommandId::Symbols:
      return "Symbols";
    case CommandId::Test:
      return "Test";
    case CommandId::Session:
      return "Session";
    default:
      return nullptr;
  }
}

}  // namespace

// Direct index with no range check: the id has to be a real CommandId below kCommandCount. As long
// as the rows follow the enum, command_id_of undoes this call.
const char* command_name(CommandId id) {
  return table()[static_cast<size_t>(id)].name;
}

namespace {

// The subcommand's own texts replace whatever the carried record or set described itself as.
void apply_texts(Command& c, const Entry& e) {
  // The row for this command has a null about, since its text is joined at run time; without this
  // branch it would have no description.
  if (e.id == CommandId::OperatorHost) {
    c.about(operator_host_about()).clear_long_about();
  } else if (e.about) {
    c.about(e.about);
    // A row without long text has to clear the long one, not just skip it: the carried record may
    // have set its own, which would then show beside the table's short text. A row whose about is
    // null does not get here and leaves both texts of the carried record in place.
    if (e.long_about)
      c.long_about(e.long_about);
    else
      c.clear_long_about();
  }
}

// Fills in one subcommand when it is actually needed. The order matters: the group and options go
// on first, then the table's texts, so that the row has the last word over what a record says
// about itself, and finally the settings that depend on the row's kind or id.
void build_subcommand(Command& c, const Entry& e) {
  if (const char* g = nested_group_name(e.id)) empty_group(c, g);
  if (e.attach_inline) e.attach_inline(c);
  if (e.hooks) {
    RecordHooks h = e.hooks();
    if (h.attach) h.attach(c);
  }
  // The texts were set once already for the root listing; they are set again since attaching the
  // record may have replaced them.
  apply_texts(c, e);
  if (e.hidden) c.hidden();
  // Both settings are needed: one refuses a command line without a nested command, the other
  // answers a bare one such as `dorv daemon` with help instead of that error.
  if (e.nested == Nested::Required) c.subcommand_required().arg_required_else_help();
  // Frees the help spellings for the raw argument list, so that an rm-style flag such as `-h`
  // reaches the handler instead of printing help.
  if (e.id == CommandId::SafeRm) c.disable_help_flag();
  // Refuses `--list` together with `set` or `roots`, so read_settings need not decide between
  // `list` and `action`.
  if (e.id == CommandId::Settings) c.args_conflicts_with_subcommands();
}

}  // namespace

// Registers the rows on the root in table order. A command gets only what listing and matching
// need; its options come later from build_subcommand through lazy. Commands already on the root
// are kept, and the reserve counts them too. A second call on the same root would add the whole
// table again.
Command& attach_subcommands(Command& root) {
  // Every start builds this list: room for all of it at once, instead of moving the commands
  // on each growth.
  root.subcommands_mut().reserve(root.subcommands().size() + std::size(table()));
  for (const auto& e : table()) {
    // Name, visibility and texts now, for the root's listing and name matching; the options
    // when a command line or a help request reaches this subcommand.
    Command c(e.name);
    apply_texts(c, e);
    if (e.hidden) c.hidden();
    // The lambda can run after this loop has ended, so it captures a pointer by value. The pointer
    // refers to a row of the static table and stays valid, which a pointer to a local copy of the
    // row would not.
    const Entry* entry = &e;
    c.lazy([entry](Command& self) { build_subcommand(self, *entry); });
    root.subcommand(std::move(c));
  }
  return root;
}

// Accepts hidden names such as `__worker` too, because the lookup ignores the hidden flag.
bool is_command_name(std::string_view name) {
  return command_id_of(name).has_value();
}

// Scans the rows and compares whole names exactly, so `do` does not match `do-prompt`, and `List`
// does not match `list`. An unknown name gives an empty result rather than an error, which is what
// lets is_command_name use it as a plain test.
std::optional<CommandId> command_id_of(std::string_view name) {
  for (const auto& e : table())
    if (name == e.name) return e.id;
  return std::nullopt;
}

// Turns the root parse result into one Commands value: take the nested match, find its row, run
// the inline reader, run the carried record's reader if it applies, and last move the matches into
// the result. The first error ends the work and is returned. The subcommand is taken out of
// `root`, so this is meant to be called once per parse.
Result<Commands> read_commands(ArgMatches& root) {
  auto sub = root.take_subcommand();
  if (!sub) return std::unexpected(Error::missing_subcommand());
  // References into `sub`, not copies: the move of `m` at the end gives away the value held there,
  // so anything that reads `m` has to come before it.
  auto& [name, m] = *sub;
  const Entry* hit = nullptr;
  for (const auto& e : table())
    if (name == e.name) {
      hit = &e;
      break;
    }
  if (!hit) return std::unexpected(Error::invalid_subcommand(name));
  Commands out{hit->id, name, {}, {}, {}};
  if (hit->read_inline) {
    auto f = hit->read_inline(m);
    if (!f) return std::unexpected(std::move(f.error()));
    out.fields = std::move(*f);
  }
  if (hit->hooks) {
    RecordHooks h = hit->hooks();
    bool read = true;
    // For an optional set the reader runs only when a nested command was given and belongs to the
    // set. Bare `dorv gc` has no nested name, so `read` becomes false, out.record stays empty and
    // the call still succeeds; with an accepted name the set is read. Without this test the set's
    // own reader could fail the bare form with a missing-subcommand error.
    if (hit->nested == Nested::Optional) {
      const std::string* n = m.subcommand_name();
      // The order of the tests guards the last call: `n` may be null, and set_hooks leaves
      // has_name null until optional_set_hooks fills it. An optional row whose hooks lack has_name
      // is therefore not read at all.
      read = n && h.has_name && h.has_name(*n);
    }
    if (read && h.read) {
      // The record's reader may consume nested matches; keep an untouched copy for handlers.
      ArgMatches copy = m;
      auto r = h.read(copy);
      if (!r) return std::unexpected(std::move(r.error()));
      // Set only after a real read, so an empty std::any tells the handler that an optional set
      // was not used or that the row has no hooks.
      out.record = std::move(*r);
    }
  }
  out.matches = std::move(m);
  return out;
}

// --- settings set / roots ----------------------------------------------------------------------

Command& augment_settings_subcommands(Command& cmd) {
  // `value` accepts a leading hyphen so that a negative JSON number such as `-5` is not mistaken
  // for an option. The three arguments are required, but they stay plain text: whether the pointer
  // or the JSON is well formed is not checked by these definitions.
  Command set("set");
  set.about("Set one JSON pointer after native user approval; preserves deletion roots")
      .group(ArgGroup("SetArgs").args({"pointer", "value", "reason"}))
      .arg(Arg::positional("pointer").value_name("POINTER").required().help(
          "JSON pointer, for example /web_term/enabled"))
      .arg(Arg::positional("value").value_name("VALUE").required().allow_hyphen_values().help(
          "JSON value, for example false or a quoted string"))
      .arg(Arg::option("reason").value_name("REASON").required().help(
          "Explain this specific requested change to the user"));
  // `value` needs no hyphen rule, since the JSON array it takes starts with a bracket. The nested
  // names `set` and `roots` have to match the tests in read_settings and
  // settings_action_from_matches.
  Command roots("roots");
  roots.about("Replace deletion roots after separate, explicit native user approval")
      .group(ArgGroup("Roots").args({"value", "reason"}))
      .arg(Arg::positional("value").value_name("VALUE").required().help(
          "JSON array of objects containing an absolute path and non-empty reason"))
      .arg(Arg::option("reason").value_name("REASON").required().help(
          "Explain this specific requested change to the user"));
  return cmd.subcommand(std::move(set)).subcommand(std::move(roots));
}

// Follows the calling rule of read_commands: the nested match is taken out of `m`, so call it
// once. With no nested command it returns an error, which is why read_settings looks at the name
// first.
Result<SettingsAction> settings_action_from_matches(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return std::unexpected(Error::missing_subcommand());
  auto& [name, sm] = *sub;
  if (name == "set") {
    auto pointer = DORV_TRY(required_text(sm, "pointer"));
    auto value = DORV_TRY(required_text(sm, "value"));
    auto reason = DORV_TRY(required_text(sm, "reason"));
    return SetArgs{pointer, value, reason};
  }
  if (name == "roots") {
    auto value = DORV_TRY(required_text(sm, "value"));
    auto reason = DORV_TRY(required_text(sm, "reason"));
    return RootsArgs{value, reason};
  }
  // Not reached through read_settings, which lets only the two known names pass; it covers other
  // callers and a nested command added without a branch here.
  return std::unexpected(Error::invalid_subcommand(name));
}

}  // namespace dorv::cli
