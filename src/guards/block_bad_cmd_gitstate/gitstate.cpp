/*
 * Counts plain `git status` calls per session and checkout and turns the first one over the limit
 * into a refusal. A call passes through a chain of tests that each let it go: tool and session,
 * limit and override, the shape of the command, and the checkout it runs in. What is left is
 * counted in a JSON file for the session, which is loaded, changed and saved within the same call,
 * so no counter lives in memory between calls.
 */
#include "guards/block_bad_cmd_gitstate/gitstate.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_cd/cd.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_gitstate {

namespace fs = std::filesystem;
namespace sf = block_bad_cmd_state_files;

namespace {

// Longest gap between counted calls, in seconds, before a checkout's count starts over.
constexpr std::uint64_t kWindowSeconds = 3600;
constexpr std::size_t kKeepRepos = 24;

// The counter of one checkout. `refused` stays set until the entry goes stale, which is what
// limits the guard to one refusal per run of calls.
struct Probe {
  std::uint32_t calls = 0;
  bool refused = false;
  std::uint64_t last = 0;
};
// The same field list drives reading and writing, and the quoted names are the keys in the saved
// file. Renaming one changes the format of files already on disk.
constexpr auto probe_fields = [](auto& v, auto& o) {
  v("calls", o.calls);
  v("refused", o.refused);
  v("last", o.last);
};
constexpr strict_json::Fields kProbe{"struct Probe", probe_fields};
strict_json::Status read_json(strict_json::Reader& r, Probe& p) {
  return kProbe.read(r, p);
}
void write_json(strict_json::Writer& w, const Probe& p) {
  kProbe.write(w, p);
}

// Keyed by the checkout's root path as text.
struct State {
  std::map<std::string, Probe> repos;
};
constexpr auto state_fields = [](auto& v, auto& o) { v("repos", o.repos); };
constexpr strict_json::Fields kState{"struct State", state_fields};
strict_json::Status read_json(strict_json::Reader& r, State& s) {
  return kState.read(r, s);
}

// A path that stands alone: POSIX absolute, or a Windows path with a drive or share and a root.
bool is_absolute_text(std::string_view p) {
  if (!p.empty() && p.front() == '/') return true;
  // The drive needs a separator after the colon: `C:\work` stands alone, but `C:work` does not.
  // The cast keeps isalpha defined for negative char values.
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/'))
    return true;
  return p.size() >= 2 && (p.substr(0, 2) == "\\\\" || p.substr(0, 2) == "//");
}

// The folder a plain `git status` query runs in, or none when the text is anything else.
std::optional<std::string> plain_status_dir(std::string_view text, std::string_view cwd) {
  // Redirections, pipes, chains, substitutions and further lines are turned away before splitting,
  // even when the character is inside quotes, so the rest handles one simple command.
  if (text.find_first_of("<>\n$&(;`|") != std::string_view::npos) return std::nullopt;
  auto words = block_bad_cmd_read_rules::segment_words(text);
  // A leading assignment, or git called by a path such as `/usr/bin/git`, is not counted.
  if (words.empty() || words[0].find('=') != std::string_view::npos || words[0] != "git")
    return std::nullopt;
  std::optional<std::string> dash_c;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "-C") {
      if (i + 1 == words.size()) return std::nullopt;
      dash_c = std::string(block_bad_cmd_read_rules::strip_quotes(words[++i]));
    } else if (w == "-c") {
      ++i;
    } else if (w.starts_with("-c") || w == "-P" || w == "--no-pager") {
      continue;
    } else {
      break;
    }
  }
  // A trailing `-c` pushes the index one past the size, so the test is `>=` and not equality.
  if (i >= words.size() || block_bad_cmd_read_rules::strip_quotes(words[i]) != "status")
    return std::nullopt;
  // Options that still leave the call a plain status query. Another option or a path, as in `git
  // status src`, makes the call uncounted.
  static constexpr std::string_view kPlain[] = {"-s",
                                                "-b",
                                                "-sb",
                                                "-bs",
                                                "--long",
                                                "--short",
                                                "--branch",
                                                "-unormal",
                                                "--renames",
                                                "--no-renames",
                                                "--untracked-files",
                                                "--untracked-files=normal"};
  for (++i; i < words.size(); ++i)
    if (std::find(std::begin(kPlain), std::end(kPlain),
                  block_bad_cmd_read_rules::strip_quotes(words[i])) == std::end(kPlain))
      return std::nullopt;
  if (!dash_c) return std::string(cwd);
  if (is_absolute_text(*dash_c)) return *dash_c;
  // A relative `-C` folder is resolved against the call's own folder, not that of this process.
  return (fs::path(std::string(cwd)) / *dash_c).string();
}

}  // namespace

bool command_sets_allow_flag(std::string_view command) {
  return sf::has_standalone_word(command, kAllowWord);
}

std::optional<fs::path> find_repo_root(const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return std::nullopt;
  return block_bad_cmd_cd::find_enclosing_git_dir(abs);
}

fs::path state_file(const fs::path& state_dir, std::string_view session_id) {
  std::string name(session_id);
  // Separators and dots become `_`, so the id stays a single file name inside the guard's folder.
  // Ids that differ just in replaced characters share a file: `a.b` and `a_b` both give
  // `a_b.json`.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  return state_dir / kFolder / (name + ".json");
}

std::optional<std::pair<fs::path, std::uint32_t>> record_git_status_call(
    const fs::path& state_dir, std::string_view session_id, const fs::path& repo_root,
    std::uint64_t now, std::uint32_t limit) {
  const fs::path file = state_file(state_dir, session_id);
  auto loaded = block_bad_cmd_read_rules::load_state(file);
  State st;
  // Stays false when there is no text or it does not parse. Counting then starts from an empty
  // state, and save_state is told so.
  bool usable = false;
  if (loaded.text) {
    if (auto parsed = strict_json::parse<State>(*loaded.text)) {
      st = std::move(*parsed);
      usable = true;
    }
  }
  const std::string key = repo_root.string();
  bool refuse = false;
  Probe probe;
  auto it = st.repos.find(key);
  // A clock that went backwards counts as age 0, since the unsigned subtraction would otherwise
  // wrap to a huge age. An age of exactly 3600 is not yet stale.
  const bool stale =
      it == st.repos.end() || (now > it->second.last ? now - it->second.last : 0) > kWindowSeconds;
  if (stale) {
    // The probe is a new one, so the old `refused` mark is dropped too and the checkout can be
    // refused again.
    probe.calls = 1;
  } else {
    probe = it->second;
    // Stops at the maximum, because wrapping to 0 would put the count back under the limit.
    if (probe.calls != UINT32_MAX) ++probe.calls;
    // With a limit of 2, calls 1 and 2 pass, call 3 is refused and sets the mark, and call 4
    // passes because the mark is set.
    if (probe.calls > limit && !probe.refused) {
      probe.refused = true;
      refuse = true;
    }
  }
  // Refused calls renew the time as well, so the hour runs from the latest counted call and not
  // from the first.
  probe.last = now;
  st.repos[key] = probe;
  // Trimmed after the insert, so the entry just written counts towards the 24.
  sf::keep_newest(st.repos, kKeepRepos, [](const Probe& p) { return p.last; });
  strict_json::Writer w;
  kState.write(w, st);
  // Replaced atomically: a torn file would otherwise read as empty and reset every counter.
  if (!block_bad_cmd_read_rules::save_state(file, w.str(), !usable, now)) return std::nullopt;
  // The mark is on disk before the refusal is returned. If saving fails the call passes instead,
  // as a refusal that was not recorded would come back on each retry.
  if (!refuse) return std::nullopt;
  return std::pair{repo_root, probe.calls};
}

std::string refusal_message(const fs::path& root, std::uint32_t calls, std::uint32_t limit) {
  return fmt::format(
      "[dorv git-state] `git status` has run {0} times in {1} this session (limit {2}). Its "
      "output is kept in the conversation and paid for on every later request, and it prints "
      "only part of the checkout's state. One bounded call gives all of it \u2014 branch, upstream "
      "ahead/behind, changed paths, recent commits, stashes and worktrees, every list capped with "
      "an explicit `+N more`:\n  cd {1} && \"$DORV_EXE\" tool run git/state.py\nThis refusal "
      "happens once per checkout: re-run the command to go ahead, or set DORV_GIT_STATE_LIMIT=0 "
      "to disable the guard.",
      calls, root.string(), limit);
}

std::optional<std::string> check_git_state(std::string_view tool_name,
                                           const nlohmann::ordered_json* tool_input,
                                           const std::optional<std::string>& session_id,
                                           std::string_view cwd) {
  auto command = block_bad_cmd_read_rules::watched_command(tool_name, tool_input, session_id);
  // The dereference relies on watched_command giving no command when the session id is absent.
  if (!command || session_id->empty()) return std::nullopt;
  const std::uint32_t limit = sf::limit_from_env("DORV_GIT_STATE_LIMIT", 2);
  // Both ways of switching the guard off are tested before the file system is touched.
  if (limit == 0 || command_sets_allow_flag(*command)) return std::nullopt;
  auto dir = plain_status_dir(*command, cwd);
  if (!dir) return std::nullopt;
  auto root = find_repo_root(fs::path(*dir));
  if (!root) return std::nullopt;
  auto state = state_paths::state_dir();
  if (!state) return std::nullopt;
  auto hit = record_git_status_call(*state, *session_id, *root, common::unix_seconds_now(), limit);
  if (!hit) return std::nullopt;
  return refusal_message(hit->first, hit->second, limit);
}

}  // namespace dorv::block_bad_cmd_gitstate
