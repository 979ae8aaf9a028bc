#include "cli/cli/session_args.hpp"

namespace dorv::cli {
namespace {

Command sub(std::string name, std::string about) {
  Command c(std::move(name));
  c.about(std::move(about));
  c.clear_long_about();
  return c;
}

constexpr const char* kRepoFilter = "Filter by repository slug (e.g. `owner/repo`)";
constexpr const char* kCwdFilter = "Filter by working directory or worktree path";
constexpr const char* kRawJson = "Emit raw daemon JSON";

}  // namespace

Command& TopArgs::augment_args(Command& cmd) {
  rec::group(cmd, "TopArgs",
             {"json", "once", "watch", "tree", "flat", "sort", "limit", "since", "originator"});
  cmd.arg(rec::flag_arg("json", "Emit machine-readable JSON"));
  cmd.arg(rec::flag_arg("once", "Print one snapshot and exit"));
  cmd.arg(rec::flag_arg("watch",
                        "Keep refreshing. With `--json`, prints one compact JSON object per line")
              .conflicts_with("once"));
  cmd.arg(rec::flag_arg("tree", "Render rows as a process tree. This is the default text mode")
              .conflicts_with("flat"));
  cmd.arg(rec::flag_arg("flat", "Render rows as one flat sorted table").conflicts_with("tree"));
  cmd.arg(rec::opt_arg("sort", "Sort key for tree siblings and flat rows")
              .parser(enum_parser<TopSortKey>())
              .default_value(std::string(enum_word(TopSortKey::Cpu))));
  cmd.arg(rec::opt_arg("limit",
                       "Cap displayed rows per subtree in tree mode, or total rows in flat mode")
              .parser(ValueParser::usize())
              .default_value("20"));
  cmd.arg(rec::opt_arg("since", "Include dead PIDs sampled within this duration, e.g. `30s`, `5m`")
              .value_name("DURATION"));
  cmd.arg(rec::opt_arg("originator", "Restrict output to one cohort, e.g. `DORV:71584` or `71584`")
              .value_name("DORV:PID"));
  return cmd;
}

Result<TopArgs> TopArgs::from_arg_matches(const ArgMatches& m) {
  TopArgs r;
  r.json = DORV_TRY(rec::flag(m, "json"));
  r.once = DORV_TRY(rec::flag(m, "once"));
  r.watch = DORV_TRY(rec::flag(m, "watch"));
  r.tree = DORV_TRY(rec::flag(m, "tree"));
  r.flat = DORV_TRY(rec::flag(m, "flat"));
  r.sort = DORV_TRY(rec::required_enum<TopSortKey>(m, "sort"));
  r.limit = DORV_TRY(rec::required<std::uint64_t>(m, "limit"));
  r.since = rec::optional<std::string>(m, "since");
  r.originator = rec::optional<std::string>(m, "originator");
  return r;
}

Command& LogsArgs::augment_args(Command& cmd) {
  rec::group(cmd, "LogsArgs", {"session_id", "follow", "lines", "last"});
  cmd.arg(rec::pos_arg("session_id",
                       "Session whose log to print; omit to list every session's last line"));
  cmd.arg(rec::flag_arg("follow",
                        "Keep watching the file and print new output as it arrives. Exits once "
                        "the session has terminated (after printing a status line)")
              .short_('f'));
  cmd.arg(rec::opt_arg("lines", "Print only the last N lines from the file. Default: all")
              .short_('n')
              .parser(ValueParser::usize()));
  cmd.arg(rec::flag_arg("last", "Operate on the most recently created session (live or exited)")
              .short_('l')
              .conflicts_with("session_id"));
  return cmd;
}

Result<LogsArgs> LogsArgs::from_arg_matches(const ArgMatches& m) {
  LogsArgs r;
  r.session_id = rec::optional<std::string>(m, "session_id");
  r.follow = DORV_TRY(rec::flag(m, "follow"));
  r.lines = rec::optional<std::uint64_t>(m, "lines");
  r.last = DORV_TRY(rec::flag(m, "last"));
  return r;
}

Command& BoardCommand::augment_subcommands(Command& cmd) {
  Command repos = sub("repos", "List occupied and idle git worktrees on the A2A board");
  rec::group(repos, "Repos", {"repo", "cwd", "active", "json"});
  repos.arg(rec::opt_arg("repo", kRepoFilter));
  repos.arg(rec::opt_arg("cwd", kCwdFilter));
  repos.arg(rec::flag_arg("active", "Show only actively leased worktrees and agents"));
  repos.arg(rec::flag_arg("json", kRawJson));
  cmd.subcommand(std::move(repos));

  Command agents = sub("agents", "List agents registered on the A2A board");
  rec::group(agents, "Agents", {"parent", "repo", "cwd", "active", "json"});
  agents.arg(rec::opt_arg("parent", "Filter by parent agent id"));
  agents.arg(rec::opt_arg("repo", kRepoFilter));
  agents.arg(rec::opt_arg("cwd", kCwdFilter));
  agents.arg(rec::flag_arg("active", "Show only agents with an active lease"));
  agents.arg(rec::flag_arg("json", kRawJson));
  cmd.subcommand(std::move(agents));

  Command release = sub("release", "Release an agent's active board lease (marks the agent idle)");
  rec::group(release, "Release", {"id", "json"});
  release.arg(rec::pos_arg("id", "Board agent id to release").required());
  release.arg(rec::flag_arg("json", kRawJson));
  cmd.subcommand(std::move(release));
  return cmd;
}

Result<BoardCommand> BoardCommand::from_arg_matches(const ArgMatches& m) {
  auto n = DORV_TRY(rec::nested(m));
  auto& [name, sm] = n;
  if (name == "repos") {
    Repos r;
    r.repo = rec::optional<std::string>(*sm, "repo");
    r.cwd = rec::optional<std::string>(*sm, "cwd");
    r.active = DORV_TRY(rec::flag(*sm, "active"));
    r.json = DORV_TRY(rec::flag(*sm, "json"));
    return BoardCommand{r};
  }
  if (name == "agents") {
    Agents a;
    a.parent = rec::optional<std::string>(*sm, "parent");
    a.repo = rec::optional<std::string>(*sm, "repo");
    a.cwd = rec::optional<std::string>(*sm, "cwd");
    a.active = DORV_TRY(rec::flag(*sm, "active"));
    a.json = DORV_TRY(rec::flag(*sm, "json"));
    return BoardCommand{a};
  }
  if (name == "release") {
    Release r;
    r.id = DORV_TRY(rec::required<std::string>(*sm, "id"));
    r.json = DORV_TRY(rec::flag(*sm, "json"));
    return BoardCommand{r};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

Command& BoardArgs::augment_args(Command& cmd) {
  rec::group(cmd, "BoardArgs", {});
  BoardCommand::augment_subcommands(cmd);
  cmd.subcommand_required().arg_required_else_help();
  cmd.about("Inspect live A2A board occupancy and manage agent leases");
  cmd.clear_long_about();
  return cmd;
}

Result<BoardArgs> BoardArgs::from_arg_matches(const ArgMatches& m) {
  auto c = DORV_TRY(BoardCommand::from_arg_matches(m));
  return BoardArgs{c};
}

Command& InjectArgs::augment_args(Command& cmd) {
  rec::group(cmd, "InjectArgs",
             {"session", "message", "interrupt", "client_msg_id", "from", "ticket", "detach",
              "timeout", "json"});
  cmd.arg(rec::pos_arg("session",
                       "Session id (`sess-...`) returned by `session_start` / `POST /v1/sessions`")
              .required());
  cmd.arg(
      rec::pos_arg("message", "The message the agent receives as its next user turn").required());
  cmd.arg(
      rec::flag_arg("interrupt", "Interrupt the running turn instead of waiting for it to end"));
  cmd.arg(
      rec::opt_arg("client_msg_id", "Idempotency key; defaults to a hash of session + message"));
  cmd.arg(
      rec::opt_arg("from", "Who is steering (recorded on the session); defaults to the board id"));
  cmd.arg(rec::opt_arg("ticket", "Ticket or issue reference recorded with the injection"));
  cmd.arg(rec::flag_arg("detach", "Return once accepted instead of waiting for delivery"));
  cmd.arg(rec::opt_arg("timeout", "Seconds to wait for delivery when not detached")
              .parser(ValueParser::u64())
              .default_value("600"));
  cmd.arg(rec::flag_arg("json", "Print the result as one JSON object"));
  return cmd;
}

Result<InjectArgs> InjectArgs::from_arg_matches(const ArgMatches& m) {
  InjectArgs r;
  r.session = DORV_TRY(rec::required<std::string>(m, "session"));
  r.message = DORV_TRY(rec::required<std::string>(m, "message"));
  r.interrupt = DORV_TRY(rec::flag(m, "interrupt"));
  r.client_msg_id = rec::optional<std::string>(m, "client_msg_id");
  r.from = rec::optional<std::string>(m, "from");
  r.ticket = rec::optional<std::string>(m, "ticket");
  r.detach = DORV_TRY(rec::flag(m, "detach"));
  r.timeout = DORV_TRY(rec::required<std::uint64_t>(m, "timeout"));
  r.json = DORV_TRY(rec::flag(m, "json"));
  return r;
}

Command& SessionNewArgs::augment_args(Command& cmd) {
  rec::group(cmd, "SessionNewArgs", {"backend", "cwd", "name", "model", "safe", "json"});
  cmd.arg(rec::opt_arg("backend", "Harness backend: `claude`, `codex`, or `antigravity`")
              .default_value("claude"));
  cmd.arg(rec::opt_arg("cwd", "Working directory; defaults to the current directory")
              .parser(ValueParser::path()));
  cmd.arg(rec::opt_arg("name", "Display name"));
  cmd.arg(rec::opt_arg("model", "Model to pin"));
  cmd.arg(rec::flag_arg("safe", "Run the session without the permission bypass"));
  cmd.arg(rec::flag_arg("json", "Print the created record as JSON"));
  return cmd;
}

Result<SessionNewArgs> SessionNewArgs::from_arg_matches(const ArgMatches& m) {
  SessionNewArgs r;
  r.backend = DORV_TRY(rec::required<std::string>(m, "backend"));
  r.cwd = rec::optional<std::filesystem::path>(m, "cwd");
  r.name = rec::optional<std::string>(m, "name");
  r.model = rec::optional<std::string>(m, "model");
  r.safe = DORV_TRY(rec::flag(m, "safe"));
  r.json = DORV_TRY(rec::flag(m, "json"));
  return r;
}

Command& SessionCommand::augment_subcommands(Command& cmd) {
  Command stats = sub("stats",
                      "The session's edit/lint/build/test/CI breakdown with Bash wall time, as "
                      "dorv's verify-ratio hook recorded it");
  rec::group(stats, "Stats", {"session"});
  stats.arg(
      rec::opt_arg("session", "Claude Code session id; defaults to `CLAUDE_CODE_SESSION_ID`"));
  cmd.subcommand(std::move(stats));

  Command created("new");
  SessionNewArgs::augment_args(created);
  created.about(
      "Create a durable API session from the CLI (recorded as `origin: cli`) and print its id");
  created.clear_long_about();
  cmd.subcommand(std::move(created));

  Command show = sub("show", "Print one API session's state, origin, backend and model");
  rec::group(show, "Show", {"id", "json"});
  show.arg(rec::pos_arg("id", "API session id (`sess-...`)").required());
  show.arg(rec::flag_arg("json", "Emit the stored record as JSON"));
  cmd.subcommand(std::move(show));

  cmd.about("Subcommands under `dorv session` (#2122)");
  cmd.clear_long_about();
  return cmd;
}

Result<SessionCommand> SessionCommand::from_arg_matches(const ArgMatches& m) {
  auto n = DORV_TRY(rec::nested(m));
  auto& [name, sm] = n;
  if (name == "stats") return SessionCommand{Stats{rec::optional<std::string>(*sm, "session")}};
  if (name == "new") {
    auto a = DORV_TRY(SessionNewArgs::from_arg_matches(*sm));
    return SessionCommand{New{a}};
  }
  if (name == "show") {
    Show s;
    s.id = DORV_TRY(rec::required<std::string>(*sm, "id"));
    s.json = DORV_TRY(rec::flag(*sm, "json"));
    return SessionCommand{s};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

Command& ClaimCommand::augment_subcommands(Command& cmd) {
  cmd.subcommand(sub("acquire", "Claim the current checkout for this live dorv session"));
  cmd.subcommand(
      sub("release-own", "Release this session's claim without affecting another session"));
  cmd.subcommand(sub("who", "Show live sessions and their claims in the current checkout"));
  Command release = sub("release", "Release a claim for a checkout after interactive confirmation");
  rec::group(release, "Release", {"checkout", "yes"});
  release.arg(Arg::positional("checkout").parser(ValueParser::path()).required());
  release.arg(Arg::flag("yes"));
  cmd.subcommand(std::move(release));
  return cmd;
}

Result<ClaimCommand> ClaimCommand::from_arg_matches(const ArgMatches& m) {
  auto n = DORV_TRY(rec::nested(m));
  auto& [name, sm] = n;
  if (name == "acquire") return ClaimCommand{Acquire{}};
  if (name == "release-own") return ClaimCommand{ReleaseOwn{}};
  if (name == "who") return ClaimCommand{Who{}};
  if (name == "release") {
    Release r;
    r.checkout = DORV_TRY(rec::required<std::filesystem::path>(*sm, "checkout"));
    r.yes = DORV_TRY(rec::flag(*sm, "yes"));
    return ClaimCommand{r};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

Command& DaemonCommand::augment_subcommands(Command& cmd) {
  Command api_info = sub("api-info", "Print the private loopback API discovery document");
  rec::group(api_info, "ApiInfo", {"json"});
  api_info.arg(Arg::flag("json"));
  cmd.subcommand(std::move(api_info));
  cmd.subcommand(
      sub("restart", "Restart the daemon process so the next CLI call uses the current binary"));
  cmd.subcommand(sub("stop", "Stop the daemon if it is running without starting a replacement"));
  Command ravelproc = sub("ravelproc", "Print the current ravelproc adoption preview");
  ravelproc.alias("servicedef");
  rec::group(ravelproc, "Ravelproc", {"json"});
  ravelproc.arg(rec::flag_arg("json", "Emit machine-readable JSON"));
  cmd.subcommand(std::move(ravelproc));
  Command orphans = sub("orphan-status",
                        "Report the last orphan-sweep result and freshness (#465). Exits non-zero "
                        "if no sweep has run within 2\u00d7 the sweep interval");
  rec::group(orphans, "OrphanStatus", {"json"});
  orphans.arg(rec::flag_arg("json", "Emit machine-readable JSON"));
  cmd.subcommand(std::move(orphans));
  return cmd;
}

Result<DaemonCommand> DaemonCommand::from_arg_matches(const ArgMatches& m) {
  auto n = DORV_TRY(rec::nested(m));
  auto& [name, sm] = n;
  if (name == "restart") return DaemonCommand{Restart{}};
  if (name == "stop") return DaemonCommand{Stop{}};
  if (name == "api-info" || name == "ravelproc" || name == "orphan-status") {
    auto json = DORV_TRY(rec::flag(*sm, "json"));
    if (name == "api-info") return DaemonCommand{ApiInfo{json}};
    if (name == "ravelproc") return DaemonCommand{Ravelproc{json}};
    return DaemonCommand{OrphanStatus{json}};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

Command& InternalWorkerArgs::augment_args(Command& cmd) {
  rec::group(cmd, "InternalWorkerArgs", {"state_dir", "session_id", "daemon_pid", "spec_file"});
  cmd.arg(Arg::option("state_dir").parser(ValueParser::path()).required());
  cmd.arg(Arg::option("session_id").required());
  cmd.arg(Arg::option("daemon_pid").parser(ValueParser::u32()).required());
  cmd.arg(Arg::option("spec_file").parser(ValueParser::path()).required());
  return cmd;
}

Result<InternalWorkerArgs> InternalWorkerArgs::from_arg_matches(const ArgMatches& m) {
  InternalWorkerArgs r;
  r.state_dir = DORV_TRY(rec::required<std::filesystem::path>(m, "state_dir"));
  r.session_id = DORV_TRY(rec::required<std::string>(m, "session_id"));
  r.daemon_pid = DORV_TRY(rec::required<std::uint32_t>(m, "daemon_pid"));
  r.spec_file = DORV_TRY(rec::required<std::filesystem::path>(m, "spec_file"));
  return r;
}

Command& StatuslineArgs::augment_args(Command& cmd) {
  rec::group(cmd, "StatuslineArgs", {"session_pid", "state_dir", "chain_b64"});
  cmd.arg(Arg::option("session_pid").parser(ValueParser::u32()).required());
  cmd.arg(Arg::option("state_dir").parser(ValueParser::path()).required());
  cmd.arg(rec::opt_arg("chain_b64", "The user's own status-line command, base64url, run first"));
  return cmd;
}

Result<StatuslineArgs> StatuslineArgs::from_arg_matches(const ArgMatches& m) {
  StatuslineArgs r;
  r.session_pid = DORV_TRY(rec::required<std::uint32_t>(m, "session_pid"));
  r.state_dir = DORV_TRY(rec::required<std::filesystem::path>(m, "state_dir"));
  r.chain_b64 = rec::optional<std::string>(m, "chain_b64");
  return r;
}

Command& SessionHookArgs::augment_args(Command& cmd) {
  rec::group(cmd, "SessionHookArgs", {"event", "route", "state_dir", "recovery_file"});
  cmd.arg(Arg::option("event").required());
  cmd.arg(rec::opt_arg("route", "The launch's route: a provider name, or `unified`").required());
  cmd.arg(Arg::option("state_dir").parser(ValueParser::path()).required());
  cmd.arg(rec::opt_arg("recovery_file", "Portable recovery context to inject at `SessionStart`")
              .parser(ValueParser::path()));
  return cmd;
}

Result<SessionHookArgs> SessionHookArgs::from_arg_matches(const ArgMatches& m) {
  SessionHookArgs r;
  r.event = DORV_TRY(rec::required<std::string>(m, "event"));
  r.route = DORV_TRY(rec::required<std::string>(m, "route"));
  r.state_dir = DORV_TRY(rec::required<std::filesystem::path>(m, "state_dir"));
  r.recovery_file = rec::optional<std::filesystem::path>(m, "recovery_file");
  return r;
}

}  // namespace dorv::cli
