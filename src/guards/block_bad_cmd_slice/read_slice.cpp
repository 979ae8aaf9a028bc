/*
 * Estimates how many bytes a shell command's sed range or cat of source files would print, and
 * turns large reads beyond a per-session limit into a refusal text. Control enters at
 * check_slice_budget, which filters the command, measures it, records the read and formats the
 * message. The sed measurement runs first, and the cat one runs only if no sed range was measured.
 * Both kinds share one stored state per session, with separate counts and refusals but a common
 * time of last read. An empty result at any step means the call is not refused.
 */
#include "guards/block_bad_cmd_slice/read_slice.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_slice {

namespace fs = std::filesystem;
namespace rules = block_bad_cmd_read_rules;
namespace sf = block_bad_cmd_state_files;

namespace {

constexpr std::string_view kFolder = "read-slice-guard";
constexpr std::string_view kVersion = "dorv-read-slice-guard-v1";
constexpr std::uint64_t kMaxFile = 4194304;

// What is kept between calls of one session. The two counts and the two refusal maps are
// independent, but `last` is shared, so a recorded cat also keeps the sed count from expiring, and
// the reverse.
struct SliceState {
  std::uint32_t slices = 0;
  std::uint64_t last = 0;
  // Maps the fingerprint of a refused range to the second it was refused. A fingerprint found here
  // lets the same read through next time.
  std::map<std::string, std::uint64_t> refused;
  std::uint32_t cats = 0;
  std::map<std::string, std::uint64_t> refused_cats;
};
// One generic list serves both kState.read and kState.write, so a field added here is loaded and
// stored together. The quoted names are the keys in the stored state.
constexpr auto state_fields = [](auto& v, auto& o) {
  v("slices", o.slices, strict_json::defaulted);
  v("last", o.last, strict_json::defaulted);
  v("refused", o.refused, strict_json::defaulted);
  v("cats", o.cats, strict_json::defaulted);
  v("refused_cats", o.refused_cats, strict_json::defaulted);
};
constexpr strict_json::Fields kState{"struct State", state_fields};
strict_json::Status read_json(strict_json::Reader& r, SliceState& s) {
  return kState.read(r, s);
}

// Tests against UINT64_MAX - b before adding, so the sum cannot wrap to a small number and slip
// under the size threshold.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Lines of a text: pieces between line feeds, a final empty piece not counted.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The pieces are views into `text`, so the caller must keep that string alive while using them.
  // "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Size one line adds to the output: its length without a trailing carriage return, plus one for
// the line feed. With a cut the length is counted in characters and capped, so 300 ASCII
// characters under a cut of 120 cost 121.
std::uint64_t line_cost(std::string_view line, const PipelineLimits& limits) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::uint64_t len = line.size();
  if (limits.cut) {
    std::uint64_t chars = 0;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t n = common::utf8::sequence_length(line, i);
      // A sequence length of 0 still moves on by one byte; otherwise the loop would never end.
      i += n == 0 ? 1 : n;
      ++chars;
    }
    len = std::min<std::uint64_t>(chars, *limits.cut);
  }
  return len + 1;
}

std::optional<std::string> read_utf8(const std::string& path) {
  auto r = common::read_file(path, 256 * common::kMiB);
  if (!r || !common::utf8::valid(*r)) return std::nullopt;
  return std::move(*r);
}

// Carries the path and the newness found by load over to save, so both work on the same file.
struct Loaded {
  SliceState st;
  bool is_new = false;
  fs::path file;
};

// Always yields a usable state: a missing file or text that does not parse gives the default one,
// marked as new.
Loaded load(const fs::path& state_dir, std::string_view session_id, std::uint64_t now) {
  Loaded l;
  l.file = sf::session_state_path(state_dir, kFolder, kVersion, session_id);
  auto loaded = rules::load_state(l.file);
  l.is_new = !loaded.text;
  if (loaded.text) {
    if (auto parsed = strict_json::parse<SliceState>(*loaded.text)) {
      l.st = std::move(*parsed);
    } else {
      l.is_new = true;
    }
  }
  // A clock that went backwards counts as no time passed, rather than wrapping to a huge age. With
  // `last` at 1000, a call at 4600 keeps the state and one at 4601 clears the counts and refusals
  // of both kinds.
  if ((now > l.st.last ? now - l.st.last : 0) > 3600) l.st = SliceState{};
  return l;
}

bool save(const Loaded& l, std::uint64_t now) {
  strict_json::Writer w;
  kState.write(w, l.st);
  return rules::save_state(l.file, w.str(), l.is_new, now);
}

}  // namespace

// The flag must stand as a word of its own: with a further digit, as in
// DORV_ALLOW_SLICE_BUDGET=10, it does not match.
bool command_sets_allow_flag(std::string_view command) {
  return sf::has_standalone_word(command, kAllowSliceBudget);
}

// Reads the stages after the first bar and accepts only `cut -c` and `head`. An empty stage or any
// other command gives none, and callers then leave the segment uncounted. `sed -n 1,400p f | cut
// -c1-120 | head -50` gives cut 120 and head 50.
std::optional<PipelineLimits> pipeline_output_limits(std::string_view segment) {
  PipelineLimits out;
  bool any = false;
  std::size_t bar = segment.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view rest = segment.substr(bar + 1);
  while (true) {
    std::size_t next = rest.find('|');
    std::string_view stage = rest.substr(0, next);
    auto words = rules::segment_words(stage);
    if (words.empty()) return std::nullopt;
    std::string_view name = rules::word_basename(words[0]);
    if (name == "cut") {
      if (words.size() < 2 || words[1].substr(0, 2) != "-c") return std::nullopt;
      std::string_view list;
      // The list may be its own word (`-c 1-80`) or joined to the option (`-c1-80`).
      if (words[1] == "-c") {
        if (words.size() < 3) return std::nullopt;
        list = words[2];
      } else {
        list = words[1].substr(2);
      }
      std::uint32_t width = 0;
      std::size_t i = 0;
      while (i <= list.size()) {
        std::size_t j = list.find(',', i);
        if (j == std::string_view::npos) j = list.size();
        std::string_view item = rules::strip_quotes(list.substr(i, j - i));
        std::uint32_t w = 1;
        std::size_t dash = item.find('-');
        if (dash != std::string_view::npos) {
          std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
          auto av = sf::parse_u32_text(a);
          if (a.empty() || !av) return std::nullopt;
          if (b.empty()) {
            // An open range such as "5-" sets no upper bound, so line_cost then keeps the full
            // character count.
            w = UINT32_MAX;
          } else {
            auto bv = sf::parse_u32_text(b);
            if (!bv) return std::nullopt;
            // "3-9" is 7 wide. A reversed range such as "9-3" is taken as 1, which keeps the
            // unsigned subtraction from wrapping.
            w = *bv < *av ? 1 : *bv - *av + 1;
          }
        }
        width = std::max(width, w);
        if (j == list.size()) break;
        i = j + 1;
      }
      // Stages run one after another, so the narrowest cut decides; the head counts below combine
      // the same way.
      out.cut = out.cut ? std::min(*out.cut, width) : width;
      any = true;
    } else if (name == "head") {
      // The count `head` uses when no option gives one.
      std::uint32_t count = 10;
      for (std::size_t k = 1; k < words.size(); ++k) {
        std::string_view w = words[k];
        // Stays empty for a word that is none of `-n 50`, `-n50` or `-50`, such as a file operand,
        // and the whole pipeline is then given up.
        std::optional<std::uint32_t> v;
        if (w == "-n") {
          if (k + 1 >= words.size()) return std::nullopt;
          v = sf::parse_u32_text(words[++k]);
        } else if (w.substr(0, 2) == "-n") {
          v = sf::parse_u32_text(w.substr(2));
        } else if (w.size() > 1 && w[0] == '-') {
          v = sf::parse_u32_text(w.substr(1));
        }
        // parse_u32_text trims blanks, so a word with a blank inside it has to be turned down here
        // or it could pass as a number.
        if (!v || w.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
        count = *v;
      }
      out.head = out.head ? std::min(*out.head, count) : count;
      any = true;
    } else {
      return std::nullopt;
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  if (!any) return std::nullopt;
  return out;
}

// Adds up the cost of the lines the range would print and gives none below 8192 bytes.
// `slice.start` counts from 1 and must not be 0, since it is used as an index after subtracting 1.
std::optional<MeasuredSlice> measure_sed_slice(const rules::SedSlice& slice,
                                               const PipelineLimits& limits, std::string_view cwd) {
  auto path =
      rules::resolve_read_path(slice.file, cwd, rules::home_env(), rules::TildeWithoutHome::none);
  // The size is checked before the text is loaded, so a file outside the bounds is never read.
  if (!path || !rules::file_size_within(*path, 8192, kMaxFile)) return std::nullopt;
  auto text = read_utf8(*path);
  if (!text) return std::nullopt;
  auto lines = text_lines(*text);
  // A range that starts past the last line prints nothing.
  if (lines.size() < slice.start) return std::nullopt;
  // Both ends are included: 10 to 20 is 11 lines, and a head of 5 lowers that to 5. An end past
  // the file is handled by the loop, which stops at the last line.
  std::uint64_t take = static_cast<std::uint64_t>(slice.end) - slice.start + 1;
  if (limits.head) take = std::min<std::uint64_t>(take, *limits.head);
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < take && slice.start - 1 + i < lines.size(); ++i)
    sum = sat_add(sum, line_cost(lines[slice.start - 1 + i], limits));
  if (sum < 8192) return std::nullopt;
  return MeasuredSlice{*path, sum, slice.start, slice.end};
}

// A lone range found by collect_sed_slices is measured without limits, and two or more give none.
// Only when it finds none are the piped segments searched, each with the limits of its later
// stages.
std::optional<MeasuredSlice> find_single_sed_slice(std::string_view command, std::string_view cwd) {
  auto slices = rules::collect_sed_slices(command);
  if (slices.size() == 1) return measure_sed_slice(slices[0], PipelineLimits{}, cwd);
  if (slices.size() >= 2) return std::nullopt;
  std::optional<std::pair<rules::SedSlice, PipelineLimits>> piped;
  std::size_t noted = 0;
  for (std::string_view seg : rules::split_read_segments(command, false)) {
    if (seg.find('|') == std::string_view::npos || seg.find('>') != std::string_view::npos)
      continue;
    auto words = rules::segment_words(seg.substr(0, seg.find('|')));
    if (rules::sed_edits_in_place(words)) continue;
    if (std::any_of(words.begin(), words.end(), rules::is_redirect_word)) continue;
    if (std::none_of(words.begin(), words.end(),
                     [](std::string_view w) { return rules::word_basename(w) == "sed"; }))
      continue;
    // A sed whose output goes into anything but cut or head is skipped, because the amount that
    // reaches the transcript is unknown.
    auto limits = pipeline_output_limits(seg);
    if (!limits) continue;
    if (auto s = rules::segment_sed_slice(words)) {
      ++noted;
      piped = std::make_pair(std::move(*s), *limits);
    }
  }
  // `piped` holds the last match only, so it is used just when there was exactly one; this also
  // ensures it is set before it is dereferenced.
  if (noted != 1) return std::nullopt;
  return measure_sed_slice(piped->first, piped->second, cwd);
}

// Sums all cat segments of the command. Each segment counts whole or not at all: one unsuitable
// operand drops its segment, while the others still add to the total.
std::optional<CatReads> measure_cat_reads(std::string_view command, std::string_view cwd) {
  if (rules::collect_sed_slices(command).size() >= 2) return std::nullopt;
  const auto home = rules::home_env();
  CatReads out;
  for (std::string_view seg : rules::split_read_segments(command, false)) {
    if (seg.find('>') != std::string_view::npos) continue;
    auto words = rules::segment_words(seg.substr(0, seg.find('|')));
    if (words.empty() || rules::word_basename(words[0]) != "cat") continue;
    std::optional<PipelineLimits> limits;
    if (seg.find('|') != std::string_view::npos) {
      limits = pipeline_output_limits(seg);
      if (!limits) continue;
    }
    std::vector<std::string> paths;
    std::uint64_t bytes = 0;
    bool dropped = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      // Options are passed over and not taken for files.
      if (!w.empty() && w[0] == '-') continue;
      w = rules::strip_quotes(w);
      while (!w.empty() && w.back() == ')') w.remove_suffix(1);
      if (!rules::is_source_file_word(w)) {
        dropped = true;
        break;
      }
      auto p = rules::resolve_read_path(w, cwd, home, rules::TildeWithoutHome::none);
      auto size = p ? rules::file_size_within(*p, 1024, kMaxFile) : std::nullopt;
      if (!size) {
        dropped = true;
        break;
      }
      paths.push_back(*p);
      bytes = sat_add(bytes, *size);
    }
    if (dropped || paths.empty()) continue;
    if (limits) {
      // With limits the file sizes no longer tell what is printed, so the sum starts again from
      // the lines themselves.
      bytes = 0;
      // One line budget covers all files of the segment, since head sees them joined. With `head
      // -n 50` and files of 30 and 40 lines, 30 and then 20 are counted.
      std::uint64_t left = limits->head ? *limits->head : UINT64_MAX;
      for (const auto& p : paths) {
        auto text = read_utf8(p);
        if (!text) {
          dropped = true;
          break;
        }
        for (auto line : text_lines(*text)) {
          if (left == 0) break;
          --left;
          bytes = sat_add(bytes, line_cost(line, *limits));
        }
      }
      if (dropped) continue;
    }
    out.bytes = sat_add(out.bytes, bytes);
    out.files.insert(out.files.end(), paths.begin(), paths.end());
  }
  // The threshold applies to the total, so two cats of 5000 bytes each reach it together.
  if (out.bytes < 8192 || out.files.empty()) return std::nullopt;
  return out;
}

// Counts the read and gives a report only when it is to be refused. With a limit of 2 the first
// two reads pass and a third is refused; repeating that same range passes while its fingerprint is
// kept, though it still raises the count.
std::optional<SliceReport> record_sed_slice(const fs::path& state_dir, std::string_view session_id,
                                            const MeasuredSlice& s, std::uint64_t now,
                                            std::uint32_t limit) {
  Loaded l = load(state_dir, session_id, now);
  std::string text = s.path;
  // The NUL keeps the parts apart: without it, path "a1" with start 2 and path "a" with start 12
  // would give the same text.
  text.push_back('\0');
  text += std::to_string(s.start);
  text.push_back('\0');
  text += std::to_string(s.end);
  const std::string fp = rules::refusal_fingerprint(kVersion, text);
  l.st.slices = l.st.slices == UINT32_MAX ? UINT32_MAX : l.st.slices + 1;
  l.st.last = now;
  std::optional<SliceReport> report;
  if (l.st.slices > limit && !l.st.refused.contains(fp)) {
    l.st.refused[fp] = now;
    report = SliceReport{s, l.st.slices};
  }
  rules::prune_refusals(l.st.refused, now);
  rules::prune_refusals(l.st.refused_cats, now);
  // A refusal that could not be stored is not reported, since the next try would not find its
  // fingerprint and would be refused again.
  if (!save(l, now)) return std::nullopt;
  return report;
}

// Follows the same steps as record_sed_slice, with the cat count and the cat refusals.
std::optional<CatReport> record_cat_read(const fs::path& state_dir, std::string_view session_id,
                                         const CatReads& reads, std::uint64_t now,
                                         std::uint32_t limit) {
  Loaded l = load(state_dir, session_id, now);
  // The fingerprint covers the file paths in their order, not the byte count or pipeline limits.
  // `cat a b` and `cat b a` are therefore different reads, while the same files behind another
  // `head` are the same read.
  std::string text = "cat";
  for (const auto& f : reads.files) {
    text.push_back('\0');
    text += f;
  }
  const std::string fp = rules::refusal_fingerprint(kVersion, text);
  l.st.cats = l.st.cats == UINT32_MAX ? UINT32_MAX : l.st.cats + 1;
  l.st.last = now;
  std::optional<CatReport> report;
  if (l.st.cats > limit && !l.st.refused_cats.contains(fp)) {
    l.st.refused_cats[fp] = now;
    report = CatReport{reads, l.st.cats};
  }
  rules::prune_refusals(l.st.refused, now);
  rules::prune_refusals(l.st.refused_cats, now);
  if (!save(l, now)) return std::nullopt;
  return report;
}

// Gives the refusal text, or none to let the call through. A missing state directory or a failed
// save also gives none.
std::optional<std::string> check_slice_budget(std::string_view tool_name,
                                              const nlohmann::ordered_json* tool_input,
                                              const std::optional<std::string>& session_id,
                                              std::string_view cwd) {
  // The code below dereferences `session_id` without a test, so it relies on watched_command
  // giving no command when there is no session.
  auto command = rules::watched_command(tool_name, tool_input, session_id);
  if (!command) return std::nullopt;
  // An unset or unreadable variable means 2, and 0 turns the check off.
  const std::uint32_t limit = sf::limit_from_env("DORV_SLICE_BUDGET_LIMIT", 2);
  if (limit == 0 || command_sets_allow_flag(*command)) return std::nullopt;
  // A range is read by a word whose last part is "sed", a whole file by one that is "cat": a
  // command that holds neither text reads neither.
  if (command->find("sed") == std::string::npos && command->find("cat") == std::string::npos)
    return std::nullopt;
  // Once a sed range is measured, this branch returns whatever the outcome, so one command never
  // raises both counts.
  if (auto s = find_single_sed_slice(*command, cwd)) {
    auto state = state_paths::state_dir();
    if (!state) return std::nullopt;
    auto r = record_sed_slice(*state, *session_id, *s, common::unix_seconds_now(), limit);
    if (!r) return std::nullopt;
    return slice_message(*r, limit);
  }
  if (auto c = measure_cat_reads(*command, cwd)) {
    auto state = state_paths::state_dir();
    if (!state) return std::nullopt;
    auto r = record_cat_read(*state, *session_id, *c, common::unix_seconds_now(), limit);
    if (!r) return std::nullopt;
    return cat_message(*r, limit);
  }
  return std::nullopt;
}

// The numbers in the text are argument positions, and {3}, the path, is used twice; a new argument
// placed in the middle shifts those after it.
std::string slice_message(const SliceReport& r, std::uint32_t limit) {
  return fmt::format(
      "[dorv read-slice-guard] this `sed` range would print {0} B into the transcript, and every "
      "later request in this session re-sends it. This session has already made {1} oversized "
      "ranged reads (limit {2}). Read it in one bounded call instead: `dorv tool run "
      "code/slice.py {3} --lines {4}-{5}` \u2014 it caps the text at 8 KiB and its footer names "
      "the line to continue from. Outline first when the file is unfamiliar: `dorv tool run "
      "code/outline.py -- {3}`. To run this call as written, prefix it with `{6}`.",
      r.slice.bytes, r.slices, limit, r.slice.path, r.slice.start, r.slice.end, kAllowSliceBudget);
}

// The suggested commands name only the first file, even when the count in the text is higher.
std::string cat_message(const CatReport& r, std::uint32_t limit) {
  return fmt::format(
      "[dorv read-cat-guard] this `cat` would print {0} B from {1} file(s) into the transcript, "
      "and every later request in this session re-sends it. This session has already made {2} "
      "oversized whole-file reads (limit {3}). Read only what you need: `dorv tool run "
      "code/outline.py -- {4}` lists every definition and heading with its line range, then "
      "`dorv tool run code/slice.py {4} --lines A-B` prints that range byte-capped with a footer "
      "naming the line to continue from. For a first look use `head -n 80 {4}`. To run this call "
      "as written, prefix it with `{5}`.",
      r.reads.bytes, r.reads.files.size(), r.cats, limit, r.reads.files.front(), kAllowSliceBudget);
}

}  // namespace dorv::block_bad_cmd_slice
