/*
 * Finds the large source files that a shell command reads, raises a counter for them in the
 * session's state file and returns a refusal text once a counter passes the limit. check_file_hop
 * filters the command in steps, from plain text tests to file sizes, so most of the work is
 * skipped for commands that read nothing relevant. record_file_hops then loads, updates and saves
 * the counters in one pass, and file_hop_message words the result. When the state folder is
 * unavailable or saving fails, the answer is none and the command is not refused.
 */
#include "guards/block_bad_cmd_hop/file_hop.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_hop {

namespace fs = std::filesystem;
namespace rules = block_bad_cmd_read_rules;
namespace sf = block_bad_cmd_state_files;

namespace {

constexpr std::string_view kFolder = "file-hop-guard";
constexpr std::string_view kVersion = "dorv-file-hop-guard-v1";

// last is the Unix time in seconds of the latest counted read, from which the window is measured.
struct Hop {
  std::uint32_t count = 0;
  std::uint64_t last = 0;
};
// The same list drives reading and writing, so renaming a key here changes the format of state
// files already on disk.
constexpr auto hop_fields = [](auto& v, auto& o) {
  v("count", o.count);
  v("last", o.last);
};
constexpr strict_json::Fields kHop{"struct Hop", hop_fields};
strict_json::Status read_json(strict_json::Reader& r, Hop& h) {
  return kHop.read(r, h);
}
void write_json(strict_json::Writer& w, const Hop& h) {
  kHop.write(w, h);
}

struct FileHopState {
  std::map<std::string, Hop> files;
};
constexpr auto state_fields = [](auto& v, auto& o) { v("files", o.files, strict_json::defaulted); };
constexpr strict_json::Fields kState{"struct State", state_fields};
strict_json::Status read_json(strict_json::Reader& r, FileHopState& s) {
  return kState.read(r, s);
}

constexpr std::array<std::string_view, 10> kReaders = {"nl",  "sed", "cat",  "bat",  "tac",
                                                       "awk", "xxd", "head", "tail", "less"};

}  // namespace

bool command_sets_allow_flag(std::string_view command) {
  return sf::has_standalone_word(command, kAllowWord);
}

// Returns resolved paths in the order of the words, so that counters are keyed by path and not by
// the spelling in the command. Words that do not resolve and files under 8192 bytes drop out.
std::vector<std::string> large_file_operands(const std::vector<std::string>& words,
                                             std::string_view cwd,
                                             const std::optional<std::string>& home) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    auto p = rules::resolve_read_path(w, cwd, home, rules::TildeWithoutHome::relative);
    if (p && rules::file_size_within(*p, 8192, UINT64_MAX)) out.push_back(*p);
  }
  return out;
}

std::optional<std::string> check_file_hop(std::string_view tool_name,
                                          const nlohmann::ordered_json* tool_input,
                                          const std::optional<std::string>& session_id,
                                          std::string_view cwd) {
  // The use of *session_id further down relies on this call giving none when there is no session
  // id.
  auto command = rules::watched_command(tool_name, tool_input, session_id);
  if (!command) return std::nullopt;
  // Without a setting the limit is 6; a limit of 0 turns the guard off.
  const std::uint32_t limit = sf::limit_from_env("DORV_FILE_HOP_LIMIT", 6);
  if (limit == 0 || command_sets_allow_flag(*command)) return std::nullopt;
  // A source file word has a dot before its extension: a command without one reads none.
  if (command->find('.') == std::string::npos) return std::nullopt;
  const auto home = rules::home_env();
  std::vector<std::string> candidates;
  for (std::string_view seg : rules::split_read_segments(*command, true)) {
    // A reader is a word whose last part is the reader's name, so that name is in the text.
    if (std::none_of(kReaders.begin(), kReaders.end(), [&](std::string_view r) {
          // A cheap substring test that may pass too much: "concat" contains "cat". The comparison
          // of whole base names below settles it.
          return seg.find(r) != std::string_view::npos;
        }))
      continue;
    auto words = rules::segment_words(seg);
    // The reader may stand anywhere in the segment, so `sudo cat a.cpp` counts as a read.
    bool reads = std::any_of(words.begin(), words.end(), [](std::string_view w) {
      return std::find(kReaders.begin(), kReaders.end(), rules::word_basename(w)) != kReaders.end();
    });
    // An in-place sed changes the file instead of printing it, so it is not a read to count.
    if (!reads || rules::sed_edits_in_place(words)) continue;
    for (std::string_view w : words) {
      // Words from the first redirect on are ignored, so an output file is not taken for one being
      // read.
      if (rules::is_redirect_word(w)) break;
      std::string bare(rules::strip_quotes(w));
      // A name repeated within one command is kept once, so the command adds one to its counter
      // and not two.
      if (rules::is_source_file_word(bare) &&
          std::find(candidates.begin(), candidates.end(), bare) == candidates.end())
        candidates.push_back(std::move(bare));
    }
  }
  std::vector<std::string> files = large_file_operands(candidates, cwd, home);
  if (files.empty()) return std::nullopt;
  auto state = state_paths::state_dir();
  if (!state) return std::nullopt;
  auto report = record_file_hops(*state, *session_id, files, common::unix_seconds_now(), limit);
  if (!report) return std::nullopt;
  return file_hop_message(report->path, report->count, limit);
}

// Counts one read for each given path and reports the first one past the limit. Calls that end up
// refused are counted as well.
std::optional<HopReport> record_file_hops(const fs::path& state_dir, std::string_view session_id,
                                          const std::vector<std::string>& paths, std::uint64_t now,
                                          std::uint32_t limit) {
  if (session_id.empty() || paths.empty()) return std::nullopt;
  const fs::path file = sf::session_state_path(state_dir, kFolder, kVersion, session_id);
  auto loaded = rules::load_state(file);
  const bool is_new = !loaded.text;
  FileHopState st;
  if (loaded.text) {
    // Text that does not parse leaves the state empty, so the counts start over.
    if (auto parsed = strict_json::parse<FileHopState>(*loaded.text)) st = std::move(*parsed);
  }
  std::optional<HopReport> report;
  for (const auto& p : paths) {
    auto it = st.files.find(p);
    std::uint32_t count = 1;
    if (it != st.files.end()) {
      // The window slides, since each read renews last. With last at 1000, a read at 1900 has a
      // gap of 900 and continues the count, while one at 1901 starts again at 1. A clock that went
      // back gives a gap of 0, and the count stays at UINT32_MAX instead of wrapping to 0.
      std::uint64_t gap = now > it->second.last ? now - it->second.last : 0;
      if (gap <= 900) count = it->second.count == UINT32_MAX ? UINT32_MAX : it->second.count + 1;
    }
    st.files[p] = Hop{count, now};
    // With a limit of 6 the seventh read is the first to be reported. The loop goes on after a
    // report so that the remaining files are counted too.
    if (!report && count > limit) report = HopReport{p, count};
  }
  // Keeps the state file small: beyond 32 files, those with the oldest last read are forgotten and
  // would start again at 1.
  sf::keep_newest(st.files, 32, [](const Hop& h) { return h.last; });
  strict_json::Writer w;
  kState.write(w, st);
  // A count that could not be stored must not refuse a command, so the report is dropped.
  if (!rules::save_state(file, w.str(), is_new, now)) return std::nullopt;
  return report;
}

std::string file_hop_message(std::string_view path, std::uint32_t count, std::uint32_t limit) {
  return fmt::format(
      "[dorv file-hop-guard] this session has now read `{0}` through the shell {1} times (limit "
      "{2} per file). You are hunting a file you have not mapped: run `dorv tool run "
      "code/outline.py -- {0}` once (every definition and heading with its line range, ~2.7 KB "
      "for 2,100 lines) and then read only the range you need in one call. To allow one more "
      "slice deliberately, prefix the command with `{3}`.",
      path, count, limit, kAllowWord);
}

}  // namespace dorv::block_bad_cmd_hop
