#pragma once
// Options of the masked secret prompt (`dorv secret` and the `dorv-secret` personality) and of
// `dorv sudo`.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli/sub_common.hpp"
#include "cli/cli/sub_values.hpp"
#include "common/error.hpp"

namespace re2 {
class RE2;
}

namespace dorv::cli {

// `--pattern`: the text as given and the expression compiled to match only the entire value.
struct PromptPattern {
  std::string source;
  std::shared_ptr<const re2::RE2> regex;

  // True when `value` matches the whole expression.
  bool matches(std::string_view value) const;
  friend bool operator==(const PromptPattern& a, const PromptPattern& b) {
    return a.source == b.source;
  }
};

// Compiles a `--pattern` text: first as given (so its own errors show), then wrapped to match the
// entire value; the error is the compiler's.
common::Result<PromptPattern> compile_prompt_pattern(std::string_view text);

struct Options {
  bool internal_vault_stdin = false;
  std::string title;
  std::string label;
  std::optional<std::string> hint;
  bool dry_run = false;
  bool multiline = false;
  std::optional<PromptPattern> pattern;
  std::optional<std::filesystem::path> to_file;
  std::vector<std::string> to_keyring;  // service, user (pairs, in order)
  std::optional<VaultProvider> vault;
  std::vector<std::string> to_command;
  // Set only by callers inside the program (never from the command line).
  bool elevation = false;

  static Command& augment_args(Command& cmd);
  static Result<Options> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const Options&, const Options&) = default;
};

struct SudoOptions {
  std::optional<std::string> reason;
  bool dry_run = false;
  bool forget = false;
  std::optional<std::filesystem::path> internal_leader;
  std::optional<std::uint64_t> internal_window;
  std::vector<std::string> command;

  static Command& augment_args(Command& cmd);
  static Result<SudoOptions> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const SudoOptions&, const SudoOptions&) = default;
};

// The secret personality's own command line: a command named `dorv` carrying only `Options`.
namespace secret_options {

Command& augment_args(Command& cmd);
// A fresh `dorv` command with `Options` attached (also used to render reading errors).
Command command();
Result<Options> from_arg_matches(const ArgMatches& m);
// Completes a reading error against a fresh personality command so it prints as an error of
// `dorv`; parse errors already carry their command.
Error format_error(Error e);

}  // namespace secret_options

}  // namespace dorv::cli
