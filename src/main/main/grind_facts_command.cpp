#include "main/main/grind_facts_command.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "guards/grind_directives/directives.hpp"
#include "guards/grind_facts/grind_facts.hpp"

namespace dorv::main {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: dorv grind-facts <path|clear|task|owner|directive|directives>\n"
    "  path   print this session's run-facts file (~/.dorv/tmp/grind/<session>.json)\n"
    "         and mark an existing one as current, so a long run never goes stale\n"
    "  clear  remove this session's run-facts file and its directives\n"
    "  directive -- <text>\n"
    "         record a rule the user added mid-run; each grind agent is shown it\n"
    "         at its next tool call (main session only)\n"
    "  directives\n"
    "         print, as JSON, this run's directives and the agents each reached\n"
    "  task --checkout <dir> [--] <file>...\n"
    "         record one worker task's files (the grind planner runs this)\n"
    "  owner <pr>\n"
    "         print, as JSON, every run whose facts record feature PR <pr> and how\n"
    "         long each has been silent (the /grind router's no-overlap check)\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

void out(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
}
void err(const std::string& line) {
  std::fprintf(stderr, "dorv grind-facts%s\n", line.c_str());
}

int no_session() {
  err(": CLAUDE_CODE_SESSION_ID is missing or invalid; run this from a Claude Code session's "
      "shell");
  return 2;
}

}  // namespace

int run_grind_facts_command(const std::vector<std::string>& args) {
  // A session id that is not UTF-8 counts as none.
  std::optional<std::string> session;
  if (auto s = common::env::get("CLAUDE_CODE_SESSION_ID"); s && common::utf8::valid(*s))
    session.emplace(std::move(*s));
  const bool valid = session && grind_facts::is_valid_session_id(*session);
  const auto dir = grind_directives::grind_dir();
  if (!dir) {
    err(": cannot resolve the home directory");
    return 1;
  }
  if (args.empty()) return usage();
  const std::string& word = args.front();
  const std::size_t n = args.size();
  if (word == "path" && n == 1) {
    if (!valid) return no_session();
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
      err(": create " + dir->string() + ": " + ec.message());
      return 1;
    }
    const auto facts = *grind_facts::facts_path(*dir, *session);
    for (const auto& f : {facts, grind_directives::directives_path(*dir, *session)})
      if (auto t = grind_facts::touch_file(f); !t) {
        err(": refresh " + f.string() + ": " + t.error().message());
        return 1;
      }
    out(facts.string());
    return 0;
  }
  if (word == "clear" && n == 1) {
    if (!valid) return no_session();
    if (auto r = grind_directives::remove_session_directives(*dir, *session); !r) {
      err(": remove directives: " + r.error().message());
      return 1;
    }
    const auto facts = *grind_facts::facts_path(*dir, *session);
    std::error_code ec;
    if (fs::remove(facts, ec)) {
      out("removed " + facts.string());
      return 0;
    }
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      out("no run facts at " + facts.string());
      return 0;
    }
    err(": remove " + facts.string() + ": " + ec.message());
    return 1;
  }
  if (word == "directive") {
    std::size_t first = n > 1 && args[1] == "--" ? 2 : 1;
    std::string text;
    for (std::size_t i = first; i < n; ++i) text += (i > first ? " " : "") + args[i];
    auto d =
        grind_directives::record_directive(*dir, session, text, std::chrono::system_clock::now());
    if (!d) {
      err(" directive: " + d.error().message());
      return d.error().kind == grind_directives::DirectiveError::Kind::Io ? 1 : 2;
    }
    out("directive " + std::to_string(d->seq) +
        " recorded; delivered at each agent's next tool call");
    return 0;
  }
  if (word == "directives" && n == 1) {
    if (!valid) {
      err(" directives: " +
          grind_directives::DirectiveError{grind_directives::DirectiveError::Kind::SessionMissing}
              .message());
      return 2;
    }
    out(grind_directives::directives_report(*dir, *session).dump());
    return 0;
  }
  if (word == "task") {
    if (!valid) return no_session();
    std::optional<std::string> checkout;
    std::vector<std::string> files;
    bool rest_are_files = false;
    auto refuse = [](const std::string& message) {
      std::fprintf(stderr, "dorv grind-facts task: %s\n%s\n", message.c_str(), kUsage);
      return 2;
    };
    for (std::size_t i = 1; i < n; ++i) {
      const auto& a = args[i];
      if (rest_are_files) {
        files.push_back(a);
      } else if (a == "--checkout") {
        if (i + 1 < n)
          checkout = args[++i];
        else
          checkout.reset();
      } else if (a.starts_with("--checkout=")) {
        checkout = a.substr(11);
      } else if (a == "--") {
        rest_are_files = true;
      } else if (a.starts_with("-")) {
        return refuse("unknown option " + a);
      } else {
        files.push_back(a);
      }
    }
    if (!checkout) return refuse("--checkout <dir> is required");
    if (!std::filesystem::path(*checkout).is_absolute())
      return refuse("--checkout must be an absolute path");
    if (files.empty()) return refuse("name the task's files");
    auto r = grind_facts::record_task(*grind_facts::facts_path(*dir, *session), *checkout, files);
    if (!r) {
      err(" task: " + r.error().message());
      return 1;
    }
    out("recorded task " + std::to_string(*r) + ": " + std::to_string(files.size()) +
        " file(s) in " + *checkout);
    return 0;
  }
  if (word == "owner" && n == 2) {
    std::string_view pr = args[1];
    auto owners = grind_facts::find_pr_owners(*dir, pr, std::chrono::system_clock::now());
    while (pr.starts_with('#')) pr.remove_prefix(1);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& o : owners) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      e["own"] = session.has_value() && *session == o.session;
      e["session"] = o.session;
      e["idle_secs"] = o.idle_secs;
      list.push_back(std::move(e));
    }
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["pr"] = std::string(pr);
    report["owners"] = std::move(list);
    out(report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return 0;
  }
  return usage();
}

}  // namespace dorv::main
