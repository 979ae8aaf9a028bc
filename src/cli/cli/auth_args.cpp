#include "cli/cli/auth_args.hpp"

namespace dorv::cli {
namespace {

constexpr const char* kJsonHelp = "Emit stable JSON for automation";

Command action(std::string name, std::string about) {
  Command c(std::move(name));
  c.about(std::move(about));
  c.clear_long_about();
  return c;
}

Command json_action(std::string name, std::string about) {
  Command c = action(std::move(name), std::move(about));
  rec::group(c, c.name() == "status" ? "Status" : "Logout", {"json"});
  c.arg(rec::flag_arg("json", kJsonHelp));
  return c;
}

Arg provider_arg() {
  return Arg::positional("provider").value_name("PROVIDER").parser(enum_parser<AuthProvider>());
}

}  // namespace

Command& AuthLoginArgs::augment_args(Command& cmd) {
  rec::group(cmd, "AuthLoginArgs", {"provider", "acknowledge_experimental", "no_browser"});
  cmd.arg(provider_arg().required());
  cmd.arg(rec::flag_arg("acknowledge_experimental",
                        "Required only for Codex subscription authentication"));
  cmd.arg(rec::flag_arg("no_browser", "Do not open the Codex authorization URL in a browser"));
  return cmd;
}

Result<AuthLoginArgs> AuthLoginArgs::from_arg_matches(const ArgMatches& m) {
  AuthLoginArgs r;
  r.provider = DORV_TRY(rec::required_enum<AuthProvider>(m, "provider"));
  r.acknowledge_experimental = DORV_TRY(rec::flag(m, "acknowledge_experimental"));
  r.no_browser = DORV_TRY(rec::flag(m, "no_browser"));
  return r;
}

Command& AuthCommand::augment_subcommands(Command& cmd) {
  Command login = action("login", "Sign in to a provider managed by dorv");
  AuthLoginArgs::augment_args(login);
  cmd.subcommand(std::move(login));

  Command status = action("status", "Show secret-free status for all providers or one provider");
  rec::group(status, "Status", {"provider", "json"});
  status.arg(provider_arg());
  status.arg(rec::flag_arg("json", kJsonHelp));
  cmd.subcommand(std::move(status));

  Command logout = action("logout", "Remove only credentials owned by dorv");
  rec::group(logout, "Logout", {"provider", "json"});
  logout.arg(provider_arg().required());
  logout.arg(rec::flag_arg("json", kJsonHelp));
  cmd.subcommand(std::move(logout));
  return cmd;
}

Result<AuthCommand> AuthCommand::from_arg_matches(const ArgMatches& m) {
  auto sub = DORV_TRY(rec::nested(m));
  auto& [name, sm] = sub;
  if (name == "login") {
    Login l;
    l.args = DORV_TRY(AuthLoginArgs::from_arg_matches(*sm));
    return AuthCommand{l};
  }
  if (name == "status") {
    Status s;
    s.provider = rec::optional_enum<AuthProvider>(*sm, "provider");
    s.json = DORV_TRY(rec::flag(*sm, "json"));
    return AuthCommand{s};
  }
  if (name == "logout") {
    Logout l;
    l.provider = DORV_TRY(rec::required_enum<AuthProvider>(*sm, "provider"));
    l.json = DORV_TRY(rec::flag(*sm, "json"));
    return AuthCommand{l};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

bool AuthCommand::has_subcommand(std::string_view name) {
  return name == "login" || name == "status" || name == "logout";
}

Command& CodexAuthCommand::augment_subcommands(Command& cmd) {
  Command login = action("login", "Start the experimental ChatGPT subscription sign-in flow");
  rec::group(login, "Login", {"acknowledge_experimental", "no_browser"});
  login.arg(rec::flag_arg("acknowledge_experimental",
                          "Required acknowledgement that subscription compatibility is "
                          "experimental and may change independently of dorv"));
  login.arg(
      rec::flag_arg("no_browser", "Do not open a browser automatically; print the URL instead"));
  cmd.subcommand(std::move(login));
  cmd.subcommand(
      json_action("status", "Show the dorv-managed subscription login state without secrets"));
  cmd.subcommand(json_action("logout", "Remove only dorv-managed subscription credentials"));
  return cmd;
}

Result<CodexAuthCommand> CodexAuthCommand::from_arg_matches(const ArgMatches& m) {
  auto sub = DORV_TRY(rec::nested(m));
  auto& [name, sm] = sub;
  if (name == "login") {
    Login l;
    l.acknowledge_experimental = DORV_TRY(rec::flag(*sm, "acknowledge_experimental"));
    l.no_browser = DORV_TRY(rec::flag(*sm, "no_browser"));
    return CodexAuthCommand{l};
  }
  if (name == "status") {
    Status s;
    s.json = DORV_TRY(rec::flag(*sm, "json"));
    return CodexAuthCommand{s};
  }
  if (name == "logout") {
    Logout l;
    l.json = DORV_TRY(rec::flag(*sm, "json"));
    return CodexAuthCommand{l};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

Command& ProviderAuthCommand::augment_subcommands(Command& cmd) {
  cmd.subcommand(action(
      "login", "Prompt for and store the provider's API key in the native credential vault"));
  cmd.subcommand(
      json_action("status", "Report whether an API key is available without revealing it"));
  cmd.subcommand(
      json_action("logout", "Remove the dorv-managed API key from the native credential vault"));
  return cmd;
}

Result<ProviderAuthCommand> ProviderAuthCommand::from_arg_matches(const ArgMatches& m) {
  auto sub = DORV_TRY(rec::nested(m));
  auto& [name, sm] = sub;
  if (name == "login") return ProviderAuthCommand{Login{}};
  if (name == "status") {
    Status s;
    s.json = DORV_TRY(rec::flag(*sm, "json"));
    return ProviderAuthCommand{s};
  }
  if (name == "logout") {
    Logout l;
    l.json = DORV_TRY(rec::flag(*sm, "json"));
    return ProviderAuthCommand{l};
  }
  return std::unexpected(Error::invalid_subcommand(name));
}

}  // namespace dorv::cli
