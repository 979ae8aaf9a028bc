#include "agents/command/goal_compact.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <fstream>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/unicode_class.hpp"

namespace dorv::command::goal_compact {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 11> kKeywords = {
    "do not",  "don't",      "never",    "must",   "only", "no ",
    "without", "acceptance", "required", "forbid", "keep "};
constexpr std::array<std::string_view, 12> kExtensions = {
    "rs", "py", "md", "sh", "ts", "js", "yml", "txt", "toml", "json", "yaml", "lock"};
constexpr std::string_view kConstraintsPhrase =
    "(compacted; the full target is in your system prompt) Hard constraints, verbatim:";

std::string lower(std::string_view s) {
  std::string out;
  for (char32_t c : common::utf8::decode_all(s))
    common::utf8::append(out,
                         static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  return out;
}

std::vector<std::string> split_white(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = common::utf8::white_space_len(s, i)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += n;
      continue;
    }
    cur += s[i++];
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool has_extension(std::string_view w) {
  const auto dot = w.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto ext = w.substr(dot + 1);
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

bool path_like(std::string word) {
  word = trim_quote_punctuation(word);
  while (!word.empty() && word.back() == '.') word.pop_back();
  if (word.size() < 2 || word.find("://") != std::string::npos) return false;
  if (word[0] == '~' || word.starts_with("./") || word.starts_with("../")) return true;
  if (word[0] == '/') {
    std::size_t i = 1;
    if (auto c = common::utf8::decode(word, i); c && unicode_class::is_alphanumeric(*c))
      return true;
  }
  if (word.find('/') != std::string::npos) {
    bool empty_part =
        word.front() == '/' || word.back() == '/' || word.find("//") != std::string::npos;
    if (!empty_part) return word.find_first_of("._-") != std::string::npos;
  }
  return has_extension(word);
}

std::string trim(std::string_view s) {
  return std::string(common::utf8::trim_white_space(s));
}

}  // namespace

std::string_view mode_name(GoalMode m) {
  switch (m) {
    case GoalMode::Verbatim:
      return "Verbatim";
    case GoalMode::Model:
      return "Model";
    case GoalMode::Constraints:
      break;
  }
  return "Constraints";
}

std::string GoalTooLong::message() const {
  return fmt::format(
      "the /goal condition cannot fit in {} characters without dropping the hard constraint "
      "\"{}\"; shorten the brief's constraints and retry",
      limit, clause);
}

std::string plain_head() {
  return std::string(kInstruction) + " Target: ";
}

std::size_t char_count(std::string_view s) {
  return common::utf8::decode_all(s).size();
}

std::string normalize_for_match(std::string_view text) {
  std::string joined;
  for (const auto& w : split_white(text)) joined += (joined.empty() ? "" : " ") + w;
  return lower(joined);
}

std::string trim_quote_punctuation(std::string_view word) {
  constexpr std::string_view kSet = "`'\"(),:;";
  while (!word.empty() && kSet.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kSet.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return std::string(word);
}

std::vector<std::string> hard_constraint_clauses(std::string_view brief) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= brief.size()) {
    auto end = brief.find('\n', start);
    std::string_view line = brief.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t s0 = 0;
    while (s0 <= line.size()) {
      auto s1 = line.find(';', s0);
      std::string_view seg = line.substr(s0, s1 == std::string_view::npos ? s1 : s1 - s0);
      std::size_t p0 = 0;
      while (p0 <= seg.size()) {
        auto p1 = seg.find(". ", p0);
        std::string piece = trim(seg.substr(p0, p1 == std::string_view::npos ? p1 : p1 - p0));
        const auto lead = piece.find_first_not_of(" *-");
        piece = lead == std::string::npos ? std::string() : trim(piece.substr(lead));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (p1 == std::string_view::npos) break;
        p0 = p1 + 2;
      }
      if (s1 == std::string_view::npos) break;
      s0 = s1 + 1;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<std::string> kept;
  for (auto& c : pieces) {
    const std::string l = lower(c);
    bool keep = std::any_of(kKeywords.begin(), kKeywords.end(),
                            [&](std::string_view k) { return l.find(k) != std::string::npos; });
    if (!keep)
      for (const auto& w : split_white(c))
        if (path_like(w)) keep = true;
    if (keep && std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(std::move(c));
  }
  return kept;
}

std::string compaction_prompt(std::string_view brief, std::size_t limit,
                              const std::vector<std::string>& clauses) {
  std::string out = fmt::format(
      "Condense the task brief below into a goal statement of at most {} characters. Copy every "
      "one of the following hard-constraint clauses verbatim, character for character, and "
      "compress only the remaining prose. Output only the goal statement, with no preamble.",
      limit);
  out += "\n\nHard constraints:\n";
  for (const auto& c : clauses) out += "- " + c + "\n";
  out += "\nBrief:\n";
  out += brief;
  return out;
}

std::variant<Goal, GoalTooLong> constraints_goal(const std::string& head,
                                                 const std::vector<std::string>& clauses) {
  std::string text = head + std::string(kConstraintsPhrase);
  for (const auto& c : clauses) {
    std::string candidate = text + " " + c;
    if (char_count(candidate) > kGoalLimit) return GoalTooLong{c};
    text = std::move(candidate);
  }
  return Goal{std::move(text), GoalMode::Constraints};
}

std::variant<Goal, GoalTooLong> goal_for_prompt(const std::string& head, std::string_view target) {
  std::string full = head + std::string(target);
  if (char_count(full) <= kGoalLimit) return Goal{std::move(full), GoalMode::Verbatim};
  return constraints_goal(head, hard_constraint_clauses(target));
}

std::variant<std::monostate, CompactedGoal, GoalTooLong> compact_do_goal(
    std::string_view target, const std::optional<fs::path>& home, const ModelRun& run_model) {
  if (char_count(plain_head()) + char_count(target) <= kGoalLimit) return std::monostate{};
  long start = 0;
  {
    // The process's start time: boot time plus its start ticks.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::ifstream boot("/proc/stat");
    std::string line;
    long btime = 0;
    while (std::getline(boot, line))
      if (line.starts_with("btime ")) btime = std::stol(line.substr(6));
    const auto close = text.rfind(')');
    if (close != std::string::npos && btime > 0) {
      std::vector<std::string> fields = split_white(text.substr(close + 1));
      if (fields.size() > 19)
        start = btime + std::stol(fields[19]) / std::max(1L, ::sysconf(_SC_CLK_TCK));
    }
  }
  const std::string id = fmt::format("dorv-{}-{}", ::getpid(), start > 0 ? start : 0);
  std::optional<fs::path> folder;
  if (home) folder = *home / ".dorv" / "state" / "do-goals" / id;
  const std::string head =
      folder ? fmt::format(
                   "{} The full target is saved at {} and quoted in your system prompt; "
                   "execute it exactly. Target: ",
                   kInstruction,
                   common::utf8::valid((*folder / "brief.md").string())
                       ? (*folder / "brief.md").string()
                       : std::string())
             : plain_head();
  const auto clauses = hard_constraint_clauses(target);
  const std::size_t head_chars = char_count(head);
  const std::size_t limit = head_chars > kGoalLimit ? 0 : kGoalLimit - head_chars;
  const std::string prompt = compaction_prompt(target, limit, clauses);
  std::string model = "haiku";
  if (auto m = common::env::get("DORV_GOAL_COMPACT_MODEL");
      m && common::utf8::valid(*m) && !common::utf8::trim_white_space(*m).empty())
    model = *m;

  std::optional<CompactedGoal> result;
  if (auto answer =
          run_model ? run_model({"claude", "-p", "--model", model, prompt}) : std::nullopt) {
    std::string candidate = head + trim(*answer);
    const std::string norm = normalize_for_match(candidate);
    const bool keeps_all = std::all_of(clauses.begin(), clauses.end(), [&](const std::string& c) {
      return norm.find(normalize_for_match(c)) != std::string::npos;
    });
    if (char_count(candidate) <= kGoalLimit && keeps_all)
      result = CompactedGoal{std::move(candidate), GoalMode::Model, std::nullopt};
  }
  if (!result) {
    auto mechanical = constraints_goal(head, clauses);
    if (auto* too_long = std::get_if<GoalTooLong>(&mechanical)) return *too_long;
    auto& g = std::get<Goal>(mechanical);
    result = CompactedGoal{std::move(g.goal), g.mode, std::nullopt};
  }
  if (folder) {
    std::error_code ec;
    fs::create_directories(*folder, ec);
    auto write = [&](const fs::path& p, std::string_view text) -> bool {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << text;
      return static_cast<bool>(out.flush());
    };
    if (ec)
      common::log::warning("could not record the compacted goal: {}: {}", folder->string(),
                           ec.message());
    else if (!write(*folder / "brief.md", target))
      common::log::warning("could not record the compacted goal: cannot write {}",
                           (*folder / "brief.md").string());
    else if (!write(*folder / "goal.txt", result->goal))
      common::log::warning("could not record the compacted goal: cannot write {}",
                           (*folder / "goal.txt").string());
    else
      result->goal_file = *folder / "goal.txt";
  }
  common::log::plain(
      "/goal compacted from {} to {} characters ({}) for session {}; exercised goal:\n{}",
      char_count(target), char_count(result->goal), mode_name(result->mode), id, result->goal);
  return std::move(*result);
}

}  // namespace dorv::command::goal_compact
