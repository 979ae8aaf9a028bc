/*
 * Defines the arguments of four commands and turns their parse results into records. In each pair,
 * augment_args registers a group and its arguments under string ids, and from_arg_matches fetches
 * them under the same ids, so an id changed on one side alone breaks the read. Values that may be
 * missing are read with rec::optional; flags and defaulted or required values go through readers
 * that fail, and DORV_TRY passes the failure to the caller. Rules between options live in the
 * definitions as conflicts, and the readers do not check them again.
 */
#include "cli/cli/setup_args.hpp"
#include "common/error.hpp"

#include <fmt/format.h>

namespace dorv::cli {
namespace {

// `setup --provider`: names that setup can configure, in any letter case; stored as the
// canonical word so the reader maps it back without a second rule.
ValueParser setup_provider_parser() {
  return ValueParser::checked(
      [](std::string_view text) -> common::Result<std::string> {
        // The same function reads the stored word back in SetupArgs::from_arg_matches. For `CODEX`
        // it yields SetupChoice::Codex here, the switch stores `codex`, and the reader maps
        // `codex` to the same choice.
        auto choice = settings::parse_harness_name(text);
        if (!choice) {
          return common::fail(
              fmt::format("expected one of claude, codex, openrouter, antigravity (got {})", text));
        }
        switch (*choice) {
          case settings::SetupChoice::Claude:
            return std::string("claude");
          case settings::SetupChoice::Codex:
            return std::string("codex");
          case settings::SetupChoice::Openrouter:
            return std::string("openrouter");
          case settings::SetupChoice::Antigravity:
            return std::string("antigravity");
          // A choice known to parse_harness_name but without a case above gets the same error as
          // an unknown name. Supporting it in setup takes a case here and its word in both
          // messages.
          default:
            break;
        }
        return common::fail(
            fmt::format("expected one of claude, codex, openrouter, antigravity (got {})", text));
      });
}

// `--install-wendl [true|false]`: absent and bare both mean true.
Arg optional_bool(std::string id, std::string help) {
  // Only an explicit `false` turns the option off. Zero or one value is allowed: `--install-wendl`
  // alone takes the missing-value default, and leaving the option out takes default_value.
  // OptimizeArgs reads the result with rec::required<bool>, which would report a missing argument
  // if default_value were removed.
  Arg a = Arg::option(std::move(id));
  a.help(std::move(help))
      .parser(ValueParser::boolean())
      .num_args(0, 1)
      .default_value("true")
      .default_missing_value("true");
  return a;
}

}  // namespace

Command& SetupArgs::augment_args(Command& cmd) {
  // The member list repeats by hand the ids registered below; a new option needs an entry here, an
  // argument and a line in the reader.
  rec::group(cmd, "SetupArgs",
             {"product", "dry_run", "yes", "provider", "write_profile", "import_quorix", "check"});
  cmd.arg(rec::pos_arg("product",
                       "A product to install: quorix (quorix-slim) or orbek. Equivalent to `dorv "
                       "install <product>`; a bare `dorv setup` sets up dorv itself"));
  cmd.arg(
      rec::flag_arg("dry_run", "Print every step and what is already in place; change nothing"));
  cmd.arg(rec::flag_arg("yes",
                        "Run without prompts (required without a terminal). Keeps the saved "
                        "provider, or Claude, unless --provider is given")
              .short_('y'));
  cmd.arg(rec::opt_arg("provider", "Provider or standalone harness to configure instead of asking")
              .parser(setup_provider_parser()));
  cmd.arg(rec::flag_arg("write_profile",
                        "Also activate dorv in new shells: runs the installer for this version, "
                        "which owns every shell-profile and PATH edit"));
  cmd.arg(rec::flag_arg("import_quorix",
                        "Import the OpenRouter settings and key found in Quorix' config. Required "
                        "for an import under --yes. OpenRouter is pay-per-token and needs no "
                        "metered overrides (DD-209)"));
  // `--check` only reports, so the options that shape a run are refused beside it. The `product`
  // positional is not in the conflict list, so parsing accepts it here.
  cmd.arg(
      rec::flag_arg("check",
                    "Change nothing; exit 0 when a provider is set up, 3 when `dorv setup` "
                    "still needs to run (no provider saved, or OpenRouter with no key). The "
                    "installer uses it to offer setup right after install")
          .conflicts_with_all({"dry_run", "yes", "provider", "write_profile", "import_quorix"}));
  return cmd;
}

Result<SetupArgs> SetupArgs::from_arg_matches(const ArgMatches& m) {
  SetupArgs r;
  r.product = rec::optional<std::string>(m, "product");
  r.dry_run = DORV_TRY(rec::flag(m, "dry_run"));
  r.yes = DORV_TRY(rec::flag(m, "yes"));
  if (auto word = rec::optional<std::string>(m, "provider")) {
    r.provider = settings::parse_harness_name(*word);
    // Reached only when the parser stored a word that parse_harness_name rejects, which means the
    // definition and this reader no longer agree; typing errors were already refused by
    // setup_provider_parser.
    if (!r.provider) access_mismatch("provider", "the stored word names no setup provider");
  }
  r.write_profile = DORV_TRY(rec::flag(m, "write_profile"));
  r.import_quorix = DORV_TRY(rec::flag(m, "import_quorix"));
  r.check = DORV_TRY(rec::flag(m, "check"));
  return r;
}

Command& InstallArgs::augment_args(Command& cmd) {
  rec::group(cmd, "InstallArgs",
             {"product", "dry_run", "yes", "dir", "product_dir", "reference", "version",
              "no_configure", "configure_only", "migrate_credentials"});
  // Required, so the reader may use rec::required; `setup` takes the same word optionally because
  // its bare form sets up dorv itself.
  cmd.arg(rec::pos_arg("product", "Product to install: quorix (quorix-slim) or orbek").required());
  cmd.arg(rec::flag_arg("dry_run",
                        "Print the resolved product, bootstrap and target, and change nothing"));
  cmd.arg(rec::flag_arg("yes",
                        "Run without prompts (required without a terminal). Never migrates "
                        "credentials on its own")
              .short_('y'));
  cmd.arg(rec::opt_arg("dir", "Install directory; passed to the product's own installer")
              .parser(ValueParser::path()));
  // Both --dir and --target parse; refusing the pair is the install handler's decision.
  cmd.arg(
      rec::opt_arg("product_dir", "Existing install to configure; mutually exclusive with --dir")
          .long_("target")
          .parser(ValueParser::path()));
  // The typed option is `--ref`, but the id stays `reference`, and the reader looks values up by
  // id. The same split gives `product_dir` the spelling `--target`.
  cmd.arg(rec::opt_arg("reference", "Repository ref the product's bootstrap is fetched from")
              .long_("ref"));
  cmd.arg(rec::opt_arg("version", "Product version, passed to the product's own installer"));
  cmd.arg(rec::flag_arg("no_configure", "Install and stop without the configure step"));
  cmd.arg(
      rec::flag_arg("configure_only", "Skip the install and only configure an existing product"));
  cmd.arg(rec::flag_arg("migrate_credentials",
                        "Migrate dorv's stored provider credentials without asking"));
  // When the command is built from the subcommand table, apply_texts runs after this and puts
  // kInstallAbout in place of this text.
  cmd.about(
      "`dorv install <product>` (#2609): install another agent product and offer to migrate "
      "dorv's provider credentials into it. `dorv setup <product>` is an exact alias; a bare `dorv "
      "setup` keeps setting up dorv itself");
  cmd.clear_long_about();
  return cmd;
}

Result<InstallArgs> InstallArgs::from_arg_matches(const ArgMatches& m) {
  InstallArgs r;
  r.product = DORV_TRY(rec::required<std::string>(m, "product"));
  r.dry_run = DORV_TRY(rec::flag(m, "dry_run"));
  r.yes = DORV_TRY(rec::flag(m, "yes"));
  r.dir = rec::optional<std::filesystem::path>(m, "dir");
  r.product_dir = rec::optional<std::filesystem::path>(m, "product_dir");
  r.reference = rec::optional<std::string>(m, "reference");
  r.version = rec::optional<std::string>(m, "version");
  r.no_configure = DORV_TRY(rec::flag(m, "no_configure"));
  r.configure_only = DORV_TRY(rec::flag(m, "configure_only"));
  r.migrate_credentials = DORV_TRY(rec::flag(m, "migrate_credentials"));
  return r;
}

Command& OptimizeArgs::augment_args(Command& cmd) {
  rec::group(cmd, "OptimizeArgs",
             {"target", "global", "repo", "install_wendl", "use_wendl_shims", "wendl_version"});
  // `wendl` is an accepted alias, but the parser stores the canonical `rust`, and required_enum
  // compares canonical words only. Taking the default from enum_word keeps it equal to the word
  // table's spelling.
  cmd.arg(rec::pos_arg("target", "Toolchain family to optimize. Defaults to Rust")
              .parser(enum_parser<OptimizeTarget>())
              .default_value(std::string(enum_word(OptimizeTarget::Rust))));
  // The pair may both be absent, which leaves both flags false; only giving both is refused.
  cmd.arg(rec::flag_arg("global", "Persist the recommendation in ~/.dorv/settings.json")
              .conflicts_with("repo"));
  cmd.arg(rec::flag_arg("repo", "Write a repo-local .dorv/settings.json directive")
              .conflicts_with("global"));
  cmd.arg(optional_bool("install_wendl", "Install wendl if it is missing from PATH"));
  cmd.arg(
      optional_bool("use_wendl_shims", "Enable wendl shims for future dorv-managed Rust setup"));
  cmd.arg(rec::opt_arg("wendl_version",
                       "Ignored with a warning: wendl cannot be pinned and always follows latest")
              .default_value("latest"));
  return cmd;
}

Result<OptimizeArgs> OptimizeArgs::from_arg_matches(const ArgMatches& m) {
  OptimizeArgs r;
  r.target = DORV_TRY(rec::required_enum<OptimizeTarget>(m, "target"));
  r.global = DORV_TRY(rec::flag(m, "global"));
  r.repo = DORV_TRY(rec::flag(m, "repo"));
  r.install_wendl = DORV_TRY(rec::required<bool>(m, "install_wendl"));
  r.use_wendl_shims = DORV_TRY(rec::required<bool>(m, "use_wendl_shims"));
  r.wendl_version = DORV_TRY(rec::required<std::string>(m, "wendl_version"));
  return r;
}

Command& VideoArgs::augment_args(Command& cmd) {
  rec::group(cmd, "VideoArgs", {"dir", "update", "path"});
  cmd.arg(rec::pos_arg("dir", "Directory holding the source videos (default: current directory)")
              .parser(ValueParser::path()));
  cmd.arg(rec::flag_arg("update",
                        "Reinstall the pinned video-use checkout and its Python deps, then exit")
              .conflicts_with("path"));
  cmd.arg(rec::flag_arg("path",
                        "Print the pinned video-use checkout path (installing it first if "
                        "missing), then exit. The explicit-only `/video-use` skill uses it")
              .conflicts_with("update"));
  return cmd;
}

Result<VideoArgs> VideoArgs::from_arg_matches(const ArgMatches& m) {
  VideoArgs r;
  // Stays empty when not given; the current-directory default named in the help text is not filled
  // in here.
  r.dir = rec::optional<std::filesystem::path>(m, "dir");
  r.update = DORV_TRY(rec::flag(m, "update"));
  r.path = DORV_TRY(rec::flag(m, "path"));
  return r;
}

}  // namespace dorv::cli
