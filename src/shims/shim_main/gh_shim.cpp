/*
 * Runs one gh call for the shim, redirecting the forms that poll or that a broker can answer. The
 * two watch commands are tried first and are handed to a bundled script, refused, or left alone;
 * then a plain `gh api` GET may be answered through the read broker; anything else runs in the
 * configured backend or the real gh. An empty result from a step means that it does not apply and
 * the next one is tried. With a broker configured, a command that may change GitHub data is
 * followed by an invalidation.
 */
#include "shims/shim_main/gh_shim.hpp"

#include <algorithm>
#include <cstdio>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "daemon/gh_broker/classify.hpp"
#include "daemon/gh_broker/scopes.hpp"
#include "shims/shim_main/runner.hpp"

namespace dorv::shim_main::gh_shim {

namespace {

bool starts(const std::string& a, std::string_view p) {
  return a.starts_with(p);
}

bool valid_host(std::string_view h) {
  return gh_broker::classify::is_valid_hostname(h);
}

}  // namespace

// The options listed here take their value with them, so `-R o/r pr checks 12 --watch` gives pr,
// checks, 12. Joined forms such as `--repo=o/r` start with a dash and drop out as one word; a
// listed option in last place just ends the loop.
std::vector<std::string> gh_positional_words(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "-R" || a == "-i" || a == "--repo" || a == "--interval" || a == "--hostname") {
      ++i;
      continue;
    }
    if (starts(a, "-")) continue;
    out.push_back(a);
  }
  return out;
}

bool is_pr_checks_watch(const std::vector<std::string>& args) {
  const bool watch = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--watch" || a.starts_with("--watch=");
  });
  auto w = gh_positional_words(args);
  return watch && w.size() >= 2 && w[0] == "pr" && w[1] == "checks";
}

// Accepts only options that leave the request a plain GET. An unknown option, a second positional
// word or a missing value gives nothing, and the call runs as usual. The endpoint's index is kept
// because run_gh_shim later swaps that one word.
std::optional<BrokeredRead> classify_brokered_read(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!common::utf8::valid(a)) return std::nullopt;
  if (args.size() < 2 || args[0] != "api") return std::nullopt;
  BrokeredRead out;
  bool have = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    // Output filters are checked for a value but not stored: the real gh still gets them in its
    // arguments when the response is replayed.
    if (a == "-q" || a == "-t" || a == "--jq" || a == "--template") {
      if (++i >= args.size()) return std::nullopt;
    } else if ((a.size() >= 3 && (starts(a, "-q") || starts(a, "-t"))) || starts(a, "--jq=") ||
               starts(a, "--template=")) {
    } else if (a == "-X" || a == "--method") {
      if (++i >= args.size() || args[i] != "GET") return std::nullopt;
    } else if (a == "-XGET" || a == "--method=GET" || a == "--silent") {
    } else if (a == "--hostname") {
      if (++i >= args.size() || !valid_host(args[i])) return std::nullopt;
      out.hostname = args[i];
    } else if (starts(a, "--hostname=")) {
      auto h = a.substr(11);
      if (!valid_host(h)) return std::nullopt;
      out.hostname = h;
    } else if (starts(a, "-")) {
      return std::nullopt;
    } else {
      if (have) return std::nullopt;
      have = true;
      out.endpoint = a;
      out.index = i;
    }
  }
  if (!have || !gh_broker::classify::is_plain_rest_path(out.endpoint)) return std::nullopt;
  return out;
}

// Unknown commands count as changes; run_gh_shim uses the answer only to decide on an
// invalidation. `pr view 5` is false, `pr merge 5` is true, and a bare `pr` is true because no
// second word names a view.
bool may_mutate_github(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (const auto& a : args)
    if (a.empty() || !starts(a, "-")) words.push_back(a);
  if (words.empty()) return false;
  if (words[0] == "api") {
    // For `api`, a body field, an input, a method other than GET or the word graphql counts as a
    // change, wherever it stands on the line.
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      if (a == "-f" || a == "-F" || ((starts(a, "-f") || starts(a, "-F")) && a.size() > 2))
        return true;
      if (a == "--field" || a == "--raw-field" || a == "--input" || starts(a, "--field=") ||
          starts(a, "--raw-field=") || starts(a, "--input="))
        return true;
      if ((a == "-X" || a == "--method") && i + 1 < args.size() && args[i + 1] != "GET")
        return true;
      if (starts(a, "-X") && a != "-X" && a != "-XGET") return true;
      if (starts(a, "--method=") && a != "--method=GET") return true;
      if (a == "graphql") return true;
    }
    return false;
  }
  static constexpr std::string_view kReadOnly[] = {"help",    "alias",     "search",
                                                   "status",  "browse",    "config",
                                                   "version", "extension", "completion"};
  if (std::find(std::begin(kReadOnly), std::end(kReadOnly), words[0]) != std::end(kReadOnly))
    return false;
  static constexpr std::string_view kViews[] = {"view",   "list",   "diff",    "watch",
                                                "checks", "status", "download"};
  return !(words.size() >= 2 &&
           std::find(std::begin(kViews), std::end(kViews), words[1]) != std::end(kViews));
}

namespace {

constexpr const char* kShim = "gh";

// A value after an option: present, not empty, not another option.
bool usable_value(const std::vector<std::string>& args, std::size_t i) {
  return i < args.size() && !args[i].empty() && !starts(args[i], "-");
}

// Takes over `pr checks --watch` when a dorv executable is known and fail-fast is on, and
// otherwise leaves the call to the later steps. Once the call is recognised, an argument that it
// cannot map is refused with 2 and not passed to gh.
std::optional<int> pr_checks_watch(const GhShimConfig& c, const std::vector<std::string>& args,
                                   shim_telemetry::ShimCallLog& log) {
  if (!c.dorv_exe || !c.fail_fast) return std::nullopt;
  std::vector<std::string> text;
  bool lossy = false;
  for (const auto& a : args) {
    lossy = lossy || !common::utf8::valid(a);
    // Recognition works on a lossy copy, so a stray byte in one argument does not hide a watch
    // call; such a call is then refused below.
    text.push_back(common::utf8::lossy(a));
  }
  if (!is_pr_checks_watch(text)) return std::nullopt;
  if (lossy) {
    std::fprintf(stderr, "dorv gh shim: non-UTF8 PR-watch arguments are ambiguous\n");
    return 2;
  }
  auto reject = [](const std::string& what) {
    std::fprintf(stderr, "dorv gh shim: unsupported or ambiguous pr checks --watch argument: %s\n",
                 what.c_str());
    return 2;
  };
  std::vector<std::string> cmd;
  bool watch = false;
  std::optional<std::string> selector, repo, interval;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "pr" && cmd.empty()) {
      cmd.push_back(a);
    } else if (a == "checks" && cmd.size() == 1) {
      cmd.push_back(a);
    } else if (a == "--watch") {
      watch = true;
    } else if (a == "--required" || a == "--fail-fast") {
    } else if (a == "-R" || a == "--repo" || a == "-i" || a == "--interval") {
      if (!usable_value(args, i + 1)) return reject(a);
      (a == "-R" || a == "--repo" ? repo : interval) = args[++i];
    } else if (starts(a, "-R") && a.size() > 2) {
      repo = a.substr(2);
    } else if (starts(a, "--repo=") && a.size() >= 8) {
      // The prefix is 7 characters, so a value needs at least 8; a bare `--repo=` falls through to
      // the reject for unknown options.
      repo = a.substr(7);
    } else if (starts(a, "-i") && a.size() > 2) {
      interval = a.substr(2);
    } else if (starts(a, "--interval=") && a.size() >= 12) {
      interval = a.substr(11);
    } else if (starts(a, "-")) {
      return reject(a);
    } else if (!selector) {
      selector = a;
    } else {
      return reject(a);
    }
  }
  if (cmd.size() != 2 || !watch) return reject("ambiguous gh command");
  // The call is rebuilt from the parsed parts: `pr checks 12 --watch -R o/r` becomes `tool run
  // github/pr_merge_watch.py 12 --repo o/r`.
  std::vector<std::string> run = {"tool", "run", "github/pr_merge_watch.py"};
  if (selector && !selector->empty()) run.push_back(*selector);
  if (repo) run.insert(run.end(), {"--repo", *repo});
  if (interval) run.insert(run.end(), {"--interval", *interval});
  return runner::run_shim_child(kShim, *c.dorv_exe, run, {}, &log);
}

// Once the positional words start with `run watch`, the call never reaches the real gh: it runs
// the bundled watcher or is refused with 2. Unlike the pull-request case, a missing dorv
// executable is a refusal, and the fail-fast switch plays no part.
std::optional<int> run_watch(const GhShimConfig& c, const std::vector<std::string>& args,
                             shim_telemetry::ShimCallLog& log) {
  std::vector<std::string> text;
  bool lossy = false;
  for (const auto& a : args) {
    lossy = lossy || !common::utf8::valid(a);
    text.push_back(common::utf8::lossy(a));
  }
  auto w = gh_positional_words(text);
  if (w.size() < 2 || w[0] != "run" || w[1] != "watch") return std::nullopt;
  std::optional<std::string> reason, repo, interval, run_id;
  if (lossy) reason = "non-UTF8 arguments";
  // Tracks the command words seen: 0 before `run`, 1 after it, 2 after `watch`. A repeated `run`
  // then ends in the last branch as unexpected.
  int state = 0;
  for (std::size_t i = 0; !reason && i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "run" && state == 0) {
      state = 1;
    } else if (a == "watch" && state == 1) {
      state = 2;
    } else if (a == "-R" || a == "--repo" || a == "-i" || a == "--interval") {
      if (!usable_value(args, i + 1)) {
        reason = a + " needs a value";
        break;
      }
      (a == "-R" || a == "--repo" ? repo : interval) = args[++i];
    } else if (starts(a, "-R") && !starts(a, "--")) {
      repo = a.substr(2);
    } else if (starts(a, "--repo=")) {
      repo = a.substr(7);
    } else if (starts(a, "-i") && !starts(a, "--")) {
      interval = a.substr(2);
    } else if (starts(a, "--interval=")) {
      interval = a.substr(11);
    } else if (a == "--exit-status" || a == "--compact") {
    } else if (starts(a, "-")) {
      reason = "unsupported flag " + a;
    } else if (!a.empty() && !run_id &&
               std::all_of(a.begin(), a.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      // Only one all-digit word is taken; a second number is reported as unexpected.
      run_id = a;
    } else {
      reason = "unexpected argument " + a;
    }
  }
  if (!reason && !run_id) reason = "no run id; gh would prompt for one";
  if (!reason && !c.dorv_exe)
    reason = "this session names no dorv executable to run the bundled watcher";
  if (reason) {
    std::fprintf(stderr,
                 "dorv gh shim: refused `gh run watch` (%s). It re-polls the GitHub REST API "
                 "every few seconds for the whole run and drains the shared 5,000/h limit. Start "
                 "a budget-safe waiter in the background instead: `dorv tool run "
                 "github/run_watch.py -- <run-id> [--repo OWNER/REPO]` for a run, or `dorv tool "
                 "run github/pr_merge_watch.py <PR>` for a PR.\n",
                 reason->c_str());
    return 2;
  }
  // With no reason set, both the run id and the executable are present, so they can be
  // dereferenced here.
  std::vector<std::string> run = {"tool", "run", "github/run_watch.py", *run_id};
  if (repo) run.insert(run.end(), {"--repo", *repo});
  if (interval) run.insert(run.end(), {"--interval", *interval});
  return runner::run_shim_child(kShim, *c.dorv_exe, run, {}, &log);
}

}  // namespace

int run_gh_shim(const GhShimConfig& c, const std::vector<std::string>& args,
                shim_telemetry::ShimCallLog& log) {
  if (auto code = pr_checks_watch(c, args, log)) return *code;
  if (auto code = run_watch(c, args, log)) return *code;
  const bool mutates = may_mutate_github(args);
  // Each step may come back empty, and the call then goes on to the ordinary run below, so a
  // broker that gives no answer does not fail the command.
  if (c.broker) {
    if (auto read = classify_brokered_read(args)) {
      if (auto resp = gh_broker::client::read(c.broker->client, read->endpoint, read->hostname)) {
        if (auto url = gh_broker::client::start_replay_server(*resp)) {
          auto replaced = args;
          replaced[read->index] = *url;
          return runner::run_shim_child(kShim, c.real_gh, replaced, {}, &log);
        }
      }
    }
  }
  int code = 0;
  if (c.backend) {
    // The backend gets the whole command with `gh` as its first word, and the real gh's path
    // through the environment.
    std::vector<std::string> with = {"gh"};
    with.insert(with.end(), args.begin(), args.end());
    code = runner::run_shim_child(kShim, *c.backend, with, {{"QVD_REAL_GH", c.real_gh.string()}},
                                  &log);
  } else {
    code = runner::run_shim_child(kShim, c.real_gh, args, {}, &log);
  }
  // Done after the child ends and whatever its exit code, since a command that failed may still
  // have changed something. Replayed reads have returned before this point.
  if (c.broker && mutates)
    gh_broker::client::invalidate(c.broker->client, gh_broker::scopes::command_invalidation_scopes(
                                                        args, c.broker->default_repo));
  return code;
}

}  // namespace dorv::shim_main::gh_shim
