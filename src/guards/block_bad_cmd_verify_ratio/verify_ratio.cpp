/*
 * Classifies a tool call before it runs and speaks up when checking outweighs editing.
 * on_pre_tool_use passes the classification and the limits to apply_pre_tool_use, which updates
 * the session's ledger under its lock and ends with nothing, an advice or a refusal. The ledger
 * carries the state from call to call: a window of `e` and `v` marks, a countdown that spaces the
 * notes, and flags that allow the refusal only after a note and only once. Classification is by
 * text, with edits tested first, then CI, lint, test and build.
 */
#include "guards/block_bad_cmd_verify_ratio/verify_ratio.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_cd/cd.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/block_bad_cmd_repeat/repeat.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "guards/block_bad_cmd_verify_python/verify_python.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_verify_ratio {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWindow = 30;
constexpr std::uint32_t kQuiet = 30;
constexpr std::uint32_t kMinVerify = 10;
constexpr std::size_t kSeen = 32;
constexpr std::size_t kPending = 16;
// One hour; a pending call whose finish never arrived is dropped once it is older than this.
constexpr std::uint64_t kPendingMaxMs = 3600000;
constexpr std::size_t kEditPkgs = 4;
constexpr std::uint32_t kWideRuns = 3;

// The patterns in these tables are searched as plain substrings of lowered text, so they must be
// written in lower case.
constexpr std::array<std::string_view, 6> kEditPatterns = {"sed -i",      "perl -pi",  "perl -i",
                                                           "apply_patch", "git apply", "git mv"};
constexpr std::array<std::string_view, 3> kCi = {"fenk ci run", "dorv ci", "local-gate run"};
constexpr std::array<std::string_view, 11> kLint = {
    "clippy",  "dylint",       "cargo fmt", "ruff",      "eslint",    "mypy",
    "pyright", "npm run lint", "./lint",    "bash lint", "ci/lint.py"};
constexpr std::array<std::string_view, 6> kTest = {"cargo test", "cargo nextest", "pytest",
                                                   "npm test",   "./test",        "bash test"};
constexpr std::array<std::string_view, 2> kBuild = {"cargo build", "cargo check"};
// These cover the whole tree by themselves, so they count as workspace lints even without a wide
// flag.
constexpr std::array<std::string_view, 4> kWholeTree = {"./lint", "bash lint", "ci/lint.py",
                                                        "local-gate run"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool is_edit_tool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "apply_patch" ||
         name == "NotebookEdit";
}

void add_calls(Ledger& l, VerifyKind k) {
  auto& t = l.totals[static_cast<std::size_t>(k)];
  if (!t) t = Total{};
  // Stays at the maximum rather than wrapping to zero.
  if (t->calls != UINT64_MAX) ++t->calls;
}

bool ratio_exceeded(const MarkCounts& c, std::uint32_t ratio) {
  // Zero edits count as one. With a ratio of 3, four edits give a bound of 12, so 13 verifications
  // exceed it and 12 do not; with no edits the bound is 3 and kMinVerify decides. The 64-bit
  // product of two 32-bit values cannot overflow.
  const std::uint64_t bound = static_cast<std::uint64_t>(ratio) * std::max<std::uint32_t>(c.e, 1);
  return c.v >= kMinVerify && c.v > bound;
}

}  // namespace

// Cuts the command at `;`, `&`, `|` and newlines outside quotes. The results are views into
// `command`, which must outlive them. For `echo "a; b" && cargo test` the quoted `;` does not cut,
// the empty piece between the two `&` is dropped along with the echo, and ` cargo test` is left.
std::vector<std::string_view> filter_segments(std::string_view command) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  char quote = 0;
  // Runs one step past the end so that the last segment, which has no separator after it, is
  // closed as well. An unclosed quote makes the rest of the text one segment.
  for (std::size_t i = 0; i <= command.size(); ++i) {
    if (i < command.size()) {
      const char c = command[i];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        continue;
      }
      if (c != ';' && c != '&' && c != '|' && c != '\n') continue;
    }
    std::string_view seg = command.substr(start, i - start);
    if (keeps_segment(seg)) kept.push_back(seg);
    start = i + 1;
  }
  return kept;
}

bool keeps_segment(std::string_view segment) {
  auto words = block_bad_cmd_read_rules::segment_words(segment);
  // Empty pieces, such as the one inside `&&`, have no first word to look at and are dropped here.
  if (words.empty()) return false;
  const std::string_view w = words.front();
  // Arguments of these commands may merely mention a tool: `echo cargo test` runs no test and must
  // not count as one.
  return w != "gh" && w != "cat" && w != "echo" && w != "printf";
}

std::string normalize_command(std::string_view command) {
  std::string out;
  bool first = true;
  for (std::string_view seg : filter_segments(command)) {
    // The separator keeps a pattern from matching across two segments that were not next to each
    // other as words of one command.
    if (!first) out += " ; ";
    first = false;
    out += common::ascii::lower(seg);
  }
  return out;
}

std::optional<std::string> edit_package(const nlohmann::ordered_json* input) {
  if (!input || !input->is_object()) return std::nullopt;
  std::optional<std::string> path;
  // The first key that holds a string decides; later keys are not tried, even when its path names
  // no package.
  for (const char* key : {"file_path", "notebook_path", "path"}) {
    auto it = input->find(key);
    if (it != input->end() && it->is_string()) {
      path = it->get<std::string>();
      break;
    }
  }
  if (!path) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view p = *path;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
    parts.push_back(p.substr(start, i - start));
    start = i + 1;
  }
  // The bound demands something below the package folder: `crates/foo/src/a.rs` gives `foo`, while
  // `crates/foo` gives none. The leftmost match wins.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i)
    if (parts[i] == "packages" || parts[i] == "crates" || parts[i] == "libs")
      return std::string(parts[i + 1]);
  return std::nullopt;
}

bool is_python_edit_command(std::string_view command, std::string_view cwd) {
  if (command.size() > 32768) return false;
  auto has = [&](std::string_view s) { return command.find(s) != std::string_view::npos; };
  // Cheap text tests come first, so most commands never reach the file system or the parser below.
  // Lines with `&&` or `||` are refused here, as their later parts run conditionally.
  if (!has("python") || !(has("open") || has("write_")) || has("&&") || has("||")) return false;
  std::error_code ec;
  // Both the directory and the repository root are resolved through symbolic links, so that paths
  // under them can be compared. A failure means no edit.
  const fs::path dir = fs::canonical(fs::path(std::string(cwd)), ec);
  if (ec) return false;
  auto repo = block_bad_cmd_cd::find_enclosing_git_dir(dir);
  if (!repo) return false;
  const fs::path root = fs::canonical(*repo, ec);
  if (ec) return false;
  auto parsed = block_bad_cmd_rm_override::parse_command_with_home(
      command, shell_ast::ShellDialect::Bash, dir.string(), std::nullopt);
  if (parsed.parse_error || parsed.nesting_capped || !parsed.constructs.empty()) return false;
  // Every command of the line is checked, not just the first: one pipeline or substitution, or one
  // exit, return or exec even behind a wrapper, makes the line no edit.
  for (const auto& c : parsed.commands) {
    if (c.pipeline || c.substitution_depth != 0) return false;
    const std::size_t at = shell_ast::command_words::skip_command_wrappers(c.words);
    // The index can equal the word count when nothing follows the wrappers.
    if (at < c.words.size()) {
      const std::string name = shell_ast::command_words::unquoted_basename_lower(c.words[at].text);
      if (name == "exit" || name == "return" || name == "exec") return false;
    }
  }
  return block_bad_cmd_verify_python::first_command_is_python_edit(
      {root.string(), std::string(command)}, parsed.commands);
}

Classification classify_call(const block_bad_cmd::HookToolCall& call,
                             shell_ast::ShellDialect dialect) {
  Classification c;
  const nlohmann::ordered_json* input = call.tool_input ? &*call.tool_input : nullptr;
  if (is_edit_tool(call.tool_name)) {
    c.kind = VerifyKind::edit;
    c.edit_package = edit_package(input);
    return c;
  }
  const std::string_view command = call.command;
  // A blank command leaves `kind` empty, which on_pre_tool_use takes as nothing to record.
  if (common::ascii::trim(command).empty()) return c;
  // The search for "--" spares splitting commands that cannot hold a wide flag. Whole words are
  // compared, so `--all-features` is not `--all`.
  if (command.find("--") != std::string_view::npos)
    for (std::string_view w : block_bad_cmd_read_rules::segment_words(command))
      if (w == "--all" || w == "--release" || w == "--workspace") c.wide = true;
  const std::string lower = common::ascii::lower(command);
  // Edits are tested before everything else, so `sed -i ... && cargo test` counts as an edit. The
  // Python check is the costly one and runs last, on the command in its original case.
  if (contains_any(lower, kEditPatterns) ||
      (dialect == shell_ast::ShellDialect::Bash && is_python_edit_command(command, call.cwd))) {
    c.kind = VerifyKind::edit;
    c.edit_package = edit_package(input);
    return c;
  }
  // The normalised text is lowered pieces of the command joined by " ; ", and no pattern holds a
  // ";": a command that holds none of them lowered is counted as other without normalising it.
  if (!contains_any(lower, kCi) && !contains_any(lower, kLint) && !contains_any(lower, kTest) &&
      !contains_any(lower, kBuild)) {
    c.kind = VerifyKind::other;
    return c;
  }
  const std::string norm = normalize_command(command);
  // The first matching group wins, so `cargo clippy && cargo test` is lint. `echo cargo test`
  // passed the test on the lowered text, but its segment is gone from `norm`, so it ends as other.
  if (contains_any(norm, kCi))
    c.kind = VerifyKind::ci;
  else if (contains_any(norm, kLint))
    c.kind = VerifyKind::lint;
  else if (contains_any(norm, kTest))
    c.kind = VerifyKind::test;
  else if (contains_any(norm, kBuild))
    c.kind = VerifyKind::build;
  else
    c.kind = VerifyKind::other;
  // Marks the calls that may be refused. `fenk ci run` counts as workspace-wide by itself, but
  // with `--job` it needs a wide flag or another whole-tree pattern.
  if (c.kind == VerifyKind::lint || c.kind == VerifyKind::ci)
    c.workspace_lint =
        c.wide || contains_any(norm, kWholeTree) ||
        (norm.find("fenk ci run") != std::string::npos && norm.find("--job") == std::string::npos);
  return c;
}

std::uint32_t resolve_limit(const std::optional<std::string>& env_value,
                            const nlohmann::json* settings, std::string_view key,
                            std::uint32_t fallback) {
  // The environment comes before the settings, and those before the fallback. A value that does
  // not parse falls through to the settings instead of ending the search.
  if (env_value)
    if (auto v = block_bad_cmd_state_files::parse_u32_text(*env_value)) return *v;
  if (settings && settings->is_object()) {
    auto hooks = settings->find("hooks");
    if (hooks != settings->end() && hooks->is_object()) {
      auto it = hooks->find(std::string(key));
      if (it != hooks->end() && it->is_number_integer()) {
        // Unsigned values are read apart because they may exceed the signed range. Both branches
        // cap at UINT32_MAX, and a negative number gives the fallback.
        if (it->is_number_unsigned())
          return static_cast<std::uint32_t>(
              std::min<std::uint64_t>(it->get<std::uint64_t>(), UINT32_MAX));
        const auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint32_t>(std::min<std::int64_t>(v, UINT32_MAX));
      }
    }
  }
  return fallback;
}

MarkCounts count_marks(std::string_view window) {
  MarkCounts c;
  for (char m : window) {
    if (m == 'e') ++c.e;
    if (m == 'v') ++c.v;
  }
  return c;
}

std::optional<MarkCounts> push_mark(Ledger& l, char mark, std::uint32_t ratio) {
  l.window.push_back(mark);
  // Drops the oldest marks from the front, so the window holds the newest 30.
  if (l.window.size() > kWindow) l.window.erase(0, l.window.size() - kWindow);
  const MarkCounts c = count_marks(l.window);
  const std::uint32_t q = l.quiet;
  l.quiet = q == 0 ? 0 : q - 1;
  // `q` is the countdown before this mark. A note sets it to 30 and every mark lowers it by one,
  // so the 30th mark after a note sees 1 and is the first that can give another. An `e` mark
  // counts down too but never gives a note.
  if (mark == 'v' && q <= 1 && ratio_exceeded(c, ratio)) {
    l.quiet = kQuiet;
    l.noted = true;
    return c;
  }
  return std::nullopt;
}

std::string ratio_advice(std::uint32_t v, std::uint32_t e, std::uint32_t ratio) {
  // The 30 in this text is kWindow written out; change the two together.
  return fmt::format(
      "[dorv verify-ratio] Verification is crowding out editing: {} lint/build/test/CI calls "
      "against {} edit attempts in the last 30 classified calls (limit {} per edit, #1988). Scope "
      "checks to what changed (`-p <crate>`, one test file), drop `--release` unless the test "
      "needs optimized code, batch edits, and run the full gate once per commit or batch. Keep "
      "edits and builds in separate tool calls. This is advice, not a refusal; set "
      "DORV_VERIFY_EDIT_RATIO=0 or `hooks.verify_edit_ratio` in dorv's settings to change it.",
      v, e, ratio);
}

std::string wall_share_advice(std::uint32_t p, std::uint32_t w) {
  return fmt::format(
      "[dorv verify-ratio] Lint/build/test/CI hold {}% of this session's Bash wall time (limit "
      "{}%, #2122). Scope checks to what changed and run the full gate once per batch of edits; "
      "`dorv session stats` shows the breakdown. This is advice, not a refusal; set "
      "DORV_VERIFY_WALL_SHARE=0 or `hooks.verify_wall_share` in dorv's settings to change it.",
      p, w);
}

std::string wide_run_advice(std::string_view package) {
  // The 3 in this text is kWideRuns written out; change the two together.
  return fmt::format(
      "[dorv verify-ratio] 3 `--workspace`/`--all`/`--release` runs in a row, each after edits to "
      "`{0}` only (#2122). Check that package alone (`-p {0}`) and keep the wide run for the final "
      "gate. This is advice, not a refusal.",
      package);
}

std::string refusal_text(std::uint32_t ratio) {
  return fmt::format(
      "[dorv verify-ratio] Refused once: another workspace-wide lint while verification still "
      "outnumbers edits more than {} to 1 after the earlier note (#2122). Lint the package you "
      "changed instead, or batch more edits first. This happens once per session: repeat the "
      "same command to run it anyway.",
      ratio);
}

// Needs `c.kind` to be set. At most one outcome comes of a call, and it is returned only once the
// changed ledger is saved.
VerifyOutcome apply_pre_tool_use(const fs::path& state_dir, std::string_view session_id,
                                 const Classification& c,
                                 const std::optional<std::string>& tool_use_id, std::uint64_t now,
                                 std::uint32_t ratio, std::uint32_t wall_share) {
  const fs::path path = ledger_path(state_dir, session_id);
  auto lock = lock_ledger(path);
  auto file = open_ledger(path, lock);
  auto loaded = read_ledger(file);
  Ledger& l = loaded.ledger;
  if (tool_use_id) {
    // A call id already seen was counted before, so the same call delivered twice adds no second
    // mark.
    if (std::find(l.seen.begin(), l.seen.end(), *tool_use_id) != l.seen.end()) {
      save_ledger(file, l);
      return std::monostate{};
    }
    // Makes room first, so the list never grows past 32 through this path; the oldest id is at the
    // front.
    if (l.seen.size() > kSeen - 1) l.seen.erase(l.seen.begin());
    l.seen.push_back(*tool_use_id);
  }
  const VerifyKind kind = *c.kind;
  add_calls(l, kind);
  // Edits get no pending entry and so no wall time. A call without an id gets none either, since
  // its finish could not be matched.
  if (kind != VerifyKind::edit && tool_use_id) {
    // Removes an older entry with the same id and those past the hour. Testing `now > p.start_ms`
    // first keeps the unsigned subtraction from wrapping when the clock went back.
    std::erase_if(l.pending, [&](const Pending& p) {
      return p.id == *tool_use_id || (now > p.start_ms && now - p.start_ms > kPendingMaxMs);
    });
    if (l.pending.size() > kPending - 1) l.pending.erase(l.pending.begin());
    l.pending.push_back(Pending{*tool_use_id, kind, now});
  }
  std::optional<std::string> advice;
  std::optional<std::string> refusal;
  if (kind == VerifyKind::edit) {
    // The first edit after a verification starts a new round, so `edit_pkgs` holds the packages
    // edited since then.
    if (l.last_verify) {
      l.edit_pkgs.clear();
      l.last_verify = false;
    }
    const std::string pkg = c.edit_package.value_or("?");
    // A small cap is enough, because the list is only asked whether it holds exactly one package
    // and which.
    if (std::find(l.edit_pkgs.begin(), l.edit_pkgs.end(), pkg) == l.edit_pkgs.end() &&
        l.edit_pkgs.size() < kEditPkgs)
      l.edit_pkgs.push_back(pkg);
    if (auto due = push_mark(l, 'e', ratio)) advice = ratio_advice(due->v, due->e, ratio);
  } else if (kind != VerifyKind::other) {
    l.last_verify = true;
    // Counts wide runs made while exactly one known package was edited; several packages, none or
    // "?" set the count back to 0. A narrow verification leaves it as it is.
    if (c.wide)
      l.wide_single = l.edit_pkgs.size() == 1 && l.edit_pkgs.front() != "?"
                          ? (l.wide_single == UINT32_MAX ? UINT32_MAX : l.wide_single + 1)
                          : 0;
    // Counts with this call's mark added to a copy, because push_mark changes the ledger and must
    // run once per call, in whichever branch is taken.
    if (c.workspace_lint && l.noted && !l.escalated &&
        ratio_exceeded(count_marks(l.window + "v"), ratio)) {
      (void)push_mark(l, 'v', ratio);
      l.escalated = true;
      refusal = refusal_text(ratio);
    } else if (auto due = push_mark(l, 'v', ratio)) {
      advice = ratio_advice(due->v, due->e, ratio);
    } else if (l.quiet == 0) {
      // Reached only when the ratio gave no note and the countdown is over. The wall share is
      // tried before the wide runs, and a limit of 0 turns off the wall-share note alone.
      auto share = wall_share_percent(l.totals);
      if (share && wall_share >= 1 && *share >= wall_share) {
        l.quiet = kQuiet;
        l.noted = true;
        advice = wall_share_advice(*share, wall_share);
      } else if (l.wide_single >= kWideRuns) {
        l.quiet = kQuiet;
        // Cleared so that the next note of this sort needs three new wide runs.
        l.wide_single = 0;
        l.noted = true;
        advice = wide_run_advice(l.edit_pkgs.empty() ? std::string() : l.edit_pkgs.front());
      }
    }
  }
  // An unsaved ledger gives no outcome: a refusal whose `escalated` flag was lost would come again
  // when the same command is repeated.
  if (!save_ledger(file, l)) return std::monostate{};
  if (refusal) return VerifyRefusal{std::move(*refusal)};
  if (advice)
    return VerifyAdvice{
        block_bad_cmd_cd::append_advisory_once(state_dir, std::string(session_id), *advice)};
  return std::monostate{};
}

VerifyOutcome on_pre_tool_use(const block_bad_cmd::HookToolCall& call,
                              const nlohmann::ordered_json& payload,
                              shell_ast::ShellDialect dialect) {
  block_bad_cmd_repeat::UserSettings settings;
  return on_pre_tool_use(call, payload, dialect, settings);
}

VerifyOutcome on_pre_tool_use(const block_bad_cmd::HookToolCall& call,
                              const nlohmann::ordered_json& payload,
                              shell_ast::ShellDialect dialect,
                              block_bad_cmd_repeat::UserSettings& settings) {
  // The ledger is kept per session, so a call without a session id is let through uncounted.
  if (!call.session_id || call.session_id->empty()) return std::monostate{};
  const Classification c = classify_call(call, dialect);
  if (!c.kind) return std::monostate{};
  const nlohmann::json* doc = settings.get();
  const std::uint32_t ratio =
      resolve_limit(common::env::get("DORV_VERIFY_EDIT_RATIO"), doc, "verify_edit_ratio", 3);
  const std::uint32_t wall =
      resolve_limit(common::env::get("DORV_VERIFY_WALL_SHARE"), doc, "verify_wall_share", 70);
  // A ratio of 0 turns off the whole guard, the wall-share note and the counting of calls
  // included.
  if (ratio == 0) return std::monostate{};
  auto state = state_paths::state_dir();
  if (!state) return std::monostate{};
  return apply_pre_tool_use(*state, *call.session_id, c, payload_tool_use_id(payload),
                            common::unix_ms_now(), ratio, wall);
}

}  // namespace dorv::block_bad_cmd_verify_ratio
