/*
 * Counts, per session, the `ps` and `pgrep` calls that would print whole command lines, and
 * refuses a new shape of such a call once the count is past a limit. check_proc_scan filters on
 * tool, limit, session and input, lets find_proc_scans cut the command into segments and pick the
 * offending ones, and hands the first to record_proc_scan. That function keeps the count, the time
 * of the last dump and the digests of refused shapes in a per-session state file. A refusal is
 * given only when that state was saved, and refusal_message then quotes the segment in its advice.
 */
#include "guards/block_bad_cmd_proc_scan/proc_scan.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/hook_call.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_proc_scan {

namespace fs = std::filesystem;
namespace sf = block_bad_cmd_state_files;

namespace {

constexpr std::string_view kFolder = "proc-scan-guard";
constexpr std::string_view kVersion = "dorv-proc-scan-guard-v1";
// Private stand-ins for descriptor duplications while the text is cut into segments.
constexpr std::string_view kDupErr =
    "\x01"
    "DUP21"
    "\x01";
// Written in pieces because a hex escape swallows the hex digits that follow it: in one literal,
// the `D` would become part of the escape.
constexpr std::string_view kDupOut =
    "\x01"
    "DUP2"
    "\x01";

// `last` is the time of the newest dump in unix seconds. `refused` maps the digest of a refused
// segment to the time of its refusal. record_proc_scan clears `dumps` and `refused` together after
// more than an hour without a dump.
struct State {
  std::uint32_t dumps = 0;
  std::uint64_t last = 0;
  std::map<std::string, std::uint64_t> refused;
};
constexpr auto state_fields = [](auto& v, auto& o) {
  v("dumps", o.dumps, strict_json::defaulted);
  v("last", o.last, strict_json::defaulted);
  v("refused", o.refused, strict_json::defaulted);
};
constexpr strict_json::Fields kState{"struct State", state_fields};
strict_json::Status read_json(strict_json::Reader& r, State& s) {
  return kState.read(r, s);
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty text is found at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

std::string_view name_of(std::string_view w) {
  std::size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// Looks for substrings, not whole column names: `pid,args` is unbounded, while `pid,comm` is not
// because `comm` holds none of the three texts.
bool format_unbounded(std::string_view list) {
  return list.find("args") != std::string_view::npos ||
         list.find("command") != std::string_view::npos ||
         list.find("cmd") != std::string_view::npos;
}

// Reads the words after `ps` at index `from`. A column list is found as the next word (`-o
// pid,args`) or glued to the option (`-eopid,args`); the plain listing options count without one.
bool ps_unbounded(const std::vector<std::string>& w, std::size_t from) {
  for (std::size_t i = from; i < w.size(); ++i) {
    const std::string& x = w[i];
    if (x == "aux" || x == "-ef" || x == "-ax" || x == "ax" || x == "-A") return true;
    if (x == "-o" || x == "-eo") {
      std::string list = i + 1 < w.size() ? w[i + 1] : std::string();
      if (format_unbounded(list)) return true;
      ++i;
      continue;
    }
    if (x.size() > 3 && x.rfind("-eo", 0) == 0) {
      if (format_unbounded(std::string_view(x).substr(3))) return true;
      continue;
    }
    if (x.size() > 2 && x.rfind("-o", 0) == 0) {
      if (format_unbounded(std::string_view(x).substr(2))) return true;
      continue;
    }
    // The next word is looked at but not skipped, because it may itself be an option: in `ps -e -o
    // args` the word after `-e` is `-o`, and the next round finds `args`.
    if (x == "-e" || x == "eo" || x == "-O") {
      std::string list = i + 1 < w.size() ? w[i + 1] : std::string();
      if (format_unbounded(list)) return true;
    }
  }
  return false;
}

}  // namespace

bool command_sets_allow_flag(std::string_view command) {
  return sf::has_standalone_word(command, kAllowProcScan);
}

// Gives at most one match per segment, in command order. The match holds the segment with its
// spacing normalized, which is both the text shown in the refusal and the text that
// record_proc_scan digests.
std::vector<ProcScanMatch> find_proc_scans(std::string_view command) {
  std::vector<ProcScanMatch> out;
  if (command.find("$(") != std::string_view::npos || command.find('`') != std::string_view::npos)
    return out;
  // A dump is a word named `ps` or `pgrep`: a text holding neither has none.
  if (command.find("ps") == std::string_view::npos &&
      command.find("pgrep") == std::string_view::npos)
    return out;
  std::string text(command);
  // The stream merges are hidden first because `&` ends a segment: `ps aux 2>&1 | cut -c1-80`
  // would otherwise break at the `&`, and the `cut` that bounds the output would land in another
  // segment.
  replace_all(text, "2>&1", kDupErr);
  replace_all(text, ">&2", kDupOut);
  std::vector<std::string> segments;
  std::string cur;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Inside quotes nothing separates, and the quote characters stay in the text. A backslash gets
    // no special treatment.
    if (quote) {
      cur.push_back(c);
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      cur.push_back(c);
      continue;
    }
    if (c == '\n' || c == ';') {
      segments.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    // Takes `&&` as one separator. A `|` is not a separator here, so a whole pipeline stays
    // together and a later stage can bound the output of an earlier one.
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') ++i;
      segments.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  segments.push_back(std::move(cur));
  for (const auto& raw : segments) {
    // Words are joined again with single spaces, so two calls that differ only in spacing give the
    // same segment and thus the same digest.
    std::string norm;
    for (auto w : block_bad_cmd_read_rules::segment_words(raw)) {
      if (!norm.empty()) norm.push_back(' ');
      norm += w;
    }
    replace_all(norm, kDupErr, "2>&1");
    replace_all(norm, kDupOut, ">&2");
    if (norm.empty()) continue;
    std::vector<std::string> words;
    {
      // The pipe splits words here, so `ps aux|cut -c1-80` becomes `ps`, `aux`, `cut`, `-c1-80`
      // even without spaces around it.
      std::string w;
      for (char c : norm) {
        if (c == ' ' || c == '|') {
          if (!w.empty()) words.push_back(std::move(w));
          w.clear();
        } else {
          w.push_back(c);
        }
      }
      if (!w.empty()) words.push_back(std::move(w));
    }
    bool bounded = false, writes = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string_view n = name_of(words[i]);
      if (n == "colrm" || n == "fold") bounded = true;
      // `head` and `cut` bound the output only when the very next word starts with `-c`: `head -c
      // 2000` and `cut -c1-160` do, `head -n 5` does not, since it limits lines and not their
      // width.
      if ((n == "head" || n == "cut") && i + 1 < words.size() && words[i + 1].size() >= 2 &&
          words[i + 1].rfind("-c", 0) == 0)
        bounded = true;
      if (words[i] == "--width" || words[i].rfind("--width=", 0) == 0) bounded = true;
      // With the stream merges taken out, a `>` that remains counts as output sent elsewhere, so
      // `ps aux > list.txt` is skipped while `ps aux 2>&1` is still examined.
      std::string stripped = words[i];
      replace_all(stripped, "2>&1", "");
      replace_all(stripped, ">&2", "");
      if (stripped.find('>') != std::string::npos) writes = true;
    }
    if (bounded || writes) continue;
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string_view n = name_of(words[i]);
      if (n == "pgrep") {
        bool unbounded = false;
        // `--list-full` or a short option cluster with an `a` in it, such as `-a` or `-fa`, makes
        // `pgrep` print full command lines.
        for (std::size_t k = i + 1; k < words.size(); ++k) {
          const std::string& x = words[k];
          if (x == "--list-full" ||
              (x.size() > 1 && x[0] == '-' && x[1] != '-' && x.find('a') != std::string::npos))
            unbounded = true;
        }
        if (unbounded) {
          out.push_back({norm, ProcScanKind::pgrep});
          break;
        }
      } else if (n == "ps" && ps_unbounded(words, i + 1)) {
        out.push_back({norm, ProcScanKind::ps});
        break;
      }
    }
  }
  return out;
}

// Counts this dump and decides on it. With limit 3, dumps one to three pass, the fourth is
// refused, and the same segment sent again passes because its digest is now in `refused`; a
// different segment would be refused in its turn.
std::optional<ProcScanRefusal> record_proc_scan(const fs::path& state_dir,
                                                std::string_view session_id,
                                                const ProcScanMatch& match, std::uint64_t now,
                                                std::uint32_t limit) {
  const fs::path file = sf::session_state_path(state_dir, kFolder, kVersion, session_id);
  auto loaded = sf::read_state_file(file);
  State st;
  // A state text that does not parse leaves `st` at its defaults, so counting starts again from
  // zero.
  if (loaded) {
    if (auto parsed = strict_json::parse<State>(*loaded)) st = std::move(*parsed);
  }
  // The comparison before the subtraction keeps a clock that went back from wrapping the unsigned
  // difference into a huge age.
  if ((now > st.last ? now - st.last : 0) > 3600) {
    st.dumps = 0;
    st.refused.clear();
  }
  const std::string key = sf::digest_hex({kVersion, match.segment});
  st.dumps = st.dumps == UINT32_MAX ? UINT32_MAX : st.dumps + 1;
  st.last = now;
  std::optional<ProcScanRefusal> refusal;
  if (st.dumps > limit && !st.refused.contains(key)) {
    st.refused[key] = now;
    refusal = ProcScanRefusal{match.segment, match.kind, st.dumps};
  }
  block_bad_cmd_read_rules::prune_refusals(st.refused, now);
  strict_json::Writer w;
  kState.write(w, st);
  // Without a saved record the next call could not know that this shape was already refused, so a
  // failed save drops the refusal.
  if (!block_bad_cmd_read_rules::save_state(file, w.str(), !loaded, now, 200)) return std::nullopt;
  return refusal;
}

std::string refusal_message(std::string_view segment, ProcScanKind kind, std::uint32_t count,
                            std::uint32_t limit) {
  std::string_view reason = kind == ProcScanKind::ps
                                ? "`ps` with args/aux prints each match's whole command line"
                                : "`pgrep -a` prints each match's whole command line";
  return fmt::format(
      "[dorv proc-scan-guard] this session has already run {} unbounded process dumps (limit {}). "
      "{}, and a build or gate process carries its whole heredoc in argv \u2014 one measured call "
      "of this shape returned 25,686 B for a handful of processes, re-sent on every later "
      "request. Bound the width; every matching process, pid and elapsed time stays visible: `{} "
      "| cut -c1-160`. Set DORV_PROC_SCAN_LIMIT=0 to disable, or prefix the command with "
      "DORV_ALLOW_PROC_SCAN=1.",
      count, limit, reason, segment);
}

// A limit of 0 turns the check off. The state folder is looked up only after a match is found and
// the allow flag is absent, so a command carrying the flag is not counted either.
std::optional<std::string> check_proc_scan(std::string_view tool_name,
                                           const nlohmann::ordered_json* tool_input,
                                           const std::optional<std::string>& session_id) {
  std::string key = block_bad_cmd::tool_name_key(tool_name);
  if (key != "bash" && key != "sh" && key != "shell") return std::nullopt;
  const std::uint32_t limit = sf::limit_from_env("DORV_PROC_SCAN_LIMIT", 3);
  if (limit == 0) return std::nullopt;
  if (!session_id || session_id->empty() || !tool_input || !tool_input->is_object())
    return std::nullopt;
  auto it = tool_input->find("command");
  if (it == tool_input->end() || !it->is_string()) return std::nullopt;
  const std::string& command = it->get_ref<const std::string&>();
  auto matches = find_proc_scans(command);
  if (matches.empty() || command_sets_allow_flag(command)) return std::nullopt;
  auto state = state_paths::state_dir();
  if (!state) return std::nullopt;
  // Only the first match is recorded: one command raises the count by one, however many dumps it
  // holds.
  auto r =
      record_proc_scan(*state, *session_id, matches.front(), common::unix_seconds_now(), limit);
  if (!r) return std::nullopt;
  return refusal_message(r->segment, r->kind, r->count, limit);
}

}  // namespace dorv::block_bad_cmd_proc_scan
