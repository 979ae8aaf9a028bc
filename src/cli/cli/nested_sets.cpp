#include "cli/cli/nested_sets.hpp"

namespace dorv::cli {
namespace {

// A nested subcommand whose about text is also its long help.
Command leaf(std::string name, std::string about) {
  Command c(std::move(name));
  c.about(std::move(about));
  c.clear_long_about();
  return c;
}

Command json_leaf(std::string name, std::string group, std::string about, std::string json_help) {
  Command c = leaf(std::move(name), std::move(about));
  rec::group(c, std::move(group), {"json"});
  c.arg(rec::flag_arg("json", std::move(json_help)));
  return c;
}

}  // namespace

Command& RemoteCommand::augment_subcommands(Command& cmd) {
  Command connect =
      leaf("connect", "Connect, share the keyword, and approve control in this terminal");
  rec::group(connect, "Connect", {"host"});
  connect.arg(rec::pos_arg("host", "Operator server hostname or HTTPS origin")
                  .default_value(std::string(kOperatorHost)));
  return cmd.subcommand(std::move(connect));
}

Result<RemoteCommand> RemoteCommand::from_arg_matches(const ArgMatches& m) {
  auto sub = DORV_TRY(rec::nested(m));
  auto& [name, sm] = sub;
  if (name == "connect") {
    Connect c;
    c.host = DORV_TRY(rec::required<std::string>(*sm, "host"));
    return RemoteCommand{c};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

Command& ComputerUsageCommand::augment_subcommands(Command& cmd) {
  cmd.subcommand(json_leaf("status", "Status",
                           "Show the pinned driver, where it resolves, and what this desktop "
                           "supports",
                           "Emit stable JSON"));
  cmd.subcommand(leaf("install",
                      "Provision and verify the pinned Computer Use driver (normally done on "
                      "first use)"));
  cmd.subcommand(leaf("doctor", "Run zeto-driver's own diagnostics with dorv's environment"));
  cmd.subcommand(
      leaf("grant", "macOS: request Accessibility and Screen Recording for ZetoDesk once"));
  // The agent CLIs start `mcp` as their MCP server; users never need to see either.
  cmd.subcommand(leaf("mcp", "The stdio MCP server Claude Code and Codex start").hidden());
  cmd.subcommand(
      leaf("mcp-snapshot", "Print the installed driver's MCP answers as the bundled snapshot")
          .hidden());
  return cmd;
}

Result<ComputerUsageCommand> ComputerUsageCommand::from_arg_matches(const ArgMatches& m) {
  auto sub = DORV_TRY(rec::nested(m));
  auto& [name, sm] = sub;
  if (name == "status") {
    Status s;
    s.json = DORV_TRY(rec::flag(*sm, "json"));
    return ComputerUsageCommand{s};
  }
  if (name == "install") return ComputerUsageCommand{Install{}};
  if (name == "doctor") return ComputerUsageCommand{Doctor{}};
  if (name == "grant") return ComputerUsageCommand{Grant{}};
  if (name == "mcp") return ComputerUsageCommand{Mcp{}};
  if (name == "mcp-snapshot") return ComputerUsageCommand{McpSnapshot{}};
  return std::unexpected(Error::invalid_subcommand(name));
}

Command& ModelsCommand::augment_subcommands(Command& cmd) {
  return cmd.subcommand(json_leaf("cheapest", "Cheapest",
                                  "List the lowest-priced eligible programming models",
                                  "Emit stable machine-readable JSON"));
}

Result<ModelsCommand> ModelsCommand::from_arg_matches(const ArgMatches& m) {
  const auto sub = DORV_TRY(rec::nested(m));
  const std::string_view name = sub.first;
  const ArgMatches* sm = sub.second;
  if (name == "cheapest") {
    Cheapest c;
    c.json = DORV_TRY(rec::flag(*sm, "json"));
    return ModelsCommand{c};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

Command& ConfigCommand::augment_subcommands(Command& cmd) {
  Command set = leaf("set", "Set a dotted settings key using the existing native approval flow");
  rec::group(set, "Set", {"assignment"});
  set.arg(
      rec::pos_arg("assignment", "Assignment, for example context.quorix.enabled=true").required());
  cmd.subcommand(std::move(set));
  cmd.subcommand(json_leaf("show", "Show", "Print global, local, and merged settings",
                           "Emit machine-readable JSON"));
  Command edit = leaf("edit", "Open a settings file in an editor");
  rec::group(edit, "Edit", {"local", "editor"});
  edit.arg(rec::flag_arg("local",
                         "Edit repo-local .dorv/settings.json instead of ~/.dorv/settings.json"));
  edit.arg(rec::opt_arg("editor", "Editor command to run, e.g. `code --wait`").value_name("CMD"));
  cmd.subcommand(std::move(edit));
  return cmd;
}

Result<ConfigCommand> ConfigCommand::from_arg_matches(const ArgMatches& m) {
  auto sub = DORV_TRY(rec::nested(m));
  auto& [name, sm] = sub;
  if (name == "set") {
    Set s;
    s.assignment = DORV_TRY(rec::required<std::string>(*sm, "assignment"));
    return ConfigCommand{s};
  }
  if (name == "show") {
    Show s;
    s.json = DORV_TRY(rec::flag(*sm, "json"));
    return ConfigCommand{s};
  }
  if (name == "edit") {
    Edit e;
    e.local = DORV_TRY(rec::flag(*sm, "local"));
    e.editor = rec::optional<std::string>(*sm, "editor");
    return ConfigCommand{e};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

bool ConfigCommand::has_subcommand(std::string_view name) {
  return name == "set" || name == "show" || name == "edit";
}

Command& ExternTrustArgs::augment_args(Command& cmd) {
  rec::group(cmd, "ExternTrustArgs", {"name", "list", "revoke"});
  cmd.arg(rec::pos_arg("name", "The checkout's directory name under the repo's extern directory"));
  cmd.arg(rec::flag_arg("list",
                        "Print the recorded allow entries (optionally only for `name`) and exit "
                        "without changing anything"));
  cmd.arg(rec::flag_arg("revoke", "Remove the allow entry for `name` instead of adding one"));
  return cmd;
}

Result<ExternTrustArgs> ExternTrustArgs::from_arg_matches(const ArgMatches& m) {
  ExternTrustArgs r;
  r.name = rec::optional<std::string>(m, "name");
  r.list = DORV_TRY(rec::flag(m, "list"));
  r.revoke = DORV_TRY(rec::flag(m, "revoke"));
  return r;
}

Command& ExternCommand::augment_subcommands(Command& cmd) {
  Command trust("trust");
  ExternTrustArgs::augment_args(trust);
  trust.about("Trust an extern checkout so its own hooks fire for its files");
  trust.long_about(
      "Trust an extern checkout so its own hooks fire for its files.\n\nThe allow entry is "
      "recorded in the parent's gitignored `.dorv/settings.local.json`, keyed by the checkout's "
      "directory name and its origin remote URL, so a re-clone from a different remote does not "
      "inherit the trust.");
  return cmd.subcommand(std::move(trust));
}

Result<ExternCommand> ExternCommand::from_arg_matches(const ArgMatches& m) {
  auto sub = DORV_TRY(rec::nested(m));
  auto& [name, sm] = sub;
  if (name == "trust") {
    Trust t;
    t.args = DORV_TRY(ExternTrustArgs::from_arg_matches(*sm));
    return ExternCommand{t};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

bool ExternCommand::has_subcommand(std::string_view name) {
  return name == "trust";
}

}  // namespace dorv::cli
