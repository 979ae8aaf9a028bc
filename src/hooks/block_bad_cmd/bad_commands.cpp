/*
 * Judges one shell command and hands back a verdict with at most one block message, plus log and
 * stderr lines gathered on the way. evaluate_bad_commands parses the command, then runs the rules
 * in a fixed order from whole-command patterns down to single statements, and the first message
 * ends the run. A rule answers with message text to block or with none to let the command on, and
 * it may add log lines in both cases. Rules that can be overridden ask check_bad_cmd_override
 * after they have matched, because that call also writes a hook log record. Wrapper stripping and
 * glob matching are shared, so configured commands and pipeline stages recognise a program in the
 * same way.
 */
#include "hooks/block_bad_cmd/bad_commands.hpp"

#include "guards/block_bad_cmd_gh_route/gh_route.hpp"
#include "hooks/block_bad_cmd/placement.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "core/block_bad_cmd/path_text.hpp"
#include "core/path_norm.hpp"
#include "guards/block_bad_cmd_rm_redirect/rm_redirect.hpp"
#include "guards/block_bad_cmd_wait_scan/wait_scan.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/text.hpp"

namespace dorv::block_bad_cmd {

namespace fs = std::filesystem;
namespace rmo = block_bad_cmd_rm_override;
using shell_ast::ParsedShellCommand;
using shell_ast::ShellCommand;

namespace {

std::string program_key(std::string_view word) {
  return shell_ast::command_words::unquoted_basename_lower(word);
}

// The words are joined without quoting, so their boundaries are lost: {"a b", "c"} and {"a", "b
// c"} both give `a b c`. The result serves as log text and must not be parsed as a command again.
std::string join(std::span<const std::string> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

bool pattern_matches(std::string_view text, const config::RulePattern& p) {
  return glob_matches(text, p.match, p.match_mode);
}

bool any_arg_matches(std::span<const std::string> args, const config::RulePattern& p) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return pattern_matches(a, p); });
}

// The self-test phrase's view of the command: between single quotes with escapes.
std::string single_quoted_escaped(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      // Other bytes go through unchanged, so UTF-8 sequences stay whole.
      default:
        out += c;
    }
  }
  return out + "'";
}

// --- filesystem-wide find ---------------------------------------------------------------

bool normalises_to_nothing(std::string_view rest) {
  // Path parts that survive so far. A `..` drops the last one and does nothing when none is left,
  // as at a real root: `tmp/../..` ends empty, while `tmp/../usr` leaves `usr`.
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // Reaching the end exactly still allows one more turn: it yields an empty part, which is
  // skipped, so empty text and a trailing slash need no case of their own.
  while (at <= rest.size()) {
    auto slash = rest.find('/', at);
    auto part =
        rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts.empty();
}

// Purely textual, with no look at the disk. Quote characters are trimmed and backslashes turned
// into slashes first, so the tests below deal with one separator. `/`, `//`, `C:\`, `/c/` and
// `/usr/..` all count as a root; `/usr` and a relative `..` do not.
bool is_filesystem_root(std::string_view word) {
  std::string s(shell_ast::text::trim_quote_chars(word));
  std::replace(s.begin(), s.end(), '\\', '/');
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A drive letter is judged by what follows the colon: `C:` and `C:\tmp\..` leave nothing and are
  // roots, `C:\tmp` leaves `tmp` and is not.
  if (s.size() >= 2 && alpha(s[0]) && s[1] == ':') return normalises_to_nothing(s.substr(2));
  if (s.empty() || s[0] != '/') return false;
  if (s.find_first_not_of('/') == std::string::npos) return true;
  const auto first = s.find_first_not_of('/');
  // The drive spelling of MSYS: one letter after the leading slashes, then at least one slash and
  // nothing else, as in `/c/`.
  if (alpha(s[first]) && first + 1 < s.size() &&
      s.find_first_not_of('/', first + 1) == std::string::npos)
    return true;
  return normalises_to_nothing(std::string_view(s).substr(1));
}

// Works in two passes over one index: first the options that come before the start paths, then the
// start paths themselves. For `find -L src / -name x` the first pass skips `-L`, `src` is passed
// over as no root, and `/` gives the message.
std::optional<std::string> check_find_root(const Argv& argv, BadCommandVerdict& verdict) {
  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string& w = argv[i];
    if (w == "-H" || w == "-L" || w == "-P" || w.rfind("-O", 0) == 0) {
      ++i;
    } else if (w == "-D") {
      // This option has its value in the next word, so both are skipped; otherwise the value would
      // be read as a start path. The index may now lie past the end, which the loop conditions
      // allow for.
      i += 2;
    } else {
      break;
    }
  }
  for (; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // The first expression word ends the start paths. A `/` further on, such as the operand of a
    // test, is not a place the search starts from.
    if ((!w.empty() && w.front() == '-') || w == "!" || w == "(" || w == ")" || w == ",") break;
    if (!is_filesystem_root(w)) continue;
    constexpr std::string_view kRule = "find-filesystem-root";
    if (auto reason = check_bad_cmd_override(kRule)) {
      // An accepted override settles the whole command, so later start paths are not looked at and
      // one log line is written.
      verdict.log_lines.push_back(
          fmt::format("BAD_CMD_OVERRIDE accepted rule={} reason={} path={}", kRule, *reason, w));
      return std::nullopt;
    }
    return fmt::format(
        "`find {}` walks the entire filesystem: it does not terminate, and on Windows/MSYS it "
        "leaks handles until no process on the host can start (dorv#589). Scope the search to a "
        "real directory, or use the Glob/Grep tools. Note `-maxdepth` does not make this safe. To "
        "do it anyway, set {}=\"{}:<your reason for needing the raw command>\" for this tool call "
        "and re-run the exact same command unchanged.",
        w, "DORV_BAD_CMD_OVERRIDE", kRule);
  }
  return std::nullopt;
}

// --- configured rules ---------------------------------------------------------------------

// `p` is program_key(argv.front()).
std::optional<std::string> check_configured_rules(const Argv& argv, const std::string& p,
                                                  const BadCommandContext& ctx,
                                                  BadCommandVerdict& verdict) {
  // Rules are tried in configured order and the first that blocks wins. Each `continue` gives up
  // on this rule alone: a passthrough or an accepted override here does not shield the command
  // from a later rule.
  for (const auto& rule : ctx.bad_commands) {
    bool passed = false;
    for (const auto& prefix : rule.passthrough_prefixes) {
      auto re = config::compile_glob_pattern(prefix, rule.match_mode == config::MatchMode::regex);
      // The passthrough test looks at the program as written, before wrappers are removed. The
      // plain comparison, which ignores case, stands in when the prefix gives no usable pattern.
      const bool hit = re ? RE2::FullMatch(p, **re) : common::ascii::iequals(prefix, p);
      if (!hit) continue;
      verdict.log_lines.push_back(
          fmt::format("BAD_CMD_PASSTHROUGH rule={} prefix={} matched_token={} command={}",
                      rule.id.value_or(rule.match), prefix, p, join(argv)));
      passed = true;
      break;
    }
    if (passed) continue;
    // A leading `wendl` is dropped so that a rule sees the tool behind it: `wendl cargo build` is
    // tested as `cargo build`. A rule meant to allow that form must therefore list `wendl` as a
    // passthrough prefix, which is tested above. `wendl` alone leaves nothing to test.
    Argv view = common::ascii::iequals(p, "wendl") ? Argv(argv.begin() + 1, argv.end()) : argv;
    if (view.empty()) continue;
    auto stripped = find_program_through_wrappers(view, rule.through_wrappers);
    if (!stripped || stripped->empty()) continue;
    const std::string q = program_key(stripped->front());
    if (!glob_matches(q, rule.match, rule.match_mode)) continue;
    if (rule.arguments && !arguments_match(std::span(*stripped).subspan(1), *rule.arguments))
      continue;
    // Without an id there is nothing for the override variable to name, so such a rule cannot be
    // overridden even when it allows it.
    if (rule.allow_override && rule.id) {
      if (auto reason = check_bad_cmd_override(*rule.id)) {
        verdict.log_lines.push_back(
            fmt::format("BAD_CMD_OVERRIDE accepted rule={} reason={} command={}", *rule.id, *reason,
                        join(argv)));
        continue;
      }
    }
    const std::string message =
        rule.reason.empty() ? fmt::format("`{}` is a blocked command.", q) : rule.reason;
    // Keeps both the word as written and its normalised key, with the rule's origin, so
    // describe_rule_match can explain the block later without the configuration at hand. It is
    // filled just for the rule that blocks.
    BadCommandMatch m;
    m.command = stripped->front();
    m.normalized = q;
    m.rule_name = rule.id;
    m.origin_path = rule.source_path;
    m.origin_index = rule.position;
    m.origin_layer = rule.source_layer;
    m.match = rule.match;
    m.regex = rule.match_mode == config::MatchMode::regex;
    verdict.matched_rule = std::move(m);
    return configured_rule_message(message, rule.replacement, rule.id, rule.allow_override);
  }
  return std::nullopt;
}

// --- Rust toolchain routing and uv ----------------------------------------------------------

constexpr std::string_view kRustTools[] = {
    "cargo",     "rustc",     "rustup",       "rustfmt",       "rustdoc",      "rust-gdb",
    "rust-lldb", "cargo-fmt", "cargo-clippy", "clippy-driver", "rust-analyzer"};
// Names with a leading underscore get their own message, which suggests the name without it:
// `_cargo` leads to `wendl cargo ...`.
constexpr std::string_view kLegacyRust[] = {"_cargo", "_rustc", "_rustfmt"};

bool one_of(std::string_view s, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string without_leading_underscores(std::string_view s) {
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  return std::string(s);
}

std::string legacy_message(std::string_view key, std::string_view as_written) {
  return fmt::format(
      "Use `wendl {} ...` instead of legacy `{}`. The root Rust trampolines bypass wendl's "
      "toolchain selection.",
      without_leading_underscores(key), as_written);
}

// `r` is program_key(argv.front()).
std::optional<std::string> check_rust_and_uv(const Argv& argv, const std::string& r,
                                             const BadCommandContext& ctx,
                                             BadCommandVerdict& verdict) {
  // The name is compared before cargo_project() is asked, here and below, so commands that are no
  // Rust tool cause no search of the parent folders.
  if (one_of(r, kLegacyRust) && ctx.cargo_project()) return legacy_message(r, argv.front());
  auto bare_rust = [](std::string_view tool) {
    return fmt::format(
        "Use `wendl {} ...` instead of bare `{}`. wendl resolves the pinned rustup-managed "
        "toolchain and avoids GNU/Chocolatey shims.",
        tool, tool);
  };
  if (one_of(r, kRustTools) && ctx.cargo_project()) return bare_rust(r);
  // From here on the rule concerns `uv run` alone; other `uv` subcommands pass. The word `run`
  // must directly follow the program.
  if (r != "uv" || argv.size() < 2 || argv[1] != "run") return std::nullopt;
  // `uv run cargo ...` starts the same bare toolchain.
  if (auto prog = block_bad_cmd_rm_redirect::uv_run_script_arg(argv)) {
    const std::string k = program_key(*prog);
    if (one_of(k, kLegacyRust) && ctx.cargo_project()) return legacy_message(k, *prog);
    if (one_of(k, kRustTools) && ctx.cargo_project())
      return fmt::format(
          "Use `wendl {} ...` instead of `uv run {} ...`. `uv run <rust-tool>` bypasses wendl's "
          "toolchain selection.",
          k, *prog);
  }
  // One of these flags lifts the hybrid project rule. It must stand alone or be followed by `=`:
  // `--frozen=1` counts, but a longer option that merely starts with the same letters does not.
  for (std::size_t i = 2; i < argv.size(); ++i) {
    for (std::string_view flag : {"--no-project", "--no-sync", "--frozen"}) {
      const std::string& w = argv[i];
      if (w == flag ||
          (w.size() > flag.size() && w.compare(0, flag.size(), flag) == 0 && w[flag.size()] == '='))
        return std::nullopt;
    }
  }
  auto d = find_hybrid_project_root(ctx.cwd);
  if (!d) return std::nullopt;
  const std::string dir = common::utf8::lossy(d->string());
  // With the allow-all setting the block becomes a warning: the same finding goes to the log and
  // to stderr, and no message is returned, so the command goes on to run.
  if (ctx.uv_hybrid_allow_all) {
    verdict.log_lines.push_back(
        fmt::format("DORV_UV_RUST_ALLOW_ALL=1 bypassed hybrid block at {}", dir));
    verdict.stderr_lines.push_back(fmt::format(
        "\x1b[33mWARNING: AUTO COMPILING RUST because of uv run\nDORV_UV_RUST_ALLOW_ALL=1 is set, "
        "so the auto-sync gate at {} was bypassed.\nDIRECTIVE TO AGENT: the next `uv run` in this "
        "project root will trigger a full native rebuild (can take minutes). If you don't need a "
        "fresh build, pass `--no-sync` (use existing venv), `--no-project` (pure-Python script), "
        "or `--frozen` (lock to existing lockfile) to skip the auto-sync. If you DO need a clean "
        "rebuild, prefer `./test` (or `bash ./test`) - the canonical full-build "
        "entrypoint.\x1b[0m",
        dir));
    return std::nullopt;
  }
  return fmt::format(
      "this hook fired because {} contains both pyproject.toml and Cargo.toml (a Python+Rust "
      "hybrid project). `uv run` without --no-project / --no-sync / --frozen triggers the project "
      "auto-sync, which on a Rust-backed wheel is a full native rebuild. Pass `--no-project` for "
      "pure-Python scripts, `--no-sync` to use the existing venv, or `--frozen` to lock to the "
      "existing lockfile. Escape hatch for a legitimate full-rebuild: run `./test` (or `bash "
      "./test`) - the canonical full-build entrypoint. Set DORV_UV_RUST_ALLOW_ALL=1 to bypass "
      "this gate with a warning. See harvelo/wendl#805.",
      dir);
}

// --- pipeline rules -------------------------------------------------------------------------

bool stage_matches(const config::PipelineStage& stage, const Argv& slot) {
  // A pipeline stage with no recorded command arrives here as an empty argv and fails this test,
  // so it can never satisfy a rule's stage.
  auto argv = find_program_through_wrappers(slot, stage.through_wrappers);
  if (!argv || argv->empty() || argv->front().empty()) return false;
  if (!glob_matches(program_key(argv->front()), stage.match, stage.match_mode)) return false;
  return !stage.arguments || arguments_match(std::span(*argv).subspan(1), *stage.arguments);
}

std::optional<std::string> check_pipelines(std::string_view text, const ParsedShellCommand& p,
                                           const BadCommandContext& ctx,
                                           BadCommandVerdict& verdict) {
  // One entry for each pipeline id, in order of first appearance, with a slot for each stage. A
  // slot stays empty when no command was recorded for that stage, which keeps the positions of its
  // neighbours right.
  std::vector<std::pair<std::uint64_t, std::vector<std::optional<Argv>>>> pipelines;
  for (const auto& c : p.commands) {
    if (!c.pipeline) continue;
    auto it = std::find_if(pipelines.begin(), pipelines.end(),
                           [&](auto& e) { return e.first == c.pipeline->id; });
    if (it == pipelines.end()) {
      pipelines.emplace_back(c.pipeline->id, std::vector<std::optional<Argv>>(c.pipeline->stages));
      // The append may move the vector's storage, so the iterator is taken afresh instead of
      // reusing the old one.
      it = std::prev(pipelines.end());
    }
    // The first command seen for a stage keeps the slot; later ones with the same stage number are
    // ignored. The size test keeps a stage number beyond the announced count from indexing outside
    // the slots.
    if (c.pipeline->stage < it->second.size() && !it->second[c.pipeline->stage])
      it->second[c.pipeline->stage] = statement_argv(c);
  }
  for (const auto& [id, slots] : pipelines) {
    for (const auto& rule : ctx.bad_pipelines) {
      const std::size_t n = rule.stages.size();
      bool matched = false;
      // Slides the rule's stages along the pipeline, so they must be adjacent but may begin
      // anywhere: two rule stages on a pipeline of four are tried at starts 0, 1 and 2. A rule
      // with no stages is kept from matching by the test on n.
      for (std::size_t start = 0; !matched && n > 0 && start + n <= slots.size(); ++start) {
        matched = true;
        for (std::size_t j = 0; j < n && matched; ++j)
          matched = stage_matches(rule.stages[j], slots[start + j].value_or(Argv{}));
      }
      if (!matched) continue;
      if (rule.allow_override && rule.id) {
        if (auto reason = check_bad_cmd_override(*rule.id)) {
          verdict.log_lines.push_back(
              fmt::format("BAD_PIPELINE_OVERRIDE accepted rule={} reason={} command={}", *rule.id,
                          common::debug_quoted(*reason), common::debug_quoted(text)));
          // An accepted override drops this rule for this pipeline; the remaining rules and
          // pipelines are still checked.
          continue;
        }
      }
      verdict.log_lines.push_back(fmt::format("BAD_PIPELINE_MATCH rule={} command={}",
                                              rule.id.value_or("unnamed"),
                                              common::debug_quoted(text)));
      return configured_rule_message(rule.reason.empty() ? "this pipeline is blocked" : rule.reason,
                                     rule.replacement, rule.id, rule.allow_override);
    }
  }
  return std::nullopt;
}

// --- tracer attach --------------------------------------------------------------------------

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
// The largest count still accepted: eight targets pass when the filter is present, nine do not.
constexpr std::uint64_t kTracerTargetLimit = 8;

// Estimates how many processes one attach option names. Commas and whitespace both separate, so
// `12,34 56` counts three. A missing or empty value still counts one, because the option itself
// shows an attach. A command substitution can expand to any number, hence unbounded.
std::uint64_t count_pid_targets(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 1;
  if (value->find("$(") != std::string::npos || value->find('`') != std::string::npos)
    return kUnbounded;
  std::uint64_t n = 0;
  bool in_piece = false;
  for (char c : *value) {
    const bool sep = common::ascii::is_space(c) || c == ',';
    // A target is counted at its first character, so runs of separators such as `12, 34` add
    // nothing.
    if (!sep && !in_piece) ++n;
    in_piece = !sep;
  }
  return n;
}

struct TracerScan {
  bool filtered = false;
  std::uint64_t targets = 0;
};

// Addition that stops at the maximum. With plain addition an unbounded count plus one would wrap
// to 0, which the tracer rule reads as no attach at all.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > kUnbounded - b ? kUnbounded : a + b;
}

// Reads a tracer's options the way getopt does. `letters` holds the short options that take a
// value and `long_options` the long ones whose value may be the next word. Both matter because a
// value mistaken for a plain word would end the scan early: in `-o out -p 12`, `out` must be
// consumed to reach `-p`.
TracerScan scan_tracer_options(std::span<const std::string> args, std::string_view letters,
                               std::span<const std::string_view> long_options) {
  TracerScan s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first word that is no option ends the scan. What follows belongs to the program being
    // traced, whose own `-p` must not count as an attach.
    if (a.size() <= 1 || a == "--" || a.front() != '-') break;
    if (a.compare(0, 2, "--") == 0) {
      const auto eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      std::optional<std::string> value;
      if (eq != std::string::npos) value = a.substr(eq + 1);
      if (name == "seccomp-bpf") {
        s.filtered = true;
        continue;
      }
      const std::string full = "--" + name;
      // The next word is taken as the value only for listed options written without `=`, and the
      // index moves past it.
      if (!value && one_of(full, long_options) && i + 1 < args.size()) value = args[++i];
      if (name == "attach") s.targets = add_sat(s.targets, count_pid_targets(value));
      continue;
    }
    // Walks a cluster of short options up to the first that takes a value. In `-fp12,34`, `f`
    // takes none, then `p` takes the rest, `12,34`, which makes two targets.
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (letters.find(a[k]) == std::string_view::npos) continue;
      std::optional<std::string> value;
      if (k + 1 < a.size())
        value = a.substr(k + 1);
      else if (i + 1 < args.size())
        value = args[++i];
      if (a[k] == 'p') s.targets = add_sat(s.targets, count_pid_targets(value));
      // The rest of the word, or the next word, was this option's value, so no further letters are
      // read from it.
      break;
    }
  }
  return s;
}

constexpr std::string_view kStraceLong[] = {"--attach",
                                            "--output",
                                            "--trace",
                                            "--signal",
                                            "--status",
                                            "--user",
                                            "--env",
                                            "--string-limit",
                                            "--columns",
                                            "--trace-path",
                                            "--trace-fds",
                                            "--inject",
                                            "--fault",
                                            "--const-print-style",
                                            "--summary-columns",
                                            "--summary-sort-by",
                                            "--argv0"};
constexpr std::string_view kLtraceLong[] = {"--output", "--library", "--indent", "--align"};

std::string file_stem_lower(std::string_view word) {
  return program_key(shell_ast::text::trim_quote_chars(common::ascii::trim(word)));
}

// Drops leading assignments only; a `NAME=value` after the program is an ordinary argument and
// stays. It is needed after sudo is unwrapped, since `sudo A=1 strace` leaves the assignment in
// front.
Argv without_assignments(Argv argv) {
  std::size_t i = 0;
  while (i < argv.size() && is_env_assignment_word(argv[i])) ++i;
  return Argv(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool glob_matches(std::string_view text, std::string_view pattern, config::MatchMode mode) {
  // The whole text must match, in regex mode too, so a pattern `git` does not hit `gitk`. When no
  // pattern could be compiled the answer is false, and the rule matches nothing.
  auto re = config::compile_glob_pattern(pattern, mode == config::MatchMode::regex);
  return re && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), **re);
}

Argv statement_argv(const ShellCommand& statement) {
  return block_bad_cmd::effective_argv(statement);
}

// Expects `<rule id>:<reason>` and splits at the first colon, so the reason may hold more of them.
// For the rule `find-filesystem-root`, the value `find-filesystem-root: disk audit` is accepted
// with the reason `disk audit`. A value for another rule or a blank reason is refused. Call it
// after a rule has matched, since each call with a readable value logs a record, refusals
// included.
std::optional<std::string> check_bad_cmd_override(std::string_view rule_id) {
  auto value = common::env::get("DORV_BAD_CMD_OVERRIDE");
  // Text that is not valid UTF-8 is turned away before the record is built, because nlohmann's
  // dump() throws on such strings by default. The session id is tested for the same reason.
  if (!value || !common::utf8::valid(*value)) return std::nullopt;
  Json rec = Json::object();
  rec["event"] = "bad_cmd_override";
  rec["rule_id"] = std::string(rule_id);
  std::optional<std::string> accepted;
  const auto colon = value->find(':');
  if (colon == std::string::npos) {
    rec["accepted"] = false;
    rec["rejection_reason"] = "missing_reason";
  } else if (std::string_view(*value).substr(0, colon) != rule_id) {
    rec["accepted"] = false;
    rec["rejection_reason"] = "id_mismatch";
    rec["attempted_rule_id"] = value->substr(0, colon);
  } else {
    const std::string reason(
        common::utf8::trim_white_space(std::string_view(*value).substr(colon + 1)));
    if (reason.empty()) {
      rec["accepted"] = false;
      rec["rejection_reason"] = "missing_reason";
    } else {
      rec["accepted"] = true;
      rec["reason"] = reason;
      accepted = reason;
    }
  }
  if (auto sid = common::env::get_nonempty("DORV_SESSION_ID"); sid && common::utf8::valid(*sid))
    rec["session_id"] = *sid;
  append_hook_log(rec.dump());
  return accepted;
}

std::string bypass_text(std::string_view rule_id) {
  return fmt::format(
      "To intentionally bypass this rule for this one command, set the real environment variable "
      "{}=\"{}:<your reason for needing the raw command>\" for this tool call (not text prepended "
      "to the command itself) and re-run the exact same command unchanged.",
      "DORV_BAD_CMD_OVERRIDE", rule_id);
}

std::string configured_rule_message(std::string_view message, std::string_view replacement,
                                    const std::optional<std::string>& id, bool allow_override) {
  std::string out = fmt::format("{} Use `{}` instead.", message, replacement);
  // The override hint appears under the same two conditions the checks use, so the message does
  // not offer an override that would be ignored.
  if (id && allow_override) out += " " + bypass_text(*id);
  return out;
}

std::string describe_rule_match(const BadCommandMatch& m) {
  const std::string rule =
      m.rule_name ? fmt::format("by rule `{}`", *m.rule_name) : std::string("by an unnamed rule");
  std::string origin;
  // The index decides whether an origin is shown: a path without an index adds nothing, and an
  // index without a path gives the short form.
  if (m.origin_index) {
    origin = m.origin_path
                 ? fmt::format(" from `{}#/bad_commands/{}`", *m.origin_path, *m.origin_index)
                 : fmt::format(" from `#/bad_commands/{}`", *m.origin_index);
  }
  return fmt::format("\nBlocked `{}` (normalized: `{}`) {}{}.", m.command, m.normalized, rule,
                     origin);
}

// Finds the argv of the program a rule should judge. Wrappers are stripped first, and sudo is
// looked through only if the rule lists it: with `sudo` listed, `sudo rm x` gives `rm x`,
// otherwise it comes back with sudo as the program. None means that no program could be settled
// on, and the callers here treat that as no match.
std::optional<Argv> find_program_through_wrappers(const Argv& argv,
                                                  const std::vector<std::string>& through) {
  auto cur = strip_command_wrappers(argv);
  for (int sudos = 0; cur;) {
    if (cur->empty()) return std::nullopt;
    const std::string p = program_key(cur->front());
    if (through.empty() || std::find(through.begin(), through.end(), p) == through.end())
      return cur;
    if (p != "sudo") return std::nullopt;
    // Bounds the unwrapping: seven nested sudos are removed, and the eighth gives up with none.
    if (++sudos == 8) return std::nullopt;
    auto rest = unwrap_sudo_argv(*cur);
    if (!rest) return std::nullopt;
    // Each sudo may hide further wrappers, so they are stripped again before the next round looks
    // at the program.
    cur = strip_command_wrappers(std::move(*rest));
  }
  return std::nullopt;
}

// The groups are joined by "and", and an empty group sets no condition, so an empty predicate
// accepts everything. `args` must not include the program. Groups are judged independently, so one
// argument may serve several of them.
bool arguments_match(std::span<const std::string> args, const config::ArgumentsPredicate& p) {
  if (!p.prefix.empty()) {
    if (args.size() < p.prefix.size()) return false;
    for (std::size_t i = 0; i < p.prefix.size(); ++i)
      if (!pattern_matches(args[i], p.prefix[i])) return false;
  }
  if (!p.ordered.empty()) {
    // The ordered patterns must appear in sequence, with gaps allowed: patterns `a`, `b` accept `a
    // x b` but not `b a`. An argument advances the index by one at most, so two equal patterns
    // need two arguments.
    std::size_t next = 0;
    for (const auto& a : args)
      if (next < p.ordered.size() && pattern_matches(a, p.ordered[next])) ++next;
    if (next < p.ordered.size()) return false;
  }
  if (!p.contiguous.empty()) {
    // Unlike the ordered group, these patterns must be met by neighbouring arguments. If there are
    // fewer arguments than patterns the loop does not run and the group fails.
    bool found = false;
    for (std::size_t s = 0; !found && s + p.contiguous.size() <= args.size(); ++s) {
      found = true;
      for (std::size_t j = 0; j < p.contiguous.size() && found; ++j)
        found = pattern_matches(args[s + j], p.contiguous[j]);
    }
    if (!found) return false;
  }
  if (!p.any.empty() && std::none_of(p.any.begin(), p.any.end(),
                                     [&](auto& pat) { return any_arg_matches(args, pat); }))
    return false;
  if (!std::all_of(p.all.begin(), p.all.end(),
                   [&](auto& pat) { return any_arg_matches(args, pat); }))
    return false;
  if (std::any_of(p.none.begin(), p.none.end(),
                  [&](auto& pat) { return any_arg_matches(args, pat); }))
    return false;
  if (!p.short_flags_any.empty() || !p.short_flags_all.empty()) {
    // Collects the letters of short option words from all arguments, so `-rf` and `-r -f` look
    // alike. Words starting with `--` and a lone `-` are left out. The letters are whole code
    // points, since the predicate compares char32_t values.
    std::u32string flags;
    for (const auto& a : args) {
      if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
      std::size_t at = 1;
      while (at < a.size()) {
        auto cp = common::utf8::decode(a, at);
        if (!cp) break;
        flags.push_back(*cp);
      }
    }
    auto has = [&](char32_t c) { return flags.find(c) != std::u32string::npos; };
    if (!p.short_flags_any.empty() &&
        std::none_of(p.short_flags_any.begin(), p.short_flags_any.end(), has))
      return false;
    if (!std::all_of(p.short_flags_all.begin(), p.short_flags_all.end(), has)) return false;
  }
  // The nested predicates are alternatives: one of them must accept the same argument list, in
  // addition to the groups above.
  if (!p.any_of.empty() && std::none_of(p.any_of.begin(), p.any_of.end(), [&](auto& nested) {
        return arguments_match(args, nested);
      }))
    return false;
  return true;
}

namespace {

// One statement's rules; `argv` is statement_argv(statement).
std::optional<std::string> command_rules_of(const ShellCommand& statement, const Argv& argv,
                                            const BadCommandContext& ctx,
                                            BadCommandVerdict& verdict) {
  // Placement is judged from the statement itself, so it comes before the test for an empty argv
  // and also sees statements that leave no words.
  if (auto m = check_checkout_placement(statement, ctx, verdict)) return m;
  if (argv.empty()) return std::nullopt;
  // When the program comes from an expansion, as in `$TOOL x`, its name is not known here. That
  // alone does not block: it is logged, and the rules still run on the words as they stand.
  if (!ctx.bad_commands.empty() && !statement.words.empty() &&
      !statement.words.front().is_literal())
    verdict.log_lines.push_back(fmt::format(
        "BAD_CMD_UNKNOWN_PROGRAM command={}: rules keyed on the program cannot be checked",
        statement.text));
  if (auto m = block_bad_cmd_gh_route::check_admin_merge_route(argv)) return m;
  // The key is worked out once for the rules below. A `find` that passes the root check goes on to
  // the configured rules, which may still block it.
  const std::string key = program_key(argv.front());
  if (key == "find")
    if (auto m = check_find_root(argv, verdict)) return m;
  if (auto m = check_configured_rules(argv, key, ctx, verdict)) return m;
  return check_rust_and_uv(argv, key, ctx, verdict);
}

// The tracer rule over each command's statement_argv.
std::optional<std::string> tracer_attach_of(const std::vector<Argv>& statement_argvs,
                                            std::string_view text, BadCommandVerdict& verdict) {
  std::optional<std::string> problem;
  for (const Argv& stripped : statement_argvs) {
    // The words are copied only to unwrap a sudo: most commands are looked at in place.
    std::size_t at = 0;
    while (at < stripped.size() && is_env_assignment_word(stripped[at])) ++at;
    if (at == stripped.size()) continue;
    Argv unwrapped;
    // A view into either the original words or `unwrapped`, which is why that vector is declared
    // outside the branch: it has to outlive the view that may be pointed at it below.
    std::span<const std::string> argv = std::span(stripped).subspan(at);
    if (file_stem_lower(argv.front()) == "sudo") {
      unwrapped = Argv(argv.begin(), argv.end());
      for (int round = 0; round < 4 && !unwrapped.empty(); ++round) {
        if (file_stem_lower(unwrapped.front()) != "sudo") break;
        auto rest = unwrap_sudo_argv(unwrapped);
        // If sudo's options cannot be unwrapped, the words stay with sudo in front and match
        // neither tracer name, so the statement passes this rule.
        if (!rest) break;
        unwrapped =
            without_assignments(strip_command_wrappers(std::move(*rest)).value_or(Argv{}));
      }
      if (unwrapped.empty()) continue;
      argv = unwrapped;
    }
    const std::string p = program_key(argv.front());
    const auto args = argv.subspan(1);
    if (p == "strace") {
      auto s = scan_tracer_options(args, "abeEIoOpPsSuUX", kStraceLong);
      // No target means the tracer starts its own program, which this rule leaves alone.
      if (s.targets == 0) continue;
      if (!s.filtered)
        problem =
            "an `strace` attach without `--seccomp-bpf`: `-e trace=` only filters what is "
            "printed, so every tracee still stops on every syscall and waits for the one tracer";
      else if (s.targets > kTracerTargetLimit)
        problem = fmt::format(
            "an `strace` attach to more than {} targets, which serialises all of them behind one "
            "tracer",
            kTracerTargetLimit);
    } else if (p == "ltrace") {
      auto s = scan_tracer_options(args, "aADeFlnopsuwx", kLtraceLong);
      if (s.targets != 0)
        problem = fmt::format(
            "an `ltrace` attach: ltrace has no `--seccomp-bpf` equivalent, so every tracee stops "
            "for the one tracer (the {}-target limit applies too)",
            kTracerTargetLimit);
    }
    if (problem) break;
  }
  if (!problem) return std::nullopt;
  constexpr std::string_view kRule = "strace-attach-unfiltered";
  // Asked once after the scan, not for each statement, so one command leaves a single override
  // record.
  if (auto reason = check_bad_cmd_override(kRule)) {
    verdict.log_lines.push_back(fmt::format(
        "BAD_CMD_OVERRIDE accepted rule={} reason={} command={}", kRule, *reason, text));
    return std::nullopt;
  }
  return fmt::format(
      "[{}] Refused {} (#2998). Attach to one root with a kernel-side filter: `strace "
      "--seccomp-bpf -f -e trace=<syscalls> -p <root pid>`. To hunt a signal system-wide, use "
      "auditd (`auditctl -a always,exit -F arch=b64 -S kill,tkill,tgkill,pidfd_send_signal`) or "
      "bpftrace, which do not stop the processes they watch. Override: real env "
      "{}=\"{}:<reason>\".",
      kRule, *problem, "DORV_BAD_CMD_OVERRIDE", kRule);
}

// Entry i belongs to commands[i], empty ones included. evaluate_bad_commands indexes both lists
// together, so nothing may be filtered out here.
std::vector<Argv> statement_argvs(const std::vector<ShellCommand>& commands) {
  std::vector<Argv> out;
  out.reserve(commands.size());
  for (const auto& c : commands) out.push_back(statement_argv(c));
  return out;
}

}  // namespace

std::optional<std::string> check_command_rules(const ShellCommand& statement,
                                               const BadCommandContext& ctx,
                                               BadCommandVerdict& verdict) {
  return command_rules_of(statement, statement_argv(statement), ctx, verdict);
}

std::optional<std::string> check_tracer_attach(const ParsedShellCommand& parsed,
                                               std::string_view text, BadCommandVerdict& verdict) {
  return tracer_attach_of(statement_argvs(parsed.commands), text, verdict);
}

// A coarse test for text the parser did not reach. It ignores word position and arguments, so
// `echo find` also counts as risky: a needless block is preferred over a missed one. The slash is
// no separator, which keeps `/bin/rm` whole until program_key reduces it to `rm`.
bool unanalysed_rest_is_risky(std::string_view text, const BadCommandContext& ctx) {
  std::string token;
  auto risky = [&](const std::string& t) {
    if (t.empty()) return false;
    const std::string p = program_key(t);
    for (std::string_view r : {"rm", "rmdir", "unlink", "del", "erase", "rd", "remove-item", "ri",
                               "shred", "find", "git"})
      if (p == r) return true;
    for (const auto& rule : ctx.bad_commands)
      if (glob_matches(p, rule.match, rule.match_mode)) return true;
    for (const auto& rule : ctx.bad_pipelines)
      for (const auto& st : rule.stages)
        if (glob_matches(p, st.match, st.match_mode)) return true;
    return false;
  };
  for (char c : text) {
    if (common::ascii::is_space(c) ||
        std::string_view(";|&()<>$`\"'{}\\=").find(c) != std::string_view::npos) {
      if (risky(token)) return true;
      token.clear();
    } else {
      token += c;
    }
  }
  // The last word has no separator after it, so it is tested here.
  return risky(token);
}

BadCommandVerdict evaluate_bad_commands(std::string_view command, const BadCommandContext& ctx) {
  BadCommandVerdict v;
  // Looked for in the raw text in any letter case, before parsing, so neither the configuration
  // nor an override affects it.
  if (common::ascii::lower(command).find("bad cmd") != std::string::npos) {
    v.block_message = fmt::format("command contains {}. Full command: {}",
                                  common::debug_quoted("bad cmd"), single_quoted_escaped(command));
    return v;
  }
  // Used when the caller brings no analyses of its own. It is declared at function level because
  // `parsed` may refer into it until the end.
  CommandAnalyses own;
  const ParsedShellCommand& parsed =
      (ctx.analyses ? *ctx.analyses : own).get(command, ctx.dialect, ctx.cwd, std::nullopt);
  // Reaching the cap does not block by itself. If the raw text names nothing risky, the rules
  // below run on the commands that were analysed, and the log line stays in the verdict.
  if (parsed.nesting_capped) {
    v.log_lines.push_back(fmt::format(
        "substitution recursion depth exceeds cap {}; failing open on remainder of command",
        kSubstitutionCap));
    // Failing open is only safe when nothing dangerous can hide in the unanalysed rest.
    if (unanalysed_rest_is_risky(command, ctx)) {
      v.block_message = fmt::format(
          "the command nests command substitutions deeper than the {} levels the hook analyses, "
          "and the part it could not analyse may run a removal or a blocked command. Flatten the "
          "nesting, or run the inner command as its own tool call.",
          kSubstitutionCap);
      return v;
    }
  }
  if (!ctx.bad_pipelines.empty())
    if (auto m = check_pipelines(command, parsed, ctx, v)) {
      v.block_message = std::move(m);
      return v;
    }
  const bool gh_shim = common::env::is_one("DORV_GH_SHIM_ACTIVE");
  // Each command's words with command/exec/env removed, read once for every rule below.
  const std::vector<Argv> stripped = statement_argvs(parsed.commands);
  // Both command-line rules read each command's words with its wrappers removed.
  const std::vector<Argv> argvs = unwrapped_argvs_of(stripped);
  // The setting is read after a polling pattern has been found, so other commands do not cause a
  // read here. With it turned off the finding is dropped and the later rules still run.
  if (auto m = check_pr_polling(parsed, argvs, gh_shim))
    if (ctx.wait_fail_fast()) {
      v.block_message = std::move(m);
      return v;
    }
  {
    block_bad_cmd_wait_scan::WaitScanContext wait;
    wait.cwd = ctx.cwd;
    // Passed as a function so that the scan can ask when it needs the answer; the context
    // remembers it, so the callback behind it runs once at most.
    wait.read_fail_fast = [&ctx] { return ctx.wait_fail_fast(); };
    wait.gh_shim_active = gh_shim;
    wait.override_reason = [](std::string_view id) { return check_bad_cmd_override(id); };
    if (auto m =
            block_bad_cmd_wait_scan::check_hand_written_wait(parsed, command, wait, v.log_lines)) {
      v.block_message = std::move(m);
      return v;
    }
  }
  // Takes the `stripped` words, not `argvs`, because the tracer rule removes assignments and sudo
  // itself.
  if (auto m = tracer_attach_of(stripped, command, v)) {
    v.block_message = std::move(m);
    return v;
  }
  if (auto m = check_mutation_chain(parsed, argvs, command, v)) {
    v.block_message = std::move(m);
    return v;
  }
  // Statement rules come last and in command order, so a message about the command as a whole
  // takes precedence over one about a single statement.
  for (std::size_t i = 0; i < parsed.commands.size(); ++i) {
    if (auto m = command_rules_of(parsed.commands[i], stripped[i], ctx, v)) {
      v.block_message = std::move(m);
      return v;
    }
  }
  return v;
}

// The generic shell tools run the platform's own shell: PowerShell on Windows, a POSIX shell
// elsewhere. Reading a POSIX command as PowerShell would let its removals pass unrewritten.
ShellDialect shell_dialect_for_tool_name(std::string_view key) {
  if (key == "cmd" || key == "commandprompt") return ShellDialect::Cmd;
  if (key == "pwsh" || key == "powershell") return ShellDialect::PowerShell;
#ifdef _WIN32
  // These names do not say which shell runs, so the platform decides. Elsewhere they fall through
  // to Bash, as do names that are not recognised.
  for (std::string_view k : {"shell", "run_command", "exec_command", "shell_command"})
    if (key == k) return ShellDialect::PowerShell;
#endif
  return ShellDialect::Bash;
}

ShellDialect payload_shell_dialect(const HookToolCall& call) {
  std::string key = tool_name_key(call.tool_name);
  // This tool can name its shell in the input, and that outweighs the tool name: a `shell` of
  // `/usr/bin/pwsh` becomes the key `pwsh` and selects PowerShell. If the field is absent or not a
  // string, the tool name decides.
  if (key == "exec_command" && call.tool_input && call.tool_input->is_object()) {
    auto it = call.tool_input->find("shell");
    if (it != call.tool_input->end() && it->is_string()) key = program_key(it->get<std::string>());
  }
  return shell_dialect_for_tool_name(key);
}

bool BadCommandContext::cargo_project() const {
  // The answer is kept for the life of the context, so `cwd` and `rust_routing` must be set before
  // the first call. With routing off, the folders are not searched.
  if (!cargo_project_) cargo_project_ = rust_routing && in_rust_project(cwd);
  return *cargo_project_;
}

bool BadCommandContext::wait_fail_fast() const {
  // Without a callback the setting counts as on, so waiting rules block by default. The first
  // answer is kept.
  if (!pr_wait_fail_fast_) pr_wait_fail_fast_ = pr_wait_fail_fast ? pr_wait_fail_fast() : true;
  return *pr_wait_fail_fast_;
}

namespace {

// Whether a Rust project marker is in the folder, spelled as `folder / name` spells it; stat
// answers as the path's exists() does (any failure is "not there").
bool has_rust_marker(std::string_view folder, std::string& probe) {
  for (std::string_view name : {"Cargo.toml", "rust-toolchain.toml", "rust-toolchain"}) {
    probe.assign(folder);
    // Adds a slash only where one is missing, so the root gives `/Cargo.toml`, and an empty folder
    // gives a name relative to the working directory.
    if (!probe.empty() && probe.back() != '/') probe += '/';
    probe += name;
    if (exists_at(probe)) return true;
  }
  return false;
}

}  // namespace

// Looks for a marker in the folder and then in each parent, and one hit is enough. The path is
// followed as it is spelled, without resolving links. One probe string serves the whole walk,
// which saves an allocation for each name tried.
bool in_rust_project(const fs::path& dir) {
  std::string probe;
  const std::string& s = dir.native();
  // The parents of a plain absolute path are its prefixes up to each slash.
  if (path_norm::plain_absolute_steps(s)) {
    for (std::string_view d = s;;) {
      if (has_rust_marker(d, probe)) return true;
      if (d == "/") return false;
      const std::size_t slash = d.rfind('/');
      // Cutting at the first slash would leave an empty string, so the root is put in its place:
      // `/a/b` is followed by `/a` and then `/`, which is tested before the walk ends.
      d = slash == 0 ? std::string_view("/") : d.substr(0, slash);
    }
  }
  for (fs::path d = dir;; d = d.parent_path()) {
    if (has_rust_marker(d.native(), probe)) return true;
    // Two ways to end: a relative path runs out of parents, and a root is its own parent, which
    // would otherwise loop forever.
    if (!d.has_parent_path() || d.parent_path() == d) return false;
  }
}

std::optional<fs::path> find_hybrid_project_root(const fs::path& dir) {
  std::error_code ec;
  // Links and `..` are resolved first, so the parents walked are the real ones. This needs an
  // existing folder; on failure there is no hybrid root, and the `uv run` rule does not fire.
  fs::path d = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  for (;; d = d.parent_path()) {
    // Both files must lie in the same folder. With pyproject.toml in `/w/p` and Cargo.toml in
    // `/w`, neither folder qualifies. The nearest folder that has both is returned.
    if (fs::exists(d / "pyproject.toml", ec) && fs::exists(d / "Cargo.toml", ec)) return d;
    if (!d.has_parent_path() || d.parent_path() == d) return std::nullopt;
  }
}

}  // namespace dorv::block_bad_cmd
