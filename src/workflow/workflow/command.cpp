/*
 * Runs one workflow script, from reading its source to the exit code. run_workflow_command gives
 * the engine a BatchRunner as its callback; for each batch that object adds table rows, answers
 * what it can from the result cache, starts the rest through run_agent_processes and stores the
 * new successes. A child's output is gathered line by line, and parse_agent_result then searches
 * it for the result event. Requests and outcomes are matched by position, so the order of a batch
 * has to survive the split into hits and misses. The rows stay in the BatchRunner between batches,
 * and the final report is drawn from them once the engine has returned.
 */
#include "workflow/workflow/command.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "core/workflow/cli.hpp"
#include "entry/multicall/multicall.hpp"
#include "runner/platform/windows/subprocess.hpp"
#include "workflow/workflow/cache.hpp"

namespace dorv::workflow::command {

namespace {

using engine::AgentOutcome;
using engine::AgentRequest;
using engine::Json;
namespace sp = platform::windows::subprocess;

// A workflow script is source text; anything larger is not one.
constexpr std::size_t kMaxScriptBytes = 16 * common::kMiB;

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const std::size_t len = common::utf8::sequence_length(s, i);
    // A length of 0 is stepped over as one byte and counted as one character; otherwise the loop
    // would not advance.
    i += len == 0 ? 1 : len;
  }
  return n;
}

// Pads by characters, so multi-byte text still lines up. Text wider than the column comes back
// uncut: pad("7", 3, true) gives "  7", while a four-digit id widens its row.
std::string pad(std::string_view text, std::size_t width, bool right = false) {
  const std::size_t n = char_count(text);
  if (n >= width) return std::string(text);
  const std::string fill(width - n, ' ');
  return right ? fill + std::string(text) : std::string(text) + fill;
}

const char* status_text(ProgressRow::Status s) {
  switch (s) {
    case ProgressRow::Status::running:
      return "running";
    case ProgressRow::Status::done:
      return "done";
    case ProgressRow::Status::failed:
      return "FAILED";
  }
  return "";
}

// The widths here must agree with the separator and the fit_cell calls in render_progress_table.
std::string row_line(std::string_view id, std::string_view agent, std::string_view phase,
                     std::string_view status, std::string_view detail) {
  return "| " + pad(id, 3, true) + " | " + pad(agent, 24) + " | " + pad(phase, 12) + " | " +
         pad(status, 7) + " | " + pad(detail, 28) + " |";
}

// Invalid UTF-8 is replaced instead of making the JSON library throw. An indent of -1 gives a
// single line, which the dry run and the --json-schema argument use.
std::string dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Progress goes to stderr so that stdout carries nothing but JSON.
void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Artifacts are best effort: a failed write is not reported and the next file is still tried.
void write_artifact(const std::filesystem::path& path, std::string_view text) {
  (void)common::atomic_file::write(path, text, 0644, common::atomic_file::Sync::scratch);
}

// Takes the limit from the environment when it is a positive decimal number, else from the
// processor count. A character that is not a digit resets n to 0, so "8x" falls through to the
// processors.
std::size_t default_max_running() {
  if (auto v = common::env::get_nonempty("DORV_WORKFLOW_MAX_AGENTS")) {
    std::size_t n = 0;
    for (char c : *v) {
      if (c < '0' || c > '9') {
        n = 0;
        break;
      }
      n = n * 10 + static_cast<std::size_t>(c - '0');
      // Ends the reading before a long number can overflow n. It is not a cap: "99999" stops at
      // 9999 and that value is returned.
      if (n > 4096) break;
    }
    if (n > 0) return n;
  }
  // The standard library returns 0 when it cannot tell the processor count.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 4 : cores;
}

// One live child. The index is its request's position in misses and in outcomes, and output
// collects its lines for parse_agent_result.
struct Running {
  std::size_t index = 0;
  std::unique_ptr<sp::CapturedChild> child;
  std::string output;
};

// Waits for the exit of a child whose output has ended; past the grace it is killed with its
// tree, so no agent outlives the workflow unseen.
int collect_exit(sp::CapturedChild& child) {
  if (auto code = sp::wait_captured_timeout(child, std::chrono::seconds(5))) return *code;
  (void)sp::kill_captured(child);
  // The second wait gives the kill time to take effect; -1 stands for an exit code that was never
  // obtained.
  if (auto code = sp::wait_captured_timeout(child, std::chrono::seconds(5))) return *code;
  return -1;
}

}  // namespace

// Builds the table row for a request, named by its label or else by the first line of its prompt:
// "Check this\r\nthen that" gives "Check this". A prompt without a line feed is taken whole, since
// substr accepts npos. The status keeps its default, running.
ProgressRow new_row(const AgentRequest& r) {
  ProgressRow row;
  if (r.label) {
    row.agent = *r.label;
  } else {
    std::string_view first = r.prompt;
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    row.agent = std::string(first);
  }
  row.phase = r.phase.value_or("");
  row.id = r.id;
  return row;
}

// Cuts by characters and marks the cut with "~": "abcdefg" at width 5 becomes "abcd~". The test
// for width 0 keeps width - 1 from wrapping round to a huge count.
std::string fit_cell(std::string_view text, std::size_t width) {
  if (char_count(text) <= width) return std::string(text);
  return std::string(common::utf8::first_chars(text, width == 0 ? 0 : width - 1)) + "~";
}

std::string render_progress_table(std::string_view title, const std::vector<ProgressRow>& rows) {
  // Each run of dashes is the column width plus its two spaces, for example 9 dashes for the
  // 7-wide status column.
  const std::string sep = "+-----+-" + std::string(24, '-') + "-+-" + std::string(12, '-') +
                          "-+---------+-" + std::string(28, '-') + "-+";
  std::string out = "[workflow] " + std::string(title) + "\n" + sep + "\n";
  out += row_line("#", "agent", "phase", "status", "detail") + "\n" + sep + "\n";
  for (const auto& r : rows)
    out += row_line(std::to_string(r.id), fit_cell(r.agent, 24), fit_cell(r.phase, 12),
                    status_text(r.status), fit_cell(r.detail, 28)) +
           "\n";
  return out + sep;
}

std::string render_workflow_done(const common::Result<meta::Meta>& outcome,
                                 const std::vector<ProgressRow>& rows,
                                 std::string_view run_dir_relative) {
  std::string out = "# WORKFLOW_DONE\n\n";
  if (outcome)
    out += "- Workflow: " + outcome->name + " \xE2\x80\x94 " + outcome->description +
           "\n- Outcome: ok\n";
  else
    out += "- Outcome: FAILED: " + outcome.error().message() + "\n";
  // The count comes from the table rows, so answers from the cache are included along with live
  // agents.
  out += fmt::format("- Agents: {}\n\n```\n", rows.size());
  out += render_progress_table("final", rows);
  out += "\n```\n\nArtifacts (hidden directory):\n\n";
  for (const char* name : {"result.json", "agents.json"})
    out += fmt::format("- `{}/{}`\n", run_dir_relative, name);
  return out;
}

Json meta_json(const meta::Meta& m) {
  Json phases = Json::array();
  for (const auto& p : m.phases) {
    Json ph = Json::object();
    ph["title"] = p.title;
    // An absent detail leaves the key out rather than writing null.
    if (p.detail) ph["detail"] = *p.detail;
    phases.push_back(std::move(ph));
  }
  Json j = Json::object();
  j["name"] = m.name;
  j["description"] = m.description;
  j["phases"] = std::move(phases);
  return j;
}

// Each record holds the request and exactly one of "ok" or "error", so a reader can tell success
// by which key is present.
Json agent_record_values(const std::vector<engine::AgentRecord>& agents) {
  Json out = Json::array();
  for (const auto& a : agents) {
    Json j = Json::object();
    j["request"] = engine::request_json(a.request);
    if (a.outcome)
      j["ok"] = *a.outcome;
    else
      j["error"] = a.outcome.error().message();
    out.push_back(std::move(j));
  }
  return out;
}

// Builds the command line for one request; the dry run prints the same vector that a real run
// would start. The stream-json format matters because parse_agent_result expects one JSON event
// per line. Model and schema flags appear only when the request has them.
std::vector<std::string> agent_argv(const std::string& program, const AgentRequest& r) {
  std::vector<std::string> argv{program,           "-p",          r.prompt,
                                "--output-format", "stream-json", "--verbose"};
  if (r.model) {
    argv.emplace_back("--model");
    argv.push_back(*r.model);
  }
  if (r.schema) {
    argv.emplace_back("--json-schema");
    argv.push_back(dump(*r.schema, -1));
  }
  return argv;
}

// Reads the lines from last to first, so the last result event decides and anything after it that
// is not one is skipped. For "a\nb\n" the lines seen are "", "b" and "a". The exit code is used
// only in the message for output without a result event; otherwise the event alone decides.
AgentOutcome parse_agent_result(std::string_view output, bool has_schema, int exit_code) {
  std::size_t end = output.size();
  while (end > 0) {
    std::size_t start = output.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = output.substr(start, end - start);
    // Moves end onto the line feed before this line, which leaves it out of the next one; a start
    // of 0 ends the loop.
    end = start == 0 ? 0 : start - 1;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // With exceptions off, a line that is not JSON yields a discarded value and is passed over.
    Json ev = Json::parse(common::utf8::trim_white_space(line), nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) continue;
    auto type = ev.find("type");
    if (type == ev.end() || *type != "result") continue;
    auto result = ev.find("result");
    const bool result_text = result != ev.end() && result->is_string();
    // Checked before the schema, so an agent's own error text is reported rather than a missing
    // structured_output.
    if (auto e = ev.find("is_error"); e != ev.end() && *e == true)
      return common::fail(result_text ? result->get<std::string>()
                                      : std::string("agent reported an error"));
    // With a schema only structured_output counts; plain result text does not stand in for it.
    if (has_schema) {
      auto so = ev.find("structured_output");
      if (so != ev.end() && !so->is_null()) return *so;
      return common::fail(std::string("agent returned no structured_output for its schema"));
    }
    // A missing or non-text result still counts as success, with an empty string as its value.
    return Json(result_text ? result->get<std::string>() : std::string());
  }
  return common::fail(fmt::format("agent exited {} without a result event", exit_code));
}

// One thread serves all children: each pass fills the free places, then polls every running child
// once for a line. Outcomes are written by index, so the order in which children finish does not
// affect the order returned.
std::vector<AgentOutcome> run_agent_processes(const std::string& program,
                                              const std::filesystem::path& cwd,
                                              const std::vector<AgentRequest>& misses,
                                              const LineCallback& on_line,
                                              std::size_t max_running) {
  // With 0 places no child would ever start and the loop below would never end.
  if (max_running == 0) max_running = 1;
  std::vector<std::optional<AgentOutcome>> outcomes(misses.size());
  std::deque<std::size_t> waiting;
  for (std::size_t i = 0; i < misses.size(); ++i) waiting.push_back(i);
  std::vector<Running> running;
  while (!waiting.empty() || !running.empty()) {
    while (!waiting.empty() && running.size() < max_running) {
      const std::size_t i = waiting.front();
      waiting.pop_front();
      auto child =
          sp::spawn_captured(agent_argv(program, misses[i]), cwd.string(), std::nullopt, true);
      // A failed start settles only this request; it takes no place, so the inner loop goes on to
      // the next one waiting.
      if (!child)
        outcomes[i] = std::unexpected(child.error());
      else
        running.push_back({i, std::move(*child), {}});
    }
    for (auto it = running.begin(); it != running.end();) {
      // Takes at most one line per child and pass, so a talkative child cannot hold up the others.
      // The wait is short because it adds up: four silent children make a pass of about 80 ms.
      auto read = sp::recv_captured_line(*it->child, std::chrono::milliseconds(20));
      if (read.kind == sp::LineRead::Kind::Line) {
        std::string_view line = read.line;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (on_line) on_line(misses[it->index].id, line);
        // Line ends are stripped above and a single line feed is put back, which gives
        // parse_agent_result uniform lines to split.
        it->output.append(line);
        it->output.push_back('\n');
        ++it;
      } else if (read.kind == sp::LineRead::Kind::TimedOut) {
        ++it;
      } else {
        // The output has ended. The wait for the exit happens inside the loop, so the other
        // children are not polled until it returns.
        const int code = collect_exit(*it->child);
        outcomes[it->index] =
            parse_agent_result(it->output, misses[it->index].schema.has_value(), code);
        // erase returns the next element, so this branch must not advance the iterator itself.
        it = running.erase(it);
      }
    }
  }
  std::vector<AgentOutcome> out;
  out.reserve(outcomes.size());
  // Each index was filled either by a failed start or when its child ended, and the loop runs
  // until both lists are empty, so the dereference has a value.
  for (auto& o : outcomes) out.push_back(std::move(*o));
  return out;
}

namespace {

// The engine's callback, called once per batch. It keeps references to the options and the cache,
// so both must outlive it.
class BatchRunner {
 public:
  BatchRunner(const CommandOptions& o, std::string program, std::filesystem::path cwd,
              std::optional<cache::ResultCache>& cache)
      : o_(o), program_(std::move(program)), cwd_(std::move(cwd)), cache_(cache) {}

  std::vector<AgentOutcome> operator()(const std::vector<AgentRequest>& batch) {
    // Rows of earlier batches stay in front, so batch[i] belongs to rows[first + i].
    const std::size_t first = rows.size();
    for (const auto& r : batch) rows.push_back(new_row(r));
    // Must come before the first lookup: in a dry run the cache was not opened and cache_ is
    // empty.
    if (o_.dry_run) return dry_run(batch);
    write_stderr(render_progress_table("running", rows) + "\n");
    std::vector<std::optional<Json>> hits;
    std::vector<AgentRequest> misses;
    // All lookups finish before anything is stored, so two equal requests in the same batch both
    // run. hits has one entry per request, misses only those without an answer.
    for (const auto& r : batch) {
      hits.push_back(cache::lookup(*cache_, r));
      if (!hits.back()) misses.push_back(r);
    }
    std::vector<workflow::cli::AgentStreamSummary> summaries(misses.size());
    std::vector<AgentOutcome> live;
    if (!misses.empty()) {
      // Ids count on through the whole run while summaries is indexed by position in misses, so
      // the line callback needs this translation.
      std::unordered_map<std::uint32_t, std::size_t> position;
      for (std::size_t i = 0; i < misses.size(); ++i) position.emplace(misses[i].id, i);
      live = run_agent_processes(
          program_, cwd_, misses,
          [&](std::uint32_t id, std::string_view line) {
            if (auto it = position.find(id); it != position.end())
              workflow::cli::observe_stream_line(summaries[it->second], line);
          },
          o_.max_running ? o_.max_running : default_max_running());
    }
    std::vector<AgentOutcome> out;
    // Position in live and summaries, advanced only on a miss. For a batch A, B, C with B cached,
    // A takes live[0] and C takes live[1].
    std::size_t next_live = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto& row = rows[first + i];
      if (hits[i]) {
        row.status = ProgressRow::Status::done;
        row.detail = "cached";
        out.emplace_back(std::move(*hits[i]));
        continue;
      }
      // Has to be taken before next_live is advanced on the next line, or the row would show
      // another agent's figures.
      const auto& summary = summaries[next_live];
      AgentOutcome outcome = std::move(live[next_live++]);
      if (!outcome) {
        row.status = ProgressRow::Status::failed;
        row.detail = outcome.error().message();
      } else {
        row.status = ProgressRow::Status::done;
        // Turns and cost are shown only when the stream gave both, as in "3 turns $0.12".
        row.detail =
            summary.num_turns && summary.total_cost_usd
                ? fmt::format("{} turns ${:.2f}", *summary.num_turns, *summary.total_cost_usd)
                : "ok";
        // Only successes are stored, so a failed call is started again on a rerun with --reuse.
        cache::store(*cache_, batch[i], *outcome);
      }
      out.push_back(std::move(outcome));
    }
    write_stderr(render_progress_table("batch finished", rows) + "\n");
    return out;
  }

  std::vector<ProgressRow> rows;

 private:
  // Prints each request with its command as one JSON line on stdout and starts nothing.
  std::vector<AgentOutcome> dry_run(const std::vector<AgentRequest>& batch) {
    std::vector<AgentOutcome> out;
    for (const auto& r : batch) {
      Json line = Json::object();
      line["agent"] = engine::request_json(r);
      line["argv"] = agent_argv(program_, r);
      const auto text = dump(line, -1) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      // The placeholder lets the script run on: an empty object where a schema was given, else an
      // empty string. Later calls that depend on real answers may therefore differ from a live
      // run.
      out.emplace_back(r.schema ? Json::object() : Json(""));
    }
    std::fflush(stdout);
    return out;
  }

  const CommandOptions& o_;
  std::string program_;
  std::filesystem::path cwd_;
  std::optional<cache::ResultCache>& cache_;
};

}  // namespace

int run_workflow_command(const CommandOptions& o) {
  auto source = common::read_file(o.script, kMaxScriptBytes);
  // Text that is not UTF-8 is turned into a read error, so it takes the same path and exit code as
  // an unreadable file.
  if (source && !common::utf8::valid(*source))
    source = std::unexpected(
        common::IoError::for_path(o.script, EILSEQ, "stream did not contain valid UTF-8"));
  if (!source) {
    const auto& e = source.error();
    common::log::plain("cannot read workflow {}: {}", o.script,
                       e.text.empty() ? std::strerror(e.code) : e.text);
    return 2;
  }
  // Without --args the script sees null.
  Json args = nullptr;
  if (o.args_json) {
    try {
      args = Json::parse(*o.args_json);
    } catch (const Json::parse_error& e) {
      common::log::plain("--args is not valid JSON: {}", e.what());
      return 2;
    }
  }
  std::string program = o.agent_program;
  if (program.empty()) {
    auto exe = multicall::current_exe();
    program = exe ? exe->string() : "dorv";
  }
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  const auto root = path_norm::find_git_root(cwd);
  const std::filesystem::path script_path(o.script);
  // Stays empty in a dry run, which neither reads nor empties the cache file.
  std::optional<cache::ResultCache> results;
  if (!o.dry_run) {
    results = cache::open_cache(cache::cache_file_path(root, script_path), o.reuse);
    if (o.reuse)
      common::log::plain("resuming with {} cached agent result(s)", results->entries.size());
  }
  BatchRunner runner(o, program, cwd, results);
  auto output = engine::run_workflow(
      *source, args, [&](const std::vector<AgentRequest>& batch) { return runner(batch); },
      o.limits);
  if (!o.dry_run) {
    // Kept relative because it serves twice: joined to the root as the directory and quoted in
    // WORKFLOW_DONE.md.
    const std::string rel = fmt::format(".dorv/workflow/{}-{}", cache::script_stem(script_path),
                                        common::unix_seconds_now());
    const auto run_dir = root / rel;
    std::filesystem::create_directories(run_dir, ec);
    // Without the run directory no artifact is written, WORKFLOW_DONE.md included; the exit code
    // still follows the workflow alone.
    if (!ec) {
      Json result = Json::object();
      if (output) {
        result["ok"] = true;
        result["meta"] = meta_json(output->meta);
        result["result"] = output->result;
        result["phases"] = output->phases;
      } else {
        result["ok"] = false;
        result["error"] = output.error().message();
      }
      write_artifact(run_dir / "result.json", dump(result, 2) + "\n");
      // The agent records come with a successful output only, so a failed run has none to write.
      if (output)
        write_artifact(run_dir / "agents.json",
                       dump(agent_record_values(output->agents), 2) + "\n");
      const common::Result<meta::Meta> done = output ? common::Result<meta::Meta>(output->meta)
                                                     : common::fail(output.error().message());
      // Written last, so the other two files have already been attempted when it appears.
      write_artifact(root / "WORKFLOW_DONE.md", render_workflow_done(done, runner.rows, rel));
    }
  }
  // Comes after the artifacts, so a failed workflow leaves its report too.
  if (!output) {
    common::log::plain("workflow failed: {}", output.error().message());
    return 1;
  }
  const auto text = dump(output->result, 2) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace dorv::workflow::command
