/*
 * Runs the program as a row of handlers: each takes the command and gives the exit code, or
 * declines and lets the next one look. run deals with calls the raw words alone can settle, parses
 * the rest, adjusts the arguments and hands them to run_chain. There the daemon commands come
 * first, then settings, file removal, installer, terminal and other subcommands; a launch that
 * none of them takes goes on to the launch road. The order is part of the behaviour, because an
 * early handler hides later ones for the same command. Changes to the agent's environment are
 * collected in a list, not set in this process.
 */
#include "main/main/chain.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/computer_use/command.hpp"
#include "agents/soul/set_soul.hpp"
#include "cli/args/parser_thread.hpp"
#include "cli/args/prescan.hpp"
#include "cli/cli/commands.hpp"
#include "cli/cli/nested_sets.hpp"
#include "cli/cli/serve_seam_args.hpp"
#include "cli/cli/setup_args.hpp"
#include "cli/cli/tool_args.hpp"
#include "common/ascii.hpp"
#include "common/log.hpp"
#include "core/state_paths.hpp"
#include "daemon/commands/commands.hpp"
#include "daemon/daemon_client/client.hpp"
#include "daemon/daemon_client/gc_request.hpp"
#include "daemon/daemon_client/launch_port.hpp"
#include "daemon/server/subcommands.hpp"
#include "entry/multicall/installer.hpp"
#include "entry/multicall/multicall.hpp"
#include "gateway/serve_command.hpp"
#include "gateway/translate_commands.hpp"
#include "gc/gc/cli/gc_command.hpp"
#include "gc/rm_tool/session_tmp_cap.hpp"
#include "guards/rm_tool/safe_rm.hpp"
#include "guards/trash/trash.hpp"
#include "hooks/block_bad_cmd/hook_entry.hpp"
#include "hooks/dorv_hooks_compile/tables.hpp"
#include "hooks/extern_trust/extern_trust.hpp"
#include "hooks/gate.hpp"
#include "hooks/hook_payload_guard.hpp"
#include "install/doctor/doctor.hpp"
#include "install/optimize/optimize.hpp"
#include "install/self_install/installer.hpp"
#include "install/video_use/video_use.hpp"
#include "main/main/board_command.hpp"
#include "main/main/checkout_step.hpp"
#include "main/main/do_command.hpp"
#include "main/main/gateway_service.hpp"
#include "main/main/launch_request.hpp"
#include "main/main/launch_road.hpp"
#include "main/main/launch_start.hpp"
#include "main/main/loop_entry.hpp"
#include "main/main/maintenance.hpp"
#include "main/main/remaining.hpp"
#include "main/main/remote_proxy.hpp"
#include "main/main/terminal_wrappers.hpp"
#include "main/main/wasm.hpp"
#include "main/main/web_terminal.hpp"
#include "main/settings_entry.hpp"
#include "remote/remote_connect/command.hpp"
#include "remote/remote_connect/connect.hpp"
#include "route/openrouter_catalog/notes.hpp"
#include "route/provider_auth/xai_login.hpp"
#include "runner/runner/daemon_road.hpp"
#include "sessions/auth/api_key_command.hpp"
#include "sessions/auth/codex_command.hpp"
#include "sessions/auth/secret_command.hpp"
#include "sessions/kimi_auth/kimi_auth.hpp"
#include "sessions/meta_auth/meta_auth.hpp"
#include "sessions/secret_prompt/doctor_prompt.hpp"
#include "sessions/session_history/hook.hpp"
#include "settings/deepseek_harness.hpp"
#include "settings/harness_install/install.hpp"
#include "settings/payload_rules/payload_rules.hpp"
#include "settings/settings/edits.hpp"
#include "settings/settings_change/change.hpp"
#include "settings/settings_tui/screen.hpp"
#include "shims/shim_main/dispatch.hpp"
#include "shims/shim_main/legacy_rm_shims.hpp"
#include "tools/pr_check_command.hpp"
#include "tools/tool_run/run.hpp"
#include "tools/tool_run/telemetry.hpp"
#include "ui/graphics/sixel_demo.hpp"

namespace dorv::main {

using cli::CommandId;

namespace {

// False when there is no subcommand, so callers may dereference `a.command` once this is true.
bool is(const args::Args& a, CommandId id) {
  return a.command && a.command->id == id;
}

// `taken` alone decides whether the chain stops, so a handler that succeeds with code 0 still ends
// it.
HandlerResult take(int code) {
  return {true, code};
}
// The 0 is only a filler; callers read the code after they have seen `taken`.
HandlerResult decline() {
  return {false, 0};
}
// Counts as taken: the command is answered with a refusal and no later handler sees it.
HandlerResult unavailable(std::string_view what) {
  return take(multicall::not_available(what));
}

// `remote connect` and the remote-assistance names: failures print as "remote: {}".
int run_remote_connect_command(std::string_view host) {
  auto r = remote_connect::transport::run_remote_connect(host, std::nullopt);
  if (r) return *r;
  std::fprintf(stderr, "remote: %s\n", r.error().message().c_str());
  return 1;
}

// A positional of a record owned elsewhere, read without assuming its declaration.
bool has_value(const cli::ArgMatches& m, std::string_view id) {
  const cli::MatchedArg* r = m.raw(id);
  // A value filled in from a default has another source and does not count as given.
  return r && r->source == cli::ValueSource::CommandLine && !r->values.empty();
}

void line(const char* text) {
  std::fprintf(stderr, "%s\n", text);
}

}  // namespace

// Makes `dorv run` the same as a plain launch. It has to happen before the chain, where a command
// still set would withhold the daemon spawn permission and stop short of the launch road.
void fold_run_subcommand(args::Args& a) {
  if (is(a, CommandId::Run)) a.command.reset();
}

// An explicit model wins; otherwise the first allowed entry is used, without its surrounding white
// space. A list of " m1 " and "m2" gives "m1".
void default_model_from_allow_model(args::Args& a) {
  if (a.model || a.allow_model.empty()) return;
  const std::string& s = a.allow_model.front();
  a.model = std::string(common::ascii::trim(s));
}

// The rfind call is a prefix test: `--worktree=feat` matches, `--worktrees` does not.
bool passthrough_requests_worktree(const std::vector<std::string>& backend_args) {
  for (const auto& w : backend_args)
    if (w == "--worktree" || w == "-w" || w.rfind("--worktree=", 0) == 0) return true;
  return false;
}

// Writes an entry in both cases, so a value inherited from an outer launch never decides. An entry
// without a value takes the variable out of the agent's environment.
void set_daemon_spawn_permission(const args::Args& a, EnvChanges& env) {
  if (a.command || a.no_daemon || a.dry_run)
    env.emplace_back("DORV_ALLOW_DAEMON_SPAWN", std::nullopt);
  else
    env.emplace_back("DORV_ALLOW_DAEMON_SPAWN", "1");
}

// DORV_UNSAFE_MODE is written either way, so an inherited value cannot switch it on.
// DORV_ALLOW_WORKTREES is only added when the passthrough asks for a worktree; otherwise this list
// leaves it alone.
EnvChanges launch_env_changes(const args::Args& a) {
  EnvChanges env;
  env.emplace_back("DORV_UNSAFE_MODE",
                   a.unsafe_mode ? std::optional<std::string>("1") : std::nullopt);
  if (passthrough_requests_worktree(a.backend_args)) env.emplace_back("DORV_ALLOW_WORKTREES", "1");
  set_daemon_spawn_permission(a, env);
  for (auto& [name, value] : multicall::hook_launcher_env()) env.emplace_back(name, value);
  // A launch inside the Git Bash wrapper hands none of the wrapper's markers on.
  for (auto& name : shell_wrapper_variables_present()) env.emplace_back(name, std::nullopt);
  return env;
}

// Saving is the whole job: once the option is given, every path returns taken and no launch
// follows. Only the exact word `on` switches the setting on. The edit record has just this one
// field filled in.
HandlerResult save_openrouter_zdr(const args::Args& a) {
  if (!a.set_openrouter_zdr) return decline();
  if (a.command) {
    common::log::plain("--set-openrouter-zdr cannot be combined with a subcommand");
    return take(2);
  }
  const bool on = *a.set_openrouter_zdr == "on";
  auto fail = [](const std::string& why) {
    common::log::plain("could not save OpenRouter ZDR: {}", why);
    return take(1);
  };
  auto home = home_dir();
  if (!home) return fail(kNoHomeText);
  settings::SettingsEdits edits;
  edits.openrouter_zdr = on;
  if (auto r = settings::update_user_settings(*home, std::move(edits)); !r)
    return fail(r.error().message());
  std::fprintf(stdout, "[dorv] OpenRouter ZDR is saved as %s in %s\n", on ? "on" : "off",
               settings::settings_json_path(*home).c_str());
  return take(0);
}

// Takes `dorv settings` only when it carries an action. Without one it declines, and
// run_direct_subcommands then opens the settings screen or the list, so this handler must stand
// before that one.
HandlerResult run_settings_change(const args::Args& a) {
  if (!is(a, CommandId::Settings)) return decline();
  const auto* f = a.command->inline_as<cli::SettingsFields>();
  if (!f || !f->action) return decline();
  if (a.dry_run) {
    line(
        "[dorv settings] Settings changes do not accept --dry-run; use `dorv settings --list` to "
        "inspect settings");
    return take(2);
  }
  if (const auto* set = std::get_if<cli::SetArgs>(&*f->action))
    return take(settings_change::run_approved_settings_change(
        settings_change::SetRequest{set->pointer, set->value, set->reason}));
  // With SetArgs ruled out the action has to be RootsArgs; std::get throws on any other kind, so a
  // new action needs its own branch above.
  const auto& roots = std::get<cli::RootsArgs>(*f->action);
  return take(settings_change::run_approved_settings_change(
      settings_change::RootsRequest{roots.value, roots.reason}));
}

HandlerResult run_direct_subcommands(const args::Args& a) {
  if (!a.command) return decline();
  switch (a.command->id) {
    case CommandId::Setup:
      // Passthrough words are refused only for a setup without a product. With a product the
      // command gets the install answer below, whatever follows it.
      if (!has_value(a.command->matches, "product") && !a.backend_args.empty()) {
        line("setup accepts no passthrough arguments");
        return take(2);
      }
      if (has_value(a.command->matches, "product")) return unavailable("install");
      return take(settings_entry::run_setup_record(a.command->record));
    case CommandId::Config:
      return take(settings_entry::run_config_record(a.command->record, a.dry_run));
    case CommandId::Settings: {
      const auto* f = a.command->inline_as<cli::SettingsFields>();
      return take(settings_tui::run_settings_command(f && f->list));
    }
    case CommandId::Install:
      return unavailable("install");
    case CommandId::Extern: {
      std::optional<cli::ExternTrustArgs> trust;
      if (const auto* e = std::any_cast<cli::ExternCommand>(&a.command->record))
        trust = std::get<cli::ExternCommand::Trust>(e->value).args;
      return take(extern_trust::run_extern_trust(trust));
    }
    case CommandId::SetSoul: {
      // The pointer form of any_cast gives null instead of throwing when the record has another
      // type. The same test guards the records in the handlers below.
      const auto* f = std::any_cast<cli::SetSoulArgs>(&a.command->record);
      return f ? take(soul::run_set_soul_command(*f)) : unavailable("set-soul");
    }
    case CommandId::Claim: {
      const auto* c = std::any_cast<cli::ClaimCommand>(&a.command->record);
      if (!c) return unavailable("claim");
      return take(run_claim_command(*c));
    }
    case CommandId::Board: {
      const auto* b = std::any_cast<cli::BoardArgs>(&a.command->record);
      if (!b) return unavailable("board");
      return take(run_board_command(a.daemon_state_dir, b->command));
    }
    default:
      return decline();
  }
}

// `safe-rm` and `trash` (moves into the dorv trash), `tool run` and `log`, before any launch.
HandlerResult run_removal_and_tool_commands(const args::Args& a) {
  if (is(a, CommandId::SafeRm)) {
    // Refused outright, since ignoring the flag would remove files the user only wanted to
    // preview.
    if (a.dry_run) {
      common::log::plain("safe-rm does not take --dry-run; nothing was removed");
      return take(2);
    }
    const auto* f = a.command->inline_as<cli::RawListFields>();
    return take(rm_tool::run_safe_rm(f ? f->words : std::vector<std::string>{}));
  }
  if (is(a, CommandId::Tool)) {
    const auto* t = std::any_cast<cli::ToolCommand>(&a.command->record);
    const auto* run = t ? std::get_if<cli::ToolCommand::Run>(&t->value) : nullptr;
    // Only the run action is served here; other tool actions decline and go on down the chain.
    if (!run) return decline();
    auto code = tool_run::run_tool(run->rel_path, run->args);
    if (!code) {
      // The tool actions share one failure form and code with the tool views.
      std::fprintf(stderr, "[dorv tool] run failed: %s\n", code.error().message().c_str());
      return take(2);
    }
    return take(*code);
  }
  if (is(a, CommandId::Log)) {
    const auto* f = a.command->inline_as<cli::LogFields>();
    if (!f) return decline();
    return take(tool_run::post_telemetry_log(f->cmd, f->fail_on_no_server));
  }
  if (is(a, CommandId::Trash)) {
    const auto* f = a.command->inline_as<cli::TrashFields>();
    if (!f) return decline();
    auto env = trash::environment_from_process();
    // The trash reports a new entry through this call, which forwards it to the daemon's registry.
    // Only an InsertOk reply counts as success: a failed request, an error reply and a reply of
    // any other kind each come back as an error.
    env.register_created_entry =
        [](const std::filesystem::path& state,
           const daemon::activity::CreatedPathRecord& r) -> common::Result<void> {
      auto reply = daemon::daemon_client::request_gc_op(
          state, gc::registry::op::Insert{r.kind, r.path, r.repo_root, r.branch, r.agent_id,
                                          static_cast<std::int64_t>(r.created_unix)});
      if (!reply) return std::unexpected(reply.error());
      if (auto* e = std::get_if<gc::registry::reply::Error>(&*reply))
        return common::fail(e->message);
      if (!std::holds_alternative<gc::registry::reply::InsertOk>(*reply))
        return common::fail("unexpected gc reply: " + gc::registry::debug_render(*reply));
      return {};
    };
    return take(trash::run_trash_command({a.dry_run, a.no_daemon}, f->paths, f->cross_volume, env));
  }
  if (is(a, CommandId::Gc)) {
    const auto* g = std::any_cast<cli::GcCommand>(&a.command->record);
    // The gc command gets its two outside services here as calls: registry operations go to the
    // daemon client, and the cap on session temporary files to the rm tool.
    auto env = gc::cli::env_from_process(
        [](const std::filesystem::path& state,
           const gc::registry::GcOp& op) -> common::Result<gc::registry::GcReply> {
          return daemon::daemon_client::request_gc_op(state, op);
        });
    env.tmp_cap = [](bool dry_run) {
      auto r = rm_tool::enforce_session_tmp_cap(dry_run);
      return gc::cli::TmpCapRun{r.outcome, rm_tool::format_delete_failure_summary(r.failures)};
    };
    return take(gc::cli::run_gc_command(a.no_daemon, g ? std::optional(*g) : std::nullopt, env));
  }
  return decline();
}

HandlerResult refuse_installer_app(const args::Args& a) {
  if (!a.installer_app) return decline();
  line("dorv: --installer-app is part of the macOS Install Dorv.app");
  return take(2);
}

// A record of the wrong type declines here instead of refusing, so the later steps of the chain
// give the answer.
HandlerResult run_hook_subcommands(const args::Args& a) {
  if (!a.command) return decline();
  if (a.command->id == CommandId::InternalApplyPayloadRules) {
    const auto* args = std::any_cast<cli::PayloadRulesArgs>(&a.command->record);
    return args ? take(payload_rules::run_apply_command(*args)) : decline();
  }
  if (a.command->id == CommandId::Gate) {
    const auto* args = std::any_cast<cli::GateArgs>(&a.command->record);
    if (!args) return decline();
    auto report = gate::run(*args);
    if (!report) {
      std::fprintf(stderr, "dorv gate: %s\n", report.error().message().c_str());
      return take(2);
    }
    const std::string line = report->dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Three outcomes: 2 when the gate could not run, 1 when its status is "fail", 0 for any other
    // status. The report has already gone to stdout as a single line in the last two cases.
    return take((*report)["status"] == "fail" ? 1 : 0);
  }
  return decline();
}

HandlerResult run_early_subcommands(const args::Args& a) {
  if (!a.command) return decline();
  // Returns nothing when there are no passthrough words, so the case goes on; otherwise it prints
  // the text and the case ends with 2. Only the cases that call it reject such words.
  auto refuse = [&](const char* text) -> std::optional<HandlerResult> {
    if (a.backend_args.empty()) return std::nullopt;
    line(text);
    return take(2);
  };
  const std::string& name = a.command->name;
  // A case that cannot work without its record answers "not available" under the command's name
  // when the record is missing or of another type.
  switch (a.command->id) {
    case CommandId::CodexUpdate:
      if (auto r = refuse("codex-update accepts no passthrough arguments")) return *r;
      return take(harness_install::run_codex_update());
    case CommandId::DshUpdate:
      if (auto r = refuse("dsh-update accepts no passthrough arguments")) return *r;
      return take(deepseek_harness::run_dsh_update());
    case CommandId::PrCheck:
      if (auto r = refuse("pr-check accepts no passthrough arguments")) return *r;
      return take(pr_check_command::run_pr_check());
    case CommandId::Doctor: {
      if (auto r = refuse("doctor accepts no passthrough arguments")) return *r;
      const auto* f = a.command->inline_as<cli::DoctorFields>();
      // The prompt check replaces the normal doctor run, so `json` and `fix` have no effect with
      // it.
      if (f && f->prompt) return take(secret_prompt::doctor_prompt::run_prompt_check(!f->no_open));
      return take(doctor::run_doctor(f && f->json, f && f->fix, a.daemon_state_dir,
                                     dorv_hooks_compile::compile_hook_settings(),
                                     [](const std::filesystem::path& state) {
                                       return daemon::commands::session_census_json(state);
                                     }));
    }
    case CommandId::Models: {
      const auto* m = std::any_cast<cli::ModelsCommand>(&a.command->record);
      const auto* c = m ? std::get_if<cli::ModelsCommand::Cheapest>(&m->value) : nullptr;
      // The cheapest list is printed whichever models record arrived; without the matching one it
      // comes as text, not JSON.
      return take(openrouter_catalog::render_cheapest_models(c && c->json));
    }
    case CommandId::Remote:
      if (const auto* r = std::any_cast<cli::RemoteCommand>(&a.command->record))
        return take(
            run_remote_connect_command(std::get<cli::RemoteCommand::Connect>(r->value).host));
      return unavailable(name);
    // The same road as `remote connect`, with a fixed host.
    case CommandId::OperatorHost:
      return take(run_remote_connect_command(cli::kOperatorHost));
    case CommandId::Connect:
      if (const auto* f = a.command->inline_as<cli::ConnectFields>())
        return take(remote_connect::connect::run_connect(
            f->host, f->model ? std::optional<std::string_view>(*f->model) : std::nullopt));
      return unavailable(name);
    case CommandId::Secret:
      if (const auto* o = std::any_cast<cli::Options>(&a.command->record)) {
        // The record is const here, so the two dry-run flags are merged in a copy; either one is
        // enough.
        cli::Options options = *o;
        options.dry_run = options.dry_run || a.dry_run;  // the global flag lands in Args
        return take(auth::run_secret_prompt(options));
      }
      return unavailable(name);
    case CommandId::Auth: {
      const auto* c = std::any_cast<cli::AuthCommand>(&a.command->record);
      return take(auth::run_auth(c ? std::optional<cli::AuthCommand>(*c) : std::nullopt));
    }
    case CommandId::DeepseekAuth:
      if (const auto* c = std::any_cast<cli::ProviderAuthCommand>(&a.command->record)) {
        // The old name still works. The notice with its replacement goes to stderr, which keeps
        // the command's stdout unchanged.
        std::fprintf(stderr, "deprecated: use `%s`\n", auth::deepseek_auth_equivalent(*c).c_str());
        return take(auth::run_deepseek_auth(*c));
      }
      return unavailable(name);
    case CommandId::CodexAuth:
      if (const auto* c = std::any_cast<cli::CodexAuthCommand>(&a.command->record)) {
        std::fprintf(stderr, "deprecated: use `%s`\n", auth::codex_auth_equivalent(*c).c_str());
        return take(auth::run_codex_auth(*c));
      }
      return unavailable(name);
    case CommandId::InternalKimiDeviceLogin:
      if (const auto* k = std::any_cast<cli::KimiDeviceLoginArgs>(&a.command->record)) {
        // The three device logins share one form: the error goes to stderr under the provider's
        // name, and the exit code is 0 or 1.
        auto done = kimi_auth::run_device_login(*k);
        if (!done) std::fprintf(stderr, "kimi device login: %s\n", done.error().message().c_str());
        return take(done ? 0 : 1);
      }
      return unavailable(name);
    case CommandId::InternalXaiDeviceLogin:
      if (const auto* x = std::any_cast<cli::InternalXaiDeviceLoginArgs>(&a.command->record)) {
        auto done = provider_auth::run_xai_device_login(*x);
        if (!done) std::fprintf(stderr, "xai device login: %s\n", done.error().message().c_str());
        return take(done ? 0 : 1);
      }
      return unavailable(name);
    case CommandId::InternalMetaDeviceLogin:
      if (const auto* m = std::any_cast<cli::MetaDeviceLoginArgs>(&a.command->record)) {
        auto done = meta_auth::run_device_login(*m);
        if (!done) std::fprintf(stderr, "meta device login: %s\n", done.error().message().c_str());
        return take(done ? 0 : 1);
      }
      return unavailable(name);
    // The translate cases fill their options by position, so the order inside the braces must
    // follow the fields of the runner's option type.
    case CommandId::InternalOpenAiCompletionsTranslate:
      if (const auto* t =
              std::any_cast<cli::InternalOpenAiCompletionsTranslateArgs>(&a.command->record))
        return take(translate_commands::run_openai_completions_translate(
            {t->response, t->stream, t->for_model, t->http}));
      return unavailable(name);
    case CommandId::InternalOpenAiResponsesTranslate:
      if (const auto* t =
              std::any_cast<cli::InternalOpenAiResponsesTranslateArgs>(&a.command->record))
        return take(translate_commands::run_openai_responses_translate(
            {t->response, t->stream, t->for_model, t->http}));
      return unavailable(name);
    case CommandId::InternalClaudeGeminiTranslate:
      if (const auto* t = std::any_cast<cli::InternalClaudeGeminiTranslateArgs>(&a.command->record))
        return take(translate_commands::run_claude_gemini_translate(
            {t->response, t->stream, t->model, t->http}));
      return unavailable(name);
    case CommandId::InternalGeminiClientTranslate:
      if (const auto* t = std::any_cast<cli::InternalGeminiClientTranslateArgs>(&a.command->record))
        return take(translate_commands::run_gemini_client_translate(
            {t->response, t->stream, t->model, t->http}));
      return unavailable(name);
    case CommandId::InternalOpenAiChatTranslate:
      if (const auto* t = std::any_cast<cli::InternalOpenAiChatTranslateArgs>(&a.command->record))
        return take(translate_commands::run_openai_chat_translate(
            {t->response, t->stream, t->for_model, t->http}));
      return unavailable(name);
    case CommandId::SecretsMcp:
      return take(auth::run_vault_tool_command("mcp"));
    case CommandId::SecretsDaemon:
      return take(auth::run_vault_tool_command("daemon"));
    case CommandId::Optimize:
      if (const auto* o = std::any_cast<cli::OptimizeArgs>(&a.command->record))
        return take(optimize::run_optimize({a.dry_run, o->global, o->repo, o->install_wendl,
                                            o->use_wendl_shims, o->wendl_version}));
      return unavailable(name);
    case CommandId::ComputerUsage:
      if (const auto* c = std::any_cast<cli::ComputerUsageCommand>(&a.command->record))
        return take(computer_use::dispatch(*c));
      return unavailable(name);
    case CommandId::Sudo:
    case CommandId::Ci:
      return unavailable(name);
    default:
      return decline();
  }
}

namespace {
// Shared by the daemon, `logs --follow` and `serve`. The handler does nothing but store into the
// atomic, since little else is allowed inside a signal handler; the running command has to look at
// the flag itself. Nothing here sets it back to false.
std::atomic<bool> g_interrupt{false};
extern "C" void on_interrupt_signal(int) {
  g_interrupt.store(true);
}
// The interrupt flag of the daemon and of `logs --follow`: set by Ctrl+C (and, for the daemon,
// by SIGTERM, so a replaced daemon still stops in order).
std::atomic<bool>& interrupt_flag_for(const args::Args& a) {
  // For other commands no handler is installed here, so Ctrl+C keeps its usual effect and the
  // returned flag stays false. `logs` leaves SIGTERM alone too.
  if (is(a, CommandId::InternalDaemon) || is(a, CommandId::Logs)) {
    // The braces zero the flags, so SA_RESTART is off: a blocking call such as a read returns with
    // EINTR and its loop gets a chance to see the flag.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    if (is(a, CommandId::InternalDaemon)) ::sigaction(SIGTERM, &sa, nullptr);
  }
  return g_interrupt;
}
// `dorv serve` until Ctrl+C (or SIGTERM), then an orderly gateway shutdown.
int run_serve(const args::Args& a) {
  const auto* r = std::any_cast<cli::ServeArgs>(&a.command->record);
  if (!r) return multicall::not_available("serve");
  struct sigaction sa {};
  sa.sa_handler = on_interrupt_signal;
  // A failure is fatal here, because without the handlers a signal would end the process before
  // the gateway could shut down in order.
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
    std::fputs("dorv serve: could not install interrupt handler\n", stderr);
    return 1;
  }
  return serve_command::run_serve(
      {r->port, r->claude, r->codex, r->openrouter, r->deepseek, r->kimi}, g_interrupt);
}
// The services of the hook road: the daemon's session flags through the daemon client.
const block_bad_cmd::HookServices& hook_services() {
  // `flags` comes first because `services` is built from it. Both are made on the first call and
  // live until the process exits, so the returned reference stays valid.
  static const loop_plan_mode::SessionFlagClient flags =
      daemon::daemon_client::session_flag_client();
  static const block_bad_cmd::HookServices services{flags};
  return services;
}

// Gives the hook runner the plain function form that `run` stores in its runners, with the
// services already bound.
int run_hook(const block_bad_cmd::HookInvocation& inv) {
  return block_bad_cmd::run_hook(inv, hook_services());
}

}  // namespace

// Returns the code of the first step that takes the command. `a` is not const because a stray
// piped payload may become its prompt further down.
int run_chain(args::Args& a) {
  // A session worker prepares the agent's launch-scoped settings too, with the same hooks.
  foreground_runtime::HookTables worker_hook_tables =
      is(a, CommandId::InternalWorker) ? dorv_hooks_compile::launch_hook_tables()
                                       : foreground_runtime::HookTables{};
  // Passed as a call because the history hooks depend on a launch plan, which does not exist yet
  // at this point. For other commands the tables stay empty.
  if (is(a, CommandId::InternalWorker))
    worker_hook_tables.history_hooks = [](const launch_plan::LaunchPlan& plan) {
      return session_history::hook::history_hooks_for_launch(plan, std::nullopt);
    };
  // It also starts the model gateway its agent's route needs, as a foreground launch does.
  const auto worker_gateway = is(a, CommandId::InternalWorker)
                                  ? codex_bridge_starter()
                                  : foreground_runtime::GatewayStarter{};
  // Keeps the address of `worker_gateway`, so that local must live until the dispatch below
  // returns.
  const daemon::worker::WorkerServices worker_services{worker_hook_tables, &worker_gateway};
  // Session and daemon commands come first.
  if (auto [taken, code] = daemon::server::dispatch_daemon_subcommand(
          daemon_request(a), interrupt_flag_for(a), worker_services);
      taken)
    return code;
  if (is(a, CommandId::Serve)) return run_serve(a);
  // The list order counts. The ZDR option stands first, so its clash with a subcommand is refused
  // before a handler in this list can run that subcommand.
  for (auto* h : {save_openrouter_zdr, run_settings_change, run_direct_subcommands,
                  run_removal_and_tool_commands, refuse_installer_app}) {
    if (auto r = h(a); r.taken) return r.code;
  }
  // The explicit installer options are tried before the first-run offer, so a user who asked for
  // an install action is not asked about one first.
  const auto installer = launch_options::installer_options(a);
  const auto services = self_install::transaction::installer_services();
  if (auto r = multicall::run_installer_options(installer, services); r.taken) return r.code;
  if (auto r = multicall::offer_first_run_install(installer, services); r.taken) return r.code;
  if (auto r = run_terminal_wrappers(a); r.handled) return r.code;
  if (auto r = run_web_terminal({.web_term = a.web_term,
                                 .set_web_term = a.set_web_term,
                                 .names_subcommand = a.command.has_value(),
                                 .args = a.raw_args});
      r.handled)
    return r.code;
  // Every remaining subcommand is served by a module that this build does not have yet. Our own
  // environment is never changed here (other threads may read it); what a launch hands the agent
  // is its environment block, launch_env_changes(a).
  if (auto r = run_remaining_subcommands(a); r.handled) return r.code;
  if (auto r = run_hook_subcommands(a); r.taken) return r.code;
  if (auto r = run_early_subcommands(a); r.taken) return r.code;
  // Without its fields the command is not run here and goes on towards the "not available" answer.
  if (is(a, CommandId::Wasm)) {
    if (const auto* w = a.command->inline_as<cli::WasmFields>())
      return run_wasm_command(a.dry_run, w->module, w->invoke);
  }
  // An early call for `test` and the sixel demo only. Without it `test` would end at the "not
  // available" answer below, before the second call of the same function.
  if (is(a, CommandId::Test) || a.demo_gfx_sixel)
    if (auto code = run_maintenance_subcommands(a)) return *code;
  if (auto code = loop_pre_launch(a)) return *code;
  // The subcommands that start an agent go on along the launch road.
  const bool launches = is(a, CommandId::Loop) || is(a, CommandId::Do) || is(a, CommandId::Grind) ||
                        is(a, CommandId::Up) || is(a, CommandId::Rebase) || is(a, CommandId::Fix);
  if (is(a, CommandId::Video)) {
    cli::VideoArgs v;
    if (const auto* p = std::any_cast<cli::VideoArgs>(&a.command->record)) v = *p;
    // The options rank path, update, dir: with either of the first two, the folder is not entered.
    if (v.path) return video_use::run_path_command();
    if (v.update) return video_use::run_update_command();
    if (v.dir) {
      std::error_code ec;
      // Moves the whole process, so everything after it, the launch included, works from that
      // folder. The error_code form reports a missing folder as exit code 2 instead of throwing.
      std::filesystem::current_path(*v.dir, ec);
      if (ec) {
        common::log::error("cannot enter {}: {}", v.dir->string(), ec.message());
        return 2;
      }
    }
    // The session itself (its preflight, the skill's plugin) goes on along the launch road.
  }
  // The gate in front of the launch road: a subcommand that nothing served ends here and never
  // starts an agent by accident. A new subcommand that should launch must be added to `launches`.
  if (a.command && !launches && !is(a, CommandId::Video))
    return multicall::not_available(a.command->name);
  // The launch road. A hook payload piped into plain `dorv` is a hook call whose alias lost its
  // name: it is answered, never launched.
  const bool agy = a.antigravity || (a.harness && common::ascii::iequals(*a.harness, "agy"));
  // True when the launch already has its own use for piped input: a prompt, a message, a
  // subcommand or the fix-hooks option. For agy, passthrough words that make it noninteractive
  // count as well.
  const bool input_is_the_launchs =
      a.prompt || a.message || a.command || a.fix_hooks ||
      (agy && hook_payload_guard::passthrough_is_noninteractive(a.backend_args));
  auto stray = hook_payload_guard::scan_stray_hook_payload(input_is_the_launchs, a.raw_args,
                                                           hook_services());
  // The scan has three outcomes: a hook payload was answered and its code ends the program, the
  // input was text and becomes the prompt, or there was neither and the launch goes on unchanged.
  if (stray.hook_exit) return *stray.hook_exit;
  if (stray.prompt) a.prompt = std::move(stray.prompt);
  // Stands before launch_start, so a refused launch has not yet changed the terminal title.
  if (auto refused = check_remote_proxy_launch(a)) {
    common::log::write_prefixed("remote: ", common::log::Level::plain, *refused);
    return 2;
  }
  // A dry run sets the title like a real launch but asks for no unlock.
  launch_start({.verbose = a.verbose,
                .set_title = true,
                .unlock = !a.dry_run,
                .title_metrics = daemon::daemon_client::title_metrics_query()});
  // The options it serves still end the program here; with no code returned, the launch goes on.
  if (auto code = run_maintenance_subcommands(a)) return *code;
  return run_launch_road(a, launch_env_changes(a));
}

// The shim and personality checks read the raw words, program name included, before the parser
// sees them: a call made under another name carries arguments that are not dorv's own. Each
// returns a code only if the call was theirs.
int run(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  if (auto code = shim_main::dispatch::run_shim_entry(words)) return *code;
  // The first four runners are given by position, so their order must match the struct;
  // remote_connect is set by name below.
  multicall::PersonalityRunners runners{&run_hook, &auth::run_secret_prompt,
                                        &secret_prompt::doctor_prompt::run_askpass,
                                        self_install::transaction::installer_services()};
  runners.remote_connect = [](std::string_view origin) {
    return run_remote_connect_command(origin);
  };
  if (auto code = multicall::dispatch_personality(words, runners)) return *code;
  // Runs only once the call is known to be for dorv itself, so a shim or hook call does not pay
  // for the refresh.
  shim_main::legacy_rm_shims::refresh_legacy_rm_shims_at_startup();
  // `words` is moved to the parser and must not be read after this line.
  auto parsed = args::parse_from_on_parser_thread(std::move(words));
  if (!parsed) return args::report_parse_error(parsed.error());
  args::Args a = std::move(*parsed);
  // Both adjustments come before the chain, so every handler sees the folded command and the
  // filled-in model.
  fold_run_subcommand(a);
  default_model_from_allow_model(a);
  return run_chain(a);
}

}  // namespace dorv::main
