#include "daemon/gh_broker/scopes.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "daemon/gh_broker/classify.hpp"

namespace dorv::gh_broker::scopes {

namespace {

std::vector<std::string_view> split(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find_first_of(seps, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool repo_part(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return common::ascii::is_alnum(c) || c == '.' || c == '-' || c == '_';
  });
}

// The path parts of an endpoint: leading slashes dropped, cut at the first "?" or "#".
std::vector<std::string_view> endpoint_parts(std::string_view endpoint) {
  while (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  endpoint = endpoint.substr(0, endpoint.find_first_of("?#"));
  return split(endpoint, "/");
}

std::string lower_key(std::string_view owner, std::string_view repo) {
  return common::ascii::lower(owner) + "/" + common::ascii::lower(repo);
}

}  // namespace

std::optional<std::string> repo_key(std::string_view value) {
  auto parts = split(value, "/");
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  auto owner = parts[parts.size() - 2], repo = parts.back();
  if (!repo_part(owner) || !repo_part(repo)) return std::nullopt;
  return lower_key(owner, repo);
}

std::optional<std::pair<std::string, std::optional<std::string>>> parse_issue_selector(
    std::string_view s) {
  if (digits(s)) return std::pair{std::string(s), std::optional<std::string>()};
  std::string_view rest;
  if (s.starts_with("https://"))
    rest = s.substr(8);
  else if (s.starts_with("http://"))
    rest = s.substr(7);
  else
    return std::nullopt;
  auto p = split(rest, "/?#");
  if (p.size() < 5) return std::nullopt;
  if (p[3] != "issues" && p[3] != "pull" && p[3] != "pulls") return std::nullopt;
  if (!digits(p[4])) return std::nullopt;
  auto key = repo_key(std::string(p[1]) + "/" + std::string(p[2]));
  if (!key) return std::nullopt;
  return std::pair{std::string(p[4]), key};
}

void push_scope(Tags& out, std::string_view key, std::string_view subject) {
  out.push_back(std::string(key) + "#" + std::string(subject));
  if (key != kWildcardRepo) out.push_back("*#" + std::string(subject));
}

void push_run_scopes(Tags& out, std::string_view key, std::string_view run_id) {
  out.push_back("run:" + std::string(run_id));
  push_scope(out, key, "runs");
  push_scope(out, key, "checks");
}

Tags endpoint_invalidation_scope(std::string_view endpoint) {
  auto p = endpoint_parts(endpoint);
  if (p.size() < 3 || p[0] != "repos") return {"other"};
  const std::string k = lower_key(p[1], p[2]);
  Tags out;
  const std::size_t n = p.size();
  auto part = [&](std::size_t i) { return i <= n ? p[i - 1] : std::string_view(); };
  if (n >= 5 && (part(4) == "pulls" || part(4) == "issues") && digits(part(5))) {
    push_scope(out, k, "num:" + std::string(part(5)));
  } else if (n == 5 && part(4) == "actions" && (part(5) == "runs" || part(5) == "jobs")) {
    push_scope(out, k, "runs");
  } else if (n >= 6 && part(4) == "actions" && part(5) == "jobs") {
    push_scope(out, k, "runs");
  } else if (n >= 6 && part(4) == "actions" && part(5) == "runs" && digits(part(6))) {
    out.push_back("run:" + std::string(part(6)));
  } else if (n == 6 && part(4) == "commits" &&
             (part(6) == "status" || part(6) == "statuses" || part(6) == "check-runs" ||
              part(6) == "check-suites")) {
    push_scope(out, k, "checks");
  } else if (n >= 4 && (part(4) == "check-runs" || part(4) == "check-suites")) {
    push_scope(out, k, "checks");
  } else {
    out.push_back("other");
  }
  return out;
}

namespace {

std::optional<Tags> api_scopes(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  static constexpr std::string_view kValued[] = {
      "-X",         "-f",         "-F",        "-H",          "-q",       "-t",
      "-p",         "--field",    "--input",   "--raw-field", "--method", "--header",
      "--template", "--hostname", "--preview", "--jq",        "--cache"};
  std::optional<std::string> endpoint;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued)) {
      ++i;
      continue;
    }
    if (a.starts_with('-')) continue;
    if (endpoint) return std::nullopt;
    endpoint = a;
  }
  if (!endpoint || !classify::is_plain_rest_path(*endpoint)) return std::nullopt;
  auto p = endpoint_parts(*endpoint);
  const std::size_t n = p.size();
  Tags out;
  if (n >= 6 && p[0] == "repos" && p[3] == "actions" && p[4] == "runs" && digits(p[5])) {
    auto k = repo_key(std::string(p[1]) + "/" + std::string(p[2]));
    if (!k) return std::nullopt;
    push_run_scopes(out, *k, p[5]);
  } else if (n >= 5 && p[0] == "repos" && p[3] == "actions" && p[4] == "jobs") {
    return std::nullopt;
  } else if (n >= 4 && p[0] == "repos" && (p[3] == "check-runs" || p[3] == "check-suites")) {
    return std::nullopt;
  } else if (n == 6 && p[0] == "repos" && p[3] == "pulls" && digits(p[4]) && p[5] == "merge") {
    auto k = repo_key(std::string(p[1]) + "/" + std::string(p[2]));
    if (!k) return std::nullopt;
    push_scope(out, *k, "num:" + std::string(p[4]));
    push_scope(out, *k, "runs");
  } else {
    out = endpoint_invalidation_scope(*endpoint);
    if (out.size() == 1 && out[0] == "other") return std::nullopt;
  }
  out.push_back("other");
  return out;
}

}  // namespace

std::optional<Tags> command_invalidation_scopes(const std::vector<std::string>& args,
                                                const std::optional<std::string>& default_repo) {
  for (const auto& a : args)
    if (!common::utf8::valid(a)) return std::nullopt;
  if (!args.empty() && args[0] == "api") return api_scopes(args);
  std::optional<std::string> repo;
  if (default_repo && !default_repo->empty()) {
    repo = repo_key(*default_repo);
    if (!repo) return std::nullopt;
  }
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string_view> value;
    if (a == "-R" || a == "--repo") {
      if (i + 1 >= args.size()) return std::nullopt;
      value = args[++i];
    } else if (a.starts_with("--repo=")) {
      value = std::string_view(a).substr(7);
    } else if (a.starts_with("-R")) {
      value = std::string_view(a).substr(2);
    }
    if (value) {
      repo = repo_key(*value);
      if (!repo) return std::nullopt;
      continue;
    }
    words.push_back(a);
  }
  if (words.size() < 3) return std::nullopt;
  const auto cmd = words[0], verb = words[1], target = words[2];
  const std::string key = repo.value_or(std::string(kWildcardRepo));
  Tags out;
  auto one_of = [](std::string_view w, std::initializer_list<std::string_view> l) {
    return std::find(l.begin(), l.end(), w) != l.end();
  };
  if (cmd == "run" && one_of(verb, {"cancel", "delete", "rerun"}) && digits(target)) {
    push_run_scopes(out, key, target);
  } else if ((cmd == "issue" && one_of(verb, {"pin", "unpin", "edit", "lock", "unlock", "close",
                                              "reopen", "comment"})) ||
             (cmd == "pr" && one_of(verb, {"edit", "lock", "unlock", "merge", "close", "ready",
                                           "reopen", "review", "comment"}))) {
    auto sel = parse_issue_selector(target);
    if (!sel) return std::nullopt;
    const std::string k = sel->second.value_or(key);
    push_scope(out, k, "num:" + sel->first);
    if (verb == "merge") push_scope(out, k, "runs");
  } else {
    return std::nullopt;
  }
  out.push_back("other");
  return out;
}

}  // namespace dorv::gh_broker::scopes
