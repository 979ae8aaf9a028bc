/*
 * Limits how many different CI runs a session may read as raw logs through `gh`.
 * check_ci_log_fetch filters the tool call, classify_ci_log_fetch splits the command into segments
 * and looks for a log fetch, and record_ci_log_fetch counts distinct runs in a per-session state
 * file and picks the verdict. The message builders then turn that verdict into advice or a
 * refusal. Without a session id, a state directory or a successful save, the command is allowed.
 */
#include "guards/block_bad_cmd_cilog/cilog.hpp"

#include <algorithm>
#include <map>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::block_bad_cmd_cilog {

namespace fs = std::filesystem;
namespace sf = block_bad_cmd_state_files;

namespace {

constexpr std::string_view kVersion = "dorv-ci-log-guard-v1";
// The window is measured from the latest recorded fetch, not the first, so the count resets only
// after more than an hour without one.
constexpr std::uint64_t kWindowSeconds = 3600;
constexpr std::size_t kKeepRuns = 24;

// `runs` maps a repository and run key to the Unix second of its latest fetch; `last` is the time
// of the latest fetch of any run.
struct CiLogGuardState {
  std::map<std::string, std::uint64_t> runs;
  std::uint64_t last = 0;
};
// One field list serves both reading and writing, so the two directions cannot drift apart.
constexpr auto state_fields = [](auto& v, auto& o) {
  v("runs", o.runs, strict_json::defaulted);
  v("last", o.last, strict_json::defaulted);
};
constexpr strict_json::Fields kState{"struct CiLogGuardState", state_fields};
strict_json::Status read_json(strict_json::Reader& r, CiLogGuardState& s) {
  return kState.read(r, s);
}

// Output sent to a file is not read into the conversation: any ">" that does not duplicate a
// descriptor (">&").
bool redirects_to_file(std::string_view text) {
  // `2>&1` passes over its ">" because "&" follows, while `> log.txt` and `>> log.txt` both count,
  // as does a ">" that ends the text.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '>' && (i + 1 == text.size() || text[i + 1] != '&')) return true;
  return false;
}

std::string_view last_slash_part(std::string_view w) {
  auto p = w.rfind('/');
  return p == std::string_view::npos ? w : w.substr(p + 1);
}

// Accepts a path ending in "/logs" whose remainder has exactly six parts. From
// `repos/o/r/actions/runs/123/logs` the remainder splits into repos, o, r, actions, runs and 123,
// giving repository `o/r` and run `123`. Such a path names no job.
std::optional<CiLogFetch> api_logs_fetch(std::span<const std::string_view> words) {
  constexpr std::string_view kLogs = "/logs";
  for (std::string_view raw : words) {
    std::string_view w = block_bad_cmd_read_rules::strip_quotes(raw);
    if (w.size() < kLogs.size() || w.substr(w.size() - kLogs.size()) != kLogs) continue;
    std::string_view head = w.substr(0, w.size() - kLogs.size());
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
      auto p = head.find('/', start);
      parts.push_back(head.substr(start, p == std::string_view::npos ? p : p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
    if (parts.size() != 6 || parts[0] != "repos" || parts[3] != "actions" || parts[4] != "runs")
      continue;
    return CiLogFetch{fmt::format("{}/{}", parts[1], parts[2]), std::string(parts[5]),
                      std::nullopt};
  }
  return std::nullopt;
}

// Words before `gh` are skipped, so a variable assignment or a wrapper in front does not hide the
// fetch, and `/usr/bin/gh` matches by its last part.
std::optional<CiLogFetch> segment_fetch(std::string_view segment) {
  auto words = block_bad_cmd_read_rules::segment_words(segment);
  std::size_t gh = 0;
  while (gh < words.size() && last_slash_part(words[gh]) != "gh") ++gh;
  // Covers both no `gh` at all and `gh` as the last word, so w below has at least one element and
  // w[0] is valid.
  if (gh + 1 >= words.size()) return std::nullopt;
  std::vector<std::string_view> w(words.begin() + static_cast<std::ptrdiff_t>(gh) + 1, words.end());
  if (w[0] == "run") {
    if (w.size() < 2 || w[1] != "view") return std::nullopt;
    bool log = false;
    for (auto x : w) log = log || x == "--log" || x == "--log-failed";
    if (!log) return std::nullopt;
    CiLogFetch f;
    f.repo = option_value(w, "-R");
    if (!f.repo) f.repo = option_value(w, "--repo");
    // The search starts after `run view`; the size check above guarantees that these two words
    // exist.
    f.run = run_id_argument(std::vector<std::string_view>(w.begin() + 2, w.end()));
    f.job = option_value(w, "--job");
    return f;
  }
  if (w[0] == "api") return api_logs_fetch(w);
  return std::nullopt;
}

// Parts the fetch did not name become placeholders for the reader of the message to fill in.
std::string reader_command(const CiLogFetch& f) {
  return fmt::format(
      "\"$DORV_EXE\" tool run github/ci_failure_report.py -- --repo {} --run {} --job {}",
      f.repo.value_or("OWNER/REPO"), f.run.value_or("<run-id>"), f.job.value_or("<job-id>"));
}

std::string target_text(const CiLogFetch& f) {
  return fmt::format("{} run {}", f.repo.value_or("this repo"), f.run.value_or("(unknown)"));
}

}  // namespace

// Takes both `--repo o/r` and `--repo=o/r`, and the first match wins. An option that ends the
// command has no value and yields nullopt.
std::optional<std::string> option_value(const std::vector<std::string_view>& words,
                                        std::string_view name) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = block_bad_cmd_read_rules::strip_quotes(words[i]);
    if (w == name) {
      if (i + 1 == words.size()) return std::nullopt;
      return std::string(block_bad_cmd_read_rules::strip_quotes(words[i + 1]));
    }
    // The "=" must come right after the name, so `--repository=x` is not taken for `--repo`.
    if (w.size() > name.size() && w.substr(0, name.size()) == name && w[name.size()] == '=')
      return std::string(block_bad_cmd_read_rules::strip_quotes(w.substr(name.size() + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> run_id_argument(const std::vector<std::string_view>& words) {
  static constexpr std::string_view kWithValue[] = {
      "-j", "-R", "-w", "--job", "--repo", "--branch", "--attempt", "--workflow"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    // The value of such an option is skipped with it, or a numeric one would pass for the run id:
    // in `--job 555 1234` the result is 1234. The joined form `--job=555` is one word and falls to
    // the dash test below.
    if (std::find(std::begin(kWithValue), std::end(kWithValue), w) != std::end(kWithValue)) {
      ++i;
      continue;
    }
    if (!w.empty() && w.front() == '-') continue;
    std::string_view t = block_bad_cmd_read_rules::strip_quotes(w);
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos)
      return std::string(t);
  }
  return std::nullopt;
}

std::optional<CiLogFetch> classify_ci_log_fetch(std::string_view command) {
  if (redirects_to_file(command)) return std::nullopt;
  std::size_t start = 0;
  // Runs one step past the end so that the last segment is handled without a separator after it.
  // `&&` only produces an empty segment between its two characters, and a pipe does not split.
  for (std::size_t i = 0; i <= command.size(); ++i) {
    if (i < command.size() && command[i] != '\n' && command[i] != '&' && command[i] != ';')
      continue;
    if (auto f = segment_fetch(command.substr(start, i - start))) return f;
    start = i + 1;
  }
  return std::nullopt;
}

fs::path state_file(const fs::path& state_dir, std::string_view session_id) {
  return sf::session_state_path(state_dir, kFolder, kVersion, session_id);
}

Recorded record_ci_log_fetch(const fs::path& state_dir, std::string_view session_id,
                             const CiLogFetch& fetch, std::uint64_t now, std::uint32_t limit) {
  const fs::path file = state_file(state_dir, session_id);
  auto loaded = block_bad_cmd_read_rules::load_state(file);
  CiLogGuardState st;
  if (loaded.text) {
    // State that does not parse is treated as empty, so counting starts again.
    if (auto parsed = strict_json::parse<CiLogGuardState>(*loaded.text)) st = std::move(*parsed);
  }
  // A clock that moved backwards gives a gap of 0; plain unsigned subtraction would wrap to a huge
  // value and clear the runs.
  const std::uint64_t gap = now > st.last ? now - st.last : 0;
  if (gap > kWindowSeconds) st.runs.clear();
  std::string key = fetch.repo.value_or("-");
  // The NUL keeps repository and run apart in the key. Fetches that name neither share the single
  // entry "-", NUL, "-".
  key.push_back('\0');
  key += fetch.run.value_or("-");
  Recorded out;
  if (auto it = st.runs.find(key); it != st.runs.end()) {
    // A run already recorded gets a new time but no new count, so repeating it never reaches the
    // limit tests.
    it->second = now;
  } else {
    // The run is stored even when it is about to be refused, which is what lets the same fetch go
    // ahead when repeated.
    st.runs.emplace(key, now);
    out.count =
        st.runs.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(st.runs.size());
    // With limit 2, the first run is below both tests, the second is advised (2 > 2 - 1) and the
    // third refused. With limit 5, runs four and five are advised and the sixth is refused.
    if (out.count > limit)
      out.kind = Kind::refuse;
    else if (out.count > limit - limit / 2)
      out.kind = Kind::advise;
  }
  // Trimming comes after the count is taken, so the verdict still includes the run just added.
  sf::keep_newest(st.runs, kKeepRuns, [](std::uint64_t t) { return t; });
  st.last = now;
  // If the save below fails, the verdict becomes allow: an unrecorded run would otherwise be
  // refused again on each retry.
  strict_json::Writer w;
  kState.write(w, st);
  // Replaced atomically: a reader never meets a torn file that would reset the count.
  if (!block_bad_cmd_read_rules::save_state(file, w.str(), !loaded.text, now))
    out.kind = Kind::allow;
  return out;
}

std::string refusal_message(const CiLogFetch& f, std::uint32_t count, std::uint32_t limit) {
  std::string hint;
  // The command for finding a job id is added only when the fetch named no job, since the reader
  // command then shows a placeholder there.
  if (!f.job)
    hint = fmt::format(
        "\nJob id: `gh run view {} -R {} --json jobs -q "
        "'.jobs[]|select(.conclusion==\"failure\")|[.databaseId,.name]'`",
        f.run.value_or("<run-id>"), f.repo.value_or("OWNER/REPO"));
  return fmt::format(
      "[dorv ci-log] {} has had {} raw log reads this session (limit {}). The job's whole log is "
      "retained in the conversation and paid for on every later request \u2014 measured on this "
      "host, one failed job was 119,184 B raw versus 995 B from the bounded reader, which also "
      "names the artifact to grep locally. Use:\n  {}{}\nThis refusal happens once per run: "
      "re-run the read to go ahead, or set DORV_CI_LOG_LIMIT=0 to disable the guard.",
      target_text(f), count, limit, reader_command(f), hint);
}

std::string advisory_message(const CiLogFetch& f, std::uint32_t count, std::uint32_t limit) {
  std::string rest =
      count < limit
          ? fmt::format("{} more raw log reads run freely before the next distinct run asks.",
                        limit - count)
          : std::string("The next distinct run's raw log asks once before it runs.");
  return fmt::format(
      "[dorv ci-log] raw CI log read #{} this session ({}). `gh run view --log` prints every line "
      "of the job into the transcript and every later request re-sends it. The bundled reader "
      "prints the failing diagnostic in at most 8 KiB and saves the full log to a private file: "
      "{} {}",
      count, target_text(f), reader_command(f), rest);
}

Outcome check_ci_log_fetch(std::string_view tool_name, const nlohmann::ordered_json* tool_input,
                           const std::optional<std::string>& session_id) {
  if (tool_name != "Bash" && tool_name != "bash" && tool_name != "Shell" && tool_name != "shell")
    return Allow{};
  const std::uint32_t limit = sf::limit_from_env("DORV_CI_LOG_LIMIT", 2);
  // Zero has to leave here, because in record_ci_log_fetch even the first run would exceed it and
  // be refused.
  if (limit == 0) return Allow{};
  if (!session_id || session_id->empty()) return Allow{};
  auto command = block_bad_cmd_read_rules::watched_command(tool_name, tool_input, session_id);
  // A command carrying the allow word passes before it is classified, so it is neither counted nor
  // recorded.
  if (!command || sf::has_standalone_word(*command, kAllowWord)) return Allow{};
  auto fetch = classify_ci_log_fetch(*command);
  if (!fetch) return Allow{};
  auto state = state_paths::state_dir();
  if (!state) return Allow{};
  // This is the first step that writes state, so it comes last, once the command is known to be a
  // log fetch.
  auto rec = record_ci_log_fetch(*state, *session_id, *fetch, common::unix_seconds_now(), limit);
  switch (rec.kind) {
    case Kind::advise:
      return Advise{advisory_message(*fetch, rec.count, limit)};
    case Kind::refuse:
      return Refuse{refusal_message(*fetch, rec.count, limit)};
    case Kind::allow:
      break;
  }
  return Allow{};
}

}  // namespace dorv::block_bad_cmd_cilog
