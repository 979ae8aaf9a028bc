/*
 * Declares the plain value records that carry parsed options to the command handlers, with nested
 * subcommand sets held as a std::variant whose active alternative is the chosen subcommand. Data
 * moves in two steps: an `augment_` function adds arguments to a Command before parsing, then
 * `from_arg_matches` builds a fresh value from the parse result or returns an error. The templates
 * in sub_hooks.hpp call these statics by name, so the names and signatures are a contract. A
 * std::optional field keeps "not given" apart from an empty value; the other fields start from the
 * initialisers here.
 */
#pragma once
// Options of the session, board, claim and daemon commands: `top`, `logs`, `board`, `inject`,
// `session`, `claim`, `daemon`, the hidden `__worker`, `statusline` and `session-hook`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cli/sub_common.hpp"
#include "cli/cli/sub_values.hpp"

namespace dorv::cli {

// The switches are independent bools, so the type can hold `once` with `watch` or `tree` with
// `flat`; any rule against such a pair has to come from the argument definitions or the handler.
struct TopArgs {
  bool json = false;
  bool once = false;
  bool watch = false;
  bool tree = false;
  bool flat = false;
  TopSortKey sort = TopSortKey::Cpu;
  std::uint64_t limit = 20;
  std::optional<std::string> since;
  std::optional<std::string> originator;

  static Command& augment_args(Command& cmd);
  static Result<TopArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const TopArgs&, const TopArgs&) = default;
};

struct LogsArgs {
  // Absent is a mode of its own, not an error: the help text of `logs` promises a listing of the
  // sessions with log files and the last line of each.
  std::optional<std::string> session_id;
  bool follow = false;
  std::optional<std::uint64_t> lines;  // absent: every line
  bool last = false;

  static Command& augment_args(Command& cmd);
  static Result<LogsArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const LogsArgs&, const LogsArgs&) = default;
};

// A default-built value holds Repos, because a std::variant starts with its first alternative;
// moving another type to the front changes that.
struct BoardCommand {
  struct Repos {
    std::optional<std::string> repo;
    std::optional<std::string> cwd;
    bool active = false;
    bool json = false;
    friend bool operator==(const Repos&, const Repos&) = default;
  };
  struct Agents {
    std::optional<std::string> parent;
    std::optional<std::string> repo;
    std::optional<std::string> cwd;
    bool active = false;
    bool json = false;
    friend bool operator==(const Agents&, const Agents&) = default;
  };
  struct Release {
    std::string id;
    bool json = false;
    friend bool operator==(const Release&, const Release&) = default;
  };
  std::variant<Repos, Agents, Release> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<BoardCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const BoardCommand&, const BoardCommand&) = default;
};

// The table lists `board` as Nested::None, so build_subcommand does not demand a nested command
// for it; that demand can only come from this record's own augment_args.
struct BoardArgs {
  BoardCommand command;

  static Command& augment_args(Command& cmd);
  static Result<BoardArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const BoardArgs&, const BoardArgs&) = default;
};

struct InjectArgs {
  std::string session;
  std::string message;
  // False queues the message for the next turn boundary; true replaces the running turn.
  bool interrupt = false;
  std::optional<std::string> client_msg_id;
  std::optional<std::string> from;
  std::optional<std::string> ticket;
  bool detach = false;
  std::uint64_t timeout = 600;
  bool json = false;

  static Command& augment_args(Command& cmd);
  static Result<InjectArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const InjectArgs&, const InjectArgs&) = default;
};

struct SessionNewArgs {
  std::string backend = "claude";
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> name;
  std::optional<std::string> model;
  bool safe = false;
  bool json = false;

  static Command& augment_args(Command& cmd);
  static Result<SessionNewArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const SessionNewArgs&, const SessionNewArgs&) = default;
};

struct SessionCommand {
  struct Stats {
    std::optional<std::string> session;
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  // Wraps the record in a member, which keeps the alternative a distinct type while SessionNewArgs
  // remains usable on its own.
  struct New {
    SessionNewArgs args;
    friend bool operator==(const New&, const New&) = default;
  };
  struct Show {
    std::string id;
    bool json = false;
    friend bool operator==(const Show&, const Show&) = default;
  };
  std::variant<Stats, New, Show> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<SessionCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const SessionCommand&, const SessionCommand&) = default;
};

// Three alternatives carry no data, so for them the variant's index is the whole message: two
// values that both hold Who compare equal, while Who and Acquire differ.
struct ClaimCommand {
  struct Acquire {
    friend bool operator==(const Acquire&, const Acquire&) = default;
  };
  struct ReleaseOwn {
    friend bool operator==(const ReleaseOwn&, const ReleaseOwn&) = default;
  };
  struct Who {
    friend bool operator==(const Who&, const Who&) = default;
  };
  struct Release {
    std::filesystem::path checkout;
    bool yes = false;
    friend bool operator==(const Release&, const Release&) = default;
  };
  std::variant<Acquire, ReleaseOwn, Who, Release> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<ClaimCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const ClaimCommand&, const ClaimCommand&) = default;
};

struct DaemonCommand {
  struct ApiInfo {
    bool json = false;
    friend bool operator==(const ApiInfo&, const ApiInfo&) = default;
  };
  struct Restart {
    friend bool operator==(const Restart&, const Restart&) = default;
  };
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Ravelproc {
    bool json = false;
    friend bool operator==(const Ravelproc&, const Ravelproc&) = default;
  };
  struct OrphanStatus {
    bool json = false;
    friend bool operator==(const OrphanStatus&, const OrphanStatus&) = default;
  };
  // ApiInfo, Ravelproc and OrphanStatus have the same single field, yet variant equality also
  // compares the active index, so ApiInfo{true} and OrphanStatus{true} are unequal here.
  std::variant<ApiInfo, Restart, Stop, Ravelproc, OrphanStatus> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<DaemonCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const DaemonCommand&, const DaemonCommand&) = default;
};

// No field is optional, so the record cannot say that one of the four was left out; the reader has
// to report that as an error.
struct InternalWorkerArgs {
  std::filesystem::path state_dir;
  std::string session_id;
  std::uint32_t daemon_pid = 0;
  std::filesystem::path spec_file;

  static Command& augment_args(Command& cmd);
  static Result<InternalWorkerArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const InternalWorkerArgs&, const InternalWorkerArgs&) = default;
};

struct StatuslineArgs {
  std::uint32_t session_pid = 0;
  std::filesystem::path state_dir;
  std::optional<std::string> chain_b64;

  static Command& augment_args(Command& cmd);
  static Result<StatuslineArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const StatuslineArgs&, const StatuslineArgs&) = default;
};

// The hook payload arrives on stdin, according to the command's help text, so it has no field
// here.
struct SessionHookArgs {
  std::string event;
  std::string route;
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> recovery_file;

  static Command& augment_args(Command& cmd);
  static Result<SessionHookArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const SessionHookArgs&, const SessionHookArgs&) = default;
};

}  // namespace dorv::cli
