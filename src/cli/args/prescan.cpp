/*
 * Rewrites the typed words before the parser sees them and sorts them into dorv's own options and
 * words for the agent backend. try_parse_with_prescan drives it: translate_antigravity_args makes
 * a first split, then a chain of steps edits one shared Scan in place, each building on the
 * spellings the earlier ones left. step_split ends the chain, and the list it keeps is what the
 * parser gets. The backend words, the number taken from `--continue` and a provider key are put
 * into Args afterwards. Errors leave as values with API keys masked.
 */
#include "cli/args/prescan.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "cli/args/parser_thread.hpp"
#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace dorv::args {

namespace {

// Long flags whose next word is their value. The steps use this list to step over that word, so
// that in `--prompt do` the `do` is not taken for a subcommand. A root option that is in neither
// this list nor the next one ends in the "omitted" error of step_split, so a new option has to be
// added here or there.
const std::vector<std::string_view> kValueFlags = {
    "--shell",
    "--repo",
    "--install-version",
    "--prompt",
    "--message",
    "--resume",
    "--resume-mode",
    "--model",
    "--allow-model",
    "--provider-only",
    "--provider",
    "--mode",
    "--failover",
    "--effort",
    "--context-window",
    "--harness",
    "--name",
    "--transcript",
    "--backlog-size",
    "--graphics",
    "--graphics-image",
    "--loop-count",
    "--min-iterations",
    "--done",
    "--repeat",
    "--args",
    "--config",
    "--daemon-state-dir",
    "--stale-after",
    "--older-than",
    "--daemon",
    "--state-dir",
    "--cmd",
    "--set-web-term",
    "--set-openrouter-zdr",
    "--reason",
    "--internal-leader",
    "--internal-window",
    "--session-pid",
    "--chain-b64",
};

// Long flags that stand alone. step_split keeps such a word and looks at the next one afresh.
// `--coauthor` is here because its value comes only in the joined form, which step_split accepts
// by name.
const std::vector<std::string_view> kBooleanFlags = {
    "--no-fast-fail",
    "--reuse",
    "--zdr",
    "--no-data-collection",
    "--redact-secrets",
    "--no-redact-secrets",
    "--installer",
    "--installer-json",
    "--installer-plan-json",
    "--installer-app",
    "--install-current",
    "--no-modify-path",
    "--continue",
    "--claude",
    "--codex",
    "--antigravity",
    "--agy",
    "--deepseek",
    "--kimi",
    "--openrouter",
    "--unified",
    "--failover-allow-metered",
    "--subprocess",
    "--pty",
    "--safe",
    "--no-land",
    "--unsafe",
    "--unattended",
    "--allow-plan-mode",
    "--artifact-tool",
    "--product-tools",
    "--builtin-subagents",
    "--allow-secrets",
    "--computer-use",
    "--no-computer-use",
    "--no-soul",
    "--coauthor",
    "--dry-run",
    "--forget",
    "--detach",
    "--detachable",
    "--verbose",
    "--no-cpu-banner",
    "--experimental-daemon-centralized",
    "--all",
    "--last",
    "--refresh",
    "--no-done",
    "--no-done-marker",
    "--no-dnd",
    "--no-drag-drop",
    "--clean-worktrees",
    "--fix-hooks",
    "--no-fix-hooks",
    "--yes",
    "--force",
    "--no-daemon",
    "--keep-orphans",
    "--quiet-orphans",
    "--explain-orphans",
    "--json",
    "--fix",
    "--no-open",
    "--demo-gfx-sixel",
    "--help",
    "--version",
    "--web-term",
    "--kitty-term",
    "--fail-on-no-server",
    "--list",
    "--revoke",
};

}  // namespace

const std::vector<std::string_view>& prescan_value_flags() {
  return kValueFlags;
}
const std::vector<std::string_view>& prescan_boolean_flags() {
  return kBooleanFlags;
}

namespace {

// The words that end the root options: most scans below stop at the first one, since what follows
// belongs to the subcommand. A subcommand that is not listed here would be treated by step_split
// as an unknown word and sent to the backend.
const std::vector<std::string_view>& subcommand_words() {
  static const std::vector<std::string_view> w = {"remote",
                                                  cli::kOperatorHost,
                                                  "connect",
                                                  "gate",
                                                  "serve",
                                                  "do-prompt",
                                                  "grind-scripts",
                                                  "grind-facts",
                                                  "safe-rm",
                                                  "install-assets",
                                                  "loop",
                                                  "up",
                                                  "rebase",
                                                  "fix",
                                                  "do",
                                                  "grind",
                                                  "video",
                                                  "set-soul",
                                                  "wasm",
                                                  "workflow",
                                                  "attach",
                                                  "kill",
                                                  "slay",
                                                  "list",
                                                  "claim",
                                                  "board",
                                                  "top",
                                                  "logs",
                                                  "log",
                                                  "gc",
                                                  "config",
                                                  "extern",
                                                  "ui",
                                                  "trash",
                                                  "tool",
                                                  "optimize",
                                                  "daemon",
                                                  "inject",
                                                  "symbols",
                                                  "settings",
                                                  "test",
                                                  "auth",
                                                  "secret",
                                                  "sudo",
                                                  "secrets-mcp",
                                                  "secrets-daemon",
                                                  "computer-use",
                                                  "models",
                                                  "codex-update",
                                                  "dsh-update",
                                                  "doctor",
                                                  "pr-check",
                                                  "setup",
                                                  "install",
                                                  "ci",
                                                  "codex-auth",
                                                  "deepseek-auth",
                                                  "run",
                                                  "statusline",
                                                  "session",
                                                  "session-hook",
                                                  "__daemon",
                                                  "__worker",
                                                  "__start-cmd",
                                                  "__openai-chat-translate",
                                                  "__openai-completions-translate",
                                                  "__gemini-client-translate",
                                                  "__claude-gemini-translate",
                                                  "__apply-payload-rules",
                                                  "__openai-responses-translate",
                                                  "__kimi-device-login",
                                                  "__xai-device-login",
                                                  "__meta-device-login"};
  return w;
}

// For these subcommands `--` and the words after it stay in the list that the parser gets. For the
// others step_split drops the `--` and hands the rest to the backend.
const std::vector<std::string_view> kKeepDoubleDash = {"tool",   "test",    "sudo",
                                                       "secret", "safe-rm", "grind-facts"};

bool in(const std::vector<std::string_view>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
bool is_subcommand_word(std::string_view s) {
  return in(subcommand_words(), s);
}
// Matches the bare flag only: `--model` passes but `--model=x` does not, because a joined flag has
// its value with it and the next word must not be skipped.
bool is_value_flag(std::string_view s) {
  return in(kValueFlags, s) || s == "-p" || s == "-m" || s == "-r";
}
bool is_short_alone(std::string_view s) {
  return s == "-c" || s == "-v" || s == "-h" || s == "-V" || s == "-y";
}

// Typographic dash sequences read as "--", longest first.
const std::vector<std::string_view> kDashes = {
    "-\xE2\x80\x93",  // "-" + en dash
    "\xE2\x80\x94",   // em dash
    "\xE2\x80\x93",   // en dash
    "\xE2\x80\x95",   // horizontal bar
    "\xE2\x88\x92",   // minus sign
    "\xEF\xB9\xA3",   // small hyphen-minus
    "\xEF\xBC\x8D",   // fullwidth hyphen-minus
    "\xC2\xAD",       // soft hyphen
};
// Returns the length of the dash in bytes, not characters, so a caller can cut the name off behind
// it: an em dash gives 3, a hyphen followed by an en dash gives 4. A plain `--` is no match.
std::optional<size_t> typographic_dash(std::string_view s) {
  for (auto d : kDashes)
    if (s.substr(0, d.size()) == d) return d.size();
  return std::nullopt;
}

// Unicode White_Space: returns the byte length of a white-space character at `i`, or 0.
size_t ws_at(std::string_view s, size_t i) {
  // The byte is compared as unsigned because a plain char may be signed; 0xC2 would then be
  // negative and match none of the lead bytes below.
  auto c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == ' ') return 1;
  // Every multi-byte space below starts with one of these lead bytes: the rest of ASCII and
  // other lead bytes need no comparisons (every argument of every start passes through here).
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  auto rest = s.substr(i);
  static const std::vector<std::string_view> multi = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto m : multi)
    if (rest.substr(0, m.size()) == m) return m.size();
  return 0;
}

// Returns a view into the caller's text, so the text must outlive the result. Input that is empty
// or all white space gives an empty view.
std::string_view trim_ws(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = ws_at(s, b);
    if (!n) break;
    b += n;
  }
  s.remove_prefix(b);
  // Trailing: scan forward remembering the end of the last non-space character.
  size_t end = 0;
  // For "a b " the end moves to 1 after `a`, stays there over the space, moves to 3 after `b` and
  // stays at 3, so the result is "a b" with the inner space kept.
  for (size_t i = 0; i < s.size();) {
    size_t n = ws_at(s, i);
    if (n) {
      i += n;
    } else {
      // Moves on by at least one byte, so a reported length of 0 could not stall the loop.
      i += std::max<std::size_t>(1, common::utf8::sequence_length(s, i));
      end = i;
    }
  }
  return s.substr(0, end);
}

std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus) {
  return common::parse_decimal<std::uint64_t>(
      s, allow_plus ? common::LeadingPlus::allowed : common::LeadingPlus::refused);
}

// Cuts at the first `=`, so `--a=b=c` gives `--a` and `b=c`. A trailing `=` gives an empty value,
// which is different from no value: callers skip or take the next word only in the second case.
std::pair<std::string, std::optional<std::string>> split_eq(std::string_view a) {
  auto eq = a.find('=');
  if (eq == std::string_view::npos) return {std::string(a), std::nullopt};
  return {std::string(a.substr(0, eq)), std::string(a.substr(eq + 1))};
}

cli::Error usage_error(cli::ErrorKind kind, std::string msg) {
  return cli::Error(kind, std::move(msg));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool looks_like_api_key(std::string_view text) {
  std::string_view t = trim_ws(text);
  // The minimum of 20 is counted in bytes after trimming and includes the prefix. White space
  // around a key is accepted, but inside it fails the character check below, so callers trim again
  // before they store the key.
  if (t.size() < 20 || t.substr(0, kApiKeyPrefix.size()) != kApiKeyPrefix) return false;
  for (char c : t.substr(kApiKeyPrefix.size())) {
    bool ok = common::ascii::is_alnum(c) || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool has_whitespace(std::string_view text) {
  // Going byte by byte is enough: in valid UTF-8 the later bytes of a character lie between 0x80
  // and 0xBF, and ws_at accepts none of these as a start.
  for (size_t i = 0; i < text.size(); ++i)
    if (ws_at(text, i)) return true;
  return false;
}

// Appends the parts between runs of white space and adds no empty ones: "--model  x" gives
// `--model` and `x`, and a text of white space alone adds nothing. The clear after the move puts
// the string back into a known state before it is filled again.
void push_whitespace_pieces(std::vector<std::string>& out, std::string_view text) {
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    size_t n = ws_at(text, i);
    if (n) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += n;
    } else {
      cur.push_back(text[i]);
      ++i;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
}

// Searches the command and its subcommands at every depth. step_globals uses it so that an option
// which a nested subcommand defines is not reported as a misplaced root option.
bool command_knows_long(const cli::Command& cmd, std::string_view name) {
  if (cmd.find_long(name)) return true;
  for (const auto& s : cmd.subcommands())
    if (command_knows_long(s, name)) return true;
  return false;
}

// Compares main long names, not aliases. The result points into `options` and is valid only while
// that vector stays unchanged.
const cli::Arg* find_root_option(const std::vector<cli::Arg>& options, std::string_view long_name) {
  for (const auto& a : options)
    if (a.data().long_name && *a.data().long_name == long_name) return &a;
  return nullptr;
}

// Hidden options are included, unlike in collect_long_option_spellings, because step_split has to
// recognise every long root option, shown or not.
std::set<std::string> collect_long_spellings(const std::vector<cli::Arg>& options) {
  std::set<std::string> out;
  for (const auto& a : options)
    if (a.data().long_name) out.insert("--" + *a.data().long_name);
  return out;
}

void collect_visible_subcommand_names(const std::vector<cli::Command>& subs,
                                      std::set<std::string>& out) {
  for (const auto& s : subs)
    if (!s.is_hidden()) out.insert(s.name());
}

// Gathers what a user may be shown: a hidden option is skipped together with its aliases, and an
// alias of a shown option is added only if it is itself marked visible.
void collect_long_option_spellings(const std::vector<cli::Arg>& options,
                                   std::set<std::string>& out) {
  for (const auto& a : options) {
    const auto& d = a.data();
    if (d.hidden) continue;
    if (d.long_name) out.insert("--" + *d.long_name);
    for (const auto& [al, vis] : d.aliases)
      if (vis) out.insert("--" + al);
  }
}

void move_api_key_from_backend_args(Args& a) {
  bool acts = a.deepseek || a.kimi || a.openrouter;
  // A provider named through `--provider` counts only when neither `--claude` nor `--codex` was
  // given; the provider's own flag counts in any case. Without one of these the key-like word
  // stays a backend argument.
  if (!acts && !a.claude && !a.codex && a.provider &&
      (*a.provider == "deepseek" || *a.provider == "kimi" || *a.provider == "openrouter"))
    acts = true;
  if (!acts) return;
  // Takes the first word that looks like a key and stops, so later ones remain where they are. A
  // key already stored is replaced, and SecretText wipes the old one.
  for (auto it = a.backend_args.begin(); it != a.backend_args.end(); ++it) {
    if (looks_like_api_key(*it)) {
      std::string key(trim_ws(*it));
      // Wipe the copy that stays behind in the list's storage before erasing it.
      std::fill(it->begin(), it->end(), '\0');
      a.backend_args.erase(it);
      if (!a.api_key) a.api_key.emplace();
      a.api_key->assign(std::move(key));
      return;
    }
  }
}

// Quotes a word so that it can be pasted into a shell. A word of harmless characters stays bare,
// an empty word becomes '' and a single quote closes, escapes and reopens the quoting: it's
// becomes 'it'\''s'.
std::string shell_quote(std::string_view w) {
  bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return common::ascii::is_alnum(c) ||
           std::string_view("+,-./:=@_").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// ---------------------------------------------------------------------------------------------
// Antigravity translation

bool is_antigravity_word(std::string_view t) {
  return common::ascii::iequals(t, "agy") || common::ascii::iequals(t, "antigravity");
}

// Works in two passes: the first finds out whether Antigravity was asked for, the second deals
// each word to `own`, which dorv parses, or to `agy`, which goes to the agent. For `dorv --agy
// --model x --print hi`, `own` becomes `dorv --agy --model x` and `agy` becomes `--print hi`.
// Without Antigravity, `own` is the whole input unchanged.
common::Result<AntigravitySplit> translate_antigravity_args(const std::vector<std::string>& args) {
  static const std::vector<std::string_view> agy_subs = {
      "acp",     "agent",          "agents", "changelog", "conversations", "doctor",
      "help",    "install",        "mcp",    "mic-serve", "models",        "plugin",
      "plugins", "remote-control", "update"};
  static const std::vector<std::string_view> own_subs = {"do",    "loop", "grind",  "fix",
                                                         "video", "up",   "rebase", "run"};
  static const std::vector<std::string_view> own_value = {"-p",
                                                          "--prompt",
                                                          "--name",
                                                          "--model",
                                                          "--effort",
                                                          "--harness",
                                                          "--graphics",
                                                          "--transcript",
                                                          "--backlog-size",
                                                          "--graphics-image",
                                                          "--daemon-state-dir"};
  static const std::vector<std::string_view> own_alone = {"-v",
                                                          "--agy",
                                                          "--pty",
                                                          "--last",
                                                          "--safe",
                                                          "--unsafe",
                                                          "--detach",
                                                          "--no-dnd",
                                                          "--dry-run",
                                                          "--no-land",
                                                          "--no-soul",
                                                          "--verbose",
                                                          "--fix-hooks",
                                                          "--no-daemon",
                                                          "--detachable",
                                                          "--unattended",
                                                          "--subprocess",
                                                          "--antigravity",
                                                          "--no-fix-hooks",
                                                          "--computer-use",
                                                          "--no-drag-drop",
                                                          "--keep-orphans",
                                                          "--allow-secrets",
                                                          "--no-cpu-banner",
                                                          "--quiet-orphans",
                                                          "--no-computer-use",
                                                          "--explain-orphans",
                                                          "--no-daemon-centralized",
                                                          "--experimental-daemon-centralized"};
  static const std::vector<std::string_view> agy_value = {"--agent",
                                                          "--print",
                                                          "--add-dir",
                                                          "--project",
                                                          "--mode",
                                                          "--log-file",
                                                          "--settings",
                                                          "--json-schema",
                                                          "--conversation",
                                                          "--input-format",
                                                          "--output-format",
                                                          "--print-timeout",
                                                          "--prompt-interactive",
                                                          "-i"};
  static const std::vector<std::string_view> agy_alone = {"-h", "-V", "--help", "--version"};

  // Detection.
  bool agy = false;
  // Values are stepped over here, so the text in `--prompt --agy` does not switch the mode. The
  // search ends at `--` or at a subcommand word, which means that `--agy` counts only before the
  // subcommand.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--agy" || a == "--antigravity") {
      agy = true;
      break;
    }
    if (a == "--harness") {
      if (i + 1 < args.size() && is_antigravity_word(args[i + 1])) {
        agy = true;
        break;
      }
      ++i;
      continue;
    }
    if (a.rfind("--harness=", 0) == 0) {
      if (is_antigravity_word(std::string_view(a).substr(10))) {
        agy = true;
        break;
      }
      continue;
    }
    if (a == "--" || is_subcommand_word(a)) break;
    // The value of resume is optional, so the next word is skipped only if it does not start with
    // a dash; `--resume --agy` is still detected.
    if (a == "-r" || a == "--resume") {
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
      continue;
    }
    if (is_value_flag(a) || in(agy_value, a)) {
      ++i;
      continue;
    }
  }
  AntigravitySplit out;
  if (!agy) {
    out.own = args;
    return out;
  }
  if (!args.empty()) out.own.push_back(args[0]);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.agy.insert(out.agy.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // This list is tested before dorv's own subcommands. Words such as `doctor`, `install` and
    // `models` are in both sets of names, and in this mode they go to the agent together with
    // everything behind them.
    if (in(agy_subs, a)) {
      out.agy.insert(out.agy.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    // Everything up to `--` stays with dorv, the `--` itself is dropped and the rest goes to the
    // agent: `do x -- y` gives `do x` and `y`.
    if (in(own_subs, a)) {
      size_t j = i;
      for (; j < args.size() && args[j] != "--"; ++j) out.own.push_back(args[j]);
      if (j < args.size())
        out.agy.insert(out.agy.end(), args.begin() + static_cast<long>(j) + 1, args.end());
      break;
    }
    auto [name, value] = split_eq(a);
    // The number after continue is optional. A next word that does not parse as a number is left
    // for the following round, which sorts it on its own merits.
    if (name == "-c" || name == "--continue") {
      out.own.push_back(a);
      if (!value && i + 1 < args.size()) {
        const std::string& nx = args[i + 1];
        if (parse_u64(nx, true)) {
          out.own.push_back(nx);
          ++i;
        }
      }
      continue;
    }
    // Resume is put into the joined form even without a value, giving `--resume=`, so that no
    // later step can take the following word for its session. An empty next word is used up as the
    // missing value.
    if (name == "-r" || name == "--resume") {
      std::string v;
      if (value) {
        v = *value;
      } else if (i + 1 < args.size()) {
        const std::string& nx = args[i + 1];
        if (nx.empty()) {
          ++i;
        } else if (!nx.starts_with("-")) {
          v = nx;
          ++i;
        }
      }
      out.own.push_back("--resume=" + v);
      continue;
    }
    if (in(own_value, name)) {
      if (value) {
        // A joined `-p=text` becomes `--prompt=text` because step_split accepts joined values only
        // on flags that start with two dashes.
        out.own.push_back(name == "-p" ? "--prompt=" + *value : a);
      } else {
        out.own.push_back(a);
        // At the end of the line the flag is passed on without a value, which leaves the complaint
        // to the parser.
        if (i + 1 < args.size()) out.own.push_back(args[++i]);
      }
      continue;
    }
    if (in(own_alone, name)) {
      out.own.push_back(a);
      continue;
    }
    // This test and the one after it must come before the refusal below: `--mode`, `--help` and
    // `--version` are also in dorv's flag lists and would be refused there instead of reaching the
    // agent.
    if (in(agy_value, name)) {
      out.agy.push_back(a);
      if (!value && i + 1 < args.size()) out.agy.push_back(args[++i]);
      continue;
    }
    if (in(agy_alone, name)) {
      out.agy.push_back(a);
      continue;
    }
    // A dorv option that none of the lists above placed is refused by name, since the agent would
    // otherwise get an option meant for dorv. Words that dorv does not know fall through to the
    // agent.
    if (in(kValueFlags, name) || in(kBooleanFlags, name) || name == "-m" || name == "-y")
      return common::fail(fmt::format("dorv option {} is unavailable with --antigravity", name));
    out.agy.push_back(a);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The pre-scan

namespace {

// State shared by the steps. `list` starts with the program path, which the scans skip, and is
// edited in place. `backend` is filled by step_split, while `agy_backend` is set at the start and
// kept out of the steps. `root` is a reference, so the command must outlive the scan.
struct Scan {
  const cli::Command& root;
  std::vector<std::string> list;
  std::vector<std::string> backend;
  std::vector<std::string> agy_backend;
  std::optional<std::uint64_t> continue_n;
};

cli::Error raw_error(const cli::Command& root, cli::ErrorKind kind, std::string msg) {
  cli::Error e = usage_error(kind, std::move(msg));
  e.with_command(root);
  return e;
}

// Takes the optional number out of the list, so that the parser sees `--continue` as a plain flag.
// `dorv --continue 3 do x` becomes `dorv --continue do x` with continue_n set to 3. If several
// numbers are given, the last one stays. A separate word that is no number is left in place.
void step_continue(Scan& s) {
  auto& l = s.list;
  bool prev_value = false;
  for (size_t i = 1; i < l.size(); ++i) {
    // This word is the value of the flag before it and is not examined. If it is itself spelled
    // like a value flag, the word after it is skipped too.
    if (prev_value) {
      prev_value = is_value_flag(l[i]);
      continue;
    }
    if (l[i] == "--" || is_subcommand_word(l[i])) break;
    if (l[i].rfind("--continue=", 0) == 0) {
      if (auto n = parse_u64(std::string_view(l[i]).substr(11), true)) {
        l[i] = "--continue";
        s.continue_n = *n;
      }
    } else if ((l[i] == "-c" || l[i] == "--continue") && i + 1 < l.size()) {
      if (auto n = parse_u64(l[i + 1], false)) {
        s.continue_n = *n;
        l.erase(l.begin() + static_cast<long>(i) + 1);
      }
    }
    prev_value = is_value_flag(l[i]);
  }
}

// Gives a bare resume an explicit empty value when an option or subcommand follows, because
// step_split would otherwise keep that word as the session. `dorv --resume --safe` becomes `dorv
// --resume= --safe`, which ends up as a resume without a value. A single `-` is short enough to
// stay a value.
void step_resume(Scan& s) {
  auto& l = s.list;
  bool prev_value = false;
  for (size_t i = 1; i < l.size(); ++i) {
    if (prev_value) {
      // Resume does not set the flag: its value is optional, so the word after it still has to be
      // examined.
      prev_value = is_value_flag(l[i]) && l[i] != "-r" && l[i] != "--resume";
      continue;
    }
    if (l[i] == "--" || is_subcommand_word(l[i])) break;
    if ((l[i] == "-r" || l[i] == "--resume") && i + 1 < l.size()) {
      const std::string& nx = l[i + 1];
      if (is_subcommand_word(nx) || (nx.size() >= 2 && nx[0] == '-')) l[i] = "--resume=";
    }
    prev_value = is_value_flag(l[i]) && l[i] != "-r" && l[i] != "--resume";
  }
}

// `--coauthor=Ada Lovelace`: a name is a tag with spaces, and the option has no separate-word
// form a paste could have meant, so its joined value stays whole.
bool joined_coauthor(std::string_view a) {
  return a.starts_with("--coauthor=");
}

// Takes apart a word such as "--model x" that arrived in one piece, giving `--model` and `x`.
// Words without a leading hyphen stay whole, so a prompt with spaces survives. Unlike its
// neighbours this step does not stop at a subcommand, only at `--`, after which words are copied
// untouched.
void step_whitespace(Scan& s) {
  std::vector<std::string> out;
  bool done = false;
  for (size_t i = 0; i < s.list.size(); ++i) {
    const std::string& a = s.list[i];
    if (i == 0 || done) {
      out.push_back(a);
      continue;
    }
    if (a == "--") {
      done = true;
      out.push_back(a);
      continue;
    }
    if (a.starts_with("-") && has_whitespace(a) && !joined_coauthor(a))
      push_whitespace_pieces(out, a);
    else
      out.push_back(a);
  }
  s.list = std::move(out);
}

// Restores `--` where an editor or web page turned it into a typographic dash, but only if the
// rest names a visible root option. If the root shows `model`, an em dash followed by `model=x`
// loses 3 bytes, matches and becomes `--model=x`. Other words keep their dash and are judged in
// step_split.
void step_dashes(Scan& s) {
  std::set<std::string> visible;
  for (const auto& a : s.root.args())
    if (!a.data().hidden && a.data().long_name) visible.insert(*a.data().long_name);
  auto& l = s.list;
  for (size_t i = 1; i < l.size(); ++i) {
    if (l[i] == "--" || is_subcommand_word(l[i])) break;
    // Split first, so that the comparison sees the bare name and a dash inside the value is left
    // alone.
    auto [name, value] = split_eq(l[i]);
    std::string nn = name;
    if (name == "-deepseek") {
      nn = "--deepseek";
    } else if (auto d = typographic_dash(name)) {
      std::string rest = name.substr(*d);
      if (visible.count(rest)) nn = "--" + rest;
    }
    if (nn != name) l[i] = value ? nn + "=" + *value : nn;
    // The value is stepped over even if its flag has only just been repaired, so a prompt that
    // begins with a dash is not rewritten.
    if (!value && (is_value_flag(nn) || is_value_flag(name))) ++i;
  }
}

// Turns `--deepseek=KEY` into the two words `--deepseek` and `KEY`, because the provider flags
// take no value for the parser. The key then travels with the backend words until
// move_api_key_from_backend_args picks it up. Any other joined value, an empty one included, is an
// error.
std::optional<cli::Error> step_provider_keys(Scan& s) {
  auto& l = s.list;
  for (size_t i = 1; i < l.size(); ++i) {
    if (l[i] == "--" || is_subcommand_word(l[i])) break;
    auto [name, value] = split_eq(l[i]);
    if (!value && is_value_flag(l[i])) {
      ++i;
      continue;
    }
    if (value && (name == "--openrouter" || name == "--deepseek" || name == "--kimi")) {
      if (looks_like_api_key(*value)) {
        std::string key(trim_ws(*value));
        l[i] = name;
        l.insert(l.begin() + static_cast<long>(i) + 1, key);
        // Steps over the key just inserted, so that the next round starts at the word behind it.
        ++i;
      } else {
        return raw_error(s.root, cli::ErrorKind::InvalidValue,
                         fmt::format("{0} does not take a value; pass an API key as `{0} "
                                     "<API_KEY>` or `{0}=<API_KEY>` (keys start with `{1}`)",
                                     name, kApiKeyPrefix));
      }
    }
  }
  return std::nullopt;
}

// Aliases and `help` compete for the best match, but only the main name of a visible subcommand is
// returned. When one of the others is closest the answer is none, rather than a worse guess.
std::optional<std::string> similar_subcommand(const cli::Command& root, const std::string& word) {
  std::vector<std::string> cands;
  for (const auto& sc : root.subcommands()) {
    if (sc.is_hidden()) continue;
    cands.push_back(sc.name());
    for (const auto& [al, v] : sc.aliases()) cands.push_back(al);
  }
  cands.push_back("help");
  auto s = cli::did_you_mean(word, cands);
  if (!s) return std::nullopt;
  for (const auto& sc : root.subcommands())
    if (!sc.is_hidden() && sc.name() == *s) return s;
  return std::nullopt;
}

// Hidden options and aliases take part in the matching too, but a match is returned only if it is
// visible. The leading `--` is cut off before comparing, since it would make unlike names look
// closer.
std::optional<std::string> similar_option(const cli::Command& root, const std::string& spelling) {
  std::vector<std::string> cands;
  for (const auto& a : root.args()) {
    const auto& d = a.data();
    if (d.long_name) cands.push_back(*d.long_name);
    for (const auto& [al, v] : d.aliases) cands.push_back(al);
  }
  cands.push_back("help");
  cands.push_back("version");
  std::string typed = spelling.starts_with("--") ? spelling.substr(2) : spelling;
  auto s = cli::did_you_mean(typed, cands);
  if (!s) return std::nullopt;
  for (const auto& a : root.args()) {
    const auto& d = a.data();
    if (d.hidden) continue;
    if (d.long_name && *d.long_name == *s) return "--" + *s;
    for (const auto& [al, v] : d.aliases)
      if (v && al == *s) return "--" + *s;
  }
  return std::nullopt;
}

// Deals the words to dorv's own list and the backend. `dorv --safe do x -- y` keeps `dorv --safe
// do x` and sends `y` to the backend; `dorv test -- y` keeps all its words, as `test` retains its
// `--`. After a subcommand each word up to that point is kept unexamined, so an unknown option
// there is left to the parser. The list must hold at least the program path.
std::optional<cli::Error> step_split(Scan& s) {
  std::vector<std::string> own = {s.list[0]};
  std::optional<std::string> sub;
  auto spellings = collect_long_spellings(s.root.args());
  auto& l = s.list;
  for (size_t i = 1; i < l.size(); ++i) {
    const std::string& a = l[i];
    if (a == "--") {
      if (!sub || !in(kKeepDoubleDash, *sub)) {
        s.backend.insert(s.backend.end(), l.begin() + static_cast<long>(i) + 1, l.end());
        break;
      }
      own.push_back(a);
      continue;
    }
    if (sub) {
      own.push_back(a);
      continue;
    }
    if (is_subcommand_word(a)) {
      own.push_back(a);
      sub = a;
      continue;
    }
    if (in(kBooleanFlags, a) || is_short_alone(a)) {
      own.push_back(a);
      continue;
    }
    if (a.starts_with("--") && a.find('=') != std::string::npos) {
      auto [name, v] = split_eq(a);
      if (in(kValueFlags, name) || name == "--coauthor") {
        own.push_back(a);
        continue;
      }
    }
    if (is_value_flag(a)) {
      own.push_back(a);
      // The value is kept unseen, so it may spell a flag, a subcommand or `--` without acting as
      // one.
      if (i + 1 < l.size()) own.push_back(l[++i]);
      continue;
    }
    // An unknown word. Right after an agent's own flag it is most likely that flag's value
    // ("--output-format stream-json"), not a mistyped subcommand.
    const std::string& prev = l[i - 1];
    const bool after_agent_flag = i > 1 && prev.starts_with("-") &&
                                  prev.find('=') == std::string::npos && !in(kBooleanFlags, prev) &&
                                  !is_short_alone(prev);
    // This is only a hint: the word still goes to the backend below. Words with white space are
    // left out because they are more likely a prompt than a command, and keys are left out so that
    // they do not appear in the note.
    if (!after_agent_flag && !a.starts_with("-") && !typographic_dash(a) && !has_whitespace(a) &&
        !looks_like_api_key(a)) {
      if (auto sug = similar_subcommand(s.root, a)) {
        common::log::note("'{}' is not a subcommand; did you mean '{}'?", a, *sug);
      }
    }
    // Brings the different dashes to one spelling for the lookups below: `-modle`, `--modle` and
    // an em dash followed by `modle` all become `--modle`. A word without a dash is no option and
    // goes straight to the backend.
    auto [name, value] = split_eq(a);
    std::string spelling;
    if (name.size() >= 2 && name.starts_with("--")) {
      spelling = name;
    } else if (auto d = typographic_dash(name); d && name.substr(0, 4) != "-\xE2\x80\x93") {
      spelling = "--" + name.substr(*d);
    } else if (name.starts_with("-")) {
      if (name.size() >= 4 && name.substr(0, 4) == "-\xE2\x80\x93")
        spelling = "--" + name.substr(4);
      else
        spelling = "--" + name.substr(1);
    } else {
      s.backend.push_back(a);
      continue;
    }
    // An option of dorv's own is refused at this point rather than sent to the backend, where its
    // effect on dorv would be lost without a word.
    if (spellings.count(spelling))
      return raw_error(s.root, cli::ErrorKind::UnknownArgument,
                       fmt::format("dorv's option splitter omitted {}; this is a dorv bug", name));
    auto sug = similar_option(s.root, spelling);
    // An unknown option with a key behind it is refused even if nothing similar is found. Passed
    // on, the key would land among the backend arguments although the option meant for it was not
    // understood. The messages name the option but not its value.
    bool key_follows =
        (i + 1 < l.size() && looks_like_api_key(l[i + 1])) || (value && looks_like_api_key(*value));
    if (key_follows) {
      if (sug)
        return raw_error(s.root, cli::ErrorKind::UnknownArgument,
                         fmt::format("unexpected argument '{}'; did you mean '{}'? Pass backend "
                                     "arguments after --",
                                     name, *sug));
      return raw_error(s.root, cli::ErrorKind::UnknownArgument,
                       fmt::format("unrecognized option '{}' is followed by an API key; check "
                                   "the spelling or pass backend arguments after --",
                                   name));
    }
    // A near miss of a dorv option stops the run, while an option unlike any of them is assumed to
    // be the agent's. Words after `--` do not come this far, which is why the message points
    // there.
    if (sug)
      return raw_error(s.root, cli::ErrorKind::UnknownArgument,
                       fmt::format("unexpected argument '{}'; did you mean '{}'? Pass backend "
                                   "arguments after --",
                                   name, *sug));
    s.backend.push_back(a);
  }
  s.list = std::move(own);
  return std::nullopt;
}

// Covers a word that is a key and a word whose part after the first `=` is one: `--deepseek=KEY`
// becomes `--deepseek=<API_KEY>`. Other words come back unchanged.
std::string mask_key(const std::string& w) {
  if (looks_like_api_key(w)) return "<API_KEY>";
  auto eq = w.find('=');
  if (eq != std::string::npos && looks_like_api_key(std::string_view(w).substr(eq + 1)))
    return w.substr(0, eq + 1) + "<API_KEY>";
  return w;
}

// A root option written after the subcommand word. This runs when the parse refused `offending`
// as unknown, so a word that a trailing raw list (`do-prompt`, `safe-rm`, `sudo`'s command...)
// takes as its own value is never mistaken for a misplaced option.
std::optional<cli::Error> step_globals(Scan& s, const std::string& offending) {
  const auto& root = s.root;
  auto& l = s.list;
  // Finds the subcommand by stepping over the root options and the separate values they take; a
  // joined `--name=value` is one word and needs no extra step. If no subcommand turns up, the
  // caller reports the parser's own error.
  size_t i = 1;
  for (; i < l.size(); ++i) {
    const std::string& a = l[i];
    if (!a.starts_with("-")) break;
    if (a.starts_with("--") && a.find('=') == std::string::npos) {
      if (auto* o = root.find_long(std::string_view(a).substr(2)); o && o->data().takes_value())
        ++i;
    } else if (!a.starts_with("--") && a.size() == 2) {
      if (auto* o = root.find_short(a[1]); o && o->data().takes_value()) ++i;
    }
  }
  if (i >= l.size()) return std::nullopt;
  const cli::Command* sc = root.find_subcommand(l[i]);
  if (!sc) return std::nullopt;
  size_t sub_at = i;
  for (size_t j = sub_at + 1; j < l.size(); ++j) {
    const std::string& a = l[j];
    if (a == "--") break;
    if (!(a.starts_with("--") && a.size() > 2) || a != offending) continue;
    std::string name = split_eq(std::string_view(a).substr(2)).first;
    const cli::Arg* o = find_root_option(root.args(), name);
    // Not misplaced if the root marks the option as global or if the subcommand, at any depth, has
    // an option of that name.
    if (!o || o->data().global || command_knows_long(*sc, name)) continue;
    // Builds the corrected command line by moving the option and its separate value in front of
    // the subcommand. With `dorv do x --model m` and `--model` taking a value, sub_at is 1, j is 3
    // and skip is 4, so the result is `dorv --model m do x`.
    std::vector<std::string> moved(l.begin(), l.begin() + static_cast<long>(sub_at));
    moved.push_back(a);
    size_t skip = j;
    if (o->data().takes_value() && a.find('=') == std::string::npos && j + 1 < l.size()) {
      moved.push_back(l[j + 1]);
      skip = j + 1;
    }
    for (size_t k = sub_at; k < l.size(); ++k) {
      if (k == j || (k == skip && skip != j)) continue;
      moved.push_back(l[k]);
    }
    std::string cmd;
    for (size_t k = 0; k < moved.size(); ++k) {
      if (k) cmd += ' ';
      // Masked before quoting: mask_key has to see the bare word, and the quotes then protect the
      // angle brackets of the placeholder from the shell.
      cmd += shell_quote(mask_key(moved[k]));
    }
    return raw_error(root, cli::ErrorKind::UnknownArgument,
                     fmt::format("`--{}` is a global flag, and global flags go before the "
                                 "subcommand. Run: {}",
                                 name, cmd));
  }
  return std::nullopt;
}

// Keeps API keys given on the command line out of everything that is printed or kept.
cli::Error redact(cli::Error e, const std::vector<std::string>& words) {
  std::string text = e.render();
  bool changed = false;
  // Goes through the words as typed and extracts a key that is the whole word or follows its first
  // `=`. The key is trimmed because the error text may hold it without the white space around it.
  for (const auto& w : words) {
    std::string key(trim_ws(w));
    auto eq = w.find('=');
    if (!looks_like_api_key(key) && eq != std::string::npos &&
        looks_like_api_key(std::string_view(w).substr(eq + 1)))
      key = std::string(trim_ws(std::string_view(w).substr(eq + 1)));
    if (!looks_like_api_key(key)) continue;
    // Replaces every occurrence. A key has at least 20 bytes and the placeholder has 9, so the
    // text shrinks each time and the loop ends.
    for (size_t p; (p = text.find(key)) != std::string::npos;) {
      text.replace(p, key.size(), "<API_KEY>");
      changed = true;
    }
  }
  if (changed) {
    cli::Error r(e.kind(), "");
    r.set_rendered(text);
    // Keep the kind and exit code; the rendered text replaces the original.
    return r;
  }
  return e;
}

}  // namespace

cli::Result<Args> try_parse_with_prescan(const std::vector<std::string>& input) {
  cli::Command root = command_on_parser_thread();
  if (!input.empty()) {
    auto slash = input[0].find_last_of('/');
    // Usage lines show the last part of the path: `/usr/bin/dorv` appears as `dorv`.
    root.bin_name(slash == std::string::npos ? input[0] : input[0].substr(slash + 1));
  }
  // All error exits below go through here, so a key in the input is masked whichever step failed.
  auto fail = [&](cli::Error e) -> cli::Result<Args> {
    return std::unexpected(redact(std::move(e), input));
  };
  if (input.empty()) return fail(raw_error(root, cli::ErrorKind::Format, "no program path"));

  auto agy = translate_antigravity_args(input);
  if (!agy) return fail(raw_error(root, cli::ErrorKind::UnknownArgument, agy.error().message()));
  Scan s{root, std::move(agy->own), {}, std::move(agy->agy), std::nullopt};
  // The order matters. Numbers after `--continue` must be gone before step_split, which would send
  // them to the backend. Dashes are repaired before the provider keys are looked at, because those
  // are matched by exact flag name. step_split comes last, as it judges the finished spellings.
  step_continue(s);
  step_resume(s);
  step_whitespace(s);
  step_dashes(s);
  if (auto e = step_provider_keys(s)) return fail(std::move(*e));
  if (auto e = step_split(s)) return fail(std::move(*e));
  auto m = cli::try_get_matches(root, s.list);
  if (!m) {
    if (m.error().kind() == cli::ErrorKind::UnknownArgument)
      if (auto e = step_globals(s, m.error().offending())) return fail(std::move(*e));
    return fail(std::move(m.error()));
  }
  auto rec = from_arg_matches(*m);
  if (!rec) return fail(format_error(std::move(rec.error()), input[0]));
  Args a = std::move(*rec);

  // Completion.
  if (a.command && a.command->id == cli::CommandId::SafeRm) {
    // Replaces the parsed fields with the raw words behind `safe-rm`, so that dashes and a `--`
    // among them reach the command as words.
    auto it = std::find(s.list.begin() + 1, s.list.end(), "safe-rm");
    if (it != s.list.end())
      a.command->fields = cli::RawListFields{std::vector<std::string>(it + 1, s.list.end())};
  }
  // An empty session, as step_resume writes it, becomes a resume without a value.
  if (a.resume && a.resume->has_value() && (*a.resume)->empty())
    a.resume = std::optional<std::string>{};
  // Words the parser itself took as backend arguments come first, then those from step_split, then
  // the agent's from the Antigravity split.
  a.backend_args.insert(a.backend_args.end(), s.backend.begin(), s.backend.end());
  a.backend_args.insert(a.backend_args.end(), s.agy_backend.begin(), s.agy_backend.end());
  a.continue_index = s.continue_n;
  // Has to follow the merge above, because a key given after a provider flag arrives through the
  // words step_split set aside.
  move_api_key_from_backend_args(a);
  // Recorded from the input rather than the rewritten list, so it shows what was typed, with keys
  // masked.
  for (const auto& w : input) a.raw_args.push_back(mask_key(w));
  return a;
}

int report_parse_error(const cli::Error& e) {
  e.print();
  std::fflush(stdout);
  std::fflush(stderr);
  return e.exit_code();
}

}  // namespace dorv::args
