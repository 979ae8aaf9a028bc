#pragma once
// The caps of one /grind session in one checkout, read fresh from the session's run facts on
// every call: the roles' shared facts (parallel or sequential, local CI, plan-only, scripts, meta
// issues, the feature branch and its pull request, the tasks with their files) with the strictest
// defaults and a notice when the facts are missing, stale or unusable.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "guards/grind_facts/grind_facts.hpp"

namespace dorv::block_bad_cmd_grind_caps {

struct FeatureFacts {
  std::string branch;
  std::optional<std::string> pr;
  std::optional<std::string> worktree;
  bool operator==(const FeatureFacts&) const = default;
};

enum class FeatureMerge { decide_later, auto_merge, comment_only };
std::string_view feature_merge_text(FeatureMerge m);  // "decide later", "auto", "comment only"

struct GrindTask {
  std::string worktree;
  std::vector<std::string> files;
  bool operator==(const GrindTask&) const = default;
};

struct GrindCaps {
  std::vector<std::string> meta_issues;
  std::vector<GrindTask> tasks;
  std::optional<std::string> lint_script;
  std::optional<std::string> test_script;
  std::optional<std::string> meta;
  std::optional<FeatureFacts> feature;
  bool parallel = false;
  bool ci = false;
  bool plan_only = false;
  FeatureMerge feature_merge = FeatureMerge::decide_later;
  std::optional<std::string> notice;
};

GrindCaps load_grind_caps(const std::optional<std::string>& session_id, std::string_view cwd);
// The caps of an outcome already loaded (the loader's second half).
GrindCaps grind_caps_from(const grind_facts::FactsOutcome& outcome, std::string_view cwd);
std::optional<std::string> facts_notice(const grind_facts::FactsOutcome& outcome);
std::optional<std::string> meta_issue_of(const nlohmann::json& object);

}  // namespace dorv::block_bad_cmd_grind_caps
