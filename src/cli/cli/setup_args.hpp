/*
 * Holds the parsed options of four commands as plain value types with defaulted equality;
 * setup_args.cpp registers the arguments and fills the records from a parse result.
 */
#pragma once
// Argument records of `setup`, `install`, `optimize` and `video`.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli/sub_common.hpp"
#include "cli/cli/sub_values.hpp"
#include "core/settings/harness_name.hpp"

namespace dorv::cli {

struct SetupArgs {
  std::optional<std::string> product;
  bool dry_run = false;
  bool yes = false;
  // Empty means no provider was named: setup asks, or with `yes` keeps the saved provider or
  // Claude, as the option's help text says.
  std::optional<settings::SetupChoice> provider;
  bool write_profile = false;
  bool import_quorix = false;
  bool check = false;

  static Command& augment_args(Command& cmd);
  static Result<SetupArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const SetupArgs&, const SetupArgs&) = default;
};

struct InstallArgs {
  std::string product;
  bool dry_run = false;
  bool yes = false;
  std::optional<std::filesystem::path> dir;
  std::optional<std::filesystem::path> product_dir;
  std::optional<std::string> reference;
  std::optional<std::string> version;
  bool no_configure = false;
  bool configure_only = false;
  bool migrate_credentials = false;
  // Never filled by the command line: the dispatcher copies the backend arguments after `--`
  // into it before handing the record to the installer.
  std::vector<std::string> passthrough;

  static Command& augment_args(Command& cmd);
  static Result<InstallArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const InstallArgs&, const InstallArgs&) = default;
};

// The initialisers repeat the parser's defaults (`rust`, true, true, `latest`), so a record built
// in code equals one read from a bare `dorv optimize`. Change both places together.
struct OptimizeArgs {
  OptimizeTarget target = OptimizeTarget::Rust;
  bool global = false;
  bool repo = false;
  bool install_wendl = true;
  bool use_wendl_shims = true;
  std::string wendl_version = "latest";

  static Command& augment_args(Command& cmd);
  static Result<OptimizeArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const OptimizeArgs&, const OptimizeArgs&) = default;
};

// Parsing refuses `update` together with `path`, so a parsed record has at most one of them set;
// code that builds one by hand has to keep that.
struct VideoArgs {
  std::optional<std::filesystem::path> dir;
  bool update = false;
  bool path = false;

  static Command& augment_args(Command& cmd);
  static Result<VideoArgs> from_arg_matches(const ArgMatches& m);
  friend bool operator==(const VideoArgs&, const VideoArgs&) = default;
};

}  // namespace dorv::cli
