/*
 * Decides whether work on a GitHub issue may start and words the answer for a prompt.
 * issue_verdict parses the URL, asks gh for the issue and then for the current login, and hands
 * both to verdict_from_issue, which runs no commands. The first matching rule wins: state, then
 * labels, then assignees. A stop verdict is a successful result; errors are kept for a bad target,
 * a failed issue query or unreadable data.
 */
#include "tools/issue_preflight/issue_preflight.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "entry/gh_capture/run_gh.hpp"
#include "entry/main/issue_links.hpp"

namespace dorv::issue_preflight {

namespace {

// A non-zero exit becomes an error that carries `what` and the code, but not the captured output.
common::Result<std::string> gh(std::string_view what, const std::vector<std::string>& args) {
  auto r = gh_capture::run_gh_captured(args);
  if (!r) return std::unexpected(r.error());
  if (r->code != 0) return common::fail(fmt::format("gh {} failed (exit {})", what, r->code));
  return r->output;
}

}  // namespace

common::Result<std::string> verdict_from_issue(std::string_view issue_json,
                                               const std::string* login) {
  // With exceptions off, bad JSON gives a discarded value, which the next test turns into an
  // error.
  auto doc = nlohmann::json::parse(issue_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("state") || !doc["state"].is_string())
    return common::fail("invalid GitHub data: the issue has no state");
  std::string state = doc["state"].get<std::string>();
  for (char& c : state) c = common::ascii::to_upper(c);
  // Any state other than OPEN, in any letter case, gets the verdict `closed`, with the state's own
  // word in the sentence.
  if (state != "OPEN")
    return fmt::format(
        "Issue verdict: `closed`. The issue is {}. Stop: tell the user and do not start work.",
        common::ascii::lower(state));
  if (doc.contains("labels") && doc["labels"].is_array())
    for (const auto& l : doc["labels"])
      if (l.is_object() && l.contains("name") && l["name"].is_string()) {
        // Compared in lower case, so "Blocked" matches; the verdict shows the lower-case name and
        // the sentence the label as spelled. The first match in the array decides.
        const std::string name = common::ascii::lower(l["name"].get<std::string>());
        if (name == "blocked" || name == "needs-ready")
          return fmt::format(
              "Issue verdict: `{}`. The issue is labelled `{}`. Stop: tell the user and do not "
              "start work.",
              name, l["name"].get<std::string>());
      }
  std::vector<std::string> others;
  if (doc.contains("assignees") && doc["assignees"].is_array())
    for (const auto& a : doc["assignees"])
      if (a.is_object() && a.contains("login") && a["login"].is_string()) {
        const std::string who = a["login"].get<std::string>();
        // Without a login, each assignee counts as someone else, since the user cannot be ruled
        // out. With login "ann" and assignees ann and bob, only bob remains.
        if (!login || who != *login) others.push_back(who);
      }
  if (!others.empty()) {
    std::string names;
    for (const auto& o : others) names += (names.empty() ? "" : ", ") + o;
    if (!login)
      return fmt::format(
          "Issue verdict: `unknown`. The issue is assigned to {} and your GitHub login could not "
          "be read. Stop and check manually before work.",
          names);
    return fmt::format(
        "Issue verdict: `claimed`. The issue is assigned to {}. Stop: tell the user and do not "
        "start work.",
        names);
  }
  // Also reached when the user is the sole assignee, or when nobody is assigned and the login is
  // unknown.
  return std::string("Issue verdict: `ready`. The issue is open and not claimed by anyone else.");
}

common::Result<std::string> issue_verdict(std::string_view target) {
  auto ref = main::parse_github_issue_url(target);
  if (!ref) return common::fail("target is not a GitHub issue URL");
  auto issue = gh("issue view", {"issue", "view", std::to_string(ref->number), "--repo",
                                 ref->owner + "/" + ref->repo, "--json", "state,assignees,labels"});
  if (!issue) return std::unexpected(issue.error());
  std::optional<std::string> login;
  // A failed or empty login query does not end the check; it passes on as null and matters only if
  // the issue has assignees.
  if (auto who = gh("api user", {"api", "user", "--jq", ".login"})) {
    std::string t(common::ascii::trim(*who));
    if (!t.empty()) login = std::move(t);
  }
  return verdict_from_issue(*issue, login ? &*login : nullptr);
}

}  // namespace dorv::issue_preflight
