/*
 * Value types for the options of three commands, each with a function that declares its arguments
 * and one that fills it from parsed matches. Initializers give the state of an empty command line
 * where the parser allows one.
 */
#pragma once
// Argument records of `loop`, `set-soul` and `workflow`.
#include <cstdint>
#include <optional>
#include <string>

#include "cli/cli/sub_common.hpp"

namespace dorv::cli {

// Host of the public forge whose `<org>/.github` repository is the default soul of an org.
inline constexpr std::string_view kSoulForgeHost = "github.com";

struct LoopArgs {
  std::optional<std::string> task;
  // Repeats the parser default of 50; change both together.
  std::uint32_t loop_count = 50;
  std::optional<std::uint32_t> min_iterations;
  bool refresh = false;
  // The parser never lets this be true while done is set, but a record filled in code has no such
  // guard.
  bool no_done = false;
  std::optional<std::string> done;
  std::optional<std::string> repeat;
  std::optional<std::string> interval;
  std::optional<std::string> message;
  std::optional<std::string> config;

  static Command& augment_args(Command& cmd);
  static Result<LoopArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const LoopArgs&, const LoopArgs&) = default;
};

struct SetSoulArgs {
  std::optional<std::string> source;
  std::optional<std::string> org;
  std::optional<std::string> git_ref;
  bool show = false;
  bool clear = false;
  bool refresh = false;
  // Three states: unset leaves the setting alone, true opts in and false opts out.
  std::optional<bool> auto_org;
  bool json = false;

  static Command& augment_args(Command& cmd);
  static Result<SetSoulArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const SetSoulArgs&, const SetSoulArgs&) = default;
};

struct WorkflowArgs {
  // Required on the command line, so it is empty only in a record built in code.
  std::string script;
  std::optional<std::string> args_json;
  bool resume = false;

  static Command& augment_args(Command& cmd);
  static Result<WorkflowArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const WorkflowArgs&, const WorkflowArgs&) = default;
};

}  // namespace dorv::cli
