/*
 * Plain value types that hold the parsed options of five command families, so that the code
 * running a command never has to touch the parser's matches. A record pairs a function that
 * declares its arguments with one that reads them back, and the field initializers mirror the
 * parser's defaults. Command sets wrap one record per subcommand in a variant, whose active
 * alternative tells which subcommand was chosen. All types compare by value, which lets a parsed
 * result be checked against an expected one.
 */
#pragma once
// Options of `ci`, `gate`, `symbols`, `tool` and `test`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli/sub_common.hpp"
#include "cli/cli/sub_values.hpp"

namespace dorv::cli {

// An unset optional means the argument was not given, which stays distinct from an empty string.
struct CiArgs {
  std::optional<std::string> job;
  std::optional<std::string> filter;
  std::optional<std::string> workflow;
  bool json = false;

  static Command& augment_args(Command& cmd);
  static Result<CiArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const CiArgs&, const CiArgs&) = default;
};

struct GateArgs {
  // Used only when the record is built in code, because on the command line the lane is mandatory.
  GateLane lane = GateLane::Both;
  // Repeats the parser's default of `.`, a path relative to the working directory of the process.
  std::filesystem::path repo = ".";
  bool no_fast_fail = false;

  static Command& augment_args(Command& cmd);
  static Result<GateArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const GateArgs&, const GateArgs&) = default;
};

// Holds exactly one of two alternatives; a default-constructed value is Install, since that is the
// first in the variant.
struct SymbolsCommand {
  // Carries no data, so two Install values are always equal and only the choice of alternative
  // matters.
  struct Install {
    friend bool operator==(const Install&, const Install&) = default;
  };
  struct Verify {
    bool all = false;
    friend bool operator==(const Verify&, const Verify&) = default;
  };
  std::variant<Install, Verify> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<SymbolsCommand> from_arg_matches(const ArgMatches& m);
  // Lets a caller test a name without having parsed anything. Keep it in step with the names in
  // augment_subcommands.
  static bool has_subcommand(std::string_view name);
  friend bool operator==(const SymbolsCommand&, const SymbolsCommand&) = default;
};

// Filter values are stored mostly as typed; only pid, head and tail have been turned into numbers.
struct ToolLogArgs {
  std::optional<std::string> reference;
  std::optional<std::uint32_t> pid;
  std::string stream = "combined";
  std::optional<std::string> since;
  std::optional<std::string> until;
  // Absent differs from empty: two values per use, every use in order.
  std::optional<std::vector<std::string>> between;
  std::optional<std::string> grep;
  // Unset means no limit, so test for a value before comparing numbers. The same holds for tail.
  std::optional<std::uint64_t> head;
  std::optional<std::uint64_t> tail;
  bool json = false;

  static Command& augment_args(Command& cmd);
  static Result<ToolLogArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const ToolLogArgs&, const ToolLogArgs&) = default;
};

struct ToolLedgerArgs {
  std::optional<std::string> tool;
  // Must equal the default text in augment_args, so that a record built in code matches one parsed
  // without `--session`.
  std::string session = "current";
  bool json = false;

  static Command& augment_args(Command& cmd);
  static Result<ToolLedgerArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const ToolLedgerArgs&, const ToolLedgerArgs&) = default;
};

// Both ways of naming the invocation may be unset; per the help text, that selects the most
// recently started one.
struct ToolInfoArgs {
  std::optional<std::string> reference;
  std::optional<std::uint32_t> pid;
  // Never unset: the parser fills in 20 when the option is missing.
  std::uint64_t lines = 20;
  bool json = false;

  static Command& augment_args(Command& cmd);
  static Result<ToolInfoArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const ToolInfoArgs&, const ToolInfoArgs&) = default;
};

// One struct per subcommand. Log, Ledger and Info are thin wrappers that give the shared argument
// records a distinct type within the variant.
struct ToolCommand {
  struct Run {
    std::string rel_path;
    std::vector<std::string> args;
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct List {
    bool json = false;
    bool long_ = false;  // `--long`
    friend bool operator==(const List&, const List&) = default;
  };
  struct Log {
    ToolLogArgs args;
    friend bool operator==(const Log&, const Log&) = default;
  };
  struct Ledger {
    ToolLedgerArgs args;
    friend bool operator==(const Ledger&, const Ledger&) = default;
  };
  struct Info {
    ToolInfoArgs args;
    friend bool operator==(const Info&, const Info&) = default;
  };
  // A new alternative needs a registration and a branch in the two functions below. Placing it
  // first would change what a default-constructed ToolCommand holds.
  std::variant<Run, List, Log, Ledger, Info> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<ToolCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const ToolCommand&, const ToolCommand&) = default;
};

struct TestRunArgs {
  std::string bucket = "unit";
  std::optional<std::string> target;
  // The program and its arguments as separate words, without any shell quoting to undo. May be
  // empty in a record built in code.
  std::vector<std::string> command;

  static Command& augment_args(Command& cmd);
  static Result<TestRunArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const TestRunArgs&, const TestRunArgs&) = default;
};

struct TestCaptureArgs {
  // Starts empty, but a record read from the command line has a value because the option is
  // required.
  std::filesystem::path output_dir;
  // Whole seconds; unset means that no limit was asked for.
  std::optional<std::uint64_t> timeout_secs;
  std::vector<std::string> command;

  static Command& augment_args(Command& cmd);
  static Result<TestCaptureArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const TestCaptureArgs&, const TestCaptureArgs&) = default;
};

// Run and Capture both hold a single args member, yet they remain separate types, so the variant
// can tell which one was chosen.
struct TestCommand {
  struct Run {
    TestRunArgs args;
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct Capture {
    TestCaptureArgs args;
    friend bool operator==(const Capture&, const Capture&) = default;
  };
  struct Stats {
    // Unset means no restriction to one bucket, unlike TestRunArgs::bucket, which falls back to
    // `unit`.
    std::optional<std::string> bucket;
    bool json = false;
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  std::variant<Run, Capture, Stats> value;

  static Command& augment_subcommands(Command& cmd);
  static Result<TestCommand> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const TestCommand&, const TestCommand&) = default;
};

}  // namespace dorv::cli
