#include "entry/main/checkout.hpp"

#include <fmt/core.h>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/error.hpp"
#include "entry/main/run_capture.hpp"

namespace dorv::main {
namespace fs = std::filesystem;
namespace {

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

std::string_view verdict_name(StartingPointVerdict v) {
  switch (v) {
    case StartingPointVerdict::Default:
      return "default";
    case StartingPointVerdict::InProgress:
      return "in_progress";
    case StartingPointVerdict::StaleMerged:
      return "stale_merged";
    case StartingPointVerdict::StaleEmpty:
      return "stale_empty";
    case StartingPointVerdict::Dirty:
      return "dirty";
    case StartingPointVerdict::Unrelated:
      return "unrelated";
    case StartingPointVerdict::Blocked:
      return "blocked";
    case StartingPointVerdict::Unknown:
      return "unknown";
  }
  return "unknown";
}

common::Result<std::string> run_git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command_capturing_output(argv, dir);
  if (!r) return std::unexpected(r.error());
  if (r->code != 0)
    return common::fail(
        fmt::format("`git {}` exited {}: {}", join(args), r->code, common::ascii::trim(r->output)));
  return std::string(common::ascii::trim_end(r->output));
}

std::optional<PullRequestInfo> pick_pull_request(std::string_view out,
                                                 std::optional<std::string>& error) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    error = fmt::format("unparseable gh output: {}", e.what());
    return std::nullopt;
  }
  if (!value.is_array()) return std::nullopt;
  std::optional<PullRequestInfo> best;
  for (const auto& e : value) {
    if (!e.is_object()) continue;
    auto n = e.find("number");
    auto s = e.find("state");
    if (n == e.end() || !n->is_number_integer() || s == e.end() || !s->is_string()) continue;
    if (n->is_number_unsigned() == false && n->get<std::int64_t>() < 0) continue;
    PullRequestInfo pr;
    pr.number = n->get<std::uint64_t>();
    pr.state = s->get<std::string>();
    auto u = e.find("url");
    if (u != e.end() && u->is_string()) pr.url = u->get<std::string>();
    if (!best || pr.number >= best->number) best = std::move(pr);
  }
  return best;
}

common::Result<CheckoutInspection> inspect_checkout(const fs::path& dir) {
  CheckoutInspection out;
  if (!run_git(dir, {"rev-parse", "--is-inside-work-tree"}))
    return common::fail("this directory is not a git checkout");
  auto head = run_git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return std::unexpected(head.error());
  if (*head != "HEAD") out.branch = *head;

  auto sym = run_git(dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  if (sym && sym->starts_with("origin/")) {
    out.base = sym->substr(7);
  } else {
    out.base = "main";
    for (const char* candidate : {"main", "master"}) {
      if (run_git(dir, {"rev-parse", "--verify", "--quiet",
                        std::string("refs/remotes/origin/") + candidate})) {
        out.base = candidate;
        break;
      }
    }
  }

  auto status = run_git(dir, {"status", "--porcelain"});
  if (!status) return std::unexpected(status.error());
  std::string_view rest(*status);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (common::ascii::trim(line).empty()) continue;
    out.dirty.emplace_back(line);
  }

  static constexpr std::pair<const char*, const char*> kOperations[] = {
      {"rebase-merge", "rebase"}, {"rebase-apply", "rebase"}, {"MERGE_HEAD", "merge"}};
  for (auto [marker, op] : kOperations) {
    auto p = run_git(dir, {"rev-parse", "--git-path", marker});
    if (!p) continue;
    std::error_code ec;
    if (fs::exists(dir / *p, ec)) {
      out.operation = op;
      break;
    }
  }

  auto ahead = run_git(dir, {"rev-list", "--count", "origin/" + out.base + "..HEAD"});
  if (ahead) {
    if (auto n = common::parse_decimal<std::uint32_t>(common::ascii::trim(*ahead))) out.ahead = *n;
  }

  if (out.branch && *out.branch != out.base) {
    auto r = run_command_capturing_output({"gh", "pr", "list", "--head", *out.branch, "--state",
                                           "all", "--json", "number,state,url", "--limit", "5"},
                                          std::nullopt);
    if (!r) {
      out.pr_error = r.error().message();
    } else if (r->code != 0) {
      out.pr_error =
          fmt::format("`gh pr list` exited {}: {}", r->code, common::ascii::trim(r->output));
    } else {
      out.pr = pick_pull_request(r->output, out.pr_error);
    }
  }
  return out;
}

bool branch_mentions_issue(std::string_view branch, std::uint64_t issue) {
  std::size_t i = 0;
  while (i < branch.size()) {
    if (branch[i] < '0' || branch[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < branch.size() && branch[j] >= '0' && branch[j] <= '9') ++j;
    std::uint64_t n = 0;
    auto [p, e] = std::from_chars(branch.data() + i, branch.data() + j, n);
    if (e == std::errc() && n == issue) return true;
    i = j;
  }
  return false;
}

StartingPointVerdict starting_point_verdict(const CheckoutInspection& c, bool is_issue,
                                            std::uint64_t issue) {
  using V = StartingPointVerdict;
  if (!c.branch || c.operation) return V::Blocked;
  if (!c.dirty.empty()) return V::Dirty;
  if (*c.branch == c.base) return V::Default;
  if (!c.pr) {
    if (is_issue && branch_mentions_issue(*c.branch, issue)) return V::InProgress;
    if (c.ahead > 0) return c.pr_error ? V::Unknown : V::Unrelated;
    return V::StaleEmpty;
  }
  const std::string state = common::ascii::upper(c.pr->state);
  return state == "OPEN" ? V::InProgress : V::StaleMerged;
}

}  // namespace dorv::main
