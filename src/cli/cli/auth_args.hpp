#pragma once
// Credential commands: the actions of `dorv auth` and of the deprecated `codex-auth` and
// `deepseek-auth`.
#include <optional>
#include <string_view>
#include <variant>

#include "cli/cli/sub_common.hpp"
#include "cli/cli/sub_values.hpp"

namespace dorv::cli {

struct AuthLoginArgs {
  AuthProvider provider = AuthProvider::Codex;
  bool acknowledge_experimental = false;
  bool no_browser = false;

  static Command& augment_args(Command& cmd);
  static Result<AuthLoginArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const AuthLoginArgs&, const AuthLoginArgs&) = default;
};

struct AuthCommand {
  struct Login {
    AuthLoginArgs args;
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct Status {
    std::optional<AuthProvider> provider;
    bool json = false;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Logout {
    AuthProvider provider = AuthProvider::Codex;
    bool json = false;
    friend bool operator==(const Logout&, const Logout&) = default;
  };
  std::variant<Login, Status, Logout> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<AuthCommand> from_arg_matches(const ArgMatches& m);
  static bool has_subcommand(std::string_view name);
  friend bool operator==(const AuthCommand&, const AuthCommand&) = default;
};

struct CodexAuthCommand {
  struct Login {
    bool acknowledge_experimental = false;
    bool no_browser = false;
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct Status {
    bool json = false;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Logout {
    bool json = false;
    friend bool operator==(const Logout&, const Logout&) = default;
  };
  std::variant<Login, Status, Logout> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<CodexAuthCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const CodexAuthCommand&, const CodexAuthCommand&) = default;
};

// The actions of an API-key provider; the command that carries it names the provider
// (`deepseek-auth` for DeepSeek).
struct ProviderAuthCommand {
  struct Login {
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct Status {
    bool json = false;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Logout {
    bool json = false;
    friend bool operator==(const Logout&, const Logout&) = default;
  };
  std::variant<Login, Status, Logout> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<ProviderAuthCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const ProviderAuthCommand&, const ProviderAuthCommand&) = default;
};

}  // namespace dorv::cli
