/*
 * Looks for single commands that print several sed ranges from large files, counts them per
 * session and refuses them past a limit. check_read_hunt collects and resolves the ranges,
 * record_read_hunt updates the stored state and decides, and read_hunt_message builds a
 * replacement command from the same ranges. A refusal is remembered by a fingerprint of its
 * ranges, so repeating the same call while that entry is kept lets it through. If the state cannot
 * be found or saved, nothing is refused.
 */
#include "guards/block_bad_cmd_hunt/read_hunt.hpp"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_hunt {

namespace fs = std::filesystem;
namespace sf = block_bad_cmd_state_files;
using namespace block_bad_cmd_read_rules;

namespace {

constexpr std::string_view kFolder = "read-hunt-guard";
constexpr std::string_view kVersion = "dorv-read-hunt-guard-v1";

// refused maps the fingerprint of a refused set of ranges to the Unix time of its refusal.
struct ReadHuntState {
  std::uint32_t hunts = 0;
  std::uint64_t last = 0;
  std::map<std::string, std::uint64_t> refused;
};
constexpr auto state_fields = [](auto& v, auto& o) {
  v("hunts", o.hunts, strict_json::defaulted);
  v("last", o.last, strict_json::defaulted);
  v("refused", o.refused, strict_json::defaulted);
};
constexpr strict_json::Fields kState{"struct State", state_fields};
strict_json::Status read_json(strict_json::Reader& r, ReadHuntState& s) {
  return kState.read(r, s);
}

}  // namespace

bool command_sets_allow_flag(std::string_view command) {
  return sf::has_standalone_word(command, kAllowReadHunt);
}

std::optional<std::string> check_read_hunt(std::string_view tool_name,
                                           const nlohmann::ordered_json* tool_input,
                                           const std::optional<std::string>& session_id,
                                           std::string_view cwd) {
  auto command = watched_command(tool_name, tool_input, session_id);
  if (!command) return std::nullopt;
  // The default limit is 3, and 0 turns the guard off.
  const std::uint32_t limit = sf::limit_from_env("DORV_READ_HUNT_LIMIT", 3);
  if (limit == 0 || command_sets_allow_flag(*command)) return std::nullopt;
  const auto home = home_env();
  std::vector<ResolvedSlice> resolved;
  for (const auto& s : collect_sed_slices(*command)) {
    auto p = resolve_read_path(s.file, cwd, home, TildeWithoutHome::none);
    // One range whose file does not resolve or is under 8192 bytes exempts the whole command, and
    // nothing is counted.
    if (!p || !file_size_within(*p, 8192, UINT64_MAX)) return std::nullopt;
    resolved.push_back({*p, s.start, s.end});
  }
  if (resolved.size() < 2) return std::nullopt;
  std::uint32_t lines = 0;
  // Both ends are included: 1-40 and 100-139 make 40 + 40 = 80 lines, which just reaches the
  // threshold below. Overlapping ranges are counted twice.
  for (const auto& s : resolved) lines += s.end - s.start + 1;
  if (lines < 80) return std::nullopt;
  auto state = state_paths::state_dir();
  if (!state) return std::nullopt;
  auto report = record_read_hunt(*state, *session_id, resolved, common::unix_seconds_now(), limit);
  if (!report) return std::nullopt;
  return read_hunt_message(report->slices, report->slices.size(), report->hunts, limit);
}

// Counts this call as a hunt and reports it if the limit is passed and these ranges have not been
// refused before. The state is saved either way.
std::optional<HuntReport> record_read_hunt(const fs::path& state_dir, std::string_view session_id,
                                           const std::vector<ResolvedSlice>& slices,
                                           std::uint64_t now, std::uint32_t limit) {
  const fs::path file = sf::session_state_path(state_dir, kFolder, kVersion, session_id);
  auto loaded = load_state(file);
  bool is_new = !loaded.text;
  ReadHuntState st;
  if (loaded.text) {
    if (auto parsed = strict_json::parse<ReadHuntState>(*loaded.text)) {
      st = std::move(*parsed);
    } else {
      // Unreadable contents are treated like a missing file: the state starts empty and is saved
      // as new.
      is_new = true;
    }
  }
  // More than an hour without a hunt clears the count and the remembered refusals together; a gap
  // of exactly 3600 seconds keeps them. A clock that went back counts as a gap of 0.
  if ((now > st.last ? now - st.last : 0) > 3600) st = ReadHuntState{};
  std::string text;
  // The fingerprint covers resolved paths and line numbers, not the command text, so other
  // spellings of the same ranges match. A different order of ranges does not. The NUL bytes, which
  // cannot occur in a path, keep the fields from running together.
  for (const auto& s : slices) {
    text += s.path;
    text.push_back('\0');
    text += std::to_string(s.start);
    text.push_back('\0');
    text += std::to_string(s.end);
    text.push_back('\n');
  }
  const std::string fp = refusal_fingerprint(kVersion, text);
  // Stays at the maximum instead of wrapping to 0, which would put the session back under the
  // limit.
  st.hunts = st.hunts == UINT32_MAX ? UINT32_MAX : st.hunts + 1;
  st.last = now;
  std::optional<HuntReport> report;
  // With a limit of 3, the fourth hunt is refused and its fingerprint stored. The same ranges sent
  // again raise the count to 5 but pass, while new ranges are refused in turn.
  if (st.hunts > limit && !st.refused.contains(fp)) {
    st.refused[fp] = now;
    report = HuntReport{slices, st.hunts};
  }
  prune_refusals(st.refused, now);
  strict_json::Writer w;
  kState.write(w, st);
  // Without a saved fingerprint the repeated call would be refused again, so a failed save yields
  // no refusal at all.
  if (!save_state(file, w.str(), is_new, now)) return std::nullopt;
  return report;
}

std::string read_hunt_message(const std::vector<ResolvedSlice>& slices, std::size_t count,
                              std::uint32_t hunts, std::uint32_t limit) {
  // A vector keeps the files in the order they first appear in the call, which a map would not.
  // The pointers refer to elements of slices and stay valid because it is not changed here.
  std::vector<std::pair<std::string, std::vector<const ResolvedSlice*>>> groups;
  for (const auto& s : slices) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == s.path; });
    if (it == groups.end()) {
      groups.push_back({s.path, {&s}});
    } else {
      it->second.push_back(&s);
    }
  }
  std::vector<std::string> items;
  // The suggestion is cut to two files with six ranges each to keep the message short. Eight
  // ranges in one file show six, followed by "(+2 more --lines)".
  for (std::size_t g = 0; g < groups.size() && g < 2; ++g) {
    std::string item = "dorv tool run code/slice.py " + groups[g].first;
    const auto& list = groups[g].second;
    for (std::size_t i = 0; i < list.size() && i < 6; ++i)
      item += fmt::format(" --lines {}-{}", list[i]->start, list[i]->end);
    if (list.size() > 6) item += fmt::format(" (+{} more --lines)", list.size() - 6);
    items.push_back(std::move(item));
  }
  if (groups.size() > 2) items.emplace_back("one more per remaining file");
  std::string joined;
  for (const auto& i : items) {
    if (!joined.empty()) joined += " ; ";
    joined += i;
  }
  // count is the number of ranges in the whole call, including those left out of the suggested
  // commands.
  return fmt::format(
      "[dorv read-hunt-guard] this session has already run {0} multi-range shell reads (limit "
      "{1}). All {2} of the ranges in this call go into the transcript and every later request in "
      "the session re-sends them. Read each file in one bounded call instead: `{3}` \u2014 it "
      "merges overlapping ranges, prints `LINE| text` once per line, caps the text at 8 KiB, and "
      "its footer names the line to continue from. Outline first when the file is unfamiliar: "
      "`dorv tool run code/outline.py -- <path>`. To run this call as written, prefix it with "
      "`{4}`.",
      hunts, limit, count, joined, kAllowReadHunt);
}

}  // namespace dorv::block_bad_cmd_hunt
