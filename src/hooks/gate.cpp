/*
 * Runs a repository's lint and test tools one after another and reports the outcome as JSON.
 * gate_elements chooses the tools from the project files it finds and puts lint first; run filters
 * them by lane, starts each remaining one and copies its output into a log of its own below the
 * home directory. When a tool fails, first_error picks a telling line from its output for the
 * report. A failing tool is an ordinary result with status "fail", whereas an error return means
 * that the setup, a log or the handling of a child process broke down.
 */
#include "hooks/gate.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "core/main/home.hpp"
#include "core/selector/selector.hpp"
#include "core/which/which.hpp"
#include "ravelproc/native_process.hpp"

namespace dorv::gate {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

std::string lane_text(cli::GateLane l) {
  switch (l) {
    case cli::GateLane::Lint:
      return "lint";
    case cli::GateLane::Test:
      return "test";
    case cli::GateLane::Both:
      break;
  }
  return "both";
}

std::int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

// Project kinds add up: a repository with both Cargo.toml and pyproject.toml gets the tools of
// both. With none of the project files the list is empty.
std::vector<GateElement> gate_elements(const fs::path& repo) {
  std::vector<GateElement> out;
  std::error_code ec;
  const std::string path_list = common::env::get("PATH").value_or("");
  if (fs::is_regular_file(repo / "Cargo.toml", ec)) {
    out.push_back({"fmt", "lint", {"wendl", "cargo", "fmt", "--all", "--", "--check"}});
    out.push_back(
        {"clippy",
         "lint",
         {"wendl", "cargo", "clippy", "--workspace", "--all-targets", "--", "-D", "warnings"}});
    // `cargo nextest` is a separate program that cargo finds by the name cargo-nextest, so its
    // presence on PATH decides between it and the built-in `cargo test`.
    if (which::find_on_path_in("cargo-nextest", path_list))
      out.push_back({"nextest", "test", {"wendl", "cargo", "nextest", "run", "--workspace"}});
    else
      out.push_back({"cargo-test", "test", {"wendl", "cargo", "test", "--workspace", "--quiet"}});
  }
  if (fs::is_regular_file(repo / "pyproject.toml", ec)) {
    out.push_back({"ruff", "lint", {"ruff", "check", "."}});
    out.push_back({"pytest", "test", {"pytest", "-q"}});
  }
  if (auto text = common::read_file(repo / "package.json", 4 * common::kMiB)) {
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // object, so a broken package.json adds no tools instead of ending the run.
    Json pkg = Json::parse(*text, nullptr, false);
    if (pkg.is_object()) {
      auto listed = [&](std::string_view name) {
        for (const char* key : {"dependencies", "devDependencies"}) {
          auto it = pkg.find(key);
          if (it != pkg.end() && it->is_object() && it->contains(name)) return true;
        }
        return false;
      };
      const std::string bin = (repo / "node_modules" / ".bin").string();
      for (auto [id, kind, arg] :
           {std::tuple{"eslint", "lint", "."}, std::tuple{"vitest", "test", "run"},
            std::tuple{"jest", "test", "--runInBand"}}) {
        if (!listed(id)) continue;
        // Only the project's node_modules/.bin is searched. If the tool is not there, its bare
        // name is used and finding it is left to the process start.
        auto found = which::find_on_path_in(id, bin);
        out.push_back({id, kind, {found ? found->string() : std::string(id), arg}});
      }
    }
  }
  // Lint must precede tests for fast fail to save the slower work, and a stable partition keeps
  // the order within both kinds. Fmt, clippy, nextest, ruff, pytest becomes fmt, clippy, ruff,
  // nextest, pytest.
  std::stable_partition(out.begin(), out.end(),
                        [](const GateElement& e) { return e.kind == "lint"; });
  return out;
}

// Patterns are tried in order of preference over all lines, so a later `error[E0308]` line is
// chosen over an earlier plain `error:` line. The result is cut to 240 characters, and is nullopt
// when no line matches.
std::optional<std::string> first_error(std::string_view output) {
  // The `^` anchors work on lines that are already trimmed, so an indented `--> src/main.rs:4:9`
  // still matches. The last pattern accepts Python locations without a column, such as
  // `test_a.py:12: AssertionError`.
  static const RE2 patterns[] = {
      RE2(R"(^error\[E\d+\])"),
      RE2(R"(^error:)"),
      RE2(R"(^-->\s+.+:\d+:\d+)"),
      RE2(R"(^(?:[A-Za-z]:)?[^\s:]+\.[A-Za-z0-9]+:\d+:\d+(?:\s|:|$))"),
      RE2(R"(^(?:[A-Za-z]:)?[^\s:]+\.py:\d+:\s+.+)"),
  };
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // The bound is inclusive so that empty output or a final newline gives one last empty line,
  // after which the missing newline ends the loop.
  while (at <= output.size()) {
    auto nl = output.find('\n', at);
    std::string_view l =
        output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(common::utf8::trim_white_space(l));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  for (const auto& re : patterns)
    for (auto l : lines)
      if (RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), re))
        return std::string(common::utf8::first_chars(l, 240));
  return std::nullopt;
}

common::Result<Json> run(const cli::GateArgs& args) {
  std::error_code ec;
  const fs::path repo = fs::canonical(args.repo, ec);
  if (ec) return common::fail(ec.message());
  auto home = main::home_dir();
  if (!home) return common::fail(std::string("home directory unavailable"));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return common::fail(std::string("the clock is before the Unix epoch"));
  // Nanoseconds plus the process id keep the log directories of gates running at the same time
  // apart.
  const std::string run_id =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
      std::to_string(::getpid());
  const fs::path run_dir = *home / ".dorv" / "gate" / run_id;
  const auto elements = gate_elements(repo);
  fs::create_directories(run_dir, ec);
  if (ec) return common::fail(ec.message());
  const auto start = Clock::now();
  // Fast fail applies only when both lanes run; with a single lane, each of its tools runs even
  // after a failure.
  const bool fast_fail = args.lane == cli::GateLane::Both && !args.no_fast_fail;

  Json entries = Json::array(), passed = Json::array(), skipped = Json::array();
  bool failed = false;
  for (const auto& el : elements) {
    // The lane filter comes before the fast-fail check, so tools outside the lane do not show up
    // as skipped.
    if (args.lane == cli::GateLane::Lint && el.kind != "lint") continue;
    if (args.lane == cli::GateLane::Test && el.kind != "test") continue;
    // Any earlier failure counts, not just the lint lane as a whole: if fmt fails, clippy is
    // skipped along with the tests.
    if (fast_fail && failed) {
      Json s = Json::object();
      s["id"] = el.id;
      s["reason"] = "fast_fail: previous element failed";
      skipped.push_back(std::move(s));
      continue;
    }
    const auto el_start = Clock::now();
    const fs::path log = run_dir / (el.id + ".log");
    // O_CLOEXEC keeps the log descriptor out of the child, whose output reaches the log only
    // through this process.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return common::fail(std::string(std::strerror(errno)));
    std::string output;
    bool ok = false;
    ravelproc::ProcessConfig cfg;
    cfg.command = ravelproc::ProcessCommand::args(el.argv);
    cfg.cwd = repo.string();
    cfg.capture = true;
    // With null input, a tool that asks a question reads end of file instead of waiting for an
    // answer.
    cfg.stdin_mode = ravelproc::StdinMode::Null;
    ravelproc::NativeProcess child(std::move(cfg));
    // A tool that cannot be started, for instance because it is not installed, counts as failed
    // with the message in its log, and the run goes on.
    if (auto s = child.start(); !s) {
      output = s.error().message();
      if (!selector::write_all(fd, output + "\n")) {
        ::close(fd);
        return common::fail(std::string(std::strerror(errno)));
      }
    } else {
      // The loop ends when the output closes, not when the child exits, so lines still buffered at
      // exit are kept. When a read yields neither a line nor the close, poll is called, and an
      // error from it ends the whole run.
      for (;;) {
        auto r = child.read_combined(std::chrono::milliseconds(100));
        if (r.kind == ravelproc::ReadOutcome::Kind::Line) {
          // The capture hands lines over without their end; the log keeps one per line.
          r.line += '\n';
          if (!selector::write_all(fd, r.line)) {
            ::close(fd);
            return common::fail(std::string(std::strerror(errno)));
          }
          // The log gets the raw bytes, while this copy is made valid UTF-8, since part of it may
          // enter the report and the JSON library refuses to serialize invalid text by default.
          output += common::utf8::lossy(r.line);
          continue;
        }
        if (r.kind == ravelproc::ReadOutcome::Kind::Closed) break;
        if (auto p = child.poll(); !p) {
          ::close(fd);
          return common::fail(p.error().message());
        }
      }
      auto code = child.wait();
      if (!code) {
        ::close(fd);
        return common::fail(code.error().message());
      }
      ok = *code == 0;
    }
    ::close(fd);
    Json entry = Json::object();
    entry["id"] = el.id;
    entry["kind"] = el.kind;
    entry["status"] = ok ? "pass" : "fail";
    entry["ms"] = ms_since(el_start);
    entry["log_path"] = log.string();
    // The key is left out when no line matches, so a reader of the report must fall back on
    // log_path.
    if (!ok)
      if (auto e = first_error(output)) entry["first_error"] = *e;
    entries.push_back(std::move(entry));
    if (ok)
      passed.push_back(el.id);
    else
      failed = true;
  }
  Json report = Json::object();
  report["lane"] = lane_text(args.lane);
  report["fast_fail"] = fast_fail;
  report["run_id"] = run_id;
  // A run in which no tool was selected also reports "pass", because `failed` starts out false.
  report["status"] = failed ? "fail" : "pass";
  report["duration_ms"] = ms_since(start);
  // Details appear only when something failed, and then include the tools that passed. A passing
  // run leaves this empty and names its tools in passed_elements.
  report["elements"] = failed ? std::move(entries) : Json::array();
  report["passed_elements"] = std::move(passed);
  report["skipped"] = std::move(skipped);
  return report;
}

}  // namespace dorv::gate
