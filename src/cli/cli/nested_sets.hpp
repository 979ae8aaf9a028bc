#pragma once
// Nested subcommand sets of `remote`, `computer-use`, `models`, `config` and `extern`.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cli/commands.hpp"
#include "cli/cli/sub_common.hpp"

namespace dorv::cli {

// `remote connect` defaults to the operator service host (kOperatorHost, cli/commands.hpp).
struct RemoteCommand {
  struct Connect {
    std::string host;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  std::variant<Connect> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<RemoteCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const RemoteCommand&, const RemoteCommand&) = default;
};

struct ComputerUsageCommand {
  struct Status {
    bool json = false;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Install {
    friend bool operator==(const Install&, const Install&) = default;
  };
  struct Doctor {
    friend bool operator==(const Doctor&, const Doctor&) = default;
  };
  struct Grant {
    friend bool operator==(const Grant&, const Grant&) = default;
  };
  struct Mcp {
    friend bool operator==(const Mcp&, const Mcp&) = default;
  };
  struct McpSnapshot {
    friend bool operator==(const McpSnapshot&, const McpSnapshot&) = default;
  };
  std::variant<Status, Install, Doctor, Grant, Mcp, McpSnapshot> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<ComputerUsageCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const ComputerUsageCommand&, const ComputerUsageCommand&) = default;
};

struct ModelsCommand {
  struct Cheapest {
    bool json = false;
    friend bool operator==(const Cheapest&, const Cheapest&) = default;
  };
  std::variant<Cheapest> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<ModelsCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const ModelsCommand&, const ModelsCommand&) = default;
};

struct ConfigCommand {
  struct Set {
    std::string assignment;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Show {
    bool json = false;
    friend bool operator==(const Show&, const Show&) = default;
  };
  struct Edit {
    bool local = false;
    std::optional<std::string> editor;
    friend bool operator==(const Edit&, const Edit&) = default;
  };
  std::variant<Set, Show, Edit> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<ConfigCommand> from_arg_matches(const ArgMatches& m);
  static bool has_subcommand(std::string_view name);
  friend bool operator==(const ConfigCommand&, const ConfigCommand&) = default;
};

struct ExternTrustArgs {
  std::optional<std::string> name;
  bool list = false;
  bool revoke = false;

  static Command& augment_args(Command& cmd);
  static Result<ExternTrustArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const ExternTrustArgs&, const ExternTrustArgs&) = default;
};

struct ExternCommand {
  struct Trust {
    ExternTrustArgs args;
    friend bool operator==(const Trust&, const Trust&) = default;
  };
  std::variant<Trust> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<ExternCommand> from_arg_matches(const ArgMatches& m);
  static bool has_subcommand(std::string_view name);
  friend bool operator==(const ExternCommand&, const ExternCommand&) = default;
};

}  // namespace dorv::cli
