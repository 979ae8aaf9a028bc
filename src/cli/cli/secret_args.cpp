#include "cli/cli/secret_args.hpp"

#include <re2/re2.h>

#include "common/error.hpp"
#include "core/secret_prompt_text/prompt_text.hpp"

namespace dorv::cli {
namespace {

std::shared_ptr<const re2::RE2> compile(const std::string& text, std::string& error) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(text, opts);
  if (!re->ok()) {
    error = re->error();
    return nullptr;
  }
  return re;
}

// RE2 has no extended mode; a pattern that switches it on at its start gets its white space and
// `#` comments (outside classes and escapes) dropped before compiling, which is what the mode
// means. A `(?x)` elsewhere is left for the compiler to refuse.
std::string drop_extended_mode(std::string_view text) {
  constexpr std::string_view kPrefix = "(?x)";
  if (!text.starts_with(kPrefix)) return std::string(text);
  std::string out;
  bool in_class = false;
  for (size_t i = kPrefix.size(); i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(c);
      out.push_back(text[++i]);
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      in_class = true;
      out.push_back(c);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

ValueParser prompt_text_parser() {
  return ValueParser::checked([](std::string_view raw) -> common::Result<std::string> {
    auto r = secret_prompt_text::validate_prompt_text(raw);
    if (!r) return common::fail(r.error().message());
    return std::move(*r);
  });
}

ValueParser pattern_parser() {
  return ValueParser::checked([](std::string_view raw) -> common::Result<std::string> {
    auto p = compile_prompt_pattern(raw);
    if (!p) return std::unexpected(p.error());
    return std::string(raw);
  });
}

}  // namespace

bool PromptPattern::matches(std::string_view value) const {
  return regex && re2::RE2::FullMatch(value, *regex);
}

common::Result<PromptPattern> compile_prompt_pattern(std::string_view text) {
  std::string body = drop_extended_mode(text);
  std::string error;
  if (!compile(body, error)) return common::fail(error);
  auto whole = compile("\\A(?:" + body + ")\\z", error);
  // A pattern ending inside a comment would swallow the closing parenthesis; a line feed ends it.
  if (!whole) whole = compile("\\A(?:" + body + "\n)\\z", error);
  if (!whole) return common::fail(error);
  return PromptPattern{std::string(text), std::move(whole)};
}

Command& Options::augment_args(Command& cmd) {
  rec::group(cmd, "Options",
             {"internal_vault_stdin", "title", "label", "hint", "dry_run", "multiline", "pattern",
              "to_file", "to_keyring", "vault", "to_command"});
  cmd.arg(rec::flag_arg("internal_vault_stdin", "Internal stdin-only vault sink used by pask")
              .hidden()
              .requires_("vault")
              .conflicts_with("dry_run"));
  cmd.arg(rec::opt_arg("title",
                       "Name the specific credential and service/host (for example \"GitHub "
                       "OAuth client ID for example.com\")")
              .parser(prompt_text_parser())
              .required());
  cmd.arg(rec::opt_arg("label", "Explain why it is needed and where to find it")
              .visible_alias("message")
              .parser(prompt_text_parser())
              .required());
  cmd.arg(rec::opt_arg("hint", "Expected format, displayed alongside the request"));
  cmd.arg(rec::flag_arg("dry_run",
                        "Preview the request text and destination without acquiring or storing a "
                        "secret")
              .conflicts_with("internal_vault_stdin"));
  cmd.arg(rec::flag_arg("multiline", "Accept a masked multiline value, such as a private key"));
  cmd.arg(rec::opt_arg("pattern",
                       "Require the entire value to match this regex; pask limits submissions to "
                       "three")
              .value_name("REGEX")
              .parser(pattern_parser()));
  // Exactly one destination: the `sink` group at the end refuses none and refuses two.
  cmd.arg(rec::opt_arg("to_file",
                       "Write to an owner-only file (0600 on Unix, protected DACL on Windows)")
              .value_name("PATH")
              .parser(ValueParser::path()));
  cmd.arg(rec::opt_arg("to_keyring", "Store in pask\u2019s native keyring under SERVICE and USER")
              .value_names({"SERVICE", "USER"})
              .action(ArgAction::Append));
  cmd.arg(rec::opt_arg("vault", "Store a provider credential in dorv's native vault")
              .parser(enum_parser<VaultProvider>()));
  cmd.arg(rec::opt_arg("to_command",
                       "Deliver the credential to this command's stdin; suppress its output")
              .value_name("COMMAND")
              .num_args(1, -1)
              .allow_hyphen_values()
              .trailing_var_arg());
  cmd.about("Public options shared by `dorv secret` and its multicall alias");
  cmd.clear_long_about();
  cmd.group(ArgGroup("sink")
                .args({"to_file", "vault", "to_command", "to_keyring"})
                .required(true)
                .multiple(false));
  return cmd;
}

Result<Options> Options::from_arg_matches(const ArgMatches& m) {
  Options r;
  r.internal_vault_stdin = DORV_TRY(rec::flag(m, "internal_vault_stdin"));
  r.title = DORV_TRY(rec::required<std::string>(m, "title"));
  r.label = DORV_TRY(rec::required<std::string>(m, "label"));
  r.hint = rec::optional<std::string>(m, "hint");
  r.dry_run = DORV_TRY(rec::flag(m, "dry_run"));
  r.multiline = DORV_TRY(rec::flag(m, "multiline"));
  if (auto text = rec::optional<std::string>(m, "pattern")) {
    auto p = compile_prompt_pattern(*text);
    // The parser compiled the same text moments ago.
    if (!p) access_mismatch("pattern", p.error().message());
    r.pattern = std::move(*p);
  }
  r.to_file = rec::optional<std::filesystem::path>(m, "to_file");
  r.to_keyring = rec::list<std::string>(m, "to_keyring");
  r.vault = rec::optional_enum<VaultProvider>(m, "vault");
  r.to_command = rec::list<std::string>(m, "to_command");
  r.elevation = false;
  return r;
}

Command& SudoOptions::augment_args(Command& cmd) {
  rec::group(cmd, "SudoOptions",
             {"reason", "dry_run", "forget", "internal_leader", "internal_window", "command"});
  cmd.arg(rec::opt_arg("reason", "Why root is needed; shown in the masked prompt")
              .value_name("TEXT")
              .visible_alias("message"));
  cmd.arg(rec::flag_arg("dry_run",
                        "Print the prompt text and the sudo invocations without prompting or "
                        "running")
              .conflicts_with("forget"));
  cmd.arg(rec::flag_arg("forget", "Drop this session's remembered sudo authorization and exit")
              .conflicts_with("dry_run"));
  cmd.arg(rec::opt_arg("internal_leader",
                       "Internal: serve this session's sudo cache on the given socket")
              .value_name("SOCKET")
              .parser(ValueParser::path())
              .hidden());
  cmd.arg(rec::opt_arg("internal_window", "Internal: the leader's idle window in seconds")
              .value_name("SECS")
              .parser(ValueParser::u64())
              .hidden());
  cmd.arg(
      rec::pos_arg("command", "The command, optionally preceded by sudo options such as `-u USER`")
          .long_help(
              "The command, optionally preceded by sudo options such as `-u USER`.\n\nThe "
              "command's stdin is not the caller's when sudo keeps no ticket "
              "(`timestamp_timeout=0`): sudo then reads the password from it and the command "
              "sees end of input. Pass sudo's own `-T`/`--command-timeout` before the command "
              "to bound how long it may run.")
          .num_args(1, -1)
          .trailing_var_arg()
          .allow_hyphen_values()
          .required_unless_present_any({"forget", "internal_leader"}));
  cmd.about(
      "Run one command as root, acquiring the sudo password through pask's masked prompt only "
      "when sudo needs one");
  cmd.clear_long_about();
  return cmd;
}

Result<SudoOptions> SudoOptions::from_arg_matches(const ArgMatches& m) {
  SudoOptions r;
  r.reason = rec::optional<std::string>(m, "reason");
  r.dry_run = DORV_TRY(rec::flag(m, "dry_run"));
  r.forget = DORV_TRY(rec::flag(m, "forget"));
  r.internal_leader = rec::optional<std::filesystem::path>(m, "internal_leader");
  r.internal_window = rec::optional<std::uint64_t>(m, "internal_window");
  r.command = rec::list<std::string>(m, "command");
  return r;
}

namespace secret_options {

Command& augment_args(Command& cmd) {
  return Options::augment_args(cmd);
}

Command command() {
  Command cmd("dorv");
  Options::augment_args(cmd);
  return cmd;
}

Result<Options> from_arg_matches(const ArgMatches& m) {
  return Options::from_arg_matches(m);
}

Error format_error(Error e) {
  Command cmd = command();
  e.with_command(cmd);
  return e;
}

}  // namespace secret_options

}  // namespace dorv::cli
