/*
 * Holds the parsed form of a `gc` command line as plain comparable values. A record declares its
 * options with augment_args before the parse and is filled by from_arg_matches afterwards, so its
 * field defaults mean "not given". GcCommand wraps the records in a variant whose active
 * alternative tells which subcommand was chosen.
 */
#pragma once
// Options of `gc` and its seven subcommands.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cli/sub_common.hpp"

namespace dorv::cli {

struct GcListArgs {
  bool json = false;
  bool targets = false;
  // Empty means no restriction to one kind; the parser refuses it together with targets.
  std::optional<std::string> kind;

  static Command& augment_args(Command& cmd);
  static Result<GcListArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const GcListArgs&, const GcListArgs&) = default;
};

// The managed kind comes either as a bare word (`kind_pos`) or after `--kind`; at most one is
// given and the handler takes whichever is present.
struct GcPruneArgs {
  bool dry_run = false;
  // Confirms a prune that empties a whole kind (no age limit) without asking.
  bool yes = false;
  // Unconverted duration text such as `48h`; empty when the option was not given.
  std::optional<std::string> older_than;
  std::optional<std::string> kind_pos;
  std::optional<std::string> kind;

  static Command& augment_args(Command& cmd);
  static Result<GcPruneArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const GcPruneArgs&, const GcPruneArgs&) = default;
};

// Same fields as GcPruneArgs, yet a separate type, so a prune record cannot be passed where a
// purge is expected.
struct GcPurgeArgs {
  bool dry_run = false;
  bool yes = false;
  std::optional<std::string> older_than;
  std::optional<std::string> kind_pos;
  std::optional<std::string> kind;

  static Command& augment_args(Command& cmd);
  static Result<GcPurgeArgs> from_arg_matches(const ArgMatches& m);
  // Compares field by field, so `trash` in kind_pos and `trash` in kind make unequal records
  // though they name the same kind.
  friend bool operator==(const GcPurgeArgs&, const GcPurgeArgs&) = default;
};

// When purge is false the command prunes, which its help calls the safe default.
struct GcAllArgs {
  bool purge = false;
  bool dry_run = false;
  bool yes = false;
  std::optional<std::string> older_than;

  static Command& augment_args(Command& cmd);
  static Result<GcAllArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const GcAllArgs&, const GcAllArgs&) = default;
};

struct GcKeepArgs {
  // Empty when no path was typed, which the help defines as the current directory. Equality
  // compares paths as written, without looking at the file system.
  std::optional<std::filesystem::path> path;
  bool remove = false;
  bool list = false;

  static Command& augment_args(Command& cmd);
  static Result<GcKeepArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const GcKeepArgs&, const GcKeepArgs&) = default;
};

// The fields are independent switches; keep_remote is described only in combination with retire,
// so read the two together.
struct GcBranchesArgs {
  bool retire = false;
  bool keep_remote = false;
  bool sweep_remote = false;
  bool archive_stale = false;
  bool no_fetch = false;
  bool json = false;

  static Command& augment_args(Command& cmd);
  static Result<GcBranchesArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const GcBranchesArgs&, const GcBranchesArgs&) = default;
};

// The alternatives are distinct wrapper types, so code can dispatch on the type alone, even for
// Reconcile, which carries no options.
struct GcCommand {
  struct List {
    GcListArgs args;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Prune {
    GcPruneArgs args;
    friend bool operator==(const Prune&, const Prune&) = default;
  };
  struct Purge {
    GcPurgeArgs args;
    friend bool operator==(const Purge&, const Purge&) = default;
  };
  struct All {
    GcAllArgs args;
    friend bool operator==(const All&, const All&) = default;
  };
  struct Reconcile {
    friend bool operator==(const Reconcile&, const Reconcile&) = default;
  };
  struct Keep {
    GcKeepArgs args;
    friend bool operator==(const Keep&, const Keep&) = default;
  };
  struct Branches {
    GcBranchesArgs args;
    friend bool operator==(const Branches&, const Branches&) = default;
  };
  // A default-constructed GcCommand holds List, the first alternative, with its default options. A
  // new alternative needs its own operator==, or the defaulted comparison of GcCommand is no
  // longer usable.
  std::variant<List, Prune, Purge, All, Reconcile, Keep, Branches> value;

  static Command& augment_subcommands(Command& cmd);
  // Expects the matches of the command that augment_subcommands was applied to, with the chosen
  // subcommand nested inside.
  static Result<GcCommand> from_arg_matches(const ArgMatches& m);
  static bool has_subcommand(std::string_view name);
  friend bool operator==(const GcCommand&, const GcCommand&) = default;
};

}  // namespace dorv::cli
