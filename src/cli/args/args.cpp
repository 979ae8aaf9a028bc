/*
 * Declares dorv's root command line and turns the words of one run into an Args value.
 * try_parse_from builds the command through root_command and augment_args, has the cli layer match
 * the words, then lets from_arg_matches copy the matches field by field. Declaration and reading
 * are tied by id: the READ macros use the field's own name as the argument id, so an argument must
 * be added, renamed or removed in both places. Failures come back as a cli::Error, and those of
 * the copying step pass through format_error first. The wiping of SecretText is defined here as
 * well.
 */
#include "cli/args/args.hpp"

#include <cstring>

#include "common/version.hpp"

namespace dorv::args {

using cli::Arg;
using cli::ArgAction;
using cli::ArgGroup;
using cli::Command;
using cli::PossibleValue;
using cli::ValueParser;

// Overwrites the characters before clearing, because clear() alone only resets the length and may
// leave the text in the buffer. A second call finds an empty string and does nothing more.
void SecretText::wipe() {
  if (!s_.empty()) {
    // Writes through a volatile pointer can't be dropped as dead stores, which plain writes just
    // before clear() could be.
    volatile char* p = s_.data();
    for (size_t i = 0; i < s_.size(); ++i) p[i] = 0;
  }
  s_.clear();
}

namespace {

// The ids that choose a provider or a routing mode, all of which `antigravity` refuses.
// `antigravity` itself must stay out of the list, or it would conflict with itself.
const std::vector<std::string> kRouteSelectors = {"claude",     "codex",    "deepseek", "kimi",
                                                  "openrouter", "provider", "unified",  "mode"};

// The choice stays text: from_arg_matches stores "on" or "off", not a bool, so a field with this
// parser has three states, counting the option not being given.
ValueParser on_off() {
  return ValueParser::one_of({"on", "off"});
}

// The id must be spelled exactly like the Args field, with underscores, because READ_FLAG looks it
// up by the field's name. Users see dashes: `no_dnd` is `--no-dnd`.
Arg flag(const char* id, const char* help) {
  return Arg::flag(id).help(help);
}
Arg opt(const char* id, const char* help) {
  return Arg::option(id).help(help);
}

}  // namespace

// Fills `cmd` in place and returns the same command. Call it once per command, since a second call
// would declare every argument again.
Command& augment_args(Command& cmd) {
  // Every argument id, in declaration order, is a member of the group `Args`.
  ArgGroup group("Args");
  Command& c = cmd;
  // The id is copied into the group before the argument is moved into the command; swapping the
  // two lines would read a moved-from Arg. Arguments added without this helper don't join the
  // group by themselves.
  auto add = [&](Arg a) {
    group.arg(a.data().id);
    c.arg(std::move(a));
  };

  // `web_term`, `kitty_term` and `set_web_term` exclude one another: the first two choose a window
  // for this launch, the third changes the saved preference.
  add(flag("web_term", "Open this backend launch in dorv's owned web terminal window")
          .conflicts_with("set_web_term"));
  add(flag("kitty_term", "Open this backend launch in the Kitty-compatible desktop terminal")
          .conflicts_with_all({"web_term", "set_web_term"}));
  add(opt("shell",
          "Experimental, Windows: run this launch under the named shell in the bundled WezTerm "
          "fork. Elsewhere the launch runs normally")
          .value_name("SHELL")
          .parser(ValueParser::one_of({"bash"})));
  // The value may be left out: `--set-web-term` reads as "on" and `--set-web-term off` as "off".
  // When the option is absent the field stays empty, which means the saved preference is not to be
  // touched.
  add(opt("set_web_term",
          "Persist the web-terminal preference. With no value this enables it; pass `off` to "
          "restore the ordinary console launch")
          .value_name("SET_WEB_TERM")
          .parser(on_off())
          .num_args(0, 1)
          .default_missing_value("on")
          .conflicts_with("web_term"));
  add(opt("prompt", "Run with this prompt and exit when the agent finishes")
          .short_('p')
          .value_name("PROMPT"));
  add(opt("message", "Send a one-off message").short_('m').value_name("MESSAGE"));
  // The id differs from the flag because `continue` is a C++ keyword and could not name the Args
  // field that READ_FLAG fills.
  add(Arg::flag("continue_session")
          .long_("continue")
          .short_('c')
          .help("Continue a conversation: at a terminal, pick one of this directory's "
                "Claude-harness sessions; `-c N` resumes the Nth newest (0 is the last) without "
                "the picker. Without a terminal, the harness's own `--continue`"));
  // Unlike `set_web_term`, this has no default for a missing value, so `--resume` alone is given
  // yet has no text. from_arg_matches relies on that difference to keep the picker case apart from
  // the option not being used.
  add(opt("resume",
          "Resume a session, or open the picker when no value is supplied. Use "
          "`--resume=<session>` when the session name matches a built-in verb")
          .short_('r')
          .value_name("RESUME")
          .num_args(0, 1));
  add(flag("last",
           "Continue the newest Claude-harness session in this directory without opening the "
           "`-c` picker (#922)"));
  // The default means this has a value on every run, which READ_DEFAULTED needs. Removing it would
  // make any run without `--resume-mode` fail with a missing argument.
  add(opt("resume_mode",
          "How `-c`/`--last` resumes the selected session: `auto` (native when safe, portable "
          "recovery otherwise), `native` (Claude's own resume), or `portable` (a new session "
          "rebuilt from the transcript)")
          .value_name("RESUME_MODE")
          .parser(ValueParser::one_of({"auto", "native", "portable"}))
          .default_value("auto"));
  // Among the eight route selectors each pair is named as a conflict on at least one side.
  // `claude` doesn't mention `provider`, for example, but `provider` lists `claude`. When adding a
  // selector, check its pairing with each of the others.
  add(flag("claude", "Use Claude as the backend (the default)")
          .conflicts_with_all({"codex", "deepseek", "kimi", "openrouter"}));
  add(flag("codex", "Use Codex as the backend")
          .conflicts_with_all({"claude", "deepseek", "kimi", "openrouter"}));
  add(flag("antigravity", "Use Google's Antigravity CLI with native sign-in and direct agy options")
          .visible_alias("agy")
          .conflicts_with_all(kRouteSelectors));
  add(flag("deepseek", "Use DeepSeek's Anthropic-compatible API through the Claude harness")
          .conflicts_with_all({"claude", "codex", "kimi", "openrouter"}));
  add(flag("kimi", "Use Kimi's Anthropic-compatible API through the Claude harness")
          .conflicts_with_all(
              {"claude", "codex", "deepseek", "openrouter", "provider", "unified", "mode"}));
  add(flag("openrouter", "Use OpenRouter's Anthropic-compatible API through the Claude harness")
          .conflicts_with_all(
              {"claude", "codex", "deepseek", "kimi", "provider", "unified", "mode"}));
  // The generic spelling has its own field: `--provider kimi` sets `provider` and leaves the
  // `kimi` flag false. The two are not merged while parsing, so code that wants the chosen
  // provider has to look at both.
  add(opt("provider", "Select a provider using the generic script-friendly spelling")
          .value_name("PROVIDER")
          .parser(ValueParser::one_of({"claude", "codex", "deepseek", "kimi", "openrouter"}))
          .conflicts_with_all({"claude", "codex", "deepseek", "kimi", "openrouter"}));
  add(flag("unified", "Route configured providers through one Claude model picker")
          .conflicts_with_all(
              {"claude", "codex", "deepseek", "kimi", "openrouter", "provider", "mode"}));
  // `--mode unified` and `--unified` ask for the same routing but land in different fields, so a
  // reader must accept either. Giving both is refused as a conflict.
  add(opt("mode", "Generic spelling for the launch routing mode")
          .value_name("MODE")
          .parser(ValueParser::one_of({"unified"}))
          .conflicts_with_all(
              {"claude", "codex", "deepseek", "kimi", "openrouter", "provider", "unified"}));
  // The route list is kept as one text: `a,b` reaches the Args field unsplit, with its order
  // intact, and the names aren't checked here.
  add(opt("failover",
          "Ordered fallback routes for `--unified`, tried when the active route is exhausted, "
          "drained, or rejects its credential. Comma-separated, in descent order, e.g. "
          "`--failover claude-opus-4-1,codex-terra`")
          .value_name("ROUTES"));
  add(flag("failover_allow_metered",
           "Allow descending onto a rung billed per token. Without it, metered rungs are listed "
           "but never taken, so automatic recovery cannot become an automatic charge"));
  // No conflict is declared with the provider selectors, so a pair such as `--codex --harness
  // claude` gets through the declarations here; whether a combination makes sense has to be
  // decided after parsing.
  add(opt("harness", "Select the agent harness independently from the model provider")
          .value_name("HARNESS")
          .parser(ValueParser::one_of({"default", "claude", "codex",
                                       PossibleValue("deepseek").alias("dsh"), "opencode",
                                       PossibleValue("antigravity").alias("agy")})));
  add(flag("subprocess", "Force subprocess launch mode").conflicts_with("pty"));
  add(flag("pty", "Force PTY launch mode").conflicts_with("subprocess"));
  add(opt("graphics", "Control terminal graphics headers for PTY sessions")
          .value_name("GRAPHICS")
          .parser(ValueParser::one_of({"auto", "off", "sixel"}))
          .default_value("auto"));
  add(opt("graphics_image", "Render this image as the PTY graphics header when Sixel is enabled")
          .value_name("PATH")
          .parser(ValueParser::path()));
  add(flag("demo_gfx_sixel",
           "Render the bundled README hero image as a standalone Sixel demo and exit"));
  add(opt("model", "Model to launch with (an alias such as `opus`, or a provider model ID)")
          .value_name("MODEL"));
  // With Append each use adds to a list instead of replacing the last: `--allow-model a
  // --allow-model b` gives two entries. It therefore has to be read with get_many, not with
  // READ_TEXT.
  add(opt("allow_model",
          "Constrain every model this launch can reach -- the main model, the haiku/background "
          "and subagent slots, the rows gateway discovery may advertise, and anything a bridge "
          "will serve -- to an explicit set. Repeatable. Without it, `--model <id>` alone is the "
          "allowlist; with neither, nothing is constrained and behavior is unchanged (#1257)")
          .value_name("MODEL")
          .action(ArgAction::Append));
  add(opt("provider_only",
          "OpenRouter only: serve every request from exactly these upstream providers "
          "(OpenRouter's `provider.only`, e.g. `parasail/fp8`), with fallbacks off, so a request "
          "fails rather than rerouting to another provider or price. Repeatable")
          .value_name("PROVIDER")
          .action(ArgAction::Append));
  add(flag("zdr", "OpenRouter only: restrict routing to zero-data-retention endpoints"));
  // This saves a setting and exits, so it can't be combined with `zdr`, which concerns the present
  // launch, or with `dry_run`, which only prints a plan.
  add(opt("set_openrouter_zdr",
          "Save OpenRouter zero-data-retention routing for future launches and exit. With no "
          "value enables it; pass off to disable the saved requirement")
          .value_name("SET_OPENROUTER_ZDR")
          .parser(on_off())
          .num_args(0, 1)
          .default_missing_value("on")
          .conflicts_with_all({"dry_run", "zdr"}));
  add(flag("no_data_collection", "OpenRouter only: exclude endpoints that collect request data"));
  // Two opposite flags instead of one give three states. With neither present both fields are
  // false, which lets later code tell "use the default" from an explicit yes or no.
  add(flag("redact_secrets",
           "Tokenize credentials before provider requests and restore them in responses")
          .conflicts_with("no_redact_secrets"));
  add(flag("no_redact_secrets",
           "Disable automatic reversible secret redaction, including free models")
          .conflicts_with("redact_secrets"));
  add(opt("effort", "Reasoning effort, kept independent from the selected model")
          .value_name("EFFORT"));
  // No value list or number parser is attached, so `1m` arrives as written. Code that uses the
  // field must interpret it and handle text it doesn't know.
  add(opt("context_window",
          "Requested context window (for example `1m`) where the selected model supports it")
          .value_name("CONTEXT_WINDOW"));
  add(flag("no_land", "Disable the launch-level preference to finish work through a PR"));
  add(flag("no_soul", "Skip soul (`SOUL.md` + extra skills) injection for this launch"));
  // `safe` and `unsafe_mode` are not two ends of one switch: the first withholds the harness's
  // bypass flag, the second turns off dorv's own policy. With neither given, both the bypass flag
  // and the policy apply.
  add(flag("safe", "Disable YOLO mode: do not inject the harness's permission-bypass flag")
          .conflicts_with("unsafe_mode"));
  add(Arg::flag("unsafe_mode")
          .long_("unsafe")
          .help("Disable dorv's launch-scoped agent safety policy, including deletion redirects "
                "and command guards. Explicit safe-rm calls retain their meaning")
          .conflicts_with("safe"));
  {
    // The text is held in a variable because it serves twice, as the short help and as the opening
    // of the long help. It has no final full stop, since the long help adds one; the block keeps
    // the name `h` local.
    const char* h =
        "Strip the harness tools that stall an unattended run waiting on a human: plan mode and "
        "multiple-choice questions. `--dangerously-skip- permissions` does not cover these — the "
        "model volunteers them on its own, most visibly at the top of each `/loop` iteration, and "
        "the run then sits idle until someone approves the plan";
    add(flag("unattended", h)
            .long_help(std::string(h) +
                       ".\n\nClaude harness only; Codex has no equivalent tool surface."));
  }
  {
    const char* h =
        "Allow automatic plan mode during native /loop or scheduled work. Also restore plan mode "
        "on the Codex-provider / Claude-harness bridge, where dorv otherwise disallows "
        "`EnterPlanMode` unconditionally";
    add(flag("allow_plan_mode", h)
            .long_help(std::string(h) +
                       ".\n\nThe bridge suppresses it because the harness hands the model an "
                       "`EnterPlanMode` tool whose own description tells it to reach for plan mode "
                       "proactively on any non-trivial implementation ask — so a plain question "
                       "turns into an unrequested planning session. Suppression is not tied to "
                       "`--unattended` here: it applies to interactive bridge runs too.\n\n"
                       "`AskUserQuestion` is deliberately left alone; only plan mode is "
                       "stripped."));
  }
  // This flag and the two after it, `product_tools` and `builtin_subagents`, are opt-ins to what
  // dorv otherwise strips or replaces, so a false field means the smaller request.
  add(flag("artifact_tool",
           "Keep Claude Code's `Artifact` tool available to the model. dorv strips it by default: "
           "the tool's description plus input schema is 58.7 KiB of the 122.8 KiB tool payload "
           "dorv sends on every request, and it is used a handful of times a day. The tool "
           "publishes a page to an account, so a tarvik loop or codex run never needs it. Pass "
           "this flag when a session genuinely wants to publish an artifact"));
  add(flag("product_tools",
           "Keep Claude Code's product-surface tools available to the model. dorv strips "
           "`SendFeedback`, `ReportFindings`, `DesignSync`, `PushNotification` and "
           "`RemoteTrigger` from every Claude launch: each one ships as a full tool definition on "
           "every request, and over 603 local sessions / 7 days of transcripts the fleet called "
           "none of them (the feedback tool: 19 calls). 12.1 KiB of the 122.8 KiB tool payload "
           "goes with them. Pass this flag when a session genuinely wants to report feedback, "
           "publish a design, or push a notification"));
  add(flag("builtin_subagents",
           "Keep Claude Code's own `general-purpose` subagent definition. dorv replaces it by "
           "default with a worker definition (Read, Bash, Edit, Write, Skill, ToolSearch); the "
           "built-in one is 27,930 B per subagent request, including the `Agent` tool (8,763 B) "
           "that 702 subagent sidechains reached for 19 times in 7 days, and `ListAgents` (2,081 "
           "B) naming peers that a subagent cannot message. Pass this flag when a subagent should "
           "be able to spawn nested subagents"));
  add(flag("allow_secrets",
           "Tell the agent which credentials exist on this machine. Adds the pask MCP server and "
           "its background scanner to the session; values are never returned to the agent"));
  // Paired with `computer_use` below because the default depends on the harness: one flag removes
  // it where it is on, the other adds it where it is off. With neither, both fields are false and
  // the harness decides.
  add(flag("no_computer_use",
           "Leave computer use (the `zeto` MCP server driving this desktop) out of this launch. "
           "It is on by default for the Claude harness")
          .conflicts_with("computer_use"));
  add(flag("computer_use",
           "Register computer use on a harness that does not get it by default (Codex, which "
           "loads every MCP tool schema, ~220 KB, on each request)"));
  // With require_equals the tag is taken only from the `--coauthor=TAG` form, so a word following
  // a bare `--coauthor` isn't read as the tag.
  add(opt("coauthor",
          "Opt in to Claude Code commit/PR attribution (#1317). dorv hides the `Co-Authored-By: "
          "Claude …` trailer and \"Generated with Claude Code\" PR line by default; `--coauthor` "
          "keeps Claude Code's own, and `--coauthor=TAG` uses TAG for both. `DORV_COAUTHOR=1|TAG` "
          "does the same. Claude harness only; other harnesses ignore it")
          .value_name("TAG")
          .num_args(0, 1)
          .require_equals()
          .default_missing_value(""));
  add(flag("dry_run", "Print what would run (the launch plan as JSON) and exit").global());
  // `detach` and `detachable` both start a session, which a dry run must not do, hence the
  // conflict on each.
  add(flag("detach", "Start a daemon-managed session in the background without attaching")
          .conflicts_with("dry_run"));
  add(flag("detachable",
           "Run attached under the daemon; Ctrl+C asks whether to keep the session running in "
           "the background")
          .conflicts_with("dry_run"));
  // The id `session_name` names the Args field, while the user types `--name`; looking up the id
  // "name" in the matches would not find this argument.
  add(Arg::option("session_name")
          .long_("name")
          .value_name("SESSION_NAME")
          .help("Name the daemon-managed session (shown by `dorv list` and `dorv top`)"));
  add(opt("transcript",
          "Write daemon-managed session output bytes to a transcript file. Implies centralized "
          "daemon execution")
          .value_name("PATH")
          .parser(ValueParser::path()));
  // Sizes stay text at this stage: `256k` is not turned into a byte count here, so a malformed
  // size isn't caught by this declaration.
  add(opt("backlog_size",
          "Override the in-memory attach-replay backlog cap. Accepts bytes (`262144`), or "
          "SI/binary suffixes (`256k`, `256KiB`, `1mb`). The compiled default is 256 KiB. Also "
          "honored as `DORV_BACKLOG_BYTES`")
          .value_name("BACKLOG_SIZE"));
  add(flag("verbose", "Show debug output").short_('v'));
  add(flag("no_dnd",
           "Disable the Windows console drag-and-drop target registration. Issue #79: by default "
           "`dorv` registers an `IDropTarget` on the console window so dragged files are "
           "forwarded to the backend. Pass `--no-dnd` to opt out (no-op on POSIX, where drops "
           "already arrive as bracketed-paste stdin bytes)")
          .alias("no-drag-drop"));
  add(flag("clean_worktrees",
           "Issue #83: enumerate this repo's git worktrees and remove the stale ones. Combine "
           "with `--dry-run` to preview, `--yes` to skip confirmation, `--force` to also remove "
           "dirty/unpushed worktrees"));
  add(flag("fix_hooks",
           "Inspect Claude/Codex PreToolUse hook parity and apply explicit, repo-scoped repairs "
           "where dorv can do so safely"));
  add(flag("no_fix_hooks", "Globally disable automatic deterministic hook-health repairs on launch")
          .conflicts_with("fix_hooks"));
  // The field holds `1d` even when the user typed nothing, so its value alone can't show whether
  // the option was given.
  add(opt("stale_after",
          "Issue #83: minimum age before a clean worktree is treated as stale. Accepts `30s`, "
          "`5m`, `2h`, `1d`. Defaults to `1d`")
          .value_name("STALE_AFTER")
          .default_value("1d"));
  add(flag("yes",
           "Issue #83: skip interactive confirmation prompts (combined with `--clean-worktrees`)")
          .short_('y'));
  add(flag("installer", "Open the native dorv installer selector before ordinary startup"));
  add(flag("installer_json",
           "Emit a structured installer outcome on stdout (explicit choice required)")
          .requires_("installer"));
  add(flag("installer_app",
           "Helper entry of the macOS installer app bundle (#2863): runs the dialog installer as "
           "the bundle's pristine `Contents/Helpers/dorv`. Internal")
          .hidden());
  // The plan only reports what would happen, so there is nothing for `yes` to confirm.
  // `installer_json` is refused as well, because both would put their own JSON document on the
  // output.
  add(flag("installer_plan_json",
           "Print the read-only install plan as JSON (`dorv-installer-plan/v1`) and exit without "
           "writing (explicit choice required)")
          .conflicts_with_all({"installer_json", "yes"})
          .requires_("installer"));
  // Two ways to name what gets installed, of which a run may use only one. Both require
  // `installer`, so `--install-current` alone is an error instead of being quietly ignored.
  add(flag("install_current", "Select the invoking executable for installation")
          .conflicts_with("install_version")
          .requires_("installer"));
  add(opt("install_version", "Select an exact published dorv release for installation")
          .value_name("VERSION")
          .conflicts_with("install_current")
          .requires_("installer"));
  add(flag("no_modify_path", "Install the executable without changing shell profiles or User PATH")
          .requires_("installer"));
  add(flag("force",
           "Issue #83: allow `--clean-worktrees` to remove dirty / unpushed worktrees. Locked "
           "worktrees are still preserved"));
  // Hidden only keeps these internal arguments out of the help. They still join the group and are
  // read by from_arg_matches like the others, so they can't be dropped here alone.
  add(Arg::flag("experimental_daemon_centralized").hidden());
  add(Arg::option("daemon_state_dir")
          .value_name("DAEMON_STATE_DIR")
          .parser(ValueParser::path())
          .hidden());
  add(Arg::option("daemon_mode")
          .long_("daemon")
          .value_name("MODE")
          .hidden()
          .help("Issue #135: reserved for forward compatibility. The merged always-on dorv "
                "daemon (`__daemon`) hosts both session ops and the GC registry, so the prior "
                "`--daemon=gc` / `--daemon=session` distinction is no longer required. Kept as an "
                "accepted flag so older dorv invocations don't error"));
  add(flag("no_daemon",
           "Issue #135: opt out of the GC daemon auto-spawn for this invocation. `dorv gc *` "
           "operations fail fast with this flag because they require the daemon. Other code "
           "paths skip the spawn silently"));
  add(flag("keep_orphans",
           "Issue #340: keep env-tagged orphaned descendants alive on exit (skip the auto-reap; "
           "still prints the report unless --quiet-orphans)"));
  add(flag("quiet_orphans",
           "Issue #340: suppress the orphan-reaper surprise report on exit. Reaping still happens "
           "unless --keep-orphans is also set"));
  add(flag("explain_orphans",
           "Issue #340: dump the relevant env vars for each detected orphan alongside the report, "
           "to help author allowlist rules"));
  add(flag("no_cpu_banner",
           "Issue #466: suppress the foreground CPU-burn banner for this invocation. Banner is "
           "otherwise on by default; it polls the subtree CPU every 2 s and emits `[dorv] cpu N % "
           "…` to stderr when subtree CPU crosses `max(50 %, 0.20 × num_cpus × 100 %)` for 3 "
           "sustained ticks. Permanent opt-out via `[foreground.cpu_banner] enabled = false` in "
           "`~/.dorv/settings.json`"));
  // Subcommands are attached directly to the command, not through `add`, so this call puts no ids
  // into the `Args` group.
  cli::attach_subcommands(c);
  // The positional bypasses `add`, so its id is entered by hand to keep the group complete.
  group.arg("BACKEND_ARGS");
  // Takes one or more words, -1 meaning no upper limit, and only after `--`. In `dorv --codex --
  // --json x`, `--codex` is dorv's own while `--json` and `x` end up in the list.
  c.arg(Arg::positional("BACKEND_ARGS")
            .value_name("BACKEND_ARGS")
            .action(ArgAction::Append)
            .num_args(1, -1)
            .last()
            .help("Arguments after `--`, forwarded verbatim to the backend harness"));
  // The group is moved away here, so every group.arg call, including those made through `add`, has
  // to come earlier.
  c.group(std::move(group));
  c.version(std::string(common::kVersion))
      .about("Fast CLI for running supported agent harnesses in YOLO mode")
      .after_help(
          "Unrelated backend flags are forwarded; use -- before backend arguments to bypass dorv "
          "flag validation.");
  return c;
}

// Builds a new command on each call, so a caller can alter its copy, as format_error does with the
// program name, without affecting another parse.
Command root_command() {
  Command c{std::string(kRootCommandName)};
  augment_args(c);
  return c;
}

namespace {

// Expects locals named `m` and `a`, and on a missing id returns from the function it is used in.
// That check turns a field with no matching declaration into an error instead of a silent false.
// The do/while(0) wrapper makes it a single statement that ends with a semicolon.
#define READ_FLAG(field)                                                                   \
  do {                                                                                     \
    if (!m.contains(#field)) return std::unexpected(cli::Error::missing_required(#field)); \
    a.field = m.get_flag(#field);                                                          \
  } while (0)
// For options that may be absent: there is no check, and the empty result of get_one is stored as
// it is. A default belongs with READ_DEFAULTED instead.
#define READ_TEXT(field) a.field = m.get_one<std::string>(#field)
// The argument must be declared with ValueParser::path(), as the three read this way are, so that
// the stored value has the type asked for.
#define READ_PATH(field) a.field = m.get_one<std::filesystem::path>(#field)
// For options declared with a default_value, whose field is a plain value and not an optional. The
// check guards the dereference: if the default were removed from the declaration, parsing would
// report a missing argument instead of reading an empty optional.
#define READ_DEFAULTED(field)                                             \
  do {                                                                    \
    auto v = m.get_one<std::string>(#field);                              \
    if (!v) return std::unexpected(cli::Error::missing_required(#field)); \
    a.field = *v;                                                         \
  } while (0)

}  // namespace

// Copies the matches into a fresh Args in the order of declaration and stops at the first problem,
// so a caller gets either a complete value or an error. No rules between fields are checked here;
// conflicts and requirements belong to the declarations.
cli::Result<Args> from_arg_matches(cli::ArgMatches& m) {
  Args a;
  READ_FLAG(web_term);
  READ_FLAG(kitty_term);
  READ_TEXT(shell);
  READ_TEXT(set_web_term);
  READ_TEXT(prompt);
  READ_TEXT(message);
  READ_FLAG(continue_session);
  // The outer test records that `--resume` was used at all. `--resume=x` stores x, `--resume`
  // alone stores the empty result, and without the option the assignment is skipped and the field
  // keeps its initial state.
  if (m.given("resume")) a.resume = m.get_one<std::string>("resume");
  READ_FLAG(last);
  READ_DEFAULTED(resume_mode);
  READ_FLAG(claude);
  READ_FLAG(codex);
  READ_FLAG(antigravity);
  READ_FLAG(deepseek);
  READ_FLAG(kimi);
  READ_FLAG(openrouter);
  READ_TEXT(provider);
  READ_FLAG(unified);
  READ_TEXT(mode);
  READ_TEXT(failover);
  READ_FLAG(failover_allow_metered);
  READ_TEXT(harness);
  READ_FLAG(subprocess);
  READ_FLAG(pty);
  READ_DEFAULTED(graphics);
  READ_PATH(graphics_image);
  READ_FLAG(demo_gfx_sixel);
  READ_TEXT(model);
  // The two repeatable options have no macro; get_many collects the value of each use.
  a.allow_model = m.get_many<std::string>("allow_model");
  a.provider_only = m.get_many<std::string>("provider_only");
  READ_FLAG(zdr);
  READ_TEXT(set_openrouter_zdr);
  READ_FLAG(no_data_collection);
  READ_FLAG(redact_secrets);
  READ_FLAG(no_redact_secrets);
  READ_TEXT(effort);
  READ_TEXT(context_window);
  READ_FLAG(no_land);
  READ_FLAG(no_soul);
  READ_FLAG(safe);
  READ_FLAG(unsafe_mode);
  READ_FLAG(unattended);
  READ_FLAG(allow_plan_mode);
  READ_FLAG(artifact_tool);
  READ_FLAG(product_tools);
  READ_FLAG(builtin_subagents);
  READ_FLAG(allow_secrets);
  READ_FLAG(no_computer_use);
  READ_FLAG(computer_use);
  READ_TEXT(coauthor);
  READ_FLAG(dry_run);
  READ_FLAG(detach);
  READ_FLAG(detachable);
  READ_TEXT(session_name);
  READ_PATH(transcript);
  READ_TEXT(backlog_size);
  READ_FLAG(verbose);
  READ_FLAG(no_dnd);
  READ_FLAG(clean_worktrees);
  READ_FLAG(fix_hooks);
  READ_FLAG(no_fix_hooks);
  READ_DEFAULTED(stale_after);
  READ_FLAG(yes);
  READ_FLAG(installer);
  READ_FLAG(installer_json);
  READ_FLAG(installer_app);
  READ_FLAG(installer_plan_json);
  READ_FLAG(install_current);
  READ_TEXT(install_version);
  READ_FLAG(no_modify_path);
  READ_FLAG(force);
  READ_FLAG(experimental_daemon_centralized);
  READ_PATH(daemon_state_dir);
  READ_TEXT(daemon_mode);
  READ_FLAG(no_daemon);
  READ_FLAG(keep_orphans);
  READ_FLAG(quiet_orphans);
  READ_FLAG(explain_orphans);
  READ_FLAG(no_cpu_banner);
  // Runs only when a subcommand was matched and its name is known to the cli layer; otherwise
  // `command` keeps its initial state and the run is a plain launch. An error inside the
  // subcommand's own arguments ends the whole read.
  if (const std::string* n = m.subcommand_name(); n && cli::is_command_name(*n)) {
    auto cmd = cli::read_commands(m);
    if (!cmd) return std::unexpected(std::move(cmd.error()));
    a.command = std::move(*cmd);
  }
  a.backend_args = m.get_many<std::string>("BACKEND_ARGS");
  return a;
}

// Gives an error the context of the root command, under the name the program was started by. The
// command is built anew because the one used for matching is not passed in.
cli::Error format_error(cli::Error e, const std::string& program_path) {
  Command root = root_command();
  if (!program_path.empty()) {
    auto slash = program_path.find_last_of('/');
    // Keeps what follows the last slash: `/usr/local/bin/dorv` becomes `dorv`, and a name without
    // a slash is used whole. An empty path leaves the command's own name in place.
    root.bin_name(slash == std::string::npos ? program_path : program_path.substr(slash + 1));
  }
  e.with_command(root);
  return e;
}

// The first word is taken to be the program's path, as in argv, so the arguments proper start at
// the second.
cli::Result<Args> try_parse_from(const std::vector<std::string>& words) {
  Command root = root_command();
  auto m = cli::try_get_matches(root, words);
  // Errors from matching are handed on unchanged; only those raised while copying need the command
  // added below.
  if (!m) return std::unexpected(std::move(m.error()));
  auto a = from_arg_matches(*m);
  // The empty test protects `words[0]`; with no words format_error gets an empty path and keeps
  // the default name.
  if (!a) return std::unexpected(format_error(std::move(a.error()), words.empty() ? "" : words[0]));
  return a;
}

}  // namespace dorv::args
