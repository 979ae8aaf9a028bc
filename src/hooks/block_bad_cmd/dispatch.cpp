/*
 * Takes one hook event from its name and payload to an answer, log lines and an exit code, where 2
 * is a refusal. dispatch_hook_event routes by name; events not routed elsewhere reach tool_event,
 * which fills one ToolEvent, applies the bypasses, runs the guard chain and passes what is left to
 * finish_tool_event for the command rules, the cd guard, project hooks and rewrites. The guards
 * share the ToolEvent with its cached config and analyses, while ChainOutcome carries notes and a
 * rewrite forward. Order matters: payload limits are checked first, and a step that denies or
 * rewrites returns at once.
 */
#include "hooks/block_bad_cmd/dispatch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/quote.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "core/main/home.hpp"
#include "guards/block_bad_cmd_cd/cd.hpp"
#include "guards/block_bad_cmd_cilog/cilog.hpp"
#include "guards/block_bad_cmd_claude_worktrees/claude_worktrees.hpp"
#include "guards/block_bad_cmd_denial/denial_record.hpp"
#include "guards/block_bad_cmd_gh_route/gh_route.hpp"
#include "guards/block_bad_cmd_gitstate/gitstate.hpp"
#include "guards/block_bad_cmd_grind_caps/check.hpp"
#include "guards/block_bad_cmd_grind_caps/graph_resume.hpp"
#include "guards/block_bad_cmd_grind_gate_evidence/gate_evidence.hpp"
#include "guards/block_bad_cmd_grind_resume_origin/resume_origin.hpp"
#include "guards/block_bad_cmd_hop/file_hop.hpp"
#include "guards/block_bad_cmd_hunt/read_hunt.hpp"
#include "guards/block_bad_cmd_image_view/image_view.hpp"
#include "guards/block_bad_cmd_pr_checks/pr_checks_guard.hpp"
#include "guards/block_bad_cmd_proc_scan/proc_scan.hpp"
#include "guards/block_bad_cmd_repeat/repeat.hpp"
#include "guards/block_bad_cmd_reread/reread.hpp"
#include "guards/block_bad_cmd_rm_override/settings_write.hpp"
#include "guards/block_bad_cmd_rm_redirect/rm_redirect.hpp"
#include "guards/block_bad_cmd_slice/read_slice.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "guards/block_bad_cmd_stomp/stomp.hpp"
#include "guards/block_bad_cmd_verify_ratio/verify_ratio.hpp"
#include "guards/grind_directives/directives.hpp"
#include "guards/grind_facts/grind_facts.hpp"
#include "guards/rm_identity.hpp"
#include "guards/stop_repeat/stop_repeat.hpp"
#include "guards/worktrees/consent.hpp"
#include "guards/worktrees/managed_root.hpp"
#include "hooks/block_bad_cmd/bad_commands.hpp"
#include "hooks/block_bad_cmd/command_gate.hpp"
#include "hooks/block_bad_cmd/git_checkouts.hpp"
#include "hooks/block_bad_cmd/guard_chain.hpp"
#include "hooks/block_bad_cmd/placement.hpp"
#include "hooks/block_bad_cmd/project_hooks.hpp"
#include "hooks/block_bad_cmd/worktree_hooks.hpp"
#include "hooks/block_bad_cmd_hook_notice.hpp"
#include "hooks/board_hooks/board_hooks.hpp"
#include "runner/loop_plan_mode/plan_mode.hpp"
#include "settings/config/repo_config.hpp"
#include "settings/settings/accessors.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd {

namespace fs = std::filesystem;
namespace rmo = block_bad_cmd_rm_override;
namespace notice = block_bad_cmd_hook_notice;
namespace rmr = block_bad_cmd_rm_redirect;

// Loads the merged config on the first call and returns the same object afterwards. config_ is
// filled with defaults before the load, so a load that gives nothing leaves the defaults in place
// and is not tried again for this event.
const config::RepoDorvConfig& ToolEvent::repo_config() const {
  if (!config_) {
    config_.emplace();
    if (auto cfg = config::load_merged_repo_config(call.cwd, &checkout_))
      *config_ = std::move(*cfg);
  }
  return *config_;
}

// Gives the bash reading of the command whatever the event's own dialect is. Text containing `pwd`
// in any letter case, which includes `$PWD` and `OLDPWD`, is the case where words may depend on
// the working directory, so it is analysed without one.
const shell_ast::ParsedShellCommand& ToolEvent::bash_commands() const {
  if (common::ascii::lower(call.command).find("pwd") != std::string::npos)
    return analysis(call.command, shell_ast::ShellDialect::Bash, std::nullopt);
  // The words do not depend on the working directory here, so the view that also serves the
  // settings guard's bash reading of another dialect is shared.
  return dialect == shell_ast::ShellDialect::Bash
             ? commands()
             : analysis(call.command, shell_ast::ShellDialect::Bash, call.cwd);
}

namespace {

constexpr std::string_view kAllowAll = "DORV_ALLOW_ALL_CMDS";
constexpr std::string_view kTooComplexRefusal =
    "Blocked: the command is too complex to check (the shell parser gave up on it), so it was "
    "refused rather than run unchecked. Split it into smaller commands, fix any syntax mistakes, "
    "or put long content in a file with a file tool.";

// ASCII only: any other byte, including each byte of a non-ASCII character, counts as a word
// boundary for has_escape_word.
bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Text and newline go out in a single write, and the length-based call keeps percent signs and
// zero bytes in the text as they are.
void eline(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The error_code overload keeps a deleted or unreadable working directory from throwing; the hook
// then goes on with `.`.
std::string current_dir_or_dot() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string(".") : p.string();
}

using grind_directives::is_grind_agent_type;

// Without a label the refusal is answered but not logged here. The grind-directive and rm-identity
// rows rely on this, since they write their own log line first.
void log_and_deny(std::optional<std::string_view> label, std::string_view message) {
  if (label) append_hook_log(fmt::format("{}: {}", *label, message));
  emit_deny_answer(message);
}

// The standard block: log line, deny answer, standard-error line, exit 2.
int standard_block(std::optional<std::string_view> label, std::string_view message,
                   std::string_view stderr_form) {
  log_and_deny(label, message);
  // The form is only known at run time, hence vformat. It must be a valid format string for one
  // argument, or fmt throws: "[dorv safe-rm] {}" with the message "no" prints "[dorv safe-rm] no".
  eline(fmt::vformat(stderr_form, fmt::make_format_args(message)));
  return 2;
}
// The same, with the refusal on standard error as a dorv message.
int message_block(std::string_view label, std::string_view message) {
  log_and_deny(label, message);
  common::log::plain("{}", message);
  return 2;
}

// The board stomp advisory for an edit in a worktree other agents occupy, asked of the board.
std::optional<std::string> stomp_note(const ToolEvent& d) {
  return block_bad_cmd_stomp::board_stomp_advisory(
      d.payload, d.call, [](const fs::path& state, const fs::path& cwd) {
        return board_hooks::query_board_agents_for_cwd(state, cwd);
      });
}

// Advisory context for a call the policy let through, when there is one.
void emit_stomp_advisory(const ToolEvent& d, std::string_view log_line = {}) {
  if (d.event != "PreToolUse") return;
  if (auto note = stomp_note(d)) {
    emit_answer(attach_hook_notices(advisory_answer(*note), d.event, d.call));
    if (!log_line.empty()) append_hook_log(std::string(log_line));
  }
}

int end_with_notices(const ToolEvent& d) {
  // The board's activity post and the agent's direct messages, after a completed tool call.
  board_hooks::handle_board_hook_event(d.event, d.in.text);
  // Hook notices come before board messages in the joined text. With neither there is no answer at
  // all, and the event ends with 0 in both cases.
  if (auto text = join_notes(notice::collect_hook_notices(d.call.session_id),
                             board_hooks::deliver_board_messages(d.event, d.call)))
    emit_answer(notice::add_additional_context(Json(), d.event, *text));
  return 0;
}

// The dispatcher's services for the clone and worktree placement guard.
block_bad_cmd_claude_worktrees::WorktreeGuardServices worktree_guard_services() {
  block_bad_cmd_claude_worktrees::WorktreeGuardServices s;
  s.check_override = [](std::string_view id) { return check_bad_cmd_override(id); };
  s.suggest_worktree = [](const shell_ast::ShellCommand& c, std::string_view cwd,
                          const fs::path& root, std::string_view repo) {
    return suggest_worktree_add(c, cwd, root, repo);
  };
  return s;
}

// The session's run facts when they load as an object.
std::optional<nlohmann::json> loaded_run_facts(const std::optional<std::string>& session_id) {
  // A failed load, absent facts and facts that are not an object all come back as nothing, so
  // callers cannot tell these cases apart.
  auto outcome = grind_facts::load_session_facts(session_id);
  auto* l = std::get_if<grind_facts::LoadedFacts>(&outcome);
  if (!l || !l->facts || !l->facts->is_object()) return std::nullopt;
  return std::move(*l->facts);
}

// The grind recorders of every tool event; they never end it.
void record_grind_events(const ToolEvent& d) {
  // Two independent recorders whose results are dropped, so a failed recording cannot change the
  // answer. The first runs after a Workflow call that is a graph call, when the resume check
  // reports nothing and a runtime version is known; it accepts missing facts as a null pointer.
  // The second needs the facts and is skipped without them.
  const HookToolCall& call = d.call;
  if (d.event == "PostToolUse" && call.tool_name == "Workflow") {
    auto facts = loaded_run_facts(call.session_id);
    const nlohmann::json* f = facts ? &*facts : nullptr;
    if (block_bad_cmd_grind_caps::is_graph_call(call, f) &&
        !block_bad_cmd_grind_caps::check_graph_resume(call, f))
      if (auto v = block_bad_cmd_grind_caps::session_runtime_version(call))
        (void)block_bad_cmd_grind_resume_origin::record_native_cache(call, d.payload, *v);
  }
  if (call.agent_type == std::optional<std::string>("grind-gate") && call.tool_name == "Bash")
    if (auto facts = loaded_run_facts(call.session_id))
      (void)block_bad_cmd_grind_gate_evidence::record_gate_outcome(d.event, call, d.payload,
                                                                   *facts);
}

// A refusal as a verdict, nothing for a guard that let the call through.
Verdict refused(const std::optional<std::string>& m, std::string_view label,
                std::string_view form = "{}") {
  return m ? Verdict::refuse(std::string(label), *m, form) : Verdict::allow();
}
// The message voice needs its label: tell_refusal dereferences it without a test, so a refusal in
// this voice must be built with one.
Verdict refused_message(const std::optional<std::string>& m, std::string_view label) {
  return m ? Verdict::refuse_message(std::string(label), *m) : Verdict::allow();
}

// The daemon's "worktrees" flag as the consent gate reads it.
worktrees::FlagGet consent_flags(const HookServices* services) {
  // Without services the getter is an empty function, which the consent check receives in place of
  // a flag store.
  if (!services) return {};
  return services->session_flags.get_flag;
}

using Rows = std::span<const GuardRow>;
using Out = ChainOutcome;
namespace rep = block_bad_cmd_repeat;

// The guard chain, in the order its rows run: a constant table, made at no cost at start-up.
Rows guard_rows() {
  // Each row gives a name, its escape word with log label, gap text and search place, whether it
  // runs for PreToolUse only, the rank of its notes and the check itself. The order is behaviour:
  // the first refusal ends the event, the removal rows rely on too-complex having run before them,
  // and checkout-claim reads the rewrite that rm-redirect may have left.
  static const GuardRow rows[] = {
      // No automatic plan mode while the session runs scheduled work: nobody would approve it.
      {"plan-mode",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         // The session flags are reached through the services, so without services this row lets
         // the call through.
         if (e.call.tool_name != "EnterPlanMode" || !e.services) return Verdict::allow();
         return refused_message(loop_plan_mode::enter_plan_mode_block_reason(
                                    e.session().value_or(""), e.services->session_flags),
                                "LOOP-PLAN-MODE-BLOCKED");
       }},
      {"repeat",
       {rep::kAllowRepeat, "REPEAT-GUARD", " "},
       true,
       3,
       [](const ToolEvent& e, const Out&) {
         // The result is a note, one of two blocks or neither. The blocks carry different labels,
         // so the log tells a repeated call from a poll. The note has rank 3 and is therefore
         // shown after the notes of the other rows, although this row runs early.
         auto r = rep::check_repeat(e.call.tool_name, e.input(), e.session(), e.user_settings);
         if (auto* note = std::get_if<rep::PollNote>(&r)) {
           append_hook_log("REPEAT-GUARD-POLL-NOTE");
           return Verdict::note(note->text);
         }
         if (auto* b = std::get_if<rep::RepeatBlock>(&r))
           return Verdict::refuse("REPEAT-GUARD-BLOCKED", b->text);
         if (auto* p = std::get_if<rep::PollBlock>(&r))
           return Verdict::refuse("POLL-GUARD-BLOCKED", p->text);
         return Verdict::allow();
       }},
      {"file-hop",
       {block_bad_cmd_hop::kAllowWord, "FILE-HOP-GUARD", "                  "},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         return refused(
             block_bad_cmd_hop::check_file_hop(e.call.tool_name, e.input(), e.session(), e.cwd()),
             "FILE-HOP-GUARD-BLOCKED");
       }},
      {"proc-scan",
       {block_bad_cmd_proc_scan::kAllowProcScan, "PROC-SCAN-GUARD", " "},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         return refused(
             block_bad_cmd_proc_scan::check_proc_scan(e.call.tool_name, e.input(), e.session()),
             "PROC-SCAN-GUARD-BLOCKED");
       }},
      {"git-state",
       {block_bad_cmd_gitstate::kAllowWord, "GIT-STATE-GUARD", " "},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         return refused(block_bad_cmd_gitstate::check_git_state(e.call.tool_name, e.input(),
                                                                e.session(), e.cwd()),
                        "GIT-STATE-GUARD-BLOCKED");
       }},
      {"read-hunt",
       {block_bad_cmd_hunt::kAllowReadHunt, "READ-HUNT-GUARD", " ", true},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         return refused(
             block_bad_cmd_hunt::check_read_hunt(e.call.tool_name, e.input(), e.session(), e.cwd()),
             "READ-HUNT-GUARD-BLOCKED");
       }},
      {"read-slice",
       {block_bad_cmd_slice::kAllowSliceBudget, "READ-SLICE-GUARD", " ", true},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         return refused(block_bad_cmd_slice::check_slice_budget(e.call.tool_name, e.input(),
                                                                e.session(), e.cwd()),
                        "READ-SLICE-GUARD-BLOCKED");
       }},
      {"reread",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         return refused(
             block_bad_cmd_reread::check_reread(e.call.tool_name, e.input(), e.session()),
             "REREAD-GUARD-BLOCKED");
       }},
      {"persisted-read",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         return refused(
             block_bad_cmd_reread::check_persisted_read(e.call.tool_name, e.input(), e.session()),
             "PERSISTED-READ-BLOCKED");
       }},
      {"image-view",
       {},
       true,
       1,
       [](const ToolEvent& e, const Out&) {
         namespace iv = block_bad_cmd_image_view;
         auto r = iv::check_image_view(e.call.tool_name, e.input(), e.session(), e.cwd());
         if (auto* note = std::get_if<iv::ImageAdvisory>(&r)) return Verdict::note(note->text);
         if (auto* refusal = std::get_if<iv::ImageRefusal>(&r))
           return Verdict::refuse("IMAGE-VIEW-BLOCKED", refusal->text);
         return Verdict::allow();
       }},
      {"pr-checks",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         if (!e.shell) return Verdict::allow();
         // The label is the code the guard returns rather than a fixed one for the row, so the log
         // names the particular check that refused.
         if (auto r = block_bad_cmd_pr_checks::check_pr_checks(e.call.command, e.cwd(), e.dialect,
                                                               &e.analyses))
           return Verdict::refuse(r->code, r->message);
         return Verdict::allow();
       }},
      {"ci-log",
       {},
       true,
       2,
       [](const ToolEvent& e, const Out&) {
         namespace cl = block_bad_cmd_cilog;
         auto r = cl::check_ci_log_fetch(e.call.tool_name, e.input(), e.session());
         if (auto* note = std::get_if<cl::Advise>(&r)) return Verdict::note(note->text);
         if (auto* refusal = std::get_if<cl::Refuse>(&r))
           return Verdict::refuse("CI-LOG-GUARD-BLOCKED", refusal->text);
         return Verdict::allow();
       }},
      {"verify-ratio",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         namespace vr = block_bad_cmd_verify_ratio;
         auto r = vr::check_verify_ratio(e.call, e.payload, e.dialect, e.user_settings);
         if (auto* note = std::get_if<vr::VerifyAdvice>(&r)) return Verdict::note(note->text);
         if (auto* refusal = std::get_if<vr::VerifyRefusal>(&r))
           return Verdict::refuse("VERIFY-RATIO-ESCALATED", refusal->text);
         return Verdict::allow();
       }},
      {"recursive-agent",
       {},
       false,
       0,
       [](const ToolEvent& e, const Out&) {
         return refused_message(check_recursive_agent_spawn(e.call.tool_name, e.call.agent_id,
                                                            recursive_agents_blocked()),
                                "RECURSIVE-AGENT-BLOCKED");
       }},
      {"loop-stop",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         // The provider named in this variable decides whether the guard applies at all:
         // route_is_non_claude answers false for an unset or unreadable value, and the stop is
         // then let through.
         auto route = common::env::get("DORV_ROUTE_CONTEXT");
         return refused_message(
             check_loop_first_round_stop(e.call.tool_name, e.call.tool_input,
                                         e.call.transcript_path, route_is_non_claude(route)),
             "LOOP-STOP-BLOCKED");
       }},
      {"grind-agent",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         // Only the exact value `1` lifts this guard, as compared in check_grind_role_spawn. A
         // value that is not valid UTF-8 is passed on as unset.
         std::optional<std::string> allow;
         if (auto v = common::env::get("DORV_ALLOW_GRIND_AGENTS"); v && common::utf8::valid(*v))
           allow = *v;
         return refused(check_grind_role_spawn(e.call.tool_name, e.call.tool_input, allow),
                        "GRIND-AGENT-BLOCKED", "[dorv grind caps] {}");
       }},
      {"claude-worktrees",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         return refused_message(block_bad_cmd_claude_worktrees::check_claude_worktrees(
                                    e.call.tool_name, e.input(), e.call.command, e.dialect, e.cwd(),
                                    worktree_guard_services(), &e.analyses),
                                "CLAUDE-WORKTREES-BLOCKED");
       }},
      {"worktree-consent",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         // This covers calls that ask for a worktree through the tool itself. A `git worktree add`
         // found in a shell command gets the same consent check in finish_tool_event.
         if (!worktrees::is_worktree_request(e.call.tool_name, e.input())) return Verdict::allow();
         return refused_message(
             worktrees::check_worktree_consent(e.session(), consent_flags(e.services)),
             "WORKTREE-CONSENT-BLOCKED");
       }},
      // A rule the user added to the running /grind session reaches each grind agent once, as
      // the reason of a refused call.
      {"grind-directive",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         auto m = grind_directives::pending_directive_message(e.call);
         if (!m) return Verdict::allow();
         // Writes an absent value as None and a present one as Some("..."), so a missing agent id
         // can be told from an empty one in the log.
         auto debug = [](const std::optional<std::string>& v) {
           return v ? "Some(" + common::debug_quoted(*v) + ")" : std::string("None");
         };
         append_hook_log(fmt::format("GRIND-DIRECTIVE-DELIVERED agent_id={} agent_type={}",
                                     debug(e.call.agent_id), debug(e.call.agent_type)));
         // No label is given, because the delivery has just been logged above and the directive's
         // text would otherwise be logged a second time as a block.
         return Verdict::refuse(std::nullopt, *m);
       }},
      {"grind-caps",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         return refused(block_bad_cmd_grind_caps::check_grind_caps(e.call), "GRIND-CAPS-BLOCKED",
                        "[dorv grind caps] {}");
       }},
      {"empty-command",
       {},
       false,
       0,
       [](const ToolEvent& e, const Out&) {
         // Concerns shell tools whose command is blank. check_empty_command_payload emits its own
         // answer, so the verdict is answered(2) and nothing more is told. It refuses when the
         // gate is armed or the raw payload names a removal program; otherwise the blank command
         // goes on.
         if (!e.shell || !common::utf8::trim_white_space(e.call.command).empty())
           return Verdict::allow();
         return check_empty_command_payload(e.event, e.gate, e.in.text,
                                            extract_failure_reason(e.in.incomplete_reason))
                    ? Verdict::answered(2)
                    : Verdict::allow();
       }},
      {"command-gate",
       {},
       false,
       0,
       [](const ToolEvent& e, const Out&) {
         // With the gate armed, a tool that is not a shell is checked too if its call carries
         // command text. A blank shell command does not get this far, since the empty-command row
         // answers it while the gate is armed.
         if (!e.gate || (!e.shell && common::utf8::trim_white_space(e.call.command).empty()))
           return Verdict::allow();
         auto m = check_command_gate(e.call.command, command_gate_prefix());
         return m ? Verdict::gate_refusal(*m) : Verdict::allow();
       }},
      // A command the shell parser gave up on was never looked at: every guard after this one
      // would see nothing in it, so it is refused rather than let through unchecked.
      {"too-complex",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         if (!e.shell) return Verdict::allow();
         // Both readings must have succeeded: the one in the event's own dialect, and the bash one
         // that the removal rows below work from. For a bash command these are usually the same
         // analysis.
         if (!e.commands().parser_gave_up && !e.bash_commands().parser_gave_up)
           return Verdict::allow();
         return Verdict::refuse("TOO-COMPLEX-BLOCKED", std::string(kTooComplexRefusal));
       }},
      // A deletion that also changes what safe-rm relies on (PATH, its roots, the session) could
      // send the rewritten command somewhere else: refused in every shell dialect.
      {"rm-env",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         if (!e.shell) return Verdict::allow();
         // Read as bash whatever the dialect: the deletion must not reach safe-rm in any shell.
         return refused(rmr::check_removal_env(e.call.command, &e.bash_commands()),
                        "RM-ENV-BLOCKED", "[dorv safe-rm] {}");
       }},
      {"rm-redirect",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         if (!e.shell || e.dialect != shell_ast::ShellDialect::Bash) return Verdict::allow();
         // A rewrite does not end the chain. It is kept in the outcome, so checkout-claim and
         // finish_tool_event work with the new text. The rm-env row must stay ahead of this one,
         // so that a deletion which changes what safe-rm relies on is refused before it can be
         // rewritten.
         auto r = rmr::redirect_removal(e.call.command, &e.bash_commands());
         if (!r) return Verdict::allow();
         if (auto* text = std::get_if<rmr::RemovalRewriteText>(&*r))
           return Verdict::rewrite(text->command);
         return Verdict::refuse(std::nullopt, std::get<rmr::RemovalRefusal>(*r).message,
                                "[dorv safe-rm] {}");
       }},
      // In a session whose shells delete through dorv's rm shim, a deletion is refused once the
      // `rm` on PATH is no longer that shim.
      {"rm-identity",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out&) {
         if (!e.shell) return Verdict::allow();
         // An unset PATH is passed as nothing rather than as an empty string. The named variable
         // also has to outlive the call, because the check receives only a view into it.
         const auto path = common::env::get("PATH");
         auto reason = rm_identity::check_rm_shim_environment(
             e.call.command, e.bash_commands(),
             path ? std::optional<std::string_view>(*path) : std::nullopt);
         if (!reason) return Verdict::allow();
         append_hook_log(format_rm_identity_block_line(e.call.tool_name, *reason));
         return Verdict::refuse(std::nullopt, std::move(*reason), "[dorv rm shim] {}");
       }},
      // The repository config is read here, so that its warnings come after the refusals above.
      {"repo-config",
       {},
       false,
       0,
       [](const ToolEvent& e, const Out&) {
         (void)e.repo_config();
         // The result is dropped on purpose: the call fills the cache that finish_tool_event
         // reads. The row runs for every event that gets this far in the chain, and it never
         // refuses.
         return Verdict::allow();
       }},
      {"checkout-claim",
       {},
       true,
       0,
       [](const ToolEvent& e, const Out& so_far) {
         if (common::env::is_one("DORV_CHECKOUT_CLAIM_OVERRIDE")) return Verdict::allow();
         // The rewritten command is the one that would run, so it is judged instead of the
         // original when rm-redirect has produced one.
         const std::string& cmd = so_far.rewrite ? *so_far.rewrite : e.call.command;
         // Gives either the directories the command would change or a refusal text when they
         // cannot be named. The directories are then asked about in order, and the first claim
         // found refuses the call.
         auto targets = checkout_targets(cmd, e.dialect, e.cwd(), &e.analyses);
         if (auto* refusal = std::get_if<std::string>(&targets))
           return Verdict::refuse(std::nullopt, *refusal, "[dorv checkout claim] {}");
         for (const auto& dir : std::get<std::vector<fs::path>>(targets))
           if (auto m = check_checkout_claim(e.call, dir))
             return Verdict::refuse(std::nullopt, *m, "[dorv checkout claim] {}");
         return Verdict::allow();
       }},
  };
  return rows;
}

// The row's escape word is in the command; the bypass is logged.
bool row_escaped(const GuardRow& row, const ToolEvent& e) {
  // A row without an escape word cannot be bypassed from the command text, which holds for reread,
  // rm-env and the other rows written with `{}`.
  if (row.allow.word.empty()) return false;
  // Rows with in_input set, read-hunt and read-slice, look at the `command` string taken directly
  // from the tool input; the other rows look at the command text of the parsed call.
  const std::string& text = row.allow.in_input ? e.input_command : e.call.command;
  if (!block_bad_cmd_state_files::has_standalone_word(text, row.allow.word)) return false;
  // The gap stands between "bypassed" and "for". With a single space, the repeat row logs
  // "REPEAT-GUARD-OVERRIDE: <word> in command: repeat guard bypassed for tool_name=" followed by
  // the quoted tool name.
  append_hook_log(fmt::format("{}-OVERRIDE: {} in command: {} guard bypassed{}for tool_name={}",
                              row.allow.label, row.allow.word, row.name, row.allow.gap,
                              common::debug_quoted(e.call.tool_name)));
  return true;
}

// The refusal a row gave, told to the agent, the log and standard error.
int tell_refusal(const Verdict& v) {
  switch (v.voice) {
    case Verdict::Voice::gate:
      emit_gate_block(v.text);
      return 2;
    case Verdict::Voice::message:
      // The label is dereferenced unchecked; refused_message supplies one for every refusal it
      // builds.
      return message_block(*v.label, v.text);
    case Verdict::Voice::line:
      break;
  }
  std::optional<std::string_view> label;
  if (v.label) label = *v.label;
  return standard_block(label, v.text, v.form);
}

// The guard chain of a tool event; nothing when the event goes on to the command rules.
std::optional<int> run_guard_chain(const ToolEvent& e, ChainOutcome& out) {
  // Rows run in table order. A note or rewrite is stored in the outcome and the chain goes on; a
  // refusal is told and gives 2; an answered verdict has already written its answer and gives its
  // own code.
  for (const GuardRow& row : guard_rows()) {
    // Rows without pre_only also run for other events that reach the chain. PostToolUse and
    // PostToolUseFailure are not among them, as tool_event returns for both before the chain
    // starts.
    if (row.pre_only && !e.pre) continue;
    // Tested after pre_only, so that a bypass is logged only for a row that would otherwise have
    // run on this event.
    if (row_escaped(row, e)) continue;
    Verdict v = row.check(e, out);
    switch (v.kind) {
      case Verdict::Kind::allow:
        break;
      case Verdict::Kind::note:
        out.notes.emplace_back(row.note_rank, std::move(v.text));
        break;
      case Verdict::Kind::rewrite:
        // A second rewrite would replace the first without notice. Only rm-redirect produces one,
        // so a new rewriting row would have to read and extend the stored text.
        out.rewrite = std::move(v.text);
        break;
      case Verdict::Kind::refuse:
        return tell_refusal(v);
      case Verdict::Kind::answered:
        return v.code;
    }
  }
  return std::nullopt;
}

// The command rules and the final answer of a tool event that passed the chain.
int finish_tool_event(const ToolEvent& d, const ChainOutcome& chain) {
  const HookToolCall& call = d.call;
  const bool pre = d.pre;
  const config::RepoDorvConfig& cfg = d.repo_config();
  // The rules and the clone or worktree test judge the text that would run, which is the chain's
  // rewrite if there is one. The cd guard, the gh route and the safe-rm test further down take the
  // original call instead.
  const std::string& command = chain.rewrite ? *chain.rewrite : call.command;
  std::optional<std::string> refusal;
  std::optional<BadCommandMatch> matched;
  std::optional<std::string> rules_rewrite;

  if (pre && is_shell_tool_name(call.tool_name) && !command.empty()) {
    BadCommandContext ctx;
    ctx.cwd = call.cwd;
    ctx.uv_hybrid_allow_all = common::env::is_one("DORV_UV_RUST_ALLOW_ALL");
    ctx.bad_commands = cfg.bad_commands;
    ctx.bad_pipelines = cfg.bad_pipelines;
    ctx.dialect = d.dialect;
    ctx.analyses = &d.analyses;
    // The two roots are looked up only for commands whose text mentions a clone or worktree; for
    // other commands both stay unset in the context.
    if (mentions_clone_or_worktree(command)) {
      if (auto root = worktrees::managed_worktrees_root()) ctx.worktrees_root = root->string();
      if (auto repo = repository_root_of(fs::path(call.cwd))) ctx.repo_root = repo->string();
    }
    ctx.pr_wait_fail_fast = [] {
      auto pr_wait = settings::git_pr_wait_fail_fast();
      return pr_wait ? *pr_wait : true;
    };
    ctx.rust_routing = cfg.use_wendl;
    BadCommandVerdict v = evaluate_bad_commands(command, ctx);
    // The verdict's log and standard-error lines are written whether or not it blocks, so they
    // also appear for a call that goes on.
    for (const auto& l : v.log_lines) append_hook_log(l);
    for (const auto& l : v.stderr_lines) eline(l);
    refusal = std::move(v.block_message);
    matched = std::move(v.matched_rule);
    rules_rewrite = std::move(v.rewritten_command);
    const bool adds_worktree =
        std::any_of(v.checkout_creations.begin(), v.checkout_creations.end(),
                    [](const CheckoutCreation& c) { return c.kind == "git-worktree-add"; });
    // Consent is asked only when no rule has refused, so the rule's own message is kept. A refusal
    // from here goes through the same block below as a rule's.
    if (!refusal && adds_worktree)
      refusal = worktrees::check_worktree_consent(call.session_id, consent_flags(d.services));
  }

  if (refusal) {
    std::string shown = *refusal;
    if (matched) shown += describe_rule_match(*matched);
    const std::string line = fmt::format("[block-bad-cmd hook] refusing to run {}: {}",
                                         common::debug_quoted(call.tool_name), shown);
    append_hook_log("BLOCKED: " + line);
    // A denial record is written only when a rule match was reported. The source is left unset
    // when neither a path nor a layer is known, even if an index is.
    if (matched) {
      block_bad_cmd_denial::DeniedRule rule;
      rule.id = matched->rule_name;
      rule.match = matched->match;
      rule.regex = matched->regex;
      if (matched->origin_path || matched->origin_layer)
        rule.source = block_bad_cmd_denial::RuleSource{matched->origin_path, matched->origin_index,
                                                       matched->origin_layer};
      rule.matched_token = matched->command;
      rule.normalized_program = matched->normalized;
      block_bad_cmd_denial::log_bad_cmd_denial(rule, call);
    }
    emit_deny_answer(shown);
    eline(line);
    return 2;
  }

  // The cd guard: a refusal, or a rewrite into a subshell answered as a substitution.
  std::optional<block_bad_cmd_cd::CdRewrite> substitution;
  // Tells the two origins of `substitution` apart: if the rewrite cannot be answered, a routed gh
  // call needs a different refusal text from a cd.
  bool gh_substitution = false;
  if (pre && is_shell_tool_name(call.tool_name)) {
    block_bad_cmd_cd::CdCheckContext cd;
    cd.block_cd = cfg.block_cd;
    // The lambda holds references to the config, which is safe to use here because the guard is
    // called within this block while the event still owns that config.
    cd.registered_roots = [&](const fs::path& repo) {
      std::vector<fs::path> out;
      for (auto& r :
           registered_roots(repo, cfg.hook_root_children, common::env::get("DORV_HOOK_ROOTS")))
        out.emplace_back(std::move(r));
      return out;
    };
    cd.override_reason = [](std::string_view id) { return check_bad_cmd_override(id); };
    cd.analyses = &d.analyses;
    // A cd rewrite is offered only when no other rewrite exists, since two cannot be merged, when
    // the caller is not the grind-gate agent, whose command is replaced below, and when
    // CLAUDE_PROJECT_DIR is set.
    cd.rewrite_allowed = !chain.rewrite && !rules_rewrite &&
                         call.agent_type != std::optional<std::string>("grind-gate") &&
                         !project_dir_unset();
    auto verdict = block_bad_cmd_cd::check_cd(call, d.dialect, cd);
    if (auto* refusal = std::get_if<block_bad_cmd_cd::CdRefusal>(&verdict)) {
      const std::string line = fmt::format("[block-bad-cmd hook] refusing to run {}: {}",
                                           common::debug_quoted(call.tool_name), refusal->text);
      append_hook_log("BLOCKED: " + line);
      emit_deny_answer(refusal->text);
      eline(line);
      return 2;
    }
    if (auto* rw = std::get_if<block_bad_cmd_cd::CdRewrite>(&verdict)) substitution = *rw;
    // The gh route is tried only when the cd guard produced no rewrite, because one call can carry
    // only one substitution. It is bound by the same rewrite_allowed conditions.
    if (!substitution && cd.rewrite_allowed && cfg.gh_backend_qvd)
      if (auto routed = block_bad_cmd_gh_route::route_real_gh_through_shim(
              call.command, d.dialect,
              d.dialect == shell_ast::ShellDialect::Bash ? &d.bash_commands() : nullptr)) {
        substitution = block_bad_cmd_cd::CdRewrite{
            *routed,
            "[dorv] ran `gh` (routed through qvd, gh.backend) instead of the real gh "
            "binary"};
        gh_substitution = true;
        append_hook_log("gh_route_substituted backend=qvd");
      }
  }

  // Project hooks come after the built-in refusals, so they do not see a call already refused, and
  // before the rewrite and allow answers, so that they can still stop the call. They are given the
  // call as it was sent, not a rewritten command.
  if (should_run_project_hooks(d.event_given) &&
      report_project_hook_refusal(d.event, call, d.in.text, &cfg, &d.cwd_checkout()))
    return 2;

  // The grind gate's own agent runs only the check it was bound to, wrapped so that the hooks
  // see its exit status.
  if (pre && call.agent_type == std::optional<std::string>("grind-gate") &&
      call.tool_name == "Bash") {
    // The bound check has to become the whole command, so a pending rewrite is refused rather than
    // combined with it.
    if (chain.rewrite || rules_rewrite) {
      emit_gate_block("gate check conflicts with another rewrite");
      return 2;
    }
    // Each missing piece refuses the call instead of running it unwrapped: the run facts, a
    // pending check that matches this call, and an object-shaped input to write the command into.
    auto facts = loaded_run_facts(call.session_id);
    if (!facts) {
      emit_gate_block("missing valid run facts");
      return 2;
    }
    auto wrapped = block_bad_cmd_grind_gate_evidence::find_pending_gate_execution(call, *facts);
    if (!wrapped) {
      emit_gate_block(wrapped.error().message());
      return 2;
    }
    if (!call.tool_input || !call.tool_input->is_object()) {
      emit_gate_block("gate check requires object-shaped tool_input");
      return 2;
    }
    // Works on a copy of the input, so that the other fields reach the tool unchanged and only
    // `command` is replaced.
    Json input = *call.tool_input;
    input["command"] = *wrapped;
    emit_answer(attach_hook_notices(allow_rewrite_answer(std::move(input)), d.event, call));
    return 0;
  }

  // rewrite_command_answer gives nothing when the input has no command field or the payload has no
  // string permission_mode. The call is then refused with advice, since going on would run the
  // original command that the guard wanted changed.
  if (substitution) {
    if (auto a = rewrite_command_answer(call, substitution->command, substitution->notice, d.event,
                                        d.payload)) {
      emit_answer(std::move(*a));
      return 0;
    }
    // A routed gh that cannot be answered as a rewrite must not run the real gh unrouted.
    const std::string reason =
        gh_substitution
            ? std::string(
                  "Blocked a call of the real gh binary: run it as plain `gh` so it goes "
                  "through qvd (gh.backend).")
            : block_bad_cmd_cd::append_advisory_once_in_state_dir(
                  "Blocked a `cd` that would move the session cwd; run it as `(cd DIR && CMD)`.",
                  call.session_id);
    emit_deny_answer(reason);
    eline(fmt::format("[block-bad-cmd hook] refusing to run {}: {}",
                      common::debug_quoted(call.tool_name), reason));
    return 2;
  }

  // With both rewrites present neither is preferred and the call is refused, so the selection
  // below has exactly one to use.
  if (chain.rewrite && rules_rewrite) {
    emit_gate_block("the deletion rewrite conflicts with another command rewrite");
    return 2;
  }
  if (rules_rewrite || chain.rewrite) {
    const std::string& next = rules_rewrite ? *rules_rewrite : *chain.rewrite;
    if (!call.tool_input) {
      emit_gate_block("cannot rewrite a payload without tool_input");
      return 2;
    }
    Json input = *call.tool_input;
    // The field is a pointer into the local copy. It must be written before `input` is moved into
    // the answer, and it is null when the tool's input has no usable command string.
    Json* field = tool_input_command_field(call.tool_name, input);
    if (!field) {
      emit_gate_block("cannot rewrite a payload without a string command, script or cmd");
      return 2;
    }
    *field = next;
    // A chain rewrite is allowed outright, and a rules rewrite only if every top-level statement
    // is a removal. `rm a; rm b` is allowed, while `rm a; make` becomes a question to the user,
    // because allowing the rewrite would also approve `make`.
    if (!rules_rewrite || is_removal_only_command(next, d.dialect)) {
      emit_answer(attach_hook_notices(allow_rewrite_answer(std::move(input)), d.event, call));
    } else {
      append_hook_log(
          "rm_variable_resolution=rewrite_scoped_to_ask (compound has unvetted statements)");
      emit_answer(attach_hook_notices(ask_rewrite_answer(std::move(input)), d.event, call));
    }
    return 0;
  }

  // Every branch with a rewrite has returned by now, so the original command tested here is the
  // one that will run.
  if (d.pre && d.shell && d.dialect == shell_ast::ShellDialect::Bash &&
      block_bad_cmd_rm_override::is_safe_rm_only_command(call.command, &d.bash_commands())) {
    append_hook_log("allowed: safe-rm only");
    emit_answer(attach_hook_notices(
        allow_with_reason_answer("safe-rm: trash by default, limited to this profile's roots"),
        d.event, call));
    return 0;
  }
  // The rows' notes in their ranks, then the board's stomp advisory.
  auto ranked = chain.notes;
  // Lower ranks come first, and the stable sort keeps chain order within a rank. A repeat note (3)
  // is collected before an image-view note (1) but shown after it. A copy is sorted because the
  // chain outcome is const.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::optional<std::string> notes;
  for (auto& n : ranked) notes = join_notes(notes, std::move(n.second));
  // The board is asked only before a tool runs, and its advisory goes last, after the sorted
  // notes.
  notes = join_notes(notes, pre ? stomp_note(d) : std::nullopt);
  if (notes) {
    append_hook_log("allowed with an advisory note");
    emit_answer(attach_hook_notices(advisory_answer(*notes), d.event, call));
    return 0;
  }
  // No note was left, but pending hook notices still need delivering; the return value tells
  // whether there were any and picks the log text.
  append_hook_log(emit_passthrough_answer(d.event, call)
                      ? "allowed with project-hook failure notice"
                      : "allowed");
  return 0;
}

// Plan-mode observation and consent recording come before the early returns, so they also happen
// when project hooks are left to another dispatcher call. A payload that is too deep, does not
// parse or has no recognisable shape ends with 0; only a project hook's refusal gives 2.
int prompt_event(std::string_view event, bool event_given, std::optional<HookStdin> pre,
                 const HookServices& services) {
  HookStdin in = pre ? std::move(*pre) : read_hook_stdin();
  if (json_nests_deeper_than(in.text, kMaxPayloadDepth)) {
    append_hook_log("unreadable_payload too_deep");
    return 0;
  }
  // Parsing without exceptions marks bad input as discarded, which each later step tests before it
  // uses the payload.
  Json payload = in.payload ? std::move(*in.payload) : Json::parse(in.text, nullptr, false);
  if (!payload.is_discarded())
    loop_plan_mode::observe_hook_event(event, payload, services.session_flags);
  if (event == "UserPromptSubmit" && !payload.is_discarded())
    worktrees::record_consent(in.text, services.session_flags.set_flag);
  // The same condition as a false should_run_project_hooks: no event was named and
  // DORV_HOOK_DISPATCH is set. Project hooks, the board post and the notices are then skipped.
  if (!event_given && common::env::get("DORV_HOOK_DISPATCH")) return 0;
  if (payload.is_discarded()) return 0;
  auto call = read_hook_tool_call(payload, [] { return current_dir_or_dot(); });
  if (!call) return 0;
  if (report_project_hook_refusal(event, *call, in.text)) return 2;
  board_hooks::handle_board_hook_event(event, in.text);
  emit_passthrough_answer(event, *call);
  return 0;
}

// The directory has already changed when this event arrives, so the function only records, warns
// and reports. Each path returns 0, even when a project hook refuses.
int cwd_changed_event(std::optional<HookStdin> pre) {
  HookStdin in = pre ? std::move(*pre) : read_hook_stdin();
  for (const auto& d : in.diagnostics) append_hook_log(d);
  if (json_nests_deeper_than(in.text, kMaxPayloadDepth)) {
    append_hook_log("unreadable_payload too_deep");
    return 0;
  }
  // The project whose roots the session is pinned to; unsafe mode checks no drift.
  std::optional<fs::path> project;
  // DORV_ALLOW_ALL_CMDS=1 takes precedence over unsafe mode, so with both set the drift check
  // still runs.
  const bool unsafe =
      !common::env::is_one("DORV_ALLOW_ALL_CMDS") && common::env::is_one("DORV_UNSAFE_MODE");
  if (!unsafe) {
    std::error_code ec;
    // The declared project directory counts only if it exists as a directory. Otherwise the git
    // checkout around the process's own directory is used, and outside any checkout there is no
    // project and no drift check.
    if (auto d = common::env::get("CLAUDE_PROJECT_DIR"); d && fs::is_directory(*d, ec))
      project = fs::path(*d);
    else
      project = block_bad_cmd_cd::find_enclosing_git_dir(current_dir_or_dot());
  }
  const std::string_view trimmed = common::utf8::trim_white_space(in.text);
  Json payload;
  try {
    // Blank input is read as an empty object, so the event still goes on and falls back to the
    // process's directory. The exception text is wanted for the log, hence the throwing form of
    // parse.
    payload = Json::parse(trimmed.empty() ? std::string_view("{}") : std::string_view(in.text));
  } catch (const Json::exception& e) {  // a number out of range is not a parse_error
    append_hook_log(std::string("cwd_changed_json_decode_error: ") + e.what());
    append_hook_log("allowed");
    return 0;
  }
  std::string cwd;
  // The first key present decides, whatever its value: with a blank `new_cwd` and a `cwd` of "/a",
  // the loop stops at `new_cwd` and the process's directory is used below.
  for (const char* key : {"new_cwd", "cwd"}) {
    if (!payload.is_object()) break;
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    if (it->is_string() &&
        !common::utf8::trim_white_space(it->get_ref<const std::string&>()).empty())
      cwd = it->get<std::string>();
    break;
  }
  if (cwd.empty()) cwd = current_dir_or_dot();
  append_hook_log("cwd_changed_event cwd=" + common::debug_quoted(cwd));
  board_hooks::register_on_board(payload, cwd);
  if (project) {
    config::RepoDorvConfig cfg;
    if (auto c = config::load_merged_repo_config(*project)) cfg = std::move(*c);
    std::vector<fs::path> roots;
    for (const auto& r :
         build_hook_roots(*project, cfg.hook_root_children, common::env::get("DORV_HOOK_ROOTS")))
      roots.emplace_back(r.path);
    const auto scan = block_bad_cmd_cd::find_cwd_sensitive_hooks(*project, main::home_dir());
    const bool checkout = block_bad_cmd_cd::find_enclosing_git_dir(*project).has_value();
    using block_bad_cmd_cd::PinMode;
    // Outside a git checkout the pin stays Off. On pins to the root. Auto pins only when hooks
    // were found: to the root if one of them depends on the working directory, otherwise anywhere
    // inside the registered roots.
    PinMode policy = PinMode::Off;
    if (cfg.block_cd == settings::BlockCdSetting::On && checkout) policy = PinMode::AtRoot;
    if (cfg.block_cd == settings::BlockCdSetting::Auto && checkout &&
        (scan.any_hooks || scan.has_dorv_hooks))
      policy = scan.cwd_sensitive.empty() ? PinMode::InsideRoots : PinMode::AtRoot;
    append_hook_log(
        fmt::format("cwd_changed_drift_check policy={}", block_bad_cmd_cd::pin_mode_name(policy)));
    if (auto warning = block_bad_cmd_cd::describe_cwd_change(cwd, policy, roots)) {
      common::log::plain("{}", *warning);
      append_hook_log("cwd_changed_drift_warning_emitted");
    }
  }
  if (auto call = read_hook_tool_call(payload, cwd)) {
    if (auto block = dispatch_project_hooks("CwdChanged", *call, in.text)) {
      for (const auto& l : block->log_lines) append_hook_log(l);
      append_hook_log("cwd_changed_denial_not_enforceable: " + block->reason);
      common::log::plain(
          "a declared CwdChanged hook refused this move ({}) \u2014 but the cwd has already "
          "changed and CwdChanged refusals cannot be enforced, so nothing was blocked.",
          block->reason);
    }
  }
  append_hook_log("allowed");
  return 0;
}

// A payload nested past the budget is never parsed into a record (the copies recurse), and one
// the hook could not read whole cannot be shown harmless (nothing after the cut was seen): a tool
// call is refused, wherever its command lies. Nothing when the payload can be read.
std::optional<int> refuse_unreadable_payload(const ToolEvent& d, bool bypassed) {
  // Only a read stopped at the byte limit counts as cut here. Other reasons for an incomplete read
  // go on and appear in the later decode or shape failure messages. When a payload is both cut and
  // too deep, the depth message is used.
  const bool cut = d.in.incomplete_reason == std::optional<std::string_view>("max_bytes");
  const bool deep = json_nests_deeper_than(d.in.text, kMaxPayloadDepth);
  if (!cut && !deep) return std::nullopt;
  const std::string m =
      deep ? fmt::format(
                 "Blocked: the tool-call payload nests deeper than {} levels, so the hook could "
                 "not check it. Send the call with a flatter tool input.",
                 kMaxPayloadDepth)
           : fmt::format(
                 "Blocked: the tool-call payload is larger than the {} bytes the hook reads, so "
                 "the command could not be checked whole. Put long content in a file with a file "
                 "tool and run a short command that uses it.",
                 kHookStdinMaxBytes);
  append_hook_log(fmt::format("unreadable_payload {}", deep ? "too_deep" : "too_large"));
  // Under a bypass, or for an event other than PreToolUse, there is no refusal. A too-deep payload
  // ends the event with 0, while a cut one gives nothing and tool_event carries on with it.
  if (bypassed || d.event != "PreToolUse") {
    if (deep) return 0;  // nothing may copy it; a larger one is read as before
    return std::nullopt;
  }
  append_hook_log("BLOCKED: " + m);
  emit_deny_answer(m);
  eline("[block-bad-cmd hook] refusing an unverifiable payload: " + m);
  return 2;
}

// "tool_name=<quoted> cwd=<quoted> command=<quoted>", the log line of every tool event.
std::string call_line(const HookToolCall& c) {
  std::string line = "tool_name=" + common::debug_quoted(c.tool_name);
  line += " cwd=";
  line += common::debug_quoted(c.cwd);
  line += " command=";
  line += common::debug_quoted(c.command);
  return line;
}

// Works in stages: payload limits, decoding, observers and recorders, completed-tool events, the
// settings-write guard, the bypasses, then the chain and the rules. Moving a stage changes which
// calls it sees, since many stages end the event.
int tool_event(std::string_view event, bool event_given, std::optional<HookStdin> pre,
               const HookServices& services) {
  ToolEvent d;
  d.services = &services;
  d.event = event;
  d.event_given = event_given;
  d.pre = event == "PreToolUse";
  const bool allow_all = common::env::is_one("DORV_ALLOW_ALL_CMDS");
  // Allow-all wins when both variables are set, so the unsafe branch below is not taken in that
  // case.
  const bool unsafe = !allow_all && common::env::is_one("DORV_UNSAFE_MODE");
  // The armed state already includes the event and both environment bypasses, so later code can
  // test d.gate alone.
  d.gate = !allow_all && !unsafe && event == "PreToolUse" && command_gate_armed();
  d.in = pre ? std::move(*pre) : read_hook_stdin();
  if (auto code = refuse_unreadable_payload(d, allow_all || unsafe)) {
    // This exit skips the normal place where read diagnostics are logged, so they are logged here
    // before returning.
    for (const auto& diag : d.in.diagnostics) append_hook_log(diag);
    return *code;
  }
  // The payload is read once here; every later step takes the record.
  const bool blank = common::utf8::trim_white_space(d.in.text).empty();
  std::optional<std::string> decode_error;
  // A record the caller already parsed is moved over and reset, leaving d.payload as the one copy.
  // The raw text stays in d.in, because project hooks, the byte count and the failure checks still
  // need it.
  if (d.in.payload && !blank) {
    d.payload = std::move(*d.in.payload);
    d.in.payload.reset();
  } else {
    try {
      d.payload = Json::parse(blank ? std::string_view("{}") : std::string_view(d.in.text));
    } catch (const Json::exception& e) {  // a number out of range is not a parse_error
      decode_error = e.what();
    }
  }
  // False for blank input as well, so the repetition guard and the plan-mode observer are not
  // shown the empty object that stands in for it.
  const bool read = !blank && !decode_error;
  // The Stop-hook repetition guard answers on its own, outside any answer capture.
  if (read)
    if (auto line = stop_repeat::check_stop_repeat(event, d.payload)) {
      *line += '\n';
      std::fwrite(line->data(), 1, line->size(), stdout);
      std::fflush(stdout);
    }
  for (const auto& diag : d.in.diagnostics) append_hook_log(diag);
  append_hook_log("raw_stdin_bytes=" + std::to_string(d.in.text.size()));
  if (read) loop_plan_mode::observe_hook_event(event, d.payload, services.session_flags);

  // Blank input would otherwise continue as an empty object. With the gate armed there is nothing
  // to verify, so it is refused here.
  if (d.gate && blank) {
    emit_gate_block(
        "the hook received an empty tool-call payload, so the command could not be verified. "
        "Retry it.");
    return 2;
  }
  if (decode_error) {
    append_hook_log("json_decode_error: " + *decode_error);
    const std::string what =
        describe_hook_failure("decode the tool-call payload", d.in.incomplete_reason);
    // An undecodable payload is refused only if the gate is armed or its raw text names a removal
    // program; otherwise the event ends with 0, as there is no call to check.
    return check_empty_command_payload(event, d.gate, d.in.text, what) ? 2 : 0;
  }
  auto call = read_hook_tool_call(d.payload, [] { return current_dir_or_dot(); });
  if (!call) {
    append_hook_log("unsupported_payload_shape");
    const std::string what =
        describe_hook_failure("recognize the tool-call payload shape", d.in.incomplete_reason);
    return check_empty_command_payload(event, d.gate, d.in.text, what) ? 2 : 0;
  }
  d.call = std::move(*call);
  // The dialect, the shell flag and the input command are derived from the call once, and must be
  // set before the recorders and the chain read them.
  d.dialect = payload_shell_dialect(d.call);
  d.shell = is_shell_tool_name(d.call.tool_name);
  // Stays empty when the input is not an object or its `command` is not a string; an escape word
  // looked up there is then not found.
  if (const Json* input = d.input();
      input && input->is_object() && input->contains("command") && (*input)["command"].is_string())
    d.input_command = (*input)["command"].get<std::string>();
  const HookToolCall& c = d.call;
  // Grind agents cannot use the marker inside a command to skip the checks, neither after a
  // completed tool nor below. The environment variable still applies to them.
  const bool grind_caller = c.agent_type && is_grind_agent_type(*c.agent_type);

  record_grind_events(d);
  // The tool has already run, so the chain and the command rules are passed over. Project hooks
  // may still return 2, unless allow-all or the marker skips them.
  if (event == "PostToolUse" || event == "PostToolUseFailure") {
    block_bad_cmd_verify_ratio::record_tool_run(d.payload, c.session_id);
    append_hook_log(std::string("event=").append(event).append(" ").append(call_line(c)));
    if (allow_all || (has_allow_all_marker(c.command) && !grind_caller)) return end_with_notices(d);
    if (should_run_project_hooks(event_given) && report_project_hook_refusal(event, c, d.in.text))
      return 2;
    return end_with_notices(d);
  }

  append_hook_log(call_line(c));

  // Placed ahead of the bypass exits below, so that switching off the command policy does not also
  // permit a write to the settings this guard protects.
  if (event == "PreToolUse")
    if (auto m = block_bad_cmd_rm_override::check_settings_write(c, d.dialect, &d.analyses))
      return standard_block("RM-OVERRIDE-BLOCKED", *m, "[dorv safe-rm] {}");
  // Unlike unsafe mode below, allow-all also leaves out the project hooks; what remains is the
  // board's stomp advisory.
  if (allow_all) {
    append_hook_log(
        fmt::format("{}=1: command policy bypassed, settings authority retained", kAllowAll));
    emit_stomp_advisory(d);
    return 0;
  }
  if (unsafe) {
    if (should_run_project_hooks(event_given) && report_project_hook_refusal(event, c, d.in.text))
      return 2;
    if (event == "PreToolUse")
      if (auto note = stomp_note(d)) {
        // This answer already carries the hook notices, so the branch returns before
        // emit_passthrough_answer, which would emit a second answer with them.
        emit_answer(attach_hook_notices(advisory_answer(*note), event, c));
        append_hook_log("unsafe mode: dorv command policy bypassed (stomp advisory emitted)");
        return 0;
      }
    if (should_run_project_hooks(event_given)) emit_passthrough_answer(event, c);
    append_hook_log("unsafe mode: dorv command policy bypassed");
    return 0;
  }
  // The marker in the command text has the effect of the environment variable for this single
  // call: the guard chain, the command rules and the project hooks are all skipped.
  if (has_allow_all_marker(c.command) && !grind_caller) {
    append_hook_log(fmt::format("{}=1 in command: all command checks bypassed", kAllowAll));
    emit_stomp_advisory(d);
    return 0;
  }
  ChainOutcome chain;
  if (auto code = run_guard_chain(d, chain)) return *code;
  return finish_tool_event(d, chain);
}

}  // namespace

int dispatch_hook_event(std::string_view event, bool event_given, std::optional<HookStdin> pre,
                        const HookServices& services) {
  if (event == "CwdChanged") return cwd_changed_event(std::move(pre));
  if (event == "UserPromptSubmit" || event == "PreInvocation")
    return prompt_event(event, event_given, std::move(pre), services);
  if (event == "WorktreeCreate" || event == "WorktreeRemove") {
    HookStdin in = read_hook_stdin();
    return event == "WorktreeCreate" ? handle_worktree_create(in.text, consent_flags(&services))
                                     : handle_worktree_remove(in.text);
  }
  if (event == "SubagentStop" || event == "SubagentStart") {
    HookStdin in = pre ? std::move(*pre) : read_hook_stdin();
    return event == "SubagentStart" ? board_hooks::handle_subagent_start(in.text)
                                    : board_hooks::handle_subagent_stop(in.text);
  }
  if (event == "Stop" || event == "SessionEnd") {
    // The agent's board card is released before the event's own handling.
    HookStdin in = pre ? std::move(*pre) : read_hook_stdin();
    board_hooks::handle_board_hook_event(event, in.text);
    // Standard input can be read only once, so the text used for the board is handed on and
    // tool_event does not read again.
    return tool_event(event, event_given, std::move(in), services);
  }
  return tool_event(event, event_given, std::move(pre), services);
}

// A hit counts only when no identifier character touches it, and a rejected hit moves the search
// on by one byte. For the word DORV_ALLOW_ALL_CMDS=1, "DORV_ALLOW_ALL_CMDS=1 ls" matches, while
// "XDORV_ALLOW_ALL_CMDS=1" fails on the X and "DORV_ALLOW_ALL_CMDS=10" on the 0.
bool has_escape_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const bool before_ok = at == 0 || !ident_char(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool after_ok = end >= text.size() || !ident_char(text[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

bool has_allow_all_marker(std::string_view text) {
  return has_escape_word(text, "DORV_ALLOW_ALL_CMDS=1");
}

bool project_dir_unset() {
  return !common::env::get("CLAUDE_PROJECT_DIR").has_value();
}

// False only when no event was named and DORV_HOOK_DISPATCH is set, whatever its value. A named
// event runs the project hooks regardless of the variable.
bool should_run_project_hooks(bool event_given) {
  return event_given || !common::env::get("DORV_HOOK_DISPATCH").has_value();
}

HookAnswer attach_hook_notices(HookAnswer answer, std::string_view event,
                               const HookToolCall& call) {
  if (auto text = notice::collect_hook_notices(call.session_id))
    return notice::add_additional_context(std::move(answer), event, *text);
  return answer;
}

// False means that nothing was emitted, so the caller has not yet given an answer for this event.
bool emit_passthrough_answer(std::string_view event, const HookToolCall& call) {
  auto text = notice::collect_hook_notices(call.session_id);
  if (!text) return false;
  emit_answer(notice::add_additional_context(Json(), event, *text));
  return true;
}

// The newline appears only between two present notes; one alone is returned unchanged, and two
// absent ones give nothing.
std::optional<std::string> join_notes(const std::optional<std::string>& first,
                                      const std::optional<std::string>& second) {
  if (first && second) return *first + "\n" + *second;
  return first ? first : second;
}

// `what` has to be a verb phrase. "decode the tool-call payload" with the reason "max_bytes" gives
// "the hook could not decode the tool-call payload (the read stopped at `max_bytes`)".
std::string describe_hook_failure(std::string_view what,
                                  std::optional<std::string_view> stop_reason) {
  if (stop_reason)
    return fmt::format("the hook could not {} (the read stopped at `{}`)", what, *stop_reason);
  return fmt::format("the hook could not {}", what);
}

std::string extract_failure_reason(std::optional<std::string_view> stop_reason) {
  return describe_hook_failure("extract a command from the tool-call payload", stop_reason);
}

// True means that the deny answer has been emitted and the caller must end with 2 without
// answering again. `what` becomes the start of the reason, so it is passed as a full clause such
// as the one describe_hook_failure builds.
bool check_empty_command_payload(std::string_view event, bool gate, std::string_view raw,
                                 std::string_view what) {
  // The bypasses are tested again here because tool_event calls this for decode and shape failures
  // before it reaches its own bypass branches.
  if (common::env::is_one("DORV_ALLOW_ALL_CMDS") || common::env::is_one("DORV_UNSAFE_MODE"))
    return false;
  if (event != "PreToolUse") return false;
  if (gate) {
    emit_gate_block(fmt::format("{}, so the command could not be verified. Retry it.", what));
    return true;
  }
  // With no command to analyse, the raw payload text decides: it is refused if it mentions a
  // removal program anywhere, and let through if not.
  if (!rmr::text_mentions_removal_program(raw)) return false;
  const std::string m = fmt::format(
      "Blocked unsafe removal: {}, so the hook could not check the removal it contains. Retry the "
      "command, or issue the removal as its own tool call using literal paths.",
      what);
  append_hook_log("BLOCKED: " + m);
  emit_deny_answer(m);
  eline("[block-bad-cmd hook] refusing an unverifiable payload: " + m);
  return true;
}

// Gives nothing if the input is not an object, has no command field, or comes with a payload
// lacking a string permission_mode. The caller then has to refuse, as no rewritten call exists.
// `context` is attached before the pending notices.
std::optional<HookAnswer> rewrite_command_answer(const HookToolCall& call,
                                                 std::string_view new_command,
                                                 std::string_view context, std::string_view event,
                                                 const Json& payload) {
  if (!call.tool_input || !call.tool_input->is_object()) return std::nullopt;
  Json input = *call.tool_input;
  Json* field = tool_input_command_field(call.tool_name, input);
  if (!field) return std::nullopt;
  *field = std::string(new_command);
  if (!payload.is_object()) return std::nullopt;
  auto mode = payload.find("permission_mode");
  if (mode == payload.end() || !mode->is_string()) return std::nullopt;
  // In bypassPermissions mode the changed command is allowed directly; in any other mode the user
  // is asked about it.
  HookAnswer a = mode->get_ref<const std::string&>() == "bypassPermissions"
                     ? allow_rewrite_answer(std::move(input))
                     : ask_rewrite_answer(std::move(input));
  a = notice::add_additional_context(std::move(a), event, context);
  return attach_hook_notices(std::move(a), event, call);
}

// Judges the top-level statements after wrappers and sudo are taken off: `sudo rm a && rmdir b`
// gives true, and `rm a; make` gives false at `make`. finish_tool_event uses this to choose
// between allowing a rewrite and asking.
bool is_removal_only_command(std::string_view text, shell_ast::ShellDialect dialect) {
  auto home = common::env::get_nonempty("HOME");
  auto parsed = rmo::parse_command_with_home(text, dialect, std::nullopt, home);
  for (const auto& c : parsed.commands) {
    if (c.substitution_depth > 0) continue;
    Argv argv = statement_argv(c);
    if (argv.empty()) continue;
    if (shell_ast::command_words::unquoted_basename_lower(argv.front()) == "sudo") {
      // If the sudo call cannot be unwrapped, argv keeps `sudo` as its program, which is not a
      // removal, so the result is false and the user is asked.
      if (auto rest = unwrap_sudo_argv(argv)) {
        if (rest->empty()) continue;
        argv = std::move(*rest);
      }
    }
    const std::string p = shell_ast::command_words::unquoted_basename_lower(argv.front());
    if (p != "rm" && p != "rmdir" && p != "unlink") return false;
  }
  return true;
}

bool recursive_agents_blocked() {
  auto v = common::env::get("DORV_BLOCK_RECURSIVE_AGENTS");
  if (!v || !common::utf8::valid(*v)) return false;
  // Letter case and surrounding white space do not matter, so " Yes " switches the guard on. The
  // command gate's own switch, by contrast, compares case exactly.
  const std::string t = common::ascii::lower(common::utf8::trim_white_space(*v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::optional<std::string> check_recursive_agent_spawn(std::string_view tool_name,
                                                       const std::optional<std::string>& agent_id,
                                                       bool blocked) {
  if (!blocked) return std::nullopt;
  if (!is_agent_spawn_tool(tool_name) && !common::ascii::iequals(tool_name, "workflow"))
    return std::nullopt;
  // An agent id marks a call that comes from a subagent. The primary session has none and may
  // delegate.
  if (!agent_id) return std::nullopt;
  return fmt::format(
      "[{}] subagent {} may not create another agent. dorv allows the primary session to delegate, "
      "but not a subagent to delegate again \u2014 recursive delegation is how one request becomes "
      "hundreds. Do this work in the current agent, or hand it back to the session that started "
      "you. Unset {} to disable this guard.",
      "dorv_agent_depth_exceeded", *agent_id, "DORV_BLOCK_RECURSIVE_AGENTS");
}

std::optional<std::string> check_grind_role_spawn(std::string_view tool_name,
                                                  const strict_json::OptionalJson& tool_input,
                                                  const std::optional<std::string>& allow) {
  if (!is_agent_spawn_tool(tool_name) || allow == "1" || !tool_input || !tool_input->is_object())
    return std::nullopt;
  const Json* requested = nullptr;
  // The first of the three spellings present decides, even if its value is not a string; in that
  // case no role is recognised and the call is let through.
  for (const char* k : {"subagent_type", "subagentType", "agent_type"}) {
    auto it = tool_input->find(k);
    if (it != tool_input->end()) {
      requested = &*it;
      break;
    }
  }
  if (!requested || !requested->is_string()) return std::nullopt;
  const std::string& t = requested->get_ref<const std::string&>();
  // The orchestrator is the one grind type that may be started directly; the other grind roles are
  // refused here.
  if (!is_grind_agent_type(t) || t == "grind-orchestrator") return std::nullopt;
  return fmt::format(
      "Blocked: `{}` is an internal /grind role, started only by the `grind-run` workflow. Use "
      "/grind to run the workflow, or do the work yourself. To start this role by hand for "
      "testing, set {}=1.",
      t, "DORV_ALLOW_GRIND_AGENTS");
}

// Anything short of a JSON object with a string `model_provider` counts as Claude, which leaves
// the loop guard off. The name is compared in any letter case, so "Claude" gives false and "other"
// gives true.
bool route_is_non_claude(const std::optional<std::string>& route_context) {
  if (!route_context) return false;
  Json v = Json::parse(*route_context, nullptr, false);
  if (!v.is_object()) return false;
  auto it = v.find("model_provider");
  if (it == v.end() || !it->is_string()) return false;
  return !common::ascii::iequals(it->get_ref<const std::string&>(), "claude");
}

namespace {

// Looks in a block's `text`, then in its `content`, which may be a string or an array of further
// blocks, followed recursively. Array elements must be objects; a bare string inside an array is
// not searched.
bool content_mentions(std::string_view needle, const Json& block) {
  if (!block.is_object()) return false;
  if (auto t = block.find("text");
      t != block.end() && t->is_string() &&
      t->get_ref<const std::string&>().find(needle) != std::string::npos)
    return true;
  auto c = block.find("content");
  if (c == block.end()) return false;
  if (c->is_string()) return c->get_ref<const std::string&>().find(needle) != std::string::npos;
  if (c->is_array())
    for (const auto& e : *c)
      if (content_mentions(needle, e)) return true;
  return false;
}

// The entry point for a message's content, which is itself a string or an array of blocks; each
// block goes to content_mentions.
bool mentions(std::string_view needle, const Json& content) {
  if (content.is_string())
    return content.get_ref<const std::string&>().find(needle) != std::string::npos;
  if (content.is_array())
    for (const auto& e : content)
      if (content_mentions(needle, e)) return true;
  return false;
}

// This id serves two ends: it opens the refusal text, and scan_loop_transcript looks for it in
// tool results to see that the refusal was already given. Both uses must keep the same spelling.
constexpr std::string_view kLoopRule = "loop-first-round-stop";
constexpr std::string_view kWakeTool = "ScheduleWakeup";

}  // namespace

// True when the transcript holds a user's /loop command, no wake-up call with a delay, and no
// refusal by this guard since the latest /loop. The text is read as one JSON record per line, and
// lines that do not parse or lack a message are skipped.
bool scan_loop_transcript(std::string_view text) {
  bool loop_seen = false, rescheduled = false, refused = false;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line =
        text.substr(at, nl == std::string_view::npos ? text.size() - at : nl - at);
    // Advanced before any `continue` below, so a skipped line cannot be read again and the loop
    // always ends.
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Json rec = Json::parse(line, nullptr, false);
    if (rec.is_discarded() || !rec.is_object()) continue;
    auto msg = rec.find("message");
    if (msg == rec.end() || !msg->is_object()) continue;
    auto content_it = msg->find("content");
    if (content_it == msg->end()) continue;
    const Json& content = *content_it;
    auto type = rec.find("type");
    // The record must be of type `user`; the same tag quoted in another kind of record does not
    // start a loop.
    if (mentions("<command-name>/loop</command-name>", content) && type != rec.end() &&
        type->is_string() && type->get_ref<const std::string&>() == "user") {
      loop_seen = true;
      // A new /loop makes the guard ready to refuse once more. `rescheduled` is not cleared, so
      // one delayed wake-up anywhere in the transcript keeps the result false.
      refused = false;
    }
    if (!content.is_array()) continue;
    for (const auto& e : content) {
      if (!e.is_object()) continue;
      auto et = e.find("type");
      if (et == e.end() || !et->is_string()) continue;
      const std::string& t = et->get_ref<const std::string&>();
      if (t == "tool_result") {
        auto c = e.find("content");
        if (c != e.end() && mentions(kLoopRule, *c)) refused = true;
      } else if (t == "tool_use") {
        auto n = e.find("name");
        // Only a wake-up call with `delaySeconds` in its input counts as rescheduling, so a call
        // that merely carries `stop` does not.
        if (n != e.end() && n->is_string() && n->get_ref<const std::string&>() == kWakeTool &&
            e.contains(Json::json_pointer("/input/delaySeconds")))
          rescheduled = true;
      }
    }
  }
  // The refusal reaches the transcript as a tool result containing the rule id. A second stop
  // request after it finds `refused` set and goes through, which is what the message promises.
  return loop_seen && !rescheduled && !refused;
}

std::optional<std::string> check_loop_first_round_stop(std::string_view tool_name,
                                                       const strict_json::OptionalJson& tool_input,
                                                       const std::optional<std::string>& transcript,
                                                       bool non_claude) {
  // The cheap tests on route, tool and input come first, so that the transcript, which can be
  // large, is read only for an actual stop request.
  if (!non_claude || !common::ascii::iequals(tool_name, kWakeTool) || !tool_input ||
      !tool_input->is_object() || !transcript)
    return std::nullopt;
  auto stop = tool_input->find("stop");
  if (stop == tool_input->end() || !stop->is_boolean() || !stop->get<bool>()) return std::nullopt;
  auto text = common::read_file(*transcript, 256 * common::kMiB);
  // A transcript that cannot be read gives no refusal, because without it nothing shows that a
  // loop was asked for.
  if (!text || !scan_loop_transcript(*text)) return std::nullopt;
  return fmt::format(
      "[{}] /loop is recurring: the user asked for this prompt to run again, and this would end "
      "the loop before it ever ran a second time. Finishing this round's work is not a reason to "
      "stop. Call {} with delaySeconds, the same /loop prompt and a reason, then end the turn. "
      "Stop only when the user's own stop condition is met; if it is met now, call {} with stop: "
      "true again and it will go through.",
      kLoopRule, kWakeTool, kWakeTool);
}

}  // namespace dorv::block_bad_cmd
