#include "guards/shim_admin_merge/admin_merge.hpp"

#include <string_view>

#include "common/ascii.hpp"

namespace dorv::shim_admin_merge {

namespace {

bool truthy(std::string_view v) {
  const std::string l = common::ascii::lower(v);
  return l == "true" || l == "1" || l == "yes";
}

}  // namespace

std::optional<PrMergeTarget> parse_pr_merge_target(std::span<const std::string> args) {
  if (args.size() < 2 || args[0] != "pr" || args[1] != "merge") return std::nullopt;
  PrMergeTarget t;
  bool positional_only = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (positional_only || a.empty() || a.front() != '-') {
      if (!t.pr) t.pr = a;
    } else if (a == "--") {
      positional_only = true;
    } else if (a == "--admin") {
      t.admin = true;
    } else if (a.starts_with("--admin=")) {
      t.admin = truthy(std::string_view(a).substr(8));
    } else if (a == "--auto") {
      t.auto_merge = true;
    } else if (a == "-h" || a == "--help") {
      t.help = true;
    } else if (a == "-R" || a == "--repo") {
      t.repo = value();
    } else if (a.starts_with("--repo=")) {
      t.repo = a.substr(7);
    } else if (a == "--match-head-commit") {
      t.match_head_commit = value();
    } else if (a.starts_with("--match-head-commit=")) {
      t.match_head_commit = a.substr(20);
    } else if (a == "-b" || a == "--body" || a == "-F" || a == "--body-file" || a == "-t" ||
               a == "--subject" || a == "-A" || a == "--author-email") {
      (void)value();
    }
  }
  return t;
}

}  // namespace dorv::shim_admin_merge
